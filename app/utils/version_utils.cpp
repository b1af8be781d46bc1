#include "app/utils/version_utils.h"

#include "core/integer_text.h"

#include <QStringList>

namespace dalvira {

int compareVersions(const QString &a, const QString &b) {
    const QStringList x = a.split(u'.');
    const QStringList y = b.split(u'.');
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const qint64 p = i < x.size() ? utils::parseIntegerText(x[i]).value_or(0) : 0;
        const qint64 q = i < y.size() ? utils::parseIntegerText(y[i]).value_or(0) : 0;
        if (p < q)
            return -1;
        if (p > q)
            return 1;
    }
    return 0;
}

} // namespace dalvira
