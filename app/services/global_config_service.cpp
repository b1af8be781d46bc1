#include "app/services/global_config_service.h"

namespace dalvira {

Stream<bool> GlobalConfigService::watchMaintenanceMode() {
    return _firestore.watchDocument(QStringLiteral("globalConfig/appSettings"))
        .map([](const cloud::DocumentSnapshot &snap) {
            if (!snap.exists)
                return false;
            return json::readBool(snap.data, "isUnderMaintain", false);
        });
}

} // namespace dalvira
