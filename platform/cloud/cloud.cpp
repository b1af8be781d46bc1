#include "platform/cloud/cloud.h"

namespace dalvira::cloud {

CloudError::CloudError(QString code, std::optional<QString> message)
    : std::runtime_error((code + QStringLiteral(": ") + message.value_or(QString())).toStdString()),
      _code(std::move(code)), _message(std::move(message)) {}

QStringList splitPath(const QString &path, bool document) {
    const QStringList segments = path.split(u'/');
    bool ok = !path.isEmpty();
    for (const auto &s : segments)
        ok = ok && !s.isEmpty();
    ok = ok && (segments.size() % 2 == (document ? 0 : 1));
    if (!ok)
        throw DocumentStoreError(QStringLiteral("invalid-argument"),
                                 QStringLiteral("not a %1 path: %2")
                                     .arg(document ? QStringLiteral("document") : QStringLiteral("collection"), path));
    return segments;
}

} // namespace dalvira::cloud
