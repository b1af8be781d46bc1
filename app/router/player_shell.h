#pragma once

#include "app/vm/player_vm.h"

#include <QWidget>

#include <memory>

namespace dalvira {

class AnnouncementVm;
class MusicVm;
class PlayerPage;
class VenueVm;

// The shell around "/player": owns the day schedule, the announcements' view model and the engine for as long
// as it is shown, and disposes them when the navigation leaves it.
class PlayerShell : public QWidget {
    Q_OBJECT
public:
    PlayerShell(FirebaseAudioSource &source, VenueVm &venueVm, PlayerPlatform platform, QString versionLabel,
                QWidget *parent = nullptr);
    ~PlayerShell() override;

    MusicVm &musicVm() const { return *_musicVm; }
    AnnouncementVm &announcementVm() const { return *_announcementVm; }
    PlayerVm &playerVm() const { return *_playerVm; }
    PlayerPage *page() const { return _page; }

private:
    std::unique_ptr<MusicVm> _musicVm;
    std::unique_ptr<AnnouncementVm> _announcementVm;
    std::unique_ptr<PlayerVm> _playerVm;
    PlayerPage *_page;
};

} // namespace dalvira
