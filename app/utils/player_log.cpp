#include "app/utils/player_log.h"

#include <cstdio>

namespace dalvira {

LineSink standardOutputSink() {
    return [](const QString &line) {
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

void playerLog(const LineSink &sink, const QString &message) {
    if (sink)
        sink(QStringLiteral("[Player] ") + message);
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
