/*
 * Reports the version compiled in through the DALVIRA_VERSION definition.
 */
#include "platform/app_info/build_app_info.h"

namespace dalvira::app_info {

QString BuildAppInfo::version() const {
    return QStringLiteral(DALVIRA_VERSION);
}

} // namespace dalvira::app_info
