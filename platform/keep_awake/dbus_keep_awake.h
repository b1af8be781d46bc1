#pragma once

#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/keep_awake.h"

#include <QDBusConnection>
#include <QObject>

#include <deque>
#include <optional>

namespace dalvira::keep_awake {

// Keeps the display awake through the freedesktop screen-saver inhibition on the session bus. One inhibition
// at most is held; enable() and disable() run one at a time in call order, so a disable() issued while an
// enable() still waits for its cookie releases that cookie. Destroying the object releases a held inhibition,
// also one granted after it is gone.
class DbusKeepAwake final : public QObject, public KeepAwake {
    Q_OBJECT

public:
    explicit DbusKeepAwake(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~DbusKeepAwake() override;

    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;

    bool isInhibiting() const { return _inhibition.has_value(); }

private:
    class TurnRelease;
    // Settled once this operation's turn has come: at once when no other runs.
    OneShot<> takeTurn();
    void passTurn();

    struct Inhibition {
        QString path;
        uint cookie;
    };

    QDBusConnection _bus;
    std::optional<Inhibition> _inhibition;
    bool _busy = false;
    std::deque<OneShot<>> _waiting;
    Liveness _liveness; // declared last
};

} // namespace dalvira::keep_awake
