#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace dalvira::prefs {

class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text values by key, kept across runs. A write completes once the value is on disk.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace dalvira::prefs
