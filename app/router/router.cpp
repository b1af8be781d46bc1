#include "app/router/router.h"

#include "app/vm/maintenance_vm.h"
#include "app/vm/venue_vm.h"

#include <QLabel>
#include <QVBoxLayout>

namespace dalvira {

Router::Router(VenueVm &venueVm, MaintenanceVm &maintenanceVm, RouteBuilders builders, QWidget *parent)
    : QWidget(parent), _venueVm(venueVm), _maintenanceVm(maintenanceVm), _builders(std::move(builders)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(&_venueVm, &VenueVm::changed, this, &Router::_reevaluate);
    connect(&_maintenanceVm, &MaintenanceVm::changed, this, &Router::_reevaluate);
    go(QStringLiteral("/"));
}

std::optional<QString> Router::redirect(bool registered, bool maintenance, const QString &location) {
    if (registered) {
        if (location == routes::maintenancePath || location == routes::registerPath)
            return routes::playerPath;
        return std::nullopt;
    }
    if (maintenance)
        return location == routes::maintenancePath ? std::nullopt : std::optional(routes::maintenancePath);
    if (location == routes::registerPath)
        return std::nullopt;
    return routes::registerPath;
}

void Router::_reevaluate() {
    go(_location);
}

void Router::go(QString location) {
    if (location.isEmpty() || location == QLatin1String("/"))
        location = routes::initialPath;
    // The rules never lead in a circle; the bound only guards against a future rule that would.
    for (int hop = 0; hop < 4; ++hop) {
        const auto next = redirect(_venueVm.isRegistered(), _maintenanceVm.isUnderMaintenance(), location);
        if (!next)
            break;
        location = *next;
    }
    if (location == _location && _page)
        return;
    _location = location;

    // The old page may still be running the handler that made this navigation happen, so it is taken off the
    // screen now and destroyed once control is back in the event loop.
    if (_page) {
        layout()->removeWidget(_page);
        _page->hide();
        _page->deleteLater();
        _page = nullptr;
    }
    _page = _build(location);
    layout()->addWidget(_page);
    _page->show();
    emit locationChanged(_location);
}

QWidget *Router::_build(const QString &location) {
    const std::function<QWidget *()> *builder = nullptr;
    if (location == routes::registerPath)
        builder = &_builders.registerPage;
    else if (location == routes::maintenancePath)
        builder = &_builders.maintenancePage;
    else if (location == routes::playerPath)
        builder = &_builders.playerShell;
    if (builder && *builder)
        return (*builder)();
    // No route: the rules never lead here.
    auto *missing = new QLabel(QStringLiteral("Sayfa bulunamadı: ") + location);
    missing->setAlignment(Qt::AlignCenter);
    return missing;
}

std::unique_ptr<Router> createRouter(VenueVm &venueVm, MaintenanceVm &maintenanceVm, RouteBuilders builders) {
    return std::make_unique<Router>(venueVm, maintenanceVm, std::move(builders));
}

} // namespace dalvira
