#pragma once

// The update dialogs' view model: opens a release's download link and keeps, for the screens, the Turkish
// message of a link that could not be opened. The dialogs only forward the click; the window shows the message.

#include "core/liveness.h"
#include "core/ports/url_opener.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace dalvira {

class UpdateVm : public QObject {
    Q_OBJECT

public:
    static inline const QString downloadFailedText = QStringLiteral("İndirme linki açılamadı.");

    explicit UpdateVm(url_opener::UrlOpener &opener);

    // True while the opener works on a link; a click meanwhile is not a second attempt.
    bool isOpening() const { return _opening; }
    // The message of the last attempt when the opener failed with an error; none after an attempt that opened
    // the link, was refused by the opener, or had no usable link.
    const std::optional<QString> &downloadError() const { return _downloadError; }

    // Opens `url` in the browser. An empty or unparsable link never reaches the opener. Notifies when the
    // attempt starts and when it ends.
    QCoro::Task<void> openDownload(QString url);

signals:
    void changed();

private:
    url_opener::UrlOpener &_opener;
    bool _opening = false;
    std::optional<QString> _downloadError;
    Liveness _liveness; // declared last
};

} // namespace dalvira
