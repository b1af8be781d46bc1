#pragma once

namespace dalvira {

class MusicVm;
class PlayerVm;
class VenueVm;

// Keeps the engine in step with the day schedule: the announcements always, the manual queue in manual mode
// (or back to scheduled mode when staff may no longer choose tracks), the windows while scheduled playback
// runs. Called on every notification of the day schedule, by the player screen and by the headless player.
void feedScheduleToEngine(const MusicVm &musicVm, PlayerVm &playerVm);

// A branch blocked on this computer must fall silent at once.
void stopEngineIfBlocked(const VenueVm &venueVm, PlayerVm &playerVm);

} // namespace dalvira
