#pragma once

#include "core/ports/preferences_store.h"

#include <QMap>
#include <QString>

namespace dalvira::test {

// Preferences of the tests: a map that can refuse reads or writes and counts the writes.
class InMemoryPreferencesStore final : public prefs::PreferencesStore {
public:
    InMemoryPreferencesStore() = default;
    explicit InMemoryPreferencesStore(QMap<QString, QString> values) : _values(std::move(values)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // Failing writes also fail removals; the stored values stay as they were.
    void setFailWrites(bool fail) { _failWrites = fail; }
    void setFailReads(bool fail) { _failReads = fail; }

    // Writes and removals attempted, failed ones included.
    int writeCount() const { return _writes; }
    QMap<QString, QString> values() const { return _values; }
    std::optional<QString> value(const QString &key) const;

private:
    QMap<QString, QString> _values;
    int _writes = 0;
    bool _failWrites = false;
    bool _failReads = false;
};

} // namespace dalvira::test
