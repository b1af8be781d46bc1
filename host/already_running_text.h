#pragma once

#include <QString>

namespace dalvira::host {

// What a copy of the player says, and ends with, when another copy already plays on this computer.
inline const QString alreadyRunningText =
    QStringLiteral("Dalvira bu bilgisayarda zaten çalışıyor. Aynı bilgisayarda yalnızca bir oynatıcı açık olabilir.");

// The process status of that refusal; the systemd unit does not restart a copy that ends with it.
inline constexpr int alreadyRunningExitCode = 3;

} // namespace dalvira::host
