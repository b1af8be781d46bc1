#include "app/model/playlist_model.h"

namespace dalvira {
namespace {

Json millis(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

QString playlistItemTypeName(PlaylistItemType type) {
    return type == PlaylistItemType::announcement ? QStringLiteral("announcement") : QStringLiteral("song");
}

PlaylistMediaItem PlaylistMediaItem::fromJson(const Json &json) {
    json::requireObject(json, "item");
    PlaylistMediaItem item;
    item.id = json::requireString(json, "id");
    item.title = json::readString(json, "title", QString());
    item.duration = json::readString(json, "duration", QStringLiteral("0:00"));
    // "type" is only compared with the value names: anything else, of any kind, is a song.
    auto type = json.find("type");
    item.type = (type != json.end() && type->is_string() && *type == "announcement") ? PlaylistItemType::announcement
                                                                                     : PlaylistItemType::song;
    return item;
}

Json PlaylistMediaItem::toJson() const {
    Json j = Json::object();
    j["id"] = json::fromQString(id);
    j["title"] = json::fromQString(title);
    j["duration"] = json::fromQString(duration);
    j["type"] = json::fromQString(playlistItemTypeName(type));
    return j;
}

PlaylistEntry PlaylistEntry::fromJson(const Json &json) {
    json::requireObject(json, "entry");
    const Json *item = json::readObject(json, "item");
    if (!item)
        throw TypeError("item", "an object");
    PlaylistEntry entry;
    entry.item = PlaylistMediaItem::fromJson(*item);
    entry.startTime = json::readMillis(json, "startTimeMs", 0);
    return entry;
}

Json PlaylistEntry::toJson() const {
    Json j = Json::object();
    j["item"] = item.toJson();
    j["startTimeMs"] = millis(startTime);
    return j;
}

Playlist Playlist::fromJson(const Json &json) {
    json::requireObject(json, "playlist");
    Playlist playlist;
    playlist.id = json::requireString(json, "id");
    playlist.name = json::readString(json, "name", QString());
    if (const Json *entries = json::readArray(json, "entries")) {
        for (const Json &e : *entries) {
            if (!e.is_object())
                throw TypeError("entries", "a list of objects");
            playlist.entries.append(PlaylistEntry::fromJson(e));
        }
    }
    return playlist;
}

Json Playlist::toJson() const {
    Json j = Json::object();
    j["id"] = json::fromQString(id);
    j["name"] = json::fromQString(name);
    Json list = Json::array();
    for (const auto &e : entries)
        list.push_back(e.toJson());
    j["entries"] = std::move(list);
    return j;
}

} // namespace dalvira
