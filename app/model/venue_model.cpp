#include "app/model/venue_model.h"

#include "app/model/cloud_documents.h"

namespace dalvira {

Venue Venue::fromJson(const Json &json) {
    json::requireObject(json, "venue");
    Venue v;
    v.code = json::readString(json, "code", QString());
    v.userId = json::readString(json, "userId", QString());
    v.branchId = json::readString(json, "branchId", QString());
    v.branchName = json::readString(json, "branchName", QString());
    v.planId = json::readString(json, "planId", QString());
    v.planName = json::readString(json, "planName", QString());
    v.canChangePlaylistSongs = json::readBool(json, "canChangePlaylistSongs", false);
    return v;
}

Json Venue::toJson() const {
    Json j = Json::object();
    j["code"] = json::fromQString(code);
    j["userId"] = json::fromQString(userId);
    j["branchId"] = json::fromQString(branchId);
    j["branchName"] = json::fromQString(branchName);
    j["planId"] = json::fromQString(planId);
    j["planName"] = json::fromQString(planName);
    j["canChangePlaylistSongs"] = canChangePlaylistSongs;
    return j;
}

QString Venue::toStoredText() const {
    return QString::fromStdString(toJson().dump());
}

Venue Venue::fromStoredText(const QString &text) {
    Json json;
    try {
        json = Json::parse(text.toStdString());
    } catch (const Json::out_of_range &e) {
        // A number too large for a double ("1e400") is text that cannot be read as JSON, like any other.
        throw Json::parse_error::create(101, 0, e.what(), nullptr);
    }
    Venue venue = fromJson(json);
    if (!venue.hasUsableIds())
        throw RangeError("RangeError: the stored registration names no usable owner or branch");
    return venue;
}

bool Venue::hasUsableIds() const {
    return isDocumentId(userId) && isDatabaseKey(branchId);
}

} // namespace dalvira
