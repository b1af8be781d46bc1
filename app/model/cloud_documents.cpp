#include "app/model/cloud_documents.h"

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "core/duration.h"
#include "core/integer_text.h"

#include <QCryptographicHash>
#include <QStringList>

#include <cmath>

namespace dalvira {
namespace {

// Whole seconds, as a number (its whole part) or as integer text; below one second, or beyond what a duration
// can hold, there is no usable length.
std::optional<Duration> songLength(const Json &value) {
    constexpr double maxSeconds = 9.2e12; // microseconds of this many seconds still fit in 64 bits
    double seconds = 0;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        seconds = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                             : static_cast<double>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        seconds = std::trunc(value.get<double>());
    } else {
        const QString text = value.is_string() ? json::toQString(value) : QString::fromStdString(value.dump());
        seconds = static_cast<double>(utils::parseIntegerText(text).value_or(0));
    }
    if (!(seconds >= 1) || seconds > maxSeconds)
        return std::nullopt;
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

} // namespace

QString mediaVersion(const Json &data) {
    nlohmann::json canonical = nlohmann::json::parse(data.dump()); // objects with sorted keys, at every depth
    if (canonical.is_object()) {
        for (const char *key : {"title", "name", "isActive", "isactive"})
            canonical.erase(key);
    }
    const QByteArray text = QByteArray::fromStdString(canonical.dump());
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(12));
}

bool isDocumentId(const QString &id) {
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    for (const QChar c : id)
        if (c == u'/' || c.category() == QChar::Other_Control)
            return false;
    return true;
}

bool isDatabaseKey(const QString &key) {
    static const QString refused = QStringLiteral(".#$[]");
    if (!isDocumentId(key))
        return false;
    for (const QChar c : key)
        if (refused.contains(c))
            return false;
    return true;
}

BranchDocument BranchDocument::fromJson(const Json &json) {
    json::requireObject(json, "branch");
    BranchDocument b;
    b.isActive = !json::isPresentAndNotTrue(json, "isActive");
    b.planId = json::readString(json, "planId", QString());
    b.planName = json::readString(json, "planName", QString());
    b.canChangePlaylistSongs = json::readBool(json, "canChangePlaylistSongs", false);
    return b;
}

SongDocument SongDocument::fromJson(const Json &json) {
    json::requireObject(json, "song");
    SongDocument s;
    const char *flag = json::isAbsent(json, "isactive") ? "isActive" : "isactive";
    s.isActive = !json::isPresentAndNotTrue(json, flag);
    auto duration = json.find("duration");
    if (duration != json.end() && !duration->is_null())
        s.length = songLength(*duration);
    s.version = mediaVersion(json);
    return s;
}

AnnouncementDocument AnnouncementDocument::fromJson(const Json &json) {
    json::requireObject(json, "announcement");
    AnnouncementDocument a;
    a.isActive = !json::isPresentAndNotTrue(json, "isActive");
    const Duration length = PlaylistTimeUtils::parseDuration(json::readString(json, "duration", QString()));
    if (length >= Duration(1))
        a.length = length;
    a.version = mediaVersion(json);
    return a;
}

AppSettingsDocument AppSettingsDocument::fromJson(const Json &json) {
    json::requireObject(json, "settings");
    return {json::readBool(json, "isUnderMaintain", false)};
}

ReleaseDocument ReleaseDocument::fromJson(const QString &documentId, const Json &json) {
    json::requireObject(json, "release");
    ReleaseDocument r;
    r.platform = json::readString(json, "platform", documentId);
    r.version = json::readString(json, "version", QString());
    r.isMandatory = json::readBool(json, "isMandatory", false);
    r.downloadUrl = json::readString(json, "downloadUrl", QString());
    r.isActive = !json::isPresentAndNotTrue(json, "isActive");
    return r;
}

std::optional<QString> checkCloudDocument(const QString &path, const Json &data) {
    const QStringList s = path.split(u'/');
    const auto n = s.size();
    try {
        if (n == 2 && s[0] == QLatin1String("songs"))
            (void)SongDocument::fromJson(data);
        else if (n == 2 && s[0] == QLatin1String("globalConfig") && s[1] == QLatin1String("appSettings"))
            (void)AppSettingsDocument::fromJson(data);
        else if (n == 2 && s[0] == QLatin1String("appManager"))
            (void)ReleaseDocument::fromJson(s[1], data);
        else if (n == 4 && s[0] == QLatin1String("users") && s[2] == QLatin1String("announcements"))
            (void)AnnouncementDocument::fromJson(data);
        else if (n == 4 && s[0] == QLatin1String("users") && s[2] == QLatin1String("playlists"))
            (void)Playlist::fromJson(data);
        else if (n == 4 && s[0] == QLatin1String("users") && s[2] == QLatin1String("plans"))
            (void)Plan::fromJson(data);
        else if (n == 4 && s[0] == QLatin1String("users") && s[2] == QLatin1String("branches"))
            (void)BranchDocument::fromJson(data);
    } catch (const TypeError &e) {
        return QString::fromUtf8(e.what());
    } catch (const RangeError &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

} // namespace dalvira
