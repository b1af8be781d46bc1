#include "app/router/player_shell.h"

#include "app/view/player_page.h"
#include "app/vm/venue_vm.h"

#include <QVBoxLayout>

namespace dalvira {

PlayerShell::PlayerShell(FirebaseAudioSource &source, VenueVm &venueVm, PlayerPlatform platform, QString versionLabel,
                         QWidget *parent)
    : QWidget(parent),
      _session(std::make_unique<PlayerSession>(source, venueVm, platform, venueVm.venue().value_or(Venue{}))) {
    setObjectName(QStringLiteral("playerShell"));
    _page = new PlayerPage(venueVm, *_session, platform.clock, std::move(versionLabel));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_page);
}

PlayerShell::~PlayerShell() {
    // The screen lets go of its listeners first; then the session and what it owns.
    delete _page;
    _session->dispose();
    _session.reset();
}

} // namespace dalvira
