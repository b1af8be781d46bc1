#include "app/services/device_identity.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace dalvira {

DeviceIdentity::DeviceIdentity(prefs::PreferencesStore &prefs, random::SecureRandom &random)
    : _prefs(prefs), _random(random) {}

QString DeviceIdentity::_generate() {
    return QString::fromLatin1(_random.bytes(16).toHex());
}

QCoro::Task<QString> DeviceIdentity::getOrCreate() {
    QPointer self(this);
    while (_loading) {
        // Another call is reading or storing the id; take its result, or try ourselves if it failed.
        co_await qCoro(this, &DeviceIdentity::settled);
        if (!self)
            throw std::runtime_error("device identity disposed");
    }
    if (_id)
        co_return QString(*_id); // a copy: QCoro moves from what it returns

    _loading = true;
    struct Settle {
        QPointer<DeviceIdentity> owner;
        ~Settle() {
            if (owner) {
                owner->_loading = false;
                emit owner->settled();
            }
        }
    } settle{self};

    auto stored = co_await _prefs.read(preferenceKey);
    if (!self)
        throw std::runtime_error("device identity disposed");
    QString id = stored.value_or(QString());
    if (id.isEmpty()) {
        id = _generate();
        co_await _prefs.write(preferenceKey, id);
        if (!self)
            throw std::runtime_error("device identity disposed");
    }
    _id = id;
    co_return id;
}

} // namespace dalvira
