#pragma once

#include "core/json_read.h"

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
    // Decodes the stored text; throws Json::parse_error on text that is not JSON, TypeError on a value of the
    // wrong kind, and RangeError when it names no usable owner or branch (see hasUsableIds).
    static Venue fromStoredText(const QString &text);

    // Whether `userId` and `branchId` each address exactly one document (and the branch one presence record):
    // an empty or malformed id would address a whole collection or every branch's presence at once.
    bool hasUsableIds() const;

    bool operator==(const Venue &) const = default;
};

} // namespace dalvira
