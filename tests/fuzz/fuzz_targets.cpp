#include "tests/fuzz/fuzz_targets.h"

#include "app/model/cloud_documents.h"
#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/utils/version_utils.h"
#include "core/duration.h"
#include "core/integer_text.h"
#include "core/json_read.h"
#include "platform/cloud/local/local_cloud.h"
#include "tests/support/fake_clock.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace dalvira::fuzz {
namespace {

[[noreturn]] void undocumented(const char *target, const std::exception &e) {
    std::fprintf(stderr, "fuzz target %s: undocumented %s: %s\n", target, typeid(e).name(), e.what());
    std::abort();
}

QString text(const std::uint8_t *data, std::size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Bytes that are not JSON are not the reader's business: the caller parses first.
std::optional<Json> parse(const std::uint8_t *data, std::size_t size) {
    Json json = Json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

template <typename F> void guarded(const char *name, F &&body) {
    try {
        body();
    } catch (const TypeError &) {
    } catch (const RangeError &) {
    } catch (const std::exception &e) {
        undocumented(name, e);
    }
}

template <typename T> void fromJsonTarget(const char *name, const std::uint8_t *data, std::size_t size) {
    const auto json = parse(data, size);
    if (!json)
        return;
    guarded(name, [&] {
        const T value = T::fromJson(*json);
        // What was read writes out and reads back to the same record.
        const T again = T::fromJson(value.toJson());
        if (!(again == value)) {
            std::fprintf(stderr, "fuzz target %s: toJson does not read back\n", name);
            std::abort();
        }
    });
}

void plan(const std::uint8_t *d, std::size_t n) {
    const auto json = parse(d, n);
    if (!json)
        return;
    guarded("plan", [&] {
        const Plan p = Plan::fromJson(*json);
        // The day's questions must answer for any plan that was accepted.
        const QDateTime day(QDate(2026, 12, 16), QTime(0, 0));
        for (int i = 0; i < 7; ++i) {
            (void)p.optionForDate(day.addDays(i));
            (void)p.scheduledAnnouncementsForDate(day.addDays(i));
        }
        (void)Plan::fromJson(p.toJson());
    });
}

void duration(const std::uint8_t *d, std::size_t n) {
    const QString t = text(d, n);
    const Duration length = PlaylistTimeUtils::parseDuration(t);
    const QString shown = PlaylistTimeUtils::formatLength(length);
    (void)PlaylistTimeUtils::parseDuration(std::optional<QString>());
    // A formatted length reads back to whole seconds of what it showed.
    if (length >= Duration::zero() &&
        PlaylistTimeUtils::formatLength(PlaylistTimeUtils::parseDuration(shown)) != shown) {
        std::fprintf(stderr, "fuzz target duration: %s does not read back\n", qPrintable(shown));
        std::abort();
    }
}

void integer(const std::uint8_t *d, std::size_t n) {
    const QString t = text(d, n);
    const auto value = utils::parseIntegerText(t);
    if (value && utils::parseIntegerText(QString::number(*value)) != value) {
        std::fprintf(stderr, "fuzz target integer: %lld does not read back\n", static_cast<long long>(*value));
        std::abort();
    }
}

void versions(const std::uint8_t *d, std::size_t n) {
    const QString t = text(d, n);
    const qsizetype cut = t.indexOf(QLatin1Char('\n'));
    const QString a = cut < 0 ? t : t.left(cut);
    const QString b = cut < 0 ? QString() : t.mid(cut + 1);
    const int ab = compareVersions(a, b);
    const int ba = compareVersions(b, a);
    if (ab != -ba || compareVersions(a, a) != 0 || ab < -1 || ab > 1) {
        std::fprintf(stderr, "fuzz target versions: not an order for '%s' / '%s'\n", qPrintable(a), qPrintable(b));
        std::abort();
    }
}

void storedVenue(const std::uint8_t *d, std::size_t n) {
    try {
        const Venue v = Venue::fromStoredText(text(d, n));
        if (!(Venue::fromStoredText(v.toStoredText()) == v)) {
            std::fprintf(stderr, "fuzz target stored_venue: stored text does not read back\n");
            std::abort();
        }
    } catch (const TypeError &) {
    } catch (const RangeError &) {
    } catch (const Json::parse_error &) {
    } catch (const std::exception &e) {
        undocumented("stored_venue", e);
    }
}

// The readers of the other documents the player reads, and the admin tool's check by path: the check never
// throws, and it refuses exactly what the reader of that path refuses.
void cloudDocument(const std::uint8_t *d, std::size_t n) {
    const auto json = parse(d, n);
    if (!json)
        return;
    const auto agrees = [&](const char *path, auto read) {
        bool readable = true;
        try {
            read();
        } catch (const TypeError &) {
            readable = false;
        } catch (const RangeError &) {
            readable = false;
        } catch (const std::exception &e) {
            undocumented("cloud_document", e);
        }
        std::optional<QString> problem;
        try {
            problem = checkCloudDocument(QString::fromLatin1(path), *json);
        } catch (const std::exception &e) {
            undocumented("cloud_document", e);
        }
        if (readable == problem.has_value()) {
            std::fprintf(stderr, "fuzz target cloud_document: the check of %s disagrees with its reader\n", path);
            std::abort();
        }
    };
    agrees("users/o/branches/b", [&] { (void)BranchDocument::fromJson(*json); });
    agrees("songs/s", [&] { (void)SongDocument::fromJson(*json); });
    agrees("users/o/announcements/a", [&] { (void)AnnouncementDocument::fromJson(*json); });
    agrees("globalConfig/appSettings", [&] { (void)AppSettingsDocument::fromJson(*json); });
    agrees("appManager/linux", [&] { (void)ReleaseDocument::fromJson(QStringLiteral("linux"), *json); });
    agrees("users/o/playlists/p", [&] { (void)Playlist::fromJson(*json); });
    agrees("users/o/plans/p", [&] { (void)Plan::fromJson(*json); });
}

// One database for the whole run: opening SQLite per input would make the target slow, and an import
// replaces everything anyway.
struct Backend {
    QTemporaryDir dir;
    test::FakeClock clock;
    std::unique_ptr<cloud::LocalCloudApp> app;
    Backend() { app = std::make_unique<cloud::LocalCloudApp>(dir.filePath(QStringLiteral("fuzz.sqlite")), clock); }
};

void import(const std::uint8_t *d, std::size_t n) {
    static Backend backend;
    const auto json = parse(d, n);
    if (!json)
        return;
    for (auto mode : {cloud::LocalCloudApp::ImportMode::merge, cloud::LocalCloudApp::ImportMode::replace}) {
        try {
            backend.app->importAll(*json, mode);
            (void)backend.app->exportAll();
        } catch (const cloud::DatabaseError &e) {
            if (e.code() != QStringLiteral("invalid-argument")) {
                std::fprintf(stderr, "fuzz target import: unexpected code %s\n", qPrintable(e.code()));
                std::abort();
            }
        } catch (const std::exception &e) {
            undocumented("import", e);
        }
    }
}

} // namespace

const std::vector<NamedTarget> &targets() {
    static const std::vector<NamedTarget> all{
        {"playlist_media_item",
         [](const std::uint8_t *d, std::size_t n) { fromJsonTarget<PlaylistMediaItem>("playlist_media_item", d, n); }},
        {"playlist_entry",
         [](const std::uint8_t *d, std::size_t n) { fromJsonTarget<PlaylistEntry>("playlist_entry", d, n); }},
        {"playlist", [](const std::uint8_t *d, std::size_t n) { fromJsonTarget<Playlist>("playlist", d, n); }},
        {"plan_playlist_ref",
         [](const std::uint8_t *d, std::size_t n) { fromJsonTarget<PlanPlaylistRef>("plan_playlist_ref", d, n); }},
        {"scheduled_playlist",
         [](const std::uint8_t *d, std::size_t n) { fromJsonTarget<ScheduledPlaylist>("scheduled_playlist", d, n); }},
        {"plan_announcement_ref",
         [](const std::uint8_t *d, std::size_t n) {
             fromJsonTarget<PlanAnnouncementRef>("plan_announcement_ref", d, n);
         }},
        {"scheduled_announcement",
         [](const std::uint8_t *d, std::size_t n) {
             fromJsonTarget<ScheduledAnnouncement>("scheduled_announcement", d, n);
         }},
        {"plan", plan},
        {"venue", [](const std::uint8_t *d, std::size_t n) { fromJsonTarget<Venue>("venue", d, n); }},
        {"duration", duration},
        {"integer", integer},
        {"versions", versions},
        {"stored_venue", storedVenue},
        {"import", import},
        {"cloud_document", cloudDocument},
    };
    return all;
}

Target findTarget(std::string_view name) {
    for (const auto &t : targets())
        if (t.name == name)
            return t.run;
    return nullptr;
}

} // namespace dalvira::fuzz
