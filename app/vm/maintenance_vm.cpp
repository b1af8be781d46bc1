#include "app/vm/maintenance_vm.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMaintenance, "dalvira.maintenance", QtWarningMsg)

namespace dalvira {

MaintenanceVm::MaintenanceVm(cloud::DocumentStore &firestore) : _service(firestore) {
    _subscription = _service.watchMaintenanceMode().listen(
        [this](const bool &on) {
            _isUnderMaintenance = on;
            emit changed();
        },
        [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception &ex) {
                qCInfo(lcMaintenance) << "maintenance flag unreadable, keeping the last value:" << ex.what();
            }
        });
}

} // namespace dalvira
