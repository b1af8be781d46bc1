#pragma once

#include <QString>

namespace dalvira::app_info {

// The installed version text of the application.
class AppInfo {
public:
    virtual ~AppInfo() = default;
    virtual QString version() const = 0;
};

} // namespace dalvira::app_info
