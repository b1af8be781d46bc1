#include "core/json_read.h"

#include <limits>

namespace dalvira {

TypeError::TypeError(const std::string &key, const std::string &expected)
    : std::runtime_error("TypeError: \"" + key + "\" is not " + expected), _key(key) {}

namespace json {
namespace {

const Json *present(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace

const Json &requireObject(const Json &value, const char *what) {
    if (!value.is_object())
        throw TypeError(what, "an object");
    return value;
}

bool isAbsent(const Json &object, const char *key) {
    return present(object, key) == nullptr;
}

QString toQString(const Json &text) {
    return QString::fromStdString(text.get_ref<const std::string &>());
}

Json fromQString(const QString &text) {
    return Json(text.toStdString());
}

QString readString(const Json &object, const char *key, const QString &fallback) {
    const Json *v = present(object, key);
    if (!v)
        return fallback;
    if (!v->is_string())
        throw TypeError(key, "a text");
    return toQString(*v);
}

QString requireString(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v || !v->is_string())
        throw TypeError(key, "a text");
    return toQString(*v);
}

std::int64_t readInt(const Json &object, const char *key, std::int64_t fallback) {
    const Json *v = present(object, key);
    if (!v)
        return fallback;
    if (v->is_number_integer() && !v->is_number_unsigned())
        return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw TypeError(key, "an integer that fits in 64 bits");
        return static_cast<std::int64_t>(u);
    }
    throw TypeError(key, "an integer");
}

std::chrono::microseconds readMillis(const Json &object, const char *key, std::int64_t fallback) {
    const std::int64_t ms = readInt(object, key, fallback);
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (ms > limit || ms < -limit)
        throw RangeError(std::string("RangeError: \"") + key + "\" is out of range");
    return std::chrono::microseconds(ms * 1000);
}

bool readBool(const Json &object, const char *key, bool fallback) {
    const Json *v = present(object, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        throw TypeError(key, "a boolean");
    return v->get<bool>();
}

bool isPresentAndNotTrue(const Json &object, const char *key) {
    const Json *v = present(object, key);
    return v && !(v->is_boolean() && v->get<bool>());
}

const Json *readObject(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (v && !v->is_object())
        throw TypeError(key, "an object");
    return v;
}

const Json *readArray(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (v && !v->is_array())
        throw TypeError(key, "a list");
    return v;
}

} // namespace json
} // namespace dalvira
