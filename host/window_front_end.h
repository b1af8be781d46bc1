#pragma once

// The window's part of the program, in a library of its own (dalvira_window, over the view library and Qt Widgets)
// that the program opens only when it shows a window: the headless player loads no widget stack.

#include "app/app.h"
#include "core/ports/clock.h"
#include "core/ports/url_opener.h"
#include "core/timer_handle.h"

#include <QCoreApplication>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace dalvira::host {

class WindowFrontEnd {
public:
    virtual ~WindowFrontEnd() = default;

    // The QApplication, themed, quitting when its last window closes.
    virtual std::unique_ptr<QCoreApplication> createApplication(int &argc, char **argv) = 0;
    // The desktop's link opener (Qt Gui), which only the window's update dialogs use.
    virtual std::unique_ptr<url_opener::UrlOpener> createUrlOpener() = 0;
    // Shows the self-closing "another copy plays" dialog and waits until it has closed.
    virtual void showAlreadyRunning(QCoreApplication &app, Clock &clock) = 0;
    // Starts the window (runApp). It says on standard output which screen it shows and when its first frame is
    // on the screen; with `screenshot` it saves a picture of itself two seconds after, on a timer kept in
    // `screenshotTimer`. `afterFirstFrame` runs once, from the event loop, after the first frame is on the screen.
    virtual QCoro::Task<std::unique_ptr<RunningApp>> start(AppPlatform platform, UpdateServices updates, bool autostart,
                                                           std::optional<QString> screenshot,
                                                           TimerHandle &screenshotTimer,
                                                           std::function<void()> afterFirstFrame) = 0;
};

// Opens the window's library beside the platform library; null, with the reason in `error`, when it cannot.
// The front end lives until the process ends.
WindowFrontEnd *loadWindowFrontEnd(QString &error);

} // namespace dalvira::host
