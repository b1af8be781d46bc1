#pragma once

#include <QWidget>

namespace dalvira {

// The notice for an unregistered computer while the backend is in maintenance mode. It has no controls; the
// navigation rules take it away when the flag goes off.
class MaintenancePage : public QWidget {
    Q_OBJECT
public:
    explicit MaintenancePage(QWidget *parent = nullptr);

    static inline const QString titleText = QStringLiteral("Bakım Çalışması");
    static inline const QString bodyText =
        QStringLiteral("Dalvira şu anda planlı bir bakım çalışması nedeniyle yeni şube kaydı kabul edemiyor. "
                       "Kısa süre içinde tekrar deneyin.");

protected:
    // Staff cannot leave the notice: the back keys do nothing here.
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace dalvira
