#include "core/ports/play_log.h"

namespace dalvira::play_log {

QString kindName(Kind kind) {
    return kind == Kind::announcement ? QStringLiteral("announcement") : QStringLiteral("song");
}

QString modeName(Mode mode) {
    return mode == Mode::manual ? QStringLiteral("manual") : QStringLiteral("scheduled");
}

QString endingName(Ending ending) {
    switch (ending) {
    case Ending::completed:
        return QStringLiteral("completed");
    case Ending::cut:
        return QStringLiteral("cut");
    case Ending::stopped:
        return QStringLiteral("stopped");
    case Ending::failed:
        return QStringLiteral("failed");
    case Ending::interrupted:
        return QStringLiteral("interrupted");
    }
    return QString();
}

} // namespace dalvira::play_log
