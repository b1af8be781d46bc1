#pragma once

#include "core/ports/clock.h"
#include "host/already_running_text.h"

#include <QMessageBox>
#include <QString>

namespace dalvira::host {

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
