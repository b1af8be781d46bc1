#pragma once
// Firestore's typed values as the JSON that the records read: integers, doubles, text, booleans and null as
// themselves, maps and arrays as objects and lists (fields in the order the server sent them), timestamps as
// whole milliseconds since the epoch, references as their document path below the documents root, bytes as
// base64 text and geographical points as {"latitude", "longitude"}.

#include "core/json_read.h"
#include "dalvira/ordered_listen.pb.h"

#include <QString>

namespace dalvira::cloud::firebase {

// `documentsRoot` is "projects/<project>/databases/<database>/documents".
Json decodeValue(const dalvira::firestore::OrderedValue &value, const QString &documentsRoot);
Json decodeFields(const google::protobuf::RepeatedPtrField<dalvira::firestore::OrderedField> &fields,
                  const QString &documentsRoot);

} // namespace dalvira::cloud::firebase
