#pragma once

// The dialogs that offer a new release, over every screen of the window, and the message of a download link
// that could not be opened.

#include "app/services/app_update_checker.h"
#include "app/vm/update_vm.h"
#include "core/liveness.h"
#include "core/ports/clock.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace dalvira {

namespace view {
class ModalOverlay;
}

using DismissForever = std::function<QCoro::Task<void>()>;

inline constexpr Duration downloadErrorShownFor = std::chrono::seconds(4);

// Opens the optional-update dialog over `window`; a click outside closes it. "Güncelle" opens the release's link
// through `updates`, then closes the dialog. Returns once it has closed, by any means.
QCoro::Task<void> showOptionalUpdateDialog(QPointer<QWidget> window, AppReleaseInfo release,
                                           DismissForever onDismissForever, QPointer<UpdateVm> updates);
// Opens the mandatory-update dialog, which neither a click outside nor Escape closes; its button opens the
// release's link through `updates` as often as it is pressed.
QCoro::Task<void> showMandatoryUpdateDialog(QPointer<QWidget> window, AppReleaseInfo release,
                                            QPointer<UpdateVm> updates);
// Shows the download error of `updates` at the bottom of `window` for 4 seconds on `clock`, each time an attempt
// ends with one. The message outlives the dialog the click came from.
void showDownloadErrors(QWidget *window, UpdateVm &updates, Clock &clock);

namespace internal {

// The optional dialog's card content; public for tests that drive it.
class OptionalUpdateDialog : public QObject {
    Q_OBJECT
public:
    OptionalUpdateDialog(view::ModalOverlay *overlay, AppReleaseInfo release, DismissForever onDismissForever,
                         QPointer<UpdateVm> updates);

private:
    QCoro::Task<void> _close();
    QCoro::Task<void> _update();

    QPointer<view::ModalOverlay> _overlay;
    AppReleaseInfo _release;
    DismissForever _onDismissForever;
    QPointer<UpdateVm> _updates;
    bool _dontShowAgain = false;
    Liveness _liveness; // declared last
};

} // namespace internal

} // namespace dalvira
