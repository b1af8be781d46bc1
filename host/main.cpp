// The Dalvira program: builds the platform services in a fixed order, opens the window through the application
// library's start-up, and quits when the last window closes. It holds no logic of the player.
#include "app/app.h"
#include "app/utils/async.h"
#include "app/view/theme.h"
#include "platform/app_info/build_app_info.h"
#include "platform/audio/mpv_audio_player.h"
#include "platform/cache/file_download_cache.h"
#include "platform/cloud/local/local_cloud.h"
#include "platform/keep_awake/dbus_keep_awake.h"
#include "platform/ntp/sntp_client.h"
#include "platform/prefs/settings_preferences_store.h"
#include "platform/random/system_secure_random.h"
#include "platform/url_opener/desktop_url_opener.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTextStream>

#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>

using namespace dalvira;

namespace {

// Stands in for a keep-awake service that could not be set up: the display may then sleep.
class NoKeepAwake final : public keep_awake::KeepAwake {
public:
    QCoro::Task<void> enable() override { co_return; }
    QCoro::Task<void> disable() override { co_return; }
};

// Stands in for a download cache that could not be set up: nothing is cached, every item is streamed.
class NoDownloadCache final : public cache::DownloadCache {
public:
    QCoro::Task<std::optional<QString>> lookup(QString) override { co_return std::nullopt; }
    QCoro::Task<QString> download(QString, QString) override {
        throw std::runtime_error("the download cache is not available");
        co_return QString();
    }
};

// Builds one service; a failure writes one line and leaves the service missing, and the next ones still run.
template <typename T>
std::unique_ptr<T> registerService(const char *name, const std::function<std::unique_ptr<T>()> &make) {
    try {
        return make();
    } catch (const std::exception &e) {
        QTextStream(stdout) << "Failed to register " << name << ": " << e.what()
                            << ". The application may not work as expected.\n";
    } catch (...) {
        QTextStream(stdout) << "Failed to register " << name
                            << ": unknown error. The application may not work as expected.\n";
    }
    return nullptr;
}

QCoro::Task<void> start(AppPlatform platform, std::unique_ptr<RunningApp> *holder) {
    try {
        *holder = co_await runApp(platform);
    } catch (const std::exception &e) {
        QTextStream(stderr) << "Dalvira could not start: " << e.what() << "\n";
        // Queued: the failure may come before the event loop has started.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Dalvira"));
    QCoreApplication::setApplicationName(QStringLiteral("Dalvira"));
    // libmpv refuses to start under a locale whose decimal separator is not a point.
    std::setlocale(LC_NUMERIC, "C");
    app.setQuitOnLastWindowClosed(true);
    view::applyTheme(app);

    SystemClock clock;
    random::SystemSecureRandom secureRandom;
    const QStringList args = QCoreApplication::arguments();

    // In the order of the platform services' table.
    auto audio = registerService<audio::AudioPlayerFactory>(
        "audio output", [] { return std::make_unique<audio::MpvAudioPlayerFactory>(); });
    auto cloud = registerService<cloud::LocalCloudApp>("cloud backend", [&] {
        const QString path = cloud::resolveLocalCloudPath(args);
        QDir().mkpath(QFileInfo(path).absolutePath());
        return std::make_unique<cloud::LocalCloudApp>(path, clock);
    });
    auto ntp = registerService<ntp::NtpClient>("network time", [&] {
        return std::make_unique<ntp::SntpClient>(ntp::SntpClient::configuredServer(), quint16(123), clock);
    });
    auto appInfo = registerService<app_info::AppInfo>("application version information",
                                                      [] { return std::make_unique<app_info::BuildAppInfo>(); });
    auto prefs = registerService<prefs::PreferencesStore>(
        "preferences store", [] { return std::make_unique<prefs::SettingsPreferencesStore>(); });
    std::unique_ptr<cache::DownloadCache> cache = registerService<cache::DownloadCache>("download cache", [&] {
        const QString folder =
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/media");
        return std::make_unique<cache::FileDownloadCache>(folder, clock);
    });
    auto urlOpener = registerService<url_opener::UrlOpener>(
        "URL opener", [] { return std::make_unique<url_opener::DesktopUrlOpener>(); });
    std::unique_ptr<keep_awake::KeepAwake> keepAwake = registerService<keep_awake::KeepAwake>(
        "keep-awake service", [] { return std::make_unique<keep_awake::DbusKeepAwake>(); });

    if (!cache)
        cache = std::make_unique<NoDownloadCache>();
    if (!keepAwake)
        keepAwake = std::make_unique<NoKeepAwake>();
    if (!audio || !cloud || !ntp || !appInfo || !prefs || !urlOpener) {
        QTextStream(stderr) << "Dalvira cannot run without the services above.\n";
        return 1;
    }

    AppPlatform platform{clock, *cloud, *ntp, *prefs, secureRandom, *appInfo, *urlOpener, *audio, *cache, *keepAwake};
    std::unique_ptr<RunningApp> running;
    utils::startDetached(start(platform, &running), QStringLiteral("start-up"));
    const int code = app.exec();
    running.reset();
    cloud->close();
    return code;
}
