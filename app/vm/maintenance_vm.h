#pragma once

#include "app/services/global_config_service.h"
#include "core/stream.h"

#include <QObject>

namespace dalvira {

// The backend's maintenance flag for the navigation rules. False until the first value arrives; errors keep
// the last value.
class MaintenanceVm : public QObject {
    Q_OBJECT

public:
    explicit MaintenanceVm(cloud::DocumentStore &firestore);

    bool isUnderMaintenance() const { return _isUnderMaintenance; }
    void dispose() { _subscription.cancel(); }

signals:
    void changed();

private:
    GlobalConfigService _service;
    Subscription _subscription;
    bool _isUnderMaintenance = false;
};

// The announcements' observable of the player shell: no state or operations of its own.
class AnnouncementVm : public QObject {
    Q_OBJECT

signals:
    void changed();
};

} // namespace dalvira
