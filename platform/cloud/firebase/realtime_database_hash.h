#pragma once
// The hash by which the database compares a client's view of a node with its own: a transaction's write carries
// the hash of the value its update step saw, and the server refuses it ("datastale") when the node has changed
// since. It must match the server's computation exactly: priority first, then the children in priority and key
// order, each leaf as its type and value (numbers as the 16 hex digits of the IEEE 754 double), SHA-1, base64.
// An absent node hashes to "".
#include "core/json_read.h"

#include <QString>

namespace dalvira::cloud::firebase {

QString databaseHash(const Json &stored);

// The order of keys in the database: keys that are 32-bit integers first, numerically (a shorter text first when
// equal), then the others by UTF-16 code units. Negative when a comes first.
int compareDatabaseKeys(const QString &a, const QString &b);

} // namespace dalvira::cloud::firebase
