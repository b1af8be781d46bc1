#include "host/already_running.h"

#include <QPushButton>

namespace dalvira::host {

AlreadyRunningDialog::AlreadyRunningDialog(Clock &clock, const QString &text, QWidget *parent)
    : QMessageBox(QMessageBox::Warning, QStringLiteral("Dalvira Şube"), text, QMessageBox::Ok, parent) {
    button(QMessageBox::Ok)->setText(QStringLiteral("Tamam"));
    _autoClose = clock.singleShot(closeAfter, [this] { done(QMessageBox::Ok); });
    // Answered before the time-out: it must not end a second time.
    connect(this, &QDialog::finished, this, [this] { _autoClose.cancel(); });
}

} // namespace dalvira::host
