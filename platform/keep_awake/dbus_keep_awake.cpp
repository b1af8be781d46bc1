#include "platform/keep_awake/dbus_keep_awake.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>

#include <qcoro/qcorodbus.h>

#include <array>

namespace dalvira::keep_awake {
namespace {

Q_LOGGING_CATEGORY(lcKeepAwake, "dalvira.keep_awake", QtWarningMsg)

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString interface = QStringLiteral("org.freedesktop.ScreenSaver");
// Desktops publish the interface at one of these two paths.
const std::array<QString, 2> paths = {QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("/ScreenSaver")};

const QString applicationName = QStringLiteral("Dalvira");
const QString reason = QStringLiteral("Müzik çalıyor");

// The answers of a desktop that simply publishes the interface elsewhere; the next path is then worth asking.
// Any other error (no owner of the name, a refusal, no bus) is the desktop's answer as such.
bool notAtThisPath(const QDBusMessage &reply) {
    const QString name = reply.errorName();
    return name == QDBusError::errorString(QDBusError::UnknownObject) ||
           name == QDBusError::errorString(QDBusError::UnknownMethod) ||
           name == QDBusError::errorString(QDBusError::UnknownInterface);
}

QDBusMessage unInhibitCall(const QString &path, uint cookie) {
    auto call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("UnInhibit"));
    call << cookie;
    return call;
}

QString describe(const QDBusMessage &reply) {
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

} // namespace

// Hands the turn on when an operation ends, however it ends, unless the object went away meanwhile.
class DbusKeepAwake::TurnRelease {
public:
    TurnRelease(DbusKeepAwake &owner, Liveness::Guard alive) : _owner(owner), _alive(std::move(alive)) {}
    TurnRelease(const TurnRelease &) = delete;
    TurnRelease &operator=(const TurnRelease &) = delete;
    ~TurnRelease() {
        if (_alive)
            _owner.passTurn();
    }

private:
    DbusKeepAwake &_owner;
    Liveness::Guard _alive;
};

DbusKeepAwake::DbusKeepAwake(QDBusConnection bus, QObject *parent) : QObject(parent), _bus(std::move(bus)) {}

DbusKeepAwake::~DbusKeepAwake() {
    _liveness.end();
    // Operations still waiting for their turn end quietly: they find the object gone and touch nothing more.
    while (!_waiting.empty()) {
        auto next = _waiting.front();
        _waiting.pop_front();
        next.fire();
    }
    if (_inhibition && _bus.isConnected()) {
        _bus.send(unInhibitCall(_inhibition->path, _inhibition->cookie));
    }
}

OneShot<> DbusKeepAwake::takeTurn() {
    OneShot<> turn;
    if (_busy) {
        _waiting.push_back(turn);
    } else {
        _busy = true;
        turn.fire();
    }
    return turn;
}

void DbusKeepAwake::passTurn() {
    if (_waiting.empty()) {
        _busy = false;
        return;
    }
    auto next = _waiting.front();
    _waiting.pop_front();
    next.fire();
}

QCoro::Task<void> DbusKeepAwake::enable() {
    auto alive = _liveness.guard();
    co_await takeTurn().wait();
    if (!alive)
        co_return;
    TurnRelease release(*this, alive);
    if (_inhibition)
        co_return;
    if (!_bus.isConnected())
        throw KeepAwakeError("no session bus: " + _bus.lastError().message().toStdString());

    // A copy of the connection: a cookie granted after this object is gone is handed back through it.
    QDBusConnection bus = _bus;
    QString failure;
    for (const QString &path : paths) {
        auto call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Inhibit"));
        call << applicationName << reason;
        const QDBusPendingCall pending = bus.asyncCall(call);
        const QDBusMessage reply = co_await pending;
        const bool granted = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
                             reply.arguments().first().metaType() == QMetaType::fromType<uint>();
        if (!alive) {
            if (granted)
                bus.send(unInhibitCall(path, reply.arguments().first().toUInt()));
            co_return;
        }
        if (granted) {
            _inhibition = Inhibition{path, reply.arguments().first().toUInt()};
            qCDebug(lcKeepAwake) << "screen saver inhibited at" << path;
            co_return;
        }
        const bool elsewhere = notAtThisPath(reply);
        if (failure.isEmpty() || !elsewhere)
            failure = reply.type() == QDBusMessage::ErrorMessage ? describe(reply)
                                                                 : QStringLiteral("Inhibit answered without a cookie");
        if (!elsewhere)
            break;
    }
    throw KeepAwakeError("cannot inhibit the screen saver: " + failure.toStdString());
}

QCoro::Task<void> DbusKeepAwake::disable() {
    auto alive = _liveness.guard();
    co_await takeTurn().wait();
    if (!alive)
        co_return;
    TurnRelease release(*this, alive);
    if (!_inhibition)
        co_return;
    // The cookie is given up whatever the answer: a service that refuses it no longer honours it either.
    const Inhibition held = *std::exchange(_inhibition, std::nullopt);
    if (!_bus.isConnected())
        throw KeepAwakeError("no session bus: " + _bus.lastError().message().toStdString());
    const QDBusPendingCall pending = _bus.asyncCall(unInhibitCall(held.path, held.cookie));
    const QDBusMessage reply = co_await pending;
    if (!alive)
        co_return;
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw KeepAwakeError("cannot release the screen-saver inhibition: " + describe(reply).toStdString());
}

} // namespace dalvira::keep_awake
