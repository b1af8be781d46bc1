#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace dalvira {

class MaintenanceVm;
class VenueVm;

namespace routes {
inline const QString registerPath = QStringLiteral("/register");
inline const QString maintenancePath = QStringLiteral("/maintenance");
inline const QString playerPath = QStringLiteral("/player");
inline const QString initialPath = playerPath;
} // namespace routes

// Builds the page of each route. The player route's builder makes the player shell, which owns the day
// schedule, the announcements' view model and the engine for as long as it is shown.
struct RouteBuilders {
    std::function<QWidget *()> registerPage;
    std::function<QWidget *()> maintenancePage;
    std::function<QWidget *()> playerShell;
};

// The outlet of the routes: shows the page of the current location and applies the navigation rules on every
// navigation and whenever VenueVm or MaintenanceVm notifies. Leaving a location destroys its page.
class Router : public QWidget {
    Q_OBJECT
public:
    Router(VenueVm &venueVm, MaintenanceVm &maintenanceVm, RouteBuilders builders, QWidget *parent = nullptr);

    const QString &location() const { return _location; }
    QWidget *currentPage() const { return _page; }
    // Navigates to `location` ("/" means the initial location), after the navigation rules.
    void go(QString location);

    // The navigation rules: where a navigation to `location` ends, or none to stay there.
    static std::optional<QString> redirect(bool registered, bool maintenance, const QString &location);

signals:
    void locationChanged(const QString &location);

private:
    void _reevaluate();
    QWidget *_build(const QString &location);

    VenueVm &_venueVm;
    MaintenanceVm &_maintenanceVm;
    RouteBuilders _builders;
    QString _location;
    QPointer<QWidget> _page;
};

std::unique_ptr<Router> createRouter(VenueVm &venueVm, MaintenanceVm &maintenanceVm, RouteBuilders builders);

} // namespace dalvira
