#include "platform/ntp/sntp_client.h"

#include "core/one_shot.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>

#include <memory>
#include <optional>
#include <utility>

namespace dalvira::ntp {
namespace {

Q_LOGGING_CATEGORY(lcNtp, "dalvira.ntp", QtWarningMsg)

constexpr int packetSize = 48;
constexpr int originateAt = 24;
constexpr int receiveAt = 32;
constexpr int transmitAt = 40;
// Seconds from the NTP epoch (1900-01-01 UTC) to the Unix epoch (1970-01-01 UTC).
constexpr qint64 unixEpochInNtpSeconds = 2'208'988'800;

constexpr quint8 versionNumber = 4;
constexpr quint8 modeClient = 3;
constexpr quint8 modeServer = 4;
constexpr quint8 modeBroadcast = 5;
constexpr quint8 leapAlarm = 3;

qint64 floorDiv(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The 64-bit NTP form (32 bits of seconds since 1900, 32 bits of fraction) of an instant. The era is dropped,
// as on the wire: timestamps are only ever subtracted from one another, modulo 2^64.
quint64 toNtpTimestamp(const QDateTime &instant) {
    const qint64 ms = instant.toMSecsSinceEpoch();
    const qint64 seconds = floorDiv(ms, 1000);
    const auto millis = static_cast<quint64>(ms - seconds * 1000);
    const auto ntpSeconds = static_cast<quint64>(seconds + unixEpochInNtpSeconds) & 0xffff'ffffu;
    const quint64 fraction = (millis << 32) / 1000;
    return (ntpSeconds << 32) | fraction;
}

// a − b in microseconds. The wrap-around subtraction keeps this right across an era boundary (2036) as long as
// the two instants lie within 68 years of each other.
qint64 microsBetween(quint64 a, quint64 b) {
    const auto difference = static_cast<qint64>(a - b);
    const qint64 seconds = difference >> 32; // floor, also for negative differences
    const quint64 fraction = static_cast<quint64>(difference) & 0xffff'ffffu;
    return seconds * 1'000'000 + static_cast<qint64>((fraction * 1'000'000) >> 32);
}

qint64 roundedMillis(qint64 micros) {
    return micros >= 0 ? (micros + 500) / 1000 : -((-micros + 500) / 1000);
}

quint64 readTimestamp(const QByteArray &packet, int at) {
    return qFromBigEndian<quint64>(packet.constData() + at);
}

QByteArray requestPacket(quint64 transmit) {
    QByteArray packet(packetSize, '\0');
    packet[0] = static_cast<char>((versionNumber << 3) | modeClient);
    qToBigEndian(transmit, packet.data() + transmitAt);
    return packet;
}

struct ServerTimes {
    quint64 receive;
    quint64 transmit;
};

// Checks a reply to the request whose transmit timestamp was `sent`; a refusal names what was wrong.
std::optional<ServerTimes> readReply(const QByteArray &packet, quint64 sent, QString *refusal) {
    if (packet.size() < packetSize) {
        *refusal = QStringLiteral("short reply (%1 bytes)").arg(packet.size());
        return std::nullopt;
    }
    const auto first = static_cast<quint8>(packet[0]);
    const quint8 leap = first >> 6;
    const quint8 mode = first & 0x7;
    const auto stratum = static_cast<quint8>(packet[1]);
    if (mode != modeServer && mode != modeBroadcast) {
        *refusal = QStringLiteral("reply in mode %1, not from a server").arg(mode);
        return std::nullopt;
    }
    if (stratum == 0) {
        // A kiss-o'-death: the reference id carries the server's reason as four ASCII letters.
        *refusal = QStringLiteral("kiss-o'-death from the server (%1)")
                       .arg(QString::fromLatin1(packet.mid(12, 4)).remove(QChar(0)));
        return std::nullopt;
    }
    if (stratum > 15) {
        *refusal = QStringLiteral("reply of invalid stratum %1").arg(stratum);
        return std::nullopt;
    }
    if (leap == leapAlarm) {
        *refusal = QStringLiteral("server not synchronised (leap indicator alarm)");
        return std::nullopt;
    }
    if (readTimestamp(packet, originateAt) != sent) {
        *refusal = QStringLiteral("reply's originate timestamp does not match our request");
        return std::nullopt;
    }
    const ServerTimes times{readTimestamp(packet, receiveAt), readTimestamp(packet, transmitAt)};
    if (times.transmit == 0) {
        *refusal = QStringLiteral("reply without a transmit timestamp");
        return std::nullopt;
    }
    return times;
}

// One request and its answer: resolution, then the reply. Whatever settles the exchange first wins; the
// waiting coroutine resumes from the event loop, never from inside a socket or lookup callback. The caller's
// time-out bounds the whole of it.
class Exchange final : public QObject {
public:
    Exchange(QString host, quint16 port, Clock &clock) : _host(std::move(host)), _port(port), _clock(clock) {}
    ~Exchange() override { abortLookup(); }

    void start() {
        QHostAddress literal;
        if (literal.setAddress(_host)) {
            send(literal);
            return;
        }
        _lookupId = QHostInfo::lookupHost(_host, this, [this](const QHostInfo &info) { resolved(info); });
    }

    // The server's time, or NtpError.
    const OneShot<QDateTime> &answer() const { return _answer; }
    const QString &host() const { return _host; }

private:
    void resolved(const QHostInfo &info) {
        _lookupId = -1;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            fail(QStringLiteral("cannot resolve %1: %2").arg(_host, info.errorString()));
            return;
        }
        // Prefer IPv4: pool servers publish both families and IPv6 is the one more often unroutable.
        const auto addresses = info.addresses();
        QHostAddress chosen = addresses.first();
        for (const auto &a : addresses) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                chosen = a;
                break;
            }
        }
        send(chosen);
    }

    void send(const QHostAddress &server) {
        _server = server;
        _socket = std::make_unique<QUdpSocket>();
        const bool v4 = server.protocol() == QAbstractSocket::IPv4Protocol;
        if (!_socket->bind(v4 ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(QHostAddress::AnyIPv6), 0)) {
            fail(QStringLiteral("cannot open a UDP socket: %1").arg(_socket->errorString()));
            return;
        }
        QObject::connect(_socket.get(), &QUdpSocket::readyRead, this, [this] { readPending(); });
        _sent = toNtpTimestamp(_clock.now());
        if (_socket->writeDatagram(requestPacket(_sent), _server, _port) != packetSize)
            fail(QStringLiteral("cannot send to %1: %2").arg(_host, _socket->errorString()));
    }

    void readPending() {
        while (!_settled && _socket && _socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = _socket->receiveDatagram();
            const QDateTime arrived = _clock.now();
            if (!datagram.isValid())
                continue;
            // Anyone can send to our port; only the server we asked is heard.
            if (datagram.senderPort() != _port ||
                !datagram.senderAddress().isEqual(_server, QHostAddress::TolerantConversion)) {
                qCDebug(lcNtp) << "ignoring a datagram from" << datagram.senderAddress() << datagram.senderPort();
                continue;
            }
            QString refusal;
            const auto times = readReply(datagram.data(), _sent, &refusal);
            if (!times) {
                fail(refusal);
                return;
            }
            const quint64 received = toNtpTimestamp(arrived);
            // The standard clock offset: ((t2 − t1) + (t3 − t4)) / 2.
            const qint64 offsetMicros =
                (microsBetween(times->receive, _sent) + microsBetween(times->transmit, received)) / 2;
            settle(arrived.toUTC().addMSecs(roundedMillis(offsetMicros)), QString());
        }
    }

    void fail(QString reason) { settle(QDateTime(), std::move(reason)); }

    void settle(QDateTime result, QString error) {
        if (_settled)
            return;
        _settled = true;
        if (!error.isEmpty())
            qCDebug(lcNtp) << "exchange with" << _host << "failed:" << error;
        abortLookup();
        if (_socket)
            _socket->close();
        QMetaObject::invokeMethod(
            this,
            [this, result = std::move(result), error = std::move(error)] {
                if (error.isEmpty())
                    _answer.fire(result);
                else
                    _answer.fail(NtpError(error.toStdString()));
            },
            Qt::QueuedConnection);
    }

    void abortLookup() {
        if (_lookupId != -1) {
            QHostInfo::abortHostLookup(_lookupId);
            _lookupId = -1;
        }
    }

    QString _host;
    quint16 _port;
    Clock &_clock;
    int _lookupId = -1;
    QHostAddress _server;
    std::unique_ptr<QUdpSocket> _socket;
    quint64 _sent = 0;
    bool _settled = false;
    OneShot<QDateTime> _answer;
};

} // namespace

QString SntpClient::configuredServer() {
    return QStringLiteral(DALVIRA_NTP_SERVER);
}

SntpClient::SntpClient(QString host, quint16 port, Clock &clock, Duration timeout)
    : _host(std::move(host)), _port(port), _clock(clock), _timeout(timeout) {}

QCoro::Task<QDateTime> SntpClient::now() {
    // The exchange carries copies of everything it needs: nothing of this client is touched after the wait.
    auto exchange = std::make_unique<Exchange>(_host, _port, _clock);
    exchange->start();
    const std::optional<QDateTime> answer = co_await exchange->answer().wait(_clock, _timeout);
    if (!answer) {
        qCDebug(lcNtp) << "exchange with" << exchange->host() << "failed: no answer in time";
        throw NtpError(QStringLiteral("no answer from %1 in time").arg(exchange->host()).toStdString());
    }
    co_return *answer;
}

} // namespace dalvira::ntp
