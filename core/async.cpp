#include "core/async.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAsync, "dalvira.async", QtWarningMsg)

namespace dalvira::utils::detail {

void logDetachedFailure(const QString &what, const QString &reason) {
    qCWarning(lcAsync).noquote() << "background task" << what << "failed:" << reason;
}

} // namespace dalvira::utils::detail
