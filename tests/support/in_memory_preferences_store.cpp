#include "tests/support/in_memory_preferences_store.h"

namespace dalvira::test {

QCoro::Task<std::optional<QString>> InMemoryPreferencesStore::read(QString key) {
    if (_failReads)
        throw prefs::PreferencesError("read failed (test)");
    co_return value(key);
}

QCoro::Task<void> InMemoryPreferencesStore::write(QString key, QString value) {
    ++_writes;
    if (_failWrites)
        throw prefs::PreferencesError("write failed (test)");
    _values.insert(key, value);
    co_return;
}

QCoro::Task<void> InMemoryPreferencesStore::remove(QString key) {
    ++_writes;
    if (_failWrites)
        throw prefs::PreferencesError("remove failed (test)");
    _values.remove(key);
    co_return;
}

std::optional<QString> InMemoryPreferencesStore::value(const QString &key) const {
    const auto it = _values.constFind(key);
    if (it == _values.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace dalvira::test
