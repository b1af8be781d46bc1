#include "app/vm/schedule_feed.h"

#include "app/utils/async.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"

namespace dalvira {

void feedScheduleToEngine(const MusicVm &musicVm, PlayerVm &playerVm) {
    playerVm.updateScheduledAnnouncements(musicVm.announcements());
    if (playerVm.mode() == PlayerMode::manual) {
        if (musicVm.canChangePlaylistSongs())
            playerVm.updateManualQueue(musicVm.manualTracks());
        else
            utils::startDetached(playerVm.setMode(PlayerMode::scheduled), QStringLiteral("leave manual mode"));
    } else if (playerVm.isRunning()) {
        utils::startDetached(playerVm.updateSegments(musicVm.activeSegments(), musicVm.planId()),
                             QStringLiteral("update segments"));
    }
}

void stopEngineIfBlocked(const VenueVm &venueVm, PlayerVm &playerVm) {
    if (venueVm.isBlocked())
        utils::startDetached(playerVm.stopPlayback(), QStringLiteral("stop on block"));
}

} // namespace dalvira
