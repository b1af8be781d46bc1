#include "app/services/device_identity.h"

namespace dalvira {

DeviceIdentity::DeviceIdentity(prefs::PreferencesStore &prefs, random::SecureRandom &random)
    : _prefs(prefs), _random(random) {}

QString DeviceIdentity::_generate() {
    return QString::fromLatin1(_random.bytes(16).toHex());
}

QCoro::Task<QString> DeviceIdentity::getOrCreate() {
    auto alive = _liveness.guard();
    while (_loading) {
        // Another call is reading or storing the id; take its result, or try ourselves if it failed.
        const OneShot<> settled = _settled;
        co_await settled.wait();
        if (!alive)
            throw std::runtime_error("device identity disposed");
    }
    if (_id)
        co_return QString(*_id); // a copy: QCoro moves from what it returns

    _loading = true;
    _settled = OneShot<>();
    // The calls waiting meanwhile resume when this one ends, however it ends.
    struct Settle {
        DeviceIdentity *owner;
        Liveness::Guard alive;
        ~Settle() {
            if (alive) {
                owner->_loading = false;
                owner->_settled.fire();
            }
        }
    } settle{this, alive};

    auto stored = co_await _prefs.read(preferenceKey);
    if (!alive)
        throw std::runtime_error("device identity disposed");
    QString id = stored.value_or(QString());
    if (id.isEmpty()) {
        id = _generate();
        co_await _prefs.write(preferenceKey, id);
        if (!alive)
            throw std::runtime_error("device identity disposed");
    }
    _id = id;
    co_return id;
}

} // namespace dalvira
