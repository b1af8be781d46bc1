#include "platform/cloud/firebase/realtime_database_tree.h"

#include "core/ports/cloud.h"

#include <algorithm>
#include <optional>
#include <string>

namespace dalvira::cloud::firebase {

QStringList splitDatabasePath(const QString &path) {
    QStringList keys;
    for (const QString &segment : path.split(u'/', Qt::SkipEmptyParts)) {
        for (const QChar c : segment) {
            const char16_t u = c.unicode();
            if (u == u'.' || u == u'#' || u == u'$' || u == u'[' || u == u']' || u < 0x20 || u == 0x7f)
                throw DatabaseError(QStringLiteral("invalid-argument"),
                                    QStringLiteral("a database key may not hold . # $ [ ] or control characters"));
        }
        keys.append(segment);
    }
    return keys;
}

QString wirePath(const QStringList &segments) {
    return u'/' + segments.join(u'/');
}

Json normalizeValue(const Json &value) {
    if (value.is_array()) {
        Json object = Json::object();
        for (std::size_t i = 0; i < value.size(); ++i)
            object[std::to_string(i)] = value[i];
        return normalizeValue(object);
    }
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        Json child = normalizeValue(it.value());
        if (!child.is_null())
            out[it.key()] = std::move(child);
    }
    // A node holding only its priority holds nothing.
    if (out.empty() || (out.size() == 1 && out.contains(".priority")))
        return Json();
    return out;
}

namespace {

// An array index as the database writes one: "0", or digits without a leading zero.
std::optional<qint64> arrayIndex(const std::string &key) {
    if (key.empty() || key.size() > 15 || (key.size() > 1 && key[0] == '0'))
        return std::nullopt;
    qint64 index = 0;
    for (const char c : key) {
        if (c < '0' || c > '9')
            return std::nullopt;
        index = index * 10 + (c - '0');
    }
    return index;
}

// The official clients read a node whose keys are all array indexes, the largest below twice their count, as
// an array (the empty slots null); so does this one, so that both read the same value.
Json asArrayIfDense(Json object) {
    qint64 largest = -1;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto index = arrayIndex(it.key());
        if (!index)
            return object;
        largest = std::max(largest, *index);
    }
    if (largest >= 2 * qint64(object.size()))
        return object;
    Json array = Json::array();
    for (qint64 i = 0; i <= largest; ++i) {
        auto slot = object.find(std::to_string(i));
        array.push_back(slot != object.end() ? std::move(*slot) : Json());
    }
    return array;
}

} // namespace

Json plainValue(const Json &stored) {
    if (!stored.is_object())
        return stored;
    if (auto v = stored.find(".value"); v != stored.end())
        return *v;
    Json out = Json::object();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (it.key() == ".priority")
            continue;
        Json child = plainValue(it.value());
        if (!child.is_null())
            out[it.key()] = std::move(child);
    }
    return out.empty() ? Json() : asArrayIfDense(std::move(out));
}

Json RealtimeDatabaseTree::read(const QStringList &path) const {
    const Json *node = &_root;
    for (const QString &key : path) {
        if (!node->is_object())
            return Json();
        auto it = node->find(key.toStdString());
        if (it == node->end())
            return Json();
        node = &*it;
    }
    // A leaf with a priority is {".value": v, ".priority": p}; its ".value" is not a child.
    return *node;
}

namespace {

// Sets `value` at path[from...] under `node` and returns the node as it is afterwards (null when empty).
Json setIn(Json node, const QStringList &path, qsizetype from, const Json &value) {
    if (from == path.size())
        return normalizeValue(value);
    const std::string key = path[from].toStdString();
    if (!node.is_object()) {
        if (value.is_null())
            return node; // nothing to remove below a leaf or an absent node
        node = Json::object();
    } else if (node.contains(".value")) {
        // Children replace a leaf value.
        node.erase(".value");
    }
    Json child = node.contains(key) ? node[key] : Json();
    child = setIn(std::move(child), path, from + 1, value);
    if (child.is_null())
        node.erase(key);
    else
        node[key] = std::move(child);
    if (node.empty() || (node.size() == 1 && node.contains(".priority")))
        return Json();
    return node;
}

} // namespace

void RealtimeDatabaseTree::set(const QStringList &path, const Json &value) {
    _root = setIn(_root, path, 0, value);
}

void RealtimeDatabaseTree::merge(const QStringList &path, const Json &changes) {
    if (!changes.is_object()) {
        set(path, changes);
        return;
    }
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        QStringList target = path;
        target.append(QString::fromStdString(it.key()).split(u'/', Qt::SkipEmptyParts));
        set(target, it.value());
    }
}

} // namespace dalvira::cloud::firebase
