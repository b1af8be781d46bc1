#pragma once

#include "app/vm/player_session.h"

#include <QWidget>

#include <memory>

namespace dalvira {

class AnnouncementVm;
class MusicVm;
class PlayerPage;
class VenueVm;

// The shell around "/player": owns the branch's session (the day schedule, the announcements' view model and
// the engine) for as long as it is shown, and disposes it when the navigation leaves it.
class PlayerShell : public QWidget {
    Q_OBJECT
public:
    PlayerShell(FirebaseAudioSource &source, VenueVm &venueVm, PlayerPlatform platform, QString versionLabel,
                QWidget *parent = nullptr);
    ~PlayerShell() override;

    PlayerSession &session() const { return *_session; }
    MusicVm &musicVm() const { return _session->music(); }
    AnnouncementVm &announcementVm() const { return _session->announcements(); }
    PlayerVm &playerVm() const { return _session->player(); }
    PlayerPage *page() const { return _page; }

private:
    std::unique_ptr<PlayerSession> _session;
    PlayerPage *_page;
};

} // namespace dalvira
