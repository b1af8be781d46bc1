#include "app/headless/command_line.h"

namespace dalvira {

CommandLine parseCommandLine(const QStringList &arguments) {
    CommandLine line;
    bool codeGiven = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        if (arg == QStringLiteral("--headless")) {
            line.headless = true;
        } else if (arg == QStringLiteral("--autostart")) {
            line.options.autostart = true;
        } else if (arg == QStringLiteral("--code") || arg.startsWith(QStringLiteral("--code="))) {
            QString code;
            if (arg == QStringLiteral("--code")) {
                if (i + 1 >= arguments.size()) {
                    line.error = QStringLiteral("--code needs a branch code");
                    return line;
                }
                code = arguments[++i];
            } else {
                code = arg.mid(7);
            }
            if (code.trimmed().isEmpty()) {
                line.error = QStringLiteral("--code needs a branch code");
                return line;
            }
            line.options.code = code.trimmed();
            codeGiven = true;
        } else if (arg == QStringLiteral("--screenshot")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                line.error = QStringLiteral("--screenshot needs a file name");
                return line;
            }
            line.screenshot = arguments[++i];
        }
    }
    if (line.headless && line.screenshot)
        line.error = QStringLiteral("--screenshot needs the window");
    else if (!line.headless && codeGiven)
        line.error = QStringLiteral("--code applies only with --headless");
    return line;
}

} // namespace dalvira
