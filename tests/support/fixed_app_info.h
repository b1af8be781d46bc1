#pragma once

#include "core/ports/app_info.h"

namespace dalvira::test {

// An installed version chosen by the test.
class FixedAppInfo final : public app_info::AppInfo {
public:
    explicit FixedAppInfo(QString version) : _version(std::move(version)) {}
    QString version() const override { return _version; }
    void setVersion(QString version) { _version = std::move(version); }

private:
    QString _version;
};

} // namespace dalvira::test
