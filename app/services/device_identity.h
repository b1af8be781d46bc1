#pragma once

#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/preferences_store.h"
#include "core/ports/secure_random.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace dalvira {

// The installation's stable id: 32 lowercase hex digits from the secure random source, stored once under
// "sorvane_client.deviceId" and held for the life of the process.
class DeviceIdentity : public QObject {
    Q_OBJECT

public:
    static inline const QString preferenceKey = QStringLiteral("sorvane_client.deviceId");

    DeviceIdentity(prefs::PreferencesStore &prefs, random::SecureRandom &random);

    // Overlapping first calls share one id: the later callers wait for the first one's result.
    QCoro::Task<QString> getOrCreate();

private:
    QString _generate();

    prefs::PreferencesStore &_prefs;
    random::SecureRandom &_random;
    std::optional<QString> _id;
    bool _loading = false;
    // Fires when the call that is reading or storing the id ends, however it ends.
    OneShot<> _settled;
    Liveness _liveness; // declared last
};

} // namespace dalvira
