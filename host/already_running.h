#pragma once

#include "core/ports/clock.h"

#include <QMessageBox>
#include <QString>

namespace dalvira::host {

// What a copy of the player says, and ends with, when another copy already plays on this computer.
inline const QString alreadyRunningText =
    QStringLiteral("Dalvira bu bilgisayarda zaten çalışıyor. Aynı bilgisayarda yalnızca bir oynatıcı açık olabilir.");

// The process status of that refusal; the systemd unit does not restart a copy that ends with it.
inline constexpr int alreadyRunningExitCode = 3;

// The window's form of the refusal: a warning that closes itself after `closeAfter`, so that a copy started on
// a computer nobody looks at (a desktop autostart beside the service) does not stay open waiting for a click.
class AlreadyRunningDialog final : public QMessageBox {
public:
    static constexpr Duration closeAfter = std::chrono::seconds(10);

    AlreadyRunningDialog(Clock &clock, const QString &text, QWidget *parent = nullptr);

private:
    TimerHandle _autoClose;
};

} // namespace dalvira::host
