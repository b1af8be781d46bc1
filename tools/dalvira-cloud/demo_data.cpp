#include "tools/dalvira-cloud/demo_data.h"

#include "core/duration.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cmath>
#include <memory>
#include <vector>

namespace dalvira::tools {

namespace {

using namespace std::chrono;

const char *owner = "demo-owner";

struct Song {
    const char *id;
    const char *title;
    const char *file;
    std::vector<std::vector<double>> chords; // six seconds each
    int repeats;                             // times the progression is played after the first

    int seconds() const { return static_cast<int>(chords.size()) * 6 * (repeats + 1); }
};

struct Announcement {
    const char *id;
    const char *title;
    const char *file;
    const char *text;
};

const std::vector<double> cMaj7{130.81, 261.63, 329.63, 392.00, 493.88};
const std::vector<double> aMin7{110.00, 220.00, 261.63, 329.63, 392.00};
const std::vector<double> fMaj7{87.31, 174.61, 220.00, 261.63, 329.63};
const std::vector<double> gMaj{98.00, 196.00, 246.94, 293.66, 392.00};
const std::vector<double> dMin7{73.42, 146.83, 174.61, 220.00, 261.63};
const std::vector<double> g7{98.00, 196.00, 246.94, 293.66, 349.23};
const std::vector<double> eMin7{82.41, 164.81, 196.00, 246.94, 293.66};

const std::vector<Song> &songs() {
    static const std::vector<Song> list{
        {"demo-song-1", "Sakin Sabah", "demo/sakin-sabah.mp3", {cMaj7, aMin7, fMaj7, gMaj}, 2},
        {"demo-song-2", "Öğle Esintisi", "demo/ogle-esintisi.mp3", {dMin7, g7, cMaj7, aMin7}, 3},
        {"demo-song-3", "Akşam Işıkları", "demo/aksam-isiklari.mp3", {fMaj7, eMin7, dMin7, cMaj7, gMaj}, 2},
    };
    return list;
}

const std::vector<Announcement> &announcements() {
    static const std::vector<Announcement> list{
        {"demo-welcome", "Hoş Geldiniz", "demo/hos-geldiniz.mp3",
         "Değerli misafirlerimiz, Demo Şubemize hoş geldiniz. Keyifli alışverişler dileriz."},
        {"demo-campaign", "Günün Kampanyası", "demo/gunun-kampanyasi.mp3",
         "Bugüne özel kampanyamızı kaçırmayın. Seçili ürünlerde yüzde yirmi indirim sizi bekliyor."},
    };
    return list;
}

cloud::CloudError failure(const QString &message) {
    return cloud::CloudError(QStringLiteral("unavailable"), message);
}

// The sox arguments of a song: one generated input per chord (sine pads with soft edges), played in turn,
// repeated, with a slow tremolo and some room, at a moderate level.
QStringList songArguments(const Song &song, const QString &output) {
    QStringList args;
    for (const auto &chord : song.chords) {
        QString synth = QStringLiteral("|sox -n -r 44100 -c 2 -p synth 6");
        bool first = true;
        for (double f : chord) {
            synth += first ? QStringLiteral(" sine %1").arg(f) : QStringLiteral(" sine mix %1").arg(f);
            first = false;
        }
        synth += QStringLiteral(" fade h 1.5 6 1.5");
        args << synth;
    }
    args << QStringLiteral("-C") << QStringLiteral("128") << output << QStringLiteral("repeat")
         << QString::number(song.repeats) << QStringLiteral("tremolo") << QStringLiteral("0.15") << QStringLiteral("30")
         << QStringLiteral("reverb") << QStringLiteral("50") << QStringLiteral("gain") << QStringLiteral("-n")
         << QStringLiteral("-10");
    return args;
}

void runOrThrow(QProcess &process, const QString &what) {
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw failure(QStringLiteral("%1 failed: %2 %3")
                          .arg(what, process.errorString(), QString::fromLocal8Bit(process.readAllStandardError())));
}

std::unique_ptr<QProcess> start(const QString &program, const QStringList &args) {
    auto p = std::make_unique<QProcess>();
    p->start(program, args);
    if (!p->waitForStarted(10000))
        throw failure(QStringLiteral("cannot run %1 (install sox, libsox-fmt-mp3 and espeak-ng): %2")
                          .arg(program, p->errorString()));
    return p;
}

// Length of an audio file in whole seconds, rounded up; `fallback` when sox cannot tell.
int secondsOf(const QString &file, int fallback) {
    QProcess p;
    p.start(QStringLiteral("sox"), {QStringLiteral("--i"), QStringLiteral("-D"), file});
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return fallback;
    bool ok = false;
    const double seconds = QString::fromLatin1(p.readAllStandardOutput()).trimmed().toDouble(&ok);
    return ok && seconds > 0 ? static_cast<int>(std::ceil(seconds)) : fallback;
}

QString durationText(int seconds) {
    return PlaylistTimeUtils::formatLength(duration_cast<Duration>(std::chrono::seconds(seconds)));
}

Json item(const Song &song) {
    return Json{{"id", song.id},
                {"title", song.title},
                {"duration", durationText(song.seconds()).toStdString()},
                {"type", "song"}};
}

Json playlist(const char *id, const char *name, const std::vector<const Song *> &entries) {
    Json list = Json::array();
    qint64 start = 0;
    for (const Song *song : entries) {
        list.push_back(Json{{"item", item(*song)}, {"startTimeMs", start}});
        start += qint64(song->seconds()) * 1000;
    }
    return Json{{"id", id}, {"name", name}, {"entries", list}};
}

qint64 hours(double h) {
    return static_cast<qint64>(h * 3600.0 * 1000.0);
}

} // namespace

QStringList writeDemo(cloud::LocalCloudApp &app) {
    QStringList report;
    QElapsedTimer timer;
    timer.start();
    const QDir media(app.mediaDirectory());
    if (!media.mkpath(QStringLiteral("demo")))
        throw failure(QStringLiteral("cannot create %1").arg(media.filePath(QStringLiteral("demo"))));

    // The songs take longest: encode them side by side while the announcements are spoken.
    std::vector<std::unique_ptr<QProcess>> songJobs;
    for (const auto &song : songs())
        songJobs.push_back(start(QStringLiteral("sox"), songArguments(song, media.filePath(song.file))));
    std::vector<int> announcementSeconds;
    for (const auto &a : announcements()) {
        const QString wav = media.filePath(QString::fromLatin1(a.file) + QStringLiteral(".wav"));
        auto speak = start(QStringLiteral("espeak-ng"),
                           {QStringLiteral("-v"), QStringLiteral("tr"), QStringLiteral("-s"), QStringLiteral("150"),
                            QStringLiteral("-w"), wav, QString::fromUtf8(a.text)});
        runOrThrow(*speak, QStringLiteral("espeak-ng"));
        auto encode = start(QStringLiteral("sox"),
                            {wav, QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                             QStringLiteral("2"), QStringLiteral("-C"), QStringLiteral("128"), media.filePath(a.file),
                             QStringLiteral("pad"), QStringLiteral("0.3"), QStringLiteral("0.5"),
                             QStringLiteral("gain"), QStringLiteral("-n"), QStringLiteral("-3")});
        runOrThrow(*encode, QStringLiteral("sox (announcement)"));
        QFile::remove(wav);
        announcementSeconds.push_back(secondsOf(media.filePath(a.file), 8));
    }
    for (auto &job : songJobs)
        runOrThrow(*job, QStringLiteral("sox (song)"));
    report << QStringLiteral("generated %1 songs and %2 announcements in %3 (%4 s)")
                  .arg(songs().size())
                  .arg(announcements().size())
                  .arg(media.filePath(QStringLiteral("demo")))
                  .arg(timer.elapsed() / 1000.0, 0, 'f', 1);

    const QString ownerPath = QStringLiteral("users/%1/").arg(QLatin1String(owner));
    QList<std::pair<QString, std::optional<Json>>> changes;
    // Replace what an earlier run left: drop every demo document first (in the same transaction).
    for (const auto &path : app.listDocuments(ownerPath) + app.listDocuments(QStringLiteral("songs/demo-")))
        changes.append({path, std::nullopt});

    for (const auto &song : songs())
        changes.append(
            {QStringLiteral("songs/%1").arg(QLatin1String(song.id)),
             Json{{"title", song.title}, {"isActive", true}, {"duration", song.seconds()}, {"file", song.file}}});
    for (std::size_t i = 0; i < announcements().size(); ++i) {
        const auto &a = announcements()[i];
        changes.append({ownerPath + QStringLiteral("announcements/%1").arg(QLatin1String(a.id)),
                        Json{{"title", a.title},
                             {"isActive", true},
                             {"duration", durationText(announcementSeconds[i]).toStdString()},
                             {"file", a.file}}});
    }
    const auto &s = songs();
    const Json morning = playlist("demo-morning", "Sabah Listesi", {&s[0], &s[1], &s[2]});
    const Json evening = playlist("demo-evening", "Akşam Listesi", {&s[2], &s[0], &s[1]});
    changes.append({ownerPath + QStringLiteral("playlists/demo-morning"), morning});
    changes.append({ownerPath + QStringLiteral("playlists/demo-evening"), evening});

    // Every day: the morning list until noon, the evening list until midnight; announcements every two hours,
    // alternating between stopping the music and playing over it.
    Json planAnnouncements = Json::array();
    for (int h = 9, n = 0; h <= 21; h += 2, ++n) {
        const auto &a = announcements()[n % 2];
        planAnnouncements.push_back(Json{{"announcement", {{"announcementId", a.id}, {"announcementTitle", a.title}}},
                                         {"fireTimeMs", hours(h)},
                                         {"lengthMs", qint64(announcementSeconds[n % 2]) * 1000},
                                         {"mode", n % 2 == 0 ? "stopAndResume" : "duckAndPlay"}});
    }
    const Json plan{
        {"id", "demo-plan"},
        {"name", "Demo Yayın Planı"},
        {"allDaysPlaylists",
         Json::array({Json{{"playlist", {{"playlistId", "demo-morning"}, {"playlistName", "Sabah Listesi"}}},
                           {"startTimeMs", 0},
                           {"durationMs", hours(12)}},
                      Json{{"playlist", {{"playlistId", "demo-evening"}, {"playlistName", "Akşam Listesi"}}},
                           {"startTimeMs", hours(12)},
                           {"durationMs", hours(12)}}})},
        {"allDaysAnnouncements", planAnnouncements},
    };
    changes.append({ownerPath + QStringLiteral("plans/demo-plan"), plan});
    changes.append({ownerPath + QStringLiteral("branches/demo-branch"), Json{{"code", "DEMO-1"},
                                                                             {"branchName", "Demo Şube"},
                                                                             {"planId", "demo-plan"},
                                                                             {"planName", "Demo Yayın Planı"},
                                                                             {"canChangePlaylistSongs", true},
                                                                             {"isActive", true}}});
    changes.append({QStringLiteral("globalConfig/appSettings"), Json{{"isUnderMaintain", false}}});
    changes.append({QStringLiteral("appManager/%1").arg(QLatin1String(DALVIRA_RELEASE_PLATFORM)),
                    Json{{"platform", DALVIRA_RELEASE_PLATFORM},
                         {"isActive", true},
                         {"version", DALVIRA_VERSION},
                         {"isMandatory", false},
                         {"downloadUrl", "https://example.com/dalvira/download"}}});
    app.writeDocuments(changes);

    int written = 0;
    for (const auto &[path, data] : changes)
        written += data ? 1 : 0;
    report << QStringLiteral("wrote %1 documents to %2").arg(written).arg(app.databasePath());
    report << QStringLiteral("owner demo-owner, branch demo-branch \"Demo Şube\", branch code DEMO-1");
    report << QStringLiteral("plan demo-plan: Sabah Listesi 00:00-12:00, Akşam Listesi 12:00-24:00, "
                             "%1 announcements from 09:00 to 21:00")
                  .arg(planAnnouncements.size());
    report << QStringLiteral("release record appManager/%1: version %2")
                  .arg(QLatin1String(DALVIRA_RELEASE_PLATFORM), QLatin1String(DALVIRA_VERSION));
    return report;
}

} // namespace dalvira::tools
