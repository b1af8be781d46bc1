#pragma once

#include "core/ports/app_info.h"

namespace dalvira::app_info {

// The version this build was made as: the CMake project version.
class BuildAppInfo final : public AppInfo {
public:
    QString version() const override;
};

} // namespace dalvira::app_info
