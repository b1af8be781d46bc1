#include "core/duration.h"

#include "core/integer_text.h"

#include <QStringList>

#include <cstdint>

namespace dalvira {

Duration PlaylistTimeUtils::parseDuration(const std::optional<QString> &text) {
    if (!text)
        return Duration::zero();
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return Duration::zero();
    const QStringList fields = trimmed.split(u':');
    if (fields.size() > 3)
        return Duration::zero();

    // Fields are read from the right: seconds, then minutes, then hours. Sums wrap rather than overflow:
    // absurd texts give an absurd length, never undefined behaviour.
    static constexpr std::uint64_t weights[] = {1, 60, 3600};
    std::uint64_t seconds = 0;
    for (qsizetype k = 0; k < fields.size(); ++k) {
        const auto value = utils::parseIntegerText(fields[fields.size() - 1 - k]).value_or(0);
        seconds += static_cast<std::uint64_t>(value) * weights[k];
    }
    return Duration(static_cast<std::int64_t>(seconds * 1000000u));
}

QString PlaylistTimeUtils::formatLength(Duration length) {
    const qint64 s = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    const qint64 hours = s / 3600;
    const qint64 rest = ((s % 3600) + 3600) % 3600;
    const qint64 minutes = rest / 60;
    const qint64 seconds = ((s % 60) + 60) % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(twoDigits(minutes), twoDigits(seconds));
    return QStringLiteral("%1:%2").arg(minutes).arg(twoDigits(seconds));
}

QString PlaylistTimeUtils::twoDigits(qint64 n) {
    QString digits = QString::number(n);
    while (digits.size() < 2)
        digits.prepend(u'0');
    return digits;
}

QString formatDiagnosticDuration(Duration d) {
    const bool negative = d.count() < 0;
    // Work on the magnitude as unsigned so that the most negative duration does not overflow.
    std::uint64_t us = negative ? 0u - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
    const std::uint64_t micros = us % 1000000u;
    us /= 1000000u;
    const std::uint64_t seconds = us % 60u;
    us /= 60u;
    const std::uint64_t minutes = us % 60u;
    const std::uint64_t hours = us / 60u;
    return QStringLiteral("%1%2:%3:%4.%5")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(hours)
        .arg(minutes, 2, 10, QChar(u'0'))
        .arg(seconds, 2, 10, QChar(u'0'))
        .arg(micros, 6, 10, QChar(u'0'));
}

} // namespace dalvira
