#include "app/services/global_config_service.h"

#include "app/model/cloud_documents.h"

namespace dalvira {

Stream<bool> GlobalConfigService::watchMaintenanceMode() {
    return _firestore.watchDocument(QStringLiteral("globalConfig/appSettings"))
        .map([](const cloud::DocumentSnapshot &snap) {
            if (!snap.exists)
                return false;
            return AppSettingsDocument::fromJson(snap.data).isUnderMaintain;
        });
}

} // namespace dalvira
