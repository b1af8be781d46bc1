#include "app/router/player_shell.h"

#include "app/view/player_page.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/venue_vm.h"

#include <QVBoxLayout>

namespace dalvira {

PlayerShell::PlayerShell(FirebaseAudioSource &source, VenueVm &venueVm, PlayerPlatform platform, QString versionLabel,
                         QWidget *parent)
    : QWidget(parent), _musicVm(std::make_unique<MusicVm>(source, platform.clock)),
      _announcementVm(std::make_unique<AnnouncementVm>()), _playerVm(std::make_unique<PlayerVm>(source, platform)) {
    setObjectName(QStringLiteral("playerShell"));
    _page = new PlayerPage(venueVm, *_musicVm, *_playerVm, platform.clock, std::move(versionLabel));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_page);
}

PlayerShell::~PlayerShell() {
    // The screen lets go of its listeners first; then the view models, innermost scope first.
    delete _page;
    _playerVm->dispose();
    _playerVm.reset();
    _announcementVm.reset();
    _musicVm->dispose();
    _musicVm.reset();
}

} // namespace dalvira
