#pragma once

#include "core/ports/cloud.h"
#include "core/stream.h"

namespace dalvira {

// Reads the maintenance flag from the global settings document.
class GlobalConfigService {
public:
    explicit GlobalConfigService(cloud::DocumentStore &firestore) : _firestore(firestore) {}

    // One value for the first snapshot and one for every change; a flag of the wrong kind is an error event.
    Stream<bool> watchMaintenanceMode();

private:
    cloud::DocumentStore &_firestore;
};

} // namespace dalvira
