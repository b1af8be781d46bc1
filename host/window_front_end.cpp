// The window's part of the program (library dalvira_window): the QApplication and its theme, the dialog of a
// refused second copy, and the window with its reports on standard output.
#include "host/window_front_end.h"

#include "app/headless/headless_player.h"
#include "app/view/app_window.h"
#include "app/view/theme.h"
#include "core/startup_marks.h"
#include "host/already_running.h"
#include "platform/url_opener/desktop_url_opener.h"

#include <QApplication>
#include <QPointer>

namespace dalvira::host {

namespace {

class WidgetsFrontEnd final : public WindowFrontEnd {
public:
    std::unique_ptr<QCoreApplication> createApplication(int &argc, char **argv) override {
        auto app = std::make_unique<QApplication>(argc, argv);
        app->setQuitOnLastWindowClosed(true);
        startup::mark("qapplication");
        view::applyTheme(*app);
        startup::mark("theme");
        return app;
    }

    std::unique_ptr<url_opener::UrlOpener> createUrlOpener() override {
        return std::make_unique<url_opener::DesktopUrlOpener>();
    }

    void showAlreadyRunning(QCoreApplication &app, Clock &clock) override {
        auto *gui = qobject_cast<QApplication *>(&app);
        if (gui == nullptr)
            return;
        // The dialog's end decides, not the last window closing (which would end the loop with status 0).
        gui->setQuitOnLastWindowClosed(false);
        AlreadyRunningDialog dialog(clock, alreadyRunningText);
        QObject::connect(&dialog, &QDialog::finished, gui, [] { QCoreApplication::quit(); });
        dialog.open();
        gui->exec();
    }

    QCoro::Task<std::unique_ptr<RunningApp>> start(AppPlatform platform, UpdateServices updates, bool autostart,
                                                   std::optional<QString> screenshot, TimerHandle &screenshotTimer,
                                                   std::function<void()> afterFirstFrame) override {
        std::unique_ptr<RunningApp> running = co_await runApp(platform, updates, autostart);
        reportScreens(*running->window, platform.clock, std::move(screenshot), screenshotTimer);
        if (afterFirstFrame) {
            SorvaneClientApp *window = running->window.get();
            // Queued: the frame is finished first. Single shot: the connection goes with its first call.
            QObject::connect(
                window, &SorvaneClientApp::firstFrameShown, window, [run = std::move(afterFirstFrame)] { run(); },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        }
        co_return running;
    }

private:
    // The window says on standard output which screen it shows, so that whoever started it without looking at
    // it (a script, a test) knows; with a screenshot path it also saves a picture of itself once it has settled.
    static void reportScreens(SorvaneClientApp &window, Clock &clock, std::optional<QString> screenshot,
                              TimerHandle &screenshotTimer) {
        const LineSink out = standardOutputSink();
        QObject::connect(&window.router(), &Router::locationChanged, &window,
                         [out](const QString &location) { dalviraEvent(out, QStringLiteral("screen"), location); });
        dalviraEvent(out, QStringLiteral("screen"), window.router().location());
        QObject::connect(&window, &SorvaneClientApp::firstFrameShown, &window, [out] {
            startup::mark("first-frame");
            dalviraEvent(out, QStringLiteral("first frame"));
        });
        if (!screenshot)
            return;
        QPointer<SorvaneClientApp> target(&window);
        screenshotTimer = clock.singleShot(std::chrono::seconds(2), [target, out, path = *screenshot] {
            if (!target)
                return;
            if (target->grab().save(path))
                dalviraEvent(out, QStringLiteral("screenshot"), path);
            else
                dalviraEvent(out, QStringLiteral("error"), QStringLiteral("could not save ") + path);
        });
    }
};

} // namespace

} // namespace dalvira::host

extern "C" Q_DECL_EXPORT dalvira::host::WindowFrontEnd *dalvira_window_front_end() {
    static dalvira::host::WidgetsFrontEnd frontEnd;
    return &frontEnd;
}
