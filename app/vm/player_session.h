#pragma once

#include "app/model/venue_model.h"
#include "app/vm/player_vm.h"
#include "core/liveness.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace dalvira {

class AnnouncementVm;
class MusicVm;
class OfflineHorizon;
class VenueVm;

// One registered branch on air: the day schedule, the announcements' view model and the engine, the feed
// from the schedule to the engine, and the staff's intent. The intent is set by "Başlat" (or --autostart)
// and cleared only by "Durdur", unregistering or a take-over (another computer holds the branch). While it
// is set and the engine is in scheduled mode, music plays whenever the plan calls for it and it can be had:
// after an empty day, a gate, a bad document or a stream error clears, after the network or the audio
// output comes back, with nobody pressing anything. The window and the headless player each hold one.
class PlayerSession : public QObject {
    Q_OBJECT

public:
    // Between two attempts to open the day schedule when it could not be opened.
    static constexpr Duration retryInterval = std::chrono::seconds(5);

    static inline const QString waitingForScheduleText = QStringLiteral("Günün yayın planı yükleniyor.");
    static inline const QString nothingPlannedText = QStringLiteral("Bugün için planlanmış yayın yok.");
    static inline const QString nothingSwitchedOnText = QStringLiteral("Çalınacak parça bulunamadı.");

    PlayerSession(FirebaseAudioSource &source, VenueVm &venueVm, PlayerPlatform platform, Venue venue);
    ~PlayerSession() override;

    const Venue &venue() const { return _venue; }
    MusicVm &music() const { return *_music; }
    AnnouncementVm &announcements() const { return *_announcements; }
    PlayerVm &player() const { return *_player; }
    // Saves the media of the rest of today and of tomorrow ahead of their turn.
    OfflineHorizon &horizon() const { return *_horizon; }

    bool isOnAir() const { return _onAir; }
    // "Başlat" is allowed whenever the branch is not on air (and not blocked), whatever the schedule's
    // error says: pressing it sets the intent, and the music comes once the schedule allows.
    bool canStart() const;
    bool canStop() const;
    // Why nothing plays although the branch is on air: waiting for the next window, the gate's or the
    // error's text, or the retries; none while music plays or the branch is not on air.
    std::optional<QString> silenceReason() const;

    // "Başlat" and --autostart.
    void goOnAir();
    // "Durdur".
    QCoro::Task<void> goOffAir();
    // The mode switch: manual mode is the staff's own; back in scheduled mode while on air, the plan is
    // rejoined at once.
    QCoro::Task<void> setMode(PlayerMode mode);
    // A row of the manual list.
    QCoro::Task<void> playManualAt(int index);
    // Stops whatever plays and clears the intent (unregistering, the end of the program: `ending` says which to
    // the play log).
    QCoro::Task<void> shutdown(play_log::Ending ending = play_log::Ending::stopped);
    void dispose();

signals:
    void changed();
    // The branch was taken over by another computer while on air: the intent is cleared.
    void takenOver();

private:
    void _onScheduleChanged();
    void _onVenueChanged();
    void _keepOnAir();
    QCoro::Task<void> _watchSchedule();
    QCoro::Task<void> _start();

    FirebaseAudioSource &_source;
    VenueVm &_venueVm;
    PlayerPlatform _platform;
    Venue _venue;
    std::unique_ptr<MusicVm> _music;
    std::unique_ptr<AnnouncementVm> _announcements;
    std::unique_ptr<PlayerVm> _player;
    std::unique_ptr<OfflineHorizon> _horizon; // after the engine and the schedule it follows

    bool _onAir = false;
    bool _starting = false;
    int _switchingMode = 0;
    bool _scheduleOpen = false;
    std::optional<QString> _scheduleFailure;
    std::optional<TimerHandle> _watchRetry;
    bool _disposed = false;
    Liveness _liveness; // ends at dispose(); declared last
};

} // namespace dalvira
