#include "app/model/plan_model.h"

#include "app/utils/backend_clock.h"
#include "core/integer_text.h"

#include <algorithm>

namespace dalvira {
namespace {

constexpr qint64 maxDateMillis = 8'640'000'000'000'000LL;

Json millis(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

template <typename T> QList<T> readList(const Json &value, const char *key) {
    QList<T> list;
    if (value.is_null())
        return list;
    if (!value.is_array())
        throw TypeError(key, "a list");
    for (const Json &element : value) {
        if (!element.is_object())
            throw TypeError(key, "a list of objects");
        list.append(T::fromJson(element));
    }
    return list;
}

template <typename T> QList<T> readListKey(const Json &json, const char *key) {
    auto it = json.find(key);
    return it == json.end() ? QList<T>() : readList<T>(*it, key);
}

// Weekday objects: keys are integer text; a key that is not an integer is dropped with its list; an empty
// list is not stored; a later key of the same number (1 and 01) replaces the earlier one.
template <typename T> QMap<qint64, QList<T>> readWeekdays(const Json &json, const char *key) {
    QMap<qint64, QList<T>> map;
    const Json *object = json::readObject(json, key);
    if (!object)
        return map;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const auto day = utils::parseIntegerText(QString::fromStdString(it.key()));
        if (!day)
            continue;
        QList<T> list = readList<T>(it.value(), key);
        if (!list.isEmpty())
            map.insert(*day, std::move(list));
    }
    return map;
}

template <typename T> Json writeList(const QList<T> &list) {
    Json array = Json::array();
    for (const auto &item : list)
        array.push_back(item.toJson());
    return array;
}

template <typename T> Json writeWeekdays(const QMap<qint64, QList<T>> &map) {
    Json object = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it)
        object[std::to_string(it.key())] = writeList(it.value());
    return object;
}

} // namespace

QString announcementInterruptModeName(AnnouncementInterruptMode mode) {
    return mode == AnnouncementInterruptMode::duckAndPlay ? QStringLiteral("duckAndPlay")
                                                          : QStringLiteral("stopAndResume");
}

PlanPlaylistRef PlanPlaylistRef::fromJson(const Json &json) {
    json::requireObject(json, "playlist");
    return {json::readString(json, "playlistId", QString()), json::readString(json, "playlistName", QString())};
}

Json PlanPlaylistRef::toJson() const {
    Json j = Json::object();
    j["playlistId"] = json::fromQString(playlistId);
    j["playlistName"] = json::fromQString(playlistName);
    return j;
}

ScheduledPlaylist ScheduledPlaylist::fromJson(const Json &json) {
    json::requireObject(json, "scheduled playlist");
    const Json *ref = json::readObject(json, "playlist");
    ScheduledPlaylist s;
    s.playlist = ref ? PlanPlaylistRef::fromJson(*ref) : PlanPlaylistRef{};
    s.startTime = json::readMillis(json, "startTimeMs", 0);
    s.duration = json::readMillis(json, "durationMs", 0);
    return s;
}

Json ScheduledPlaylist::toJson() const {
    Json j = Json::object();
    j["playlist"] = playlist.toJson();
    j["startTimeMs"] = millis(startTime);
    j["durationMs"] = millis(duration);
    return j;
}

PlanAnnouncementRef PlanAnnouncementRef::fromJson(const Json &json) {
    json::requireObject(json, "announcement");
    return {json::readString(json, "announcementId", QString()),
            json::readString(json, "announcementTitle", QString())};
}

Json PlanAnnouncementRef::toJson() const {
    Json j = Json::object();
    j["announcementId"] = json::fromQString(announcementId);
    j["announcementTitle"] = json::fromQString(announcementTitle);
    return j;
}

ScheduledAnnouncement ScheduledAnnouncement::fromJson(const Json &json) {
    json::requireObject(json, "scheduled announcement");
    const Json *ref = json::readObject(json, "announcement");
    ScheduledAnnouncement s;
    s.announcement = ref ? PlanAnnouncementRef::fromJson(*ref) : PlanAnnouncementRef{};
    s.fireTime = json::readMillis(json, "fireTimeMs", 0);
    s.length = json::readMillis(json, "lengthMs", 0);
    // "mode" is only compared with the value names, case included; anything else stops and resumes.
    auto mode = json.find("mode");
    s.mode = (mode != json.end() && mode->is_string() && *mode == "duckAndPlay")
                 ? AnnouncementInterruptMode::duckAndPlay
                 : AnnouncementInterruptMode::stopAndResume;
    return s;
}

Json ScheduledAnnouncement::toJson() const {
    Json j = Json::object();
    j["announcement"] = announcement.toJson();
    j["fireTimeMs"] = millis(fireTime);
    j["lengthMs"] = millis(length);
    j["mode"] = json::fromQString(announcementInterruptModeName(mode));
    return j;
}

Plan Plan::fromJson(const Json &json) {
    json::requireObject(json, "plan");
    Plan p;
    p.id = json::readString(json, "id", QString());
    p.name = json::readString(json, "name", QString());
    p.allDaysPlaylists = readListKey<ScheduledPlaylist>(json, "allDaysPlaylists");
    p.weekDaysPlaylists = readWeekdays<ScheduledPlaylist>(json, "weekDaysPlaylists");
    if (!json::isAbsent(json, "specificDate")) {
        const qint64 ms = json::readInt(json, "specificDate", 0);
        if (ms > maxDateMillis || ms < -maxDateMillis)
            throw RangeError("RangeError: \"specificDate\" is outside the range of a date-time");
        // Held on the backend's clock: the calendar day the owner chose is the one that clock shows.
        p.specificDate = onBackendClock(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    p.specificDatePlaylists = readListKey<ScheduledPlaylist>(json, "specificDatePlaylists");
    p.allDaysAnnouncements = readListKey<ScheduledAnnouncement>(json, "allDaysAnnouncements");
    p.weekDaysAnnouncements = readWeekdays<ScheduledAnnouncement>(json, "weekDaysAnnouncements");
    p.specificDateAnnouncements = readListKey<ScheduledAnnouncement>(json, "specificDateAnnouncements");
    return p;
}

Json Plan::toJson() const {
    Json j = Json::object();
    j["id"] = json::fromQString(id);
    j["name"] = json::fromQString(name);
    j["allDaysPlaylists"] = writeList(allDaysPlaylists);
    j["weekDaysPlaylists"] = writeWeekdays(weekDaysPlaylists);
    j["specificDate"] = specificDate ? Json(specificDate->toMSecsSinceEpoch()) : Json(nullptr);
    j["specificDatePlaylists"] = writeList(specificDatePlaylists);
    j["allDaysAnnouncements"] = writeList(allDaysAnnouncements);
    j["weekDaysAnnouncements"] = writeWeekdays(weekDaysAnnouncements);
    j["specificDateAnnouncements"] = writeList(specificDateAnnouncements);
    return j;
}

bool Plan::matchesSpecificDate(const QDateTime &date) const {
    if (!specificDate)
        return false;
    return backendDate(*specificDate) == date.date();
}

std::optional<QList<ScheduledPlaylist>> Plan::playlistsForType(PlanType type, const QDateTime &date) const {
    switch (type) {
    case PlanType::allDays:
        if (!allDaysPlaylists.isEmpty())
            return allDaysPlaylists;
        return std::nullopt;
    case PlanType::weekDays: {
        auto it = weekDaysPlaylists.find(date.date().dayOfWeek());
        if (it != weekDaysPlaylists.end() && !it->isEmpty())
            return *it;
        return std::nullopt;
    }
    case PlanType::specificDate:
        if (matchesSpecificDate(date) && !specificDatePlaylists.isEmpty())
            return specificDatePlaylists;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<PlanDayOption> Plan::optionForDate(const QDateTime &date) const {
    for (PlanType type : {PlanType::specificDate, PlanType::weekDays, PlanType::allDays}) {
        if (auto list = playlistsForType(type, date))
            return PlanDayOption{*list};
    }
    return std::nullopt;
}

QList<ScheduledAnnouncement> Plan::scheduledAnnouncementsForDate(const QDateTime &date) const {
    QList<ScheduledAnnouncement> list = allDaysAnnouncements;
    auto it = weekDaysAnnouncements.find(date.date().dayOfWeek());
    if (it != weekDaysAnnouncements.end())
        list.append(*it);
    if (matchesSpecificDate(date))
        list.append(specificDateAnnouncements);
    std::stable_sort(list.begin(), list.end(), [](const ScheduledAnnouncement &a, const ScheduledAnnouncement &b) {
        return a.fireTime < b.fireTime;
    });
    return list;
}

} // namespace dalvira
