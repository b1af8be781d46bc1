// The Dalvira program: builds the platform services in a fixed order, opens the window through the window's
// library (dalvira_window, opened at run time), and quits when the last window closes. With --headless it runs
// the same application without a window, loading no widget stack, and reports on standard output. One copy plays per
// computer (per preferences folder): a second one says so and ends before it opens anything. Under systemd it reports
// readiness, watchdog pings and its shut-down. SIGINT and SIGTERM end it cleanly. It holds no logic of the player.
#include "app/app.h"
#include "app/headless/command_line.h"
#include "core/async.h"
#include "core/startup_marks.h"
#include "host/already_running_text.h"
#include "host/backend_choice.h"
#include "host/build_settings.h"
#include "host/hosted_cloud.h"
#include "host/quit_signals.h"
#include "host/window_front_end.h"
#include "platform/app_info/build_app_info.h"
#include "platform/audio/lazy_audio_player_factory.h"
#include "platform/cache/deferred_download_cache.h"
#include "platform/cache/file_download_cache.h"
#include "platform/clock/system_clock.h"
#include "platform/cloud/firebase/firebase_config.h"
#include "platform/cloud/local/local_cloud.h"
#include "platform/instance_lock/instance_lock.h"
#include "platform/keep_awake/dbus_keep_awake.h"
#include "platform/ntp/sntp_client.h"
#include "platform/play_log/play_log_report.h"
#include "platform/play_log/sqlite_play_log.h"
#include "platform/prefs/settings_preferences_store.h"
#include "platform/random/system_secure_random.h"
#include "platform/service_manager/systemd_notifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTextStream>

#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>

using namespace dalvira;

Q_LOGGING_CATEGORY(lcHost, "dalvira.host", QtWarningMsg)

namespace {

// Stands in for a keep-awake service that could not be set up: the display may then sleep.
class NoKeepAwake final : public keep_awake::KeepAwake {
public:
    QCoro::Task<void> enable() override { co_return; }
    QCoro::Task<void> disable() override { co_return; }
};

// The headless player opens no links (only the window's update dialogs do): it refuses every one.
class NoUrlOpener final : public url_opener::UrlOpener {
public:
    QCoro::Task<bool> open(QUrl) override { co_return false; }
};

// The one line a service that could not be built leaves.
void serviceFailed(const char *name, const QString &reason) {
    QTextStream(stdout) << "Failed to register " << name << ": " << reason
                        << ". The application may not work as expected.\n";
}

// Builds one service; a failure writes one line and leaves the service missing, and the next ones still run.
template <typename T>
std::unique_ptr<T> registerService(const char *name, const std::function<std::unique_ptr<T>()> &make) {
    try {
        return make();
    } catch (const std::exception &e) {
        serviceFailed(name, QString::fromUtf8(e.what()));
    } catch (...) {
        serviceFailed(name, QStringLiteral("unknown error"));
    }
    return nullptr;
}

// What the program keeps while its event loop runs: the application, and the timer of the window's screenshot,
// which goes with the program and never outlives it.
struct Program {
    std::unique_ptr<RunningApp> running;
    TimerHandle screenshotTimer;
};

// `window` is null for the headless player. `afterFirstFrame` runs once the window's first frame is on the screen
// (at once for the headless player, which has none).
QCoro::Task<void> start(AppPlatform platform, UpdateServices updates, CommandLine commandLine, QString backend,
                        Program *program, service_manager::SystemdNotifier *notifier, host::WindowFrontEnd *window,
                        std::function<void()> afterFirstFrame) {
    try {
        if (window == nullptr) {
            afterFirstFrame();
            program->running = co_await runHeadless(platform, commandLine.options, backend);
        } else {
            program->running =
                co_await window->start(platform, updates, commandLine.options.autostart, commandLine.screenshot,
                                       program->screenshotTimer, std::move(afterFirstFrame));
        }
        notifier->ready();
    } catch (const std::exception &e) {
        QTextStream(stderr) << "Dalvira could not start: " << e.what() << "\n";
        // Queued: the failure may come before the event loop has started.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

// Stops playback (the headless player has no window whose closing would do it), then leaves the event loop;
// the backend connection is closed after the loop so that its clean-exit operations run.
QCoro::Task<void> shutDown(Program *program, Clock &clock) {
    // Should stopping hang, leave anyway.
    TimerHandle deadline = clock.singleShot(std::chrono::seconds(5), [] { QCoreApplication::quit(); });
    if (program->running && program->running->headless)
        co_await program->running->headless->shutdown();
    QCoreApplication::quit();
}

QStringList argumentsOf(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

const QString usage = QStringLiteral("usage: Dalvira [--local-cloud PATH] [--autostart] [--screenshot FILE]\n"
                                     "       Dalvira [--local-cloud PATH] --headless [--code CODE] [--autostart]\n"
                                     "       Dalvira --play-log [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]\n"
                                     "       Dalvira [--local-cloud PATH] --version | --help\n");

void printHelp() {
    QTextStream(stdout)
        << QStringLiteral("Dalvira ") << app_info::BuildAppInfo().version()
        << QStringLiteral(": background music and announcements for a shop branch.\n\n") << usage
        << QStringLiteral(
               "\n"
               "  --headless          play without a window, reporting \"[Dalvira] <event>: <details>\" lines\n"
               "  --code CODE         (headless) register with this branch code while the computer is not registered\n"
               "  --autostart         press \"Başlat\" by itself once the day's schedule has loaded\n"
               "  --local-cloud PATH  play from the embedded backend's database PATH (else $DALVIRA_LOCAL_CLOUD;\n"
               "                      with neither, the hosted project the program was built for, if any, else\n"
               "                      the embedded backend in the data folder)\n"
               "  --screenshot FILE   (window) save a picture of the window two seconds after start\n"
               "  --play-log          print what played when (kept 90 days), beside a playing copy too;\n"
               "                      --since/--until DATE limit it to days by the local date of the start\n"
               "                      (both included), --csv writes CSV for a spreadsheet (UTF-8, ';')\n"
               "  --version           print the version and the backend in use\n"
               "  --help              print this text\n\n"
               "One copy plays per computer and user: another one started beside it says so and ends with status 3.\n");
}

// The backend this start uses, and how it is named in --version and the headless player's first line.
struct BackendInUse {
    host::Backend backend = host::Backend::local;
    QString localDatabase; // the embedded backend's database, absolute
    cloud::firebase::FirebaseConfig firebase;
    QString description() const { return host::describeBackend(backend, localDatabase, firebase); }
};

BackendInUse backendInUse(const QStringList &arguments) {
    BackendInUse use;
    use.firebase = cloud::firebase::FirebaseConfig::withEnvironment(host::firebaseBuildSettings());
    use.backend =
        host::chooseBackend(arguments, qEnvironmentVariable("DALVIRA_LOCAL_CLOUD"), use.firebase.hasProject());
    if (use.backend == host::Backend::local)
        use.localDatabase = QFileInfo(cloud::resolveLocalCloudPath(arguments)).absoluteFilePath();
    return use;
}

void printVersion(const QStringList &arguments) {
    QTextStream(stdout) << "Dalvira " << app_info::BuildAppInfo().version() << "\n"
                        << "backend: " << backendInUse(arguments).description() << "\n";
}

// The proof-of-play log beside the download cache.
QString playLogFile() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') +
           play_log::SqlitePlayLog::fileName();
}

// Prints the play log: reads the file only, so it needs no registration, no lock and no window, and runs beside a
// playing copy.
int printPlayLog(const QStringList &arguments) {
    const play_log::PlayLogRequest request = play_log::parsePlayLogArguments(arguments);
    if (request.error) {
        QTextStream(stderr) << "Dalvira: " << *request.error << "\n";
        return 2;
    }
    QList<play_log::Row> rows;
    try {
        rows = play_log::readPlayLog(playLogFile(), request.range);
    } catch (const play_log::ReadError &e) {
        QTextStream(stderr) << "Dalvira: " << QString::fromStdString(e.what()) << "\n";
        return 1;
    }
    if (request.csv) {
        const QByteArray csv = play_log::toCsv(rows);
        std::fwrite(csv.constData(), 1, std::size_t(csv.size()), stdout);
    } else {
        const QByteArray table = play_log::toTable(rows).toUtf8();
        std::fwrite(table.constData(), 1, std::size_t(table.size()), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Another copy plays: say so on standard output (and in the window, in a dialog that closes itself), then end
// with the status that the service manager does not restart.
int refuseSecondCopy(QCoreApplication &app, Clock &clock, host::WindowFrontEnd *window) {
    dalviraEvent(standardOutputSink(), QStringLiteral("error"), host::alreadyRunningText);
    if (window != nullptr)
        window->showAlreadyRunning(app, clock);
    return host::alreadyRunningExitCode;
}

} // namespace

int main(int argc, char **argv) {
    startup::mark("main");
    const QStringList arguments = argumentsOf(argc, argv);
    const CommandLine commandLine = parseCommandLine(arguments);
    // Asking for help or the version plays nothing, so it runs beside a playing copy and before any check.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        printHelp();
        return 0;
    }
    if (arguments.contains(QStringLiteral("--version"))) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Dalvira"));
        QCoreApplication::setApplicationName(QStringLiteral("Dalvira"));
        printVersion(QCoreApplication::arguments());
        return 0;
    }
    if (arguments.contains(QStringLiteral("--play-log"))) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Dalvira"));
        QCoreApplication::setApplicationName(QStringLiteral("Dalvira"));
        return printPlayLog(QCoreApplication::arguments());
    }
    if (commandLine.error) {
        QTextStream(stderr) << "Dalvira: " << *commandLine.error << "\n" << usage;
        return 2;
    }
    // A shop computer without a screen runs the headless player, which needs no display at all, and loads neither
    // the screens nor Qt Widgets.
    host::WindowFrontEnd *window = nullptr;
    if (!commandLine.headless) {
        QString error;
        window = host::loadWindowFrontEnd(error);
        if (window == nullptr) {
            QTextStream(stderr) << "Dalvira: cannot open the window: " << error << "\n";
            return 1;
        }
        startup::mark("window-library");
    }
    std::unique_ptr<QCoreApplication> app =
        window ? window->createApplication(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Dalvira"));
    QCoreApplication::setApplicationName(QStringLiteral("Dalvira"));
    // libmpv refuses to start under a locale whose decimal separator is not a point.
    std::setlocale(LC_NUMERIC, "C");
    startup::mark("application");

    SystemClock clock;
    const QStringList args = QCoreApplication::arguments();
    const BackendInUse backend = backendInUse(args);
    // Starting again would not help a build whose settings cannot reach its hosted project, nor one whose hosted
    // backend's library (opened only for a hosted project) cannot be opened: say so and end with the status that
    // the service manager does not restart.
    host::HostedCloudLibrary hostedCloud;
    if (backend.backend == host::Backend::hosted) {
        auto problem = host::hostedSettingsProblem(backend.firebase);
        if (!problem)
            problem = hostedCloud.open();
        if (problem) {
            dalviraEvent(standardOutputSink(), QStringLiteral("error"), *problem);
            return host::hostedUnavailableExitCode;
        }
    }

    // Before anything opens the backend, registers, claims the branch or plays.
    instance_lock::InstanceLock instanceLock(
        instance_lock::InstanceLock::besidePreferences(prefs::SettingsPreferencesStore::defaultFilePath()));
    switch (instanceLock.tryAcquire()) {
    case instance_lock::InstanceLock::Outcome::acquired:
        break;
    case instance_lock::InstanceLock::Outcome::heldElsewhere:
        qCWarning(lcHost).noquote() << "the player lock" << instanceLock.filePath() << "is held by process"
                                    << instanceLock.holderPid().value_or(0);
        return refuseSecondCopy(*app, clock, window);
    case instance_lock::InstanceLock::Outcome::unavailable:
        // Nothing tells whether another copy plays; playing is what an unattended computer is for.
        qCWarning(lcHost).noquote() << "cannot create the player lock" << instanceLock.filePath()
                                    << "; going on without it";
        break;
    }

    startup::mark("instance-lock");

    // Children (a browser opened for an update) are not what the service manager supervises.
    service_manager::SystemdNotifier notifier(clock);
    for (const char *name : service_manager::SystemdNotifier::variables)
        qunsetenv(name);

    random::SystemSecureRandom secureRandom;

    // In the order of the platform services' table.
    // libmpv is opened when the first player is made, not before the first frame.
    const audio::LevellingSettings levelling = host::levellingBuildSettings();
    auto audio = registerService<audio::LazyAudioPlayerFactory>("audio output", [&] {
        return std::make_unique<audio::LazyAudioPlayerFactory>(audio::LazyAudioPlayerFactory::defaultLibraryPath(),
                                                               levelling);
    });
    // Measures what the cache stores, in the audio library (opened on the first measurement); none when levelling
    // is off. Outlives the cache.
    std::unique_ptr<audio::LoudnessMeter> meter = audio && levelling.enabled ? audio->createMeter() : nullptr;
    startup::mark("audio-factory");
    cloud::LocalCloudApp *localCloud = nullptr;
    auto cloud = registerService<cloud::CloudApp>("cloud backend", [&]() -> std::unique_ptr<cloud::CloudApp> {
        if (backend.backend == host::Backend::hosted)
            return hostedCloud.makeCloud(backend.firebase, clock, secureRandom, host::hostedUserFile(),
                                         QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
        QDir().mkpath(QFileInfo(backend.localDatabase).absolutePath());
        auto local = std::make_unique<cloud::LocalCloudApp>(backend.localDatabase, clock);
        localCloud = local.get();
        return local;
    });
    startup::mark("backend");
    auto ntp = registerService<ntp::NtpClient>("network time", [&] {
        return std::make_unique<ntp::SntpClient>(ntp::SntpClient::configuredServer(), quint16(123), clock);
    });
    auto appInfo = registerService<app_info::AppInfo>("application version information",
                                                      [] { return std::make_unique<app_info::BuildAppInfo>(); });
    auto prefs = registerService<prefs::PreferencesStore>(
        "preferences store", [] { return std::make_unique<prefs::SettingsPreferencesStore>(); });
    startup::mark("preferences");
    // Its index is opened once the first frame is on the screen (or when the player needs it before that): the
    // first screen does not wait for the index to be checked and the folder tidied.
    auto cache = std::make_unique<cache::DeferredDownloadCache>(
        [&clock, meter = meter.get()] {
            const QString folder =
                QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/media");
            cache::FileDownloadCache::Options options;
            options.meter = meter;
            return std::make_unique<cache::FileDownloadCache>(folder, clock, options);
        },
        [](const QString &reason) { serviceFailed("download cache", reason); });
    auto urlOpener =
        registerService<url_opener::UrlOpener>("URL opener", [&]() -> std::unique_ptr<url_opener::UrlOpener> {
            if (window == nullptr)
                return std::make_unique<NoUrlOpener>();
            return window->createUrlOpener();
        });
    std::unique_ptr<keep_awake::KeepAwake> keepAwake = registerService<keep_awake::KeepAwake>(
        "keep-awake service", [] { return std::make_unique<keep_awake::DbusKeepAwake>(); });

    // Beside the cache; written on a thread of its own, so that a slow or broken disk never holds playback up.
    auto playLog = registerService<play_log::SqlitePlayLog>("play log", [] {
        return std::make_unique<play_log::SqlitePlayLog>(playLogFile(), [](const QString &message) {
            dalviraEvent(standardOutputSink(), QStringLiteral("play-log"), message);
        });
    });

    startup::mark("play-log");
    if (!keepAwake)
        keepAwake = std::make_unique<NoKeepAwake>();
    if (!audio || !cloud || !ntp || !appInfo || !prefs || !urlOpener) {
        QTextStream(stderr) << "Dalvira cannot run without the services above.\n";
        return 1;
    }

    AppPlatform platform{clock,      *cloud, *ntp,   *prefs,     secureRandom, *appInfo,
                         *urlOpener, *audio, *cache, *keepAwake, playLog.get()};
    // The window's update checks follow the release records; they start after its first frame.
    AppReleaseService releases(cloud->firestore());
    AppUpdateChecker updateChecker(releases, *appInfo, *prefs);
    startup::mark("services");
    Program program;
    host::installQuitSignals(
        [&] {
            notifier.stopping();
            utils::startDetached(shutDown(&program, clock), QStringLiteral("shut-down"));
        },
        [] { QCoreApplication::exit(130); });
    utils::startDetached(start(platform, UpdateServices{updateChecker}, commandLine, backend.description(), &program,
                               &notifier, window, [cache = cache.get()] { cache->open(); }),
                         QStringLiteral("start-up"));
    const int code = app->exec();
    notifier.stopping();
    program.screenshotTimer.cancel();
    program.running.reset();
    // What the engine noted last reaches the file.
    playLog.reset();
    // The embedded backend's clean-exit operations free the branch at once.
    if (localCloud)
        localCloud->close();
    cloud.reset();
    return code;
}
