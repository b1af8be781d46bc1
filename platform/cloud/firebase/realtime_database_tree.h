#pragma once
// The client's copy of the parts of the database it listens to: one JSON tree that every listener and every
// transaction of the connection reads, so that overlapping listeners and a transaction on a listened node always
// agree on what the server last said.
//
// Values are kept as the server sends them (".priority" and ".value" included, because the hash a transaction
// sends covers them); `plainValue` gives the form callers see. Arrays are stored as objects keyed "0", "1", ...,
// as the database stores them. A null removes a node, and a parent left without children goes with it.
#include "core/json_read.h"

#include <QString>
#include <QStringList>

namespace dalvira::cloud::firebase {

// Splits a database path into its keys. Empty segments are ignored ("" and "/" are the root). Throws
// DatabaseError("invalid-argument") for a key holding one of . # $ [ ] / or a control character.
QStringList splitDatabasePath(const QString &path);
// The path as the wire protocol writes it: "/a/b", the root "/".
QString wirePath(const QStringList &segments);

// The value in the form the database keeps: nulls inside objects dropped, empty objects null, arrays as objects.
Json normalizeValue(const Json &value);
// The value callers see: priorities dropped, {".value": v} unwrapped, and a node whose keys are all array
// indexes ("0", "1", ...), the largest below twice their count, read as an array with its empty slots null (as
// the official clients read it).
Json plainValue(const Json &stored);

class RealtimeDatabaseTree {
public:
    // The value at `path`; null when absent.
    Json read(const QStringList &path) const;
    // Replaces the value at `path` (null removes it and prunes parents left empty).
    void set(const QStringList &path, const Json &value);
    // Sets each child of `changes` (an object whose keys are slash-separated paths relative to `path`).
    void merge(const QStringList &path, const Json &changes);
    const Json &root() const { return _root; }

private:
    Json _root; // null when empty
};

} // namespace dalvira::cloud::firebase
