#pragma once

#include "core/ports/url_opener.h"

#include <QList>

namespace dalvira::test {

// Records every link it is asked to open and answers as told: opens it (the default), refuses it without an
// error as the desktop adapter does for links it will not open, or fails with OpenError as when the desktop
// cannot open an acceptable link.
class RecordingUrlOpener final : public url_opener::UrlOpener {
public:
    enum class Outcome { open, refuse, fail };

    QCoro::Task<bool> open(QUrl url) override {
        _opened.append(url);
        if (_outcome == Outcome::fail)
            throw url_opener::OpenError("no browser");
        co_return _outcome == Outcome::open;
    }

    void setOutcome(Outcome outcome) { _outcome = outcome; }
    const QList<QUrl> &opened() const { return _opened; }

private:
    QList<QUrl> _opened;
    Outcome _outcome = Outcome::open;
};

} // namespace dalvira::test
