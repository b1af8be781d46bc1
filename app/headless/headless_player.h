#pragma once

// The player without a window, for a shop computer with nobody in front of it: registers with a branch code
// given on the command line, presses "Başlat" for the staff, and reports every change of state as one line
// "[Dalvira] <event>: <details>" for whoever reads the output (a terminal, the journal, a test).

#include "app/utils/player_log.h"
#include "app/vm/player_vm.h"
#include "core/liveness.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace dalvira {

class MaintenanceVm;
class MusicVm;
class PlayerSession;
class VenueVm;

struct HeadlessOptions {
    // Registers with this branch code when the computer is not registered.
    std::optional<QString> code;
    // Starts scheduled playback once the day schedule has loaded, and again after a block ends. In the window:
    // the player screen presses "Başlat" by itself once.
    bool autostart = false;
};

// Writes "[Dalvira] <event>: <details>", or "[Dalvira] <event>" without details.
void dalviraEvent(const LineSink &sink, const QString &event, const QString &details = QString());

class HeadlessPlayer : public QObject {
    Q_OBJECT

public:
    // Between two attempts to register, to claim a blocked branch again, or to start after a failed start.
    static constexpr Duration retryInterval = std::chrono::seconds(5);

    HeadlessPlayer(FirebaseAudioSource &source, VenueVm &venueVm, MaintenanceVm &maintenanceVm, PlayerPlatform platform,
                   HeadlessOptions options, LineSink events = standardOutputSink());
    ~HeadlessPlayer() override;

    // Stops playback and lets go of the day schedule and the engine; the stored registration stays.
    QCoro::Task<void> shutdown();

    // The session of the registered branch, while there is one.
    PlayerSession *session() const { return _session.get(); }
    PlayerVm *playerVm() const;
    MusicVm *musicVm() const;

private:
    void _reevaluate();
    void _openSession(const Venue &venue);
    void _closeSession();
    QCoro::Task<void> _register(QString code);
    void _report();
    void _reportError(std::optional<QString> &last, const std::optional<QString> &current);

    FirebaseAudioSource &_source;
    VenueVm &_venueVm;
    MaintenanceVm &_maintenanceVm;
    PlayerPlatform _platform;
    HeadlessOptions _options;
    LineSink _events;

    std::unique_ptr<PlayerSession> _session;
    bool _registering = false;
    std::optional<TimerHandle> _registerRetry;
    std::optional<TimerHandle> _claimRetry;
    bool _shutDown = false;

    // What was last reported, so that only changes are written.
    std::optional<bool> _reportedMaintenance;
    std::optional<bool> _reportedOffline;
    std::optional<QString> _reportedBranch;
    bool _reportedBlocked = false;
    bool _reportedUnregistered = false;
    enum class Heard { nothing, playing, silent, stopped };
    Heard _heard = Heard::nothing;
    QString _heardItemId;
    QString _silenceReason;
    std::optional<QString> _venueError;
    std::optional<QString> _scheduleError;
    std::optional<QString> _scheduleWarning;
    std::optional<QString> _playerError;
    Liveness _liveness; // declared last
};

} // namespace dalvira
