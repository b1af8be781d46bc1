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

} // namespace dalvira
