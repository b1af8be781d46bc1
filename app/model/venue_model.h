#pragma once

#include "app/utils/json_read.h"

#include <QString>

namespace dalvira {

// The branch this computer is registered to.
struct Venue {
    QString code;
    QString userId;
    QString branchId;
    QString branchName;
    QString planId;
    QString planName;
    bool canChangePlaylistSongs = false;

    static Venue fromJson(const Json &json);
    Json toJson() const;

    // The stored form: compact JSON text of toJson, keys in order, non-ASCII letters written as they are.
    QString toStoredText() const;
    // Decodes the stored text; throws Json::parse_error on text that is not JSON and TypeError on a value
    // of the wrong kind.
    static Venue fromStoredText(const QString &text);

    bool operator==(const Venue &) const = default;
};

} // namespace dalvira
