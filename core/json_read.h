#pragma once

// Strict readers of JSON objects shared by every record: a missing or null key gives the caller's default,
// a present value of the wrong kind throws TypeError naming the key. A record is built only after all its
// keys have been read, so a failed read never leaves half a record.

#include <QString>

#include <chrono>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>

namespace dalvira {

using Json = nlohmann::ordered_json;

class TypeError : public std::runtime_error {
public:
    TypeError(const std::string &key, const std::string &expected);
    const std::string &key() const { return _key; }

private:
    std::string _key;
};

class RangeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

// Fails unless `value` is an object (the root of every record).
const Json &requireObject(const Json &value, const char *what);

bool isAbsent(const Json &object, const char *key);

QString readString(const Json &object, const char *key, const QString &fallback);
QString requireString(const Json &object, const char *key);

// Integers only: 1500.0 is a fraction-capable number and is refused, as is an unsigned value beyond int64.
std::int64_t readInt(const Json &object, const char *key, std::int64_t fallback);
// Whole milliseconds as a duration of microseconds; a count too large for microseconds throws RangeError.
std::chrono::microseconds readMillis(const Json &object, const char *key, std::int64_t fallback);
bool readBool(const Json &object, const char *key, bool fallback);

// A flag that switches something off unless it holds exactly true: present, not null, and anything but true.
bool isPresentAndNotTrue(const Json &object, const char *key);

// nullptr when the key is missing or null.
const Json *readObject(const Json &object, const char *key);
const Json *readArray(const Json &object, const char *key);

// A JSON text value as a QString (UTF-8).
QString toQString(const Json &text);
Json fromQString(const QString &text);

} // namespace json
} // namespace dalvira
