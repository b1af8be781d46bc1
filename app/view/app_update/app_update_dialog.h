#pragma once

// The dialogs that offer a new release, over every screen of the window, and the step that opens a release's
// download link.

#include "app/services/app_update_checker.h"
#include "core/ports/clock.h"
#include "core/ports/url_opener.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace dalvira {

namespace view {
class ModalOverlay;
}

// What the dialogs need besides the release: the link opener, and the clock that times the transient message.
struct UpdateDialogContext {
    url_opener::UrlOpener &opener;
    Clock &clock;
};

using DismissForever = std::function<QCoro::Task<void>()>;

inline const QString downloadFailedText = QStringLiteral("İndirme linki açılamadı.");
inline constexpr Duration downloadFailedShownFor = std::chrono::seconds(4);

// Opens the optional-update dialog over `window`; a click outside closes it. Returns once it has closed, by any
// means.
QCoro::Task<void> showOptionalUpdateDialog(QPointer<QWidget> window, AppReleaseInfo release,
                                           DismissForever onDismissForever, UpdateDialogContext context);
// Opens the mandatory-update dialog, which neither a click outside nor Escape closes.
QCoro::Task<void> showMandatoryUpdateDialog(QPointer<QWidget> window, AppReleaseInfo release,
                                            UpdateDialogContext context);
// Opens a download link; a failure of the opener shows "İndirme linki açılamadı." for 4 seconds at the bottom
// of `window` while it still exists. An empty or unparsable link, or a refusal without an error, shows nothing.
QCoro::Task<void> _launchDownload(QPointer<QWidget> window, QString url, UpdateDialogContext context);

namespace internal {

// The optional dialog's card content; public for tests that drive it.
class OptionalUpdateDialog : public QObject {
    Q_OBJECT
public:
    OptionalUpdateDialog(view::ModalOverlay *overlay, AppReleaseInfo release, DismissForever onDismissForever,
                         UpdateDialogContext context);
    bool dontShowAgain() const { return _dontShowAgain; }

private:
    QCoro::Task<void> _close();
    QCoro::Task<void> _update();

    QPointer<view::ModalOverlay> _overlay;
    AppReleaseInfo _release;
    DismissForever _onDismissForever;
    UpdateDialogContext _context;
    bool _dontShowAgain = false;
};

} // namespace internal

} // namespace dalvira
