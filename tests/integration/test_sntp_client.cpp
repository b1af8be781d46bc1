// The SNTP client against a time server on 127.0.0.1 written here: clock offsets (also across the 2036 era
// rollover), every reply the client must refuse, datagrams from strangers, the time-out on the client's own
// clock and name resolution.
#include "platform/clock/system_clock.h"
#include "platform/ntp/sntp_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <optional>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// The server's own timestamp encoding, written independently of the client's: seconds since 1900 modulo 2^32
// (the era is not on the wire) and a 32-bit binary fraction.
quint64 ntpStamp(const QDateTime &t) {
    // Negative milliseconds would make the division and remainder below misbehave, so only
    // instants from 1970 on are encoded.
    const qint64 ms = t.toMSecsSinceEpoch();
    Q_ASSERT(ms >= 0);
    // 2,208,988,800 is the number of seconds from 1900 to 1970. The modulo drops the era. For
    // example, 2036-02-07 06:28:16 gives 2,085,978,496 + 2,208,988,800 = 2^32, which becomes 0.
    const quint64 seconds = (static_cast<quint64>(ms / 1000) + 2'208'988'800ULL) % (1ULL << 32);
    // Shifting before dividing keeps the sub-millisecond precision; 999 << 32 still fits in 64
    // bits. For example, 500 ms gives 2^31, exactly half a second.
    const quint64 fraction = (static_cast<quint64>(ms % 1000) << 32) / 1000;
    return (seconds << 32) | fraction;
}

// Reads the eight bytes at offset `at` as one network-order (big-endian) 64-bit timestamp.
quint64 stampAt(const QByteArray &packet, int at) {
    return qFromBigEndian<quint64>(packet.constData() + at);
}
void putStamp(QByteArray &packet, int at, quint64 value) {
    qToBigEndian(value, packet.data() + at);
}

// A well-formed server reply (version 4, mode 4, stratum 2) to `request`.
QByteArray serverReply(const QByteArray &request, const QDateTime &receive, const QDateTime &transmit) {
    // The NTP header is 48 bytes. Fields left unset here stay zero.
    QByteArray reply(48, '\0');
    // First byte: leap indicator in bits 6–7 (0 here), version in bits 3–5, mode in bits 0–2,
    // giving 0x24.
    reply[0] = static_cast<char>((4 << 3) | 4);
    reply[1] = 2;
    // Bytes 2 and 3 are the poll and precision fields. None of the accepted or refused variants
    // below change them.
    reply[2] = 6;
    reply[3] = static_cast<char>(-20);
    // Bytes 12–15 hold the reference identifier. Case 4 of refusedReplies overwrites it with a
    // kiss code.
    reply.replace(12, 4, "TEST");
    putStamp(reply, 16, ntpStamp(receive));
    // The originate field echoes the request's transmit stamp (offset 40) bit for bit. This is
    // what lets a reply be matched to its request, and refusal cases 7 and 8 break it.
    putStamp(reply, 24, stampAt(request, 40));
    putStamp(reply, 32, ntpStamp(receive));
    // Receive goes at 32 and transmit at 40. The reference stamp at 16 simply reuses the receive
    // instant.
    putStamp(reply, 40, ntpStamp(transmit));
    return reply;
}

// A time server on 127.0.0.1. `answer` builds the reply to each request (nothing = stay silent); an impostor
// reply, when set, reaches the client first from another port.
class NtpResponder : public QObject {
public:
    NtpResponder() {
        // Port 0 lets the system choose a free port, which port() then reports. Without a bound
        // socket no test could run, hence the fatal exit.
        if (!_socket.bind(QHostAddress::LocalHost, 0))
            qFatal("cannot bind the test time server");
        connect(&_socket, &QUdpSocket::readyRead, this, [this] { serve(); });
    }

    quint16 port() const { return _socket.localPort(); }

    // Called once per received request. Returning nullopt keeps this server silent for that
    // request.
    std::function<std::optional<QByteArray>(const QByteArray &request)> answer;
    // Its reply is sent from `_stranger`, a separate socket, so it reaches the client from a
    // different source port than the one the client asked.
    std::function<std::optional<QByteArray>(const QByteArray &request)> impostor;
    // Every datagram received is recorded in arrival order, whether or not anything answers it.
    QList<QByteArray> requests;

private:
    void serve() {
        // One readyRead can stand for several queued datagrams, so the loop drains them all.
        while (_socket.hasPendingDatagrams()) {
            const QNetworkDatagram request = _socket.receiveDatagram();
            requests.append(request.data());
            // The impostor's datagram is written before the genuine reply, so on loopback it is
            // queued at the client first.
            if (impostor) {
                if (auto fake = impostor(request.data()))
                    _stranger.writeDatagram(*fake, request.senderAddress(), request.senderPort());
            }
            if (answer) {
                if (auto reply = answer(request.data()))
                    _socket.writeDatagram(*reply, request.senderAddress(), request.senderPort());
            }
        }
    }

    QUdpSocket _socket;
    QUdpSocket _stranger;
};

// `done` becomes true once the task has either produced a time or thrown NtpError. In those two
// cases exactly one of `time` and `error` is filled.
struct Outcome {
    bool done = false;
    std::optional<QDateTime> time;
    QString error;
};

// Only NtpError is caught. Any other exception leaves the coroutine before `done` is set.
QCoro::Task<void> observe(QCoro::Task<QDateTime> task, std::shared_ptr<Outcome> outcome) {
    try {
        outcome->time = co_await std::move(task);
    } catch (const ntp::NtpError &e) {
        outcome->error = QString::fromUtf8(e.what());
    }
    outcome->done = true;
}

// The coroutine is started and its task not awaited. The shared Outcome lets the test poll `done`
// while the exchange is suspended on the event loop or the fake clock.
std::shared_ptr<Outcome> start(ntp::SntpClient &client) {
    auto outcome = std::make_shared<Outcome>();
    observe(client.now(), outcome);
    return outcome;
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

} // namespace

class SntpClientTest : public QObject {
    Q_OBJECT

private slots:
    void serverEncodingMatchesKnownValues() {
        // Guards the test server itself: 1970 and 2000 begin at well-known NTP seconds; 2036 wraps to zero.
        QCOMPARE(ntpStamp(utc(1970, 1, 1, 0, 0, 0)) >> 32, 2'208'988'800ULL);
        QCOMPARE(ntpStamp(utc(2000, 1, 1, 0, 0, 0)) >> 32, 3'155'673'600ULL);
        QCOMPARE(ntpStamp(utc(2036, 2, 7, 6, 28, 16)), 0ULL);
        QCOMPARE(ntpStamp(QDateTime::fromMSecsSinceEpoch(500, Qt::UTC)) & 0xffff'ffffu, 1ULL << 31);
    }

    void requestIsAVersion4ClientPacketStampedWithTheClock() {
        // The 250 ms makes the fraction nonzero (2^30), so the check below also covers the
        // fractional half of the stamp.
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0).addMSecs(250));
        NtpResponder server;
        server.answer = [&](const QByteArray &request) { return serverReply(request, clock.now(), clock.now()); };
        ntp::SntpClient client(QStringLiteral("127.0.0.1"), server.port(), clock);
        runTask(client.now());

        QCOMPARE(server.requests.size(), 1);
        const QByteArray request = server.requests.first();
        QCOMPARE(request.size(), 48);
        // 0x23 is (4 << 3) | 3.
        QCOMPARE(static_cast<quint8>(request[0]), quint8(0x23)); // leap 0, version 4, mode 3
        // The fake clock does not move here, so its reading after the exchange equals the one
        // stamped into the request.
        QCOMPARE(stampAt(request, 40), ntpStamp(clock.now()));
    }

    // t1 is the fake clock's reading when the request leaves; the server stamps its receive (t2) and transmit
    // (t3) instants relative to t1; the reply arrives `trip` later by the local clock (t4).
    void offsetFromOneExchange_data() {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<qint64>("receiveMs");
        QTest::addColumn<qint64>("transmitMs");
        QTest::addColumn<qint64>("tripMs");
        // The expected offset is ((t2 − t1) + (t3 − t4)) / 2 with t4 = t1 + trip.
        QTest::addColumn<qint64>("offsetMs");

        const QDateTime today = utc(2026, 12, 16, 9, 30, 0);
        QTest::newRow("server 90 s ahead") << today << 90'000LL << 90'000LL << 0LL << 90'000LL;
        QTest::newRow("server an hour behind") << today << -3'600'000LL << -3'600'000LL << 0LL << -3'600'000LL;
        QTest::newRow("in step") << today << 0LL << 0LL << 0LL << 0LL;
        QTest::newRow("one millisecond ahead") << today << 1LL << 1LL << 0LL << 1LL;
        // (90,000 + 90,010 − 0) / 2 = 90,005.
        QTest::newRow("server holds the request 10 ms") << today << 90'000LL << 90'010LL << 0LL << 90'005LL;
        QTest::newRow("40 ms round trip, even paths") << today << 90'020LL << 90'020LL << 40LL << 90'000LL;
        // t2 = t3 = t1 + 90,030 and t4 = t1 + 40, so (90,030 + 89,990) / 2 = 90,010. The
        // asymmetric path shows up as a 10 ms error.
        QTest::newRow("40 ms round trip, slow way out") << today << 90'030LL << 90'030LL << 40LL << 90'010LL;
        QTest::newRow("local clock a day fast") << today << -86'400'000LL << -86'400'000LL << 0LL << -86'400'000LL;
        // The server's instant, 06:28:19, lies past the 06:28:16 wrap, so its seconds are 3 while
        // the client's stamp is near 2^32 − 2. The offset must still come out as +5 s.
        QTest::newRow("server already in era 1") << utc(2036, 2, 7, 6, 28, 14) << 5'000LL << 5'000LL << 0LL << 5'000LL;
        // This is the mirror case: the client is at era-1 second 1, and the server at 06:28:12 is
        // still near 2^32 − 4.
        QTest::newRow("server still in era 0") << utc(2036, 2, 7, 6, 28, 17) << -5'000LL << -5'000LL << 0LL << -5'000LL;
        QTest::newRow("both well into era 1") << utc(2040, 6, 1, 12, 0, 0) << 90'000LL << 90'000LL << 0LL << 90'000LL;
    }
    void offsetFromOneExchange() {
        QFETCH(QDateTime, start);
        QFETCH(qint64, receiveMs);
        QFETCH(qint64, transmitMs);
        QFETCH(qint64, tripMs);
        QFETCH(qint64, offsetMs);

        FakeClock clock(start);
        NtpResponder server;
        server.answer = [&](const QByteArray &request) {
            // Server stamps are computed from t1 before the clock jumps. The jump makes the
            // client's next reading, t4, land `trip` later.
            const QDateTime sent = clock.now();
            clock.jumpWallClock(std::chrono::milliseconds(tripMs));
            return serverReply(request, sent.addMSecs(receiveMs), sent.addMSecs(transmitMs));
        };
        ntp::SntpClient client(QStringLiteral("127.0.0.1"), server.port(), clock);

        const QDateTime corrected = runTask(client.now());
        QCOMPARE(corrected.timeSpec(), Qt::UTC);
        // clock.now() is t4 here, so the corrected time minus t4 is exactly the offset.
        QCOMPARE(clock.now().msecsTo(corrected), offsetMs);
        // A leftover timer would mean the client's time-out was not cancelled when the answer
        // came.
        QCOMPARE(clock.pendingTimers(), 0); // the time-out went with the answer
    }

    void offsetAgainstTheSystemClock_data() {
        QTest::addColumn<qint64>("offsetMs");
        QTest::newRow("server 90 s ahead") << 90'000LL;
        QTest::newRow("server an hour behind") << -3'600'000LL;
    }
    void offsetAgainstTheSystemClock() {
        // The server shares the real clock, shifted. The measured time can be wrong by at most what the
        // exchange took, so it is bounded by the instants read around it.
        QFETCH(qint64, offsetMs);
        SystemClock clock;
        NtpResponder server;
        server.answer = [&](const QByteArray &request) {
            const QDateTime now = QDateTime::currentDateTimeUtc().addMSecs(offsetMs);
            return serverReply(request, now, now);
        };
        ntp::SntpClient client(QStringLiteral("127.0.0.1"), server.port(), clock);

        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QDateTime corrected = runTask(client.now());
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const qint64 took = before.msecsTo(after);
        // The server's time at the client's final reading lies between before + offset and after +
        // offset. The error is measured from the upper end, with 2 ms of extra tolerance on both
        // sides.
        const qint64 error = after.addMSecs(offsetMs).msecsTo(corrected);
        QVERIFY2(error >= -took - 2 && error <= took + 2,
                 qPrintable(QStringLiteral("off by %1 ms after an exchange of %2 ms").arg(error).arg(took)));
    }

    void acceptedReplyVariants_data() {
        QTest::addColumn<int>("variant");
        QTest::newRow("broadcast mode") << 0;
        QTest::newRow("version 3 server") << 1;
        QTest::newRow("stratum 15") << 2;
        QTest::newRow("extension fields after the header") << 3;
        QTest::newRow("leap second announced") << 4;
    }
    void acceptedReplyVariants() {
        QFETCH(int, variant);
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        NtpResponder server;
        server.answer = [&](const QByteArray &request) {
            QByteArray reply = serverReply(request, clock.now().addSecs(90), clock.now().addSecs(90));
            switch (variant) {
            case 0:
                // Mode 5 is broadcast.
                reply[0] = static_cast<char>((4 << 3) | 5);
                break;
            case 1:
                reply[0] = static_cast<char>((3 << 3) | 4);
                break;
            case 2:
                // 15 is the highest stratum still accepted; 16 is refused in refusedReplies.
                reply[1] = 15;
                break;
            case 3:
                // Twenty bytes follow the 48-byte header, so the client must read only the header.
                reply.append(QByteArray(20, '\x5a'));
                break;
            case 4:
                // Leap indicator 1 is set in the top two bits; the version and mode are unchanged.
                reply[0] = static_cast<char>((1 << 6) | (4 << 3) | 4);
                break;
            }
            return reply;
        };
        ntp::SntpClient client(QStringLiteral("127.0.0.1"), server.port(), clock);
        // t2 = t3 = t1 + 90 s with no trip time, so the offset is exactly 90,000 ms.
        QCOMPARE(clock.now().msecsTo(runTask(client.now())), 90'000);
    }

    void refusedReplies_data() {
        QTest::addColumn<int>("fault");
        // `reason` only needs to appear somewhere in the NtpError message.
        QTest::addColumn<QString>("reason");
        QTest::newRow("47 bytes") << 0 << "short";
        QTest::newRow("empty datagram") << 1 << "short";
        QTest::newRow("client mode echoed") << 2 << "mode";
        QTest::newRow("symmetric active mode") << 3 << "mode";
        QTest::newRow("kiss-o'-death RATE") << 4 << "RATE";
        QTest::newRow("stratum 16") << 5 << "stratum";
        QTest::newRow("unsynchronised server") << 6 << "synchronised";
        QTest::newRow("originate one fraction off") << 7 << "originate";
        QTest::newRow("originate zero") << 8 << "originate";
        QTest::newRow("transmit zero") << 9 << "transmit";
    }
    void refusedReplies() {
        QFETCH(int, fault);
        QFETCH(QString, reason);
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        NtpResponder server;
        server.answer = [&](const QByteArray &request) {
            QByteArray reply = serverReply(request, clock.now().addSecs(90), clock.now().addSecs(90));
            switch (fault) {
            case 0:
                // This is one byte short of the header.
                reply.truncate(47);
                break;
            case 1:
                reply.clear();
                break;
            case 2:
                // Mode 3 is client mode, the value the request itself carries.
                reply[0] = static_cast<char>((4 << 3) | 3);
                break;
            case 3:
                reply[0] = static_cast<char>((4 << 3) | 1);
                break;
            case 4:
                // Stratum 0 turns the reference identifier into a kiss code, and the error must
                // name it.
                reply[1] = 0;
                reply.replace(12, 4, "RATE");
                break;
            case 5:
                reply[1] = 16;
                break;
            case 6:
                // Leap indicator 3 in the top bits.
                reply[0] = static_cast<char>((3 << 6) | (4 << 3) | 4);
                break;
            case 7:
                // A difference of one unit in the lowest fraction bit (2^−32 s) must already be
                // refused, so the originate match is exact.
                putStamp(reply, 24, stampAt(reply, 24) + 1);
                break;
            case 8:
                putStamp(reply, 24, 0);
                break;
            case 9:
                putStamp(reply, 40, 0);
                break;
            }
            return reply;
        };
        ntp::SntpClient client(QStringLiteral("127.0.0.1"), server.port(), clock);

        try {
            const QDateTime t = runTask(client.now());
            QFAIL(qPrintable("accepted a bad reply: " + t.toString(Qt::ISODateWithMs)));
        } catch (const ntp::NtpError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
        }
        // Refusing a reply must also cancel the time-out timer.
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void strangersAreNotHeard() {
        // A datagram from another port arrives first with a well-formed reply; only the server asked counts.
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        NtpResponder server;
        // The impostor claims +1000 s. Its reply arrives before the genuine +90 s one, which must
        // still be the one used.
        server.impostor = [&](const QByteArray &request) {
            return serverReply(request, clock.now().addSecs(1000), clock.now().addSecs(1000));
        };
        server.answer = [&](const QByteArray &request) {
            return serverReply(request, clock.now().addSecs(90), clock.now().addSecs(90));
        };
        ntp::SntpClient client(QStringLiteral("127.0.0.1"), server.port(), clock);
        QCOMPARE(clock.now().msecsTo(runTask(client.now())), 90'000);
    }

    void silenceEndsAtTheTimeOut_data() {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("strangerSpeaks");
        QTest::newRow("default 3 s") << 0 << false;
        QTest::newRow("500 ms given") << 500 << false;
        QTest::newRow("only a stranger answers") << 0 << true;
    }
    void silenceEndsAtTheTimeOut() {
        QFETCH(int, timeoutMs);
        QFETCH(bool, strangerSpeaks);
        // A value of 0 selects the client's default time-out, which the test expects to be 3 s.
        const auto timeout = timeoutMs > 0 ? Duration(std::chrono::milliseconds(timeoutMs)) : Duration(3s);
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        NtpResponder server;
        if (strangerSpeaks)
            server.impostor = [&](const QByteArray &request) {
                return serverReply(request, clock.now().addSecs(90), clock.now().addSecs(90));
            };
        // The two constructor calls differ, so the client is built in place once the time-out case
        // is known.
        std::optional<ntp::SntpClient> client;
        if (timeoutMs > 0)
            client.emplace(QStringLiteral("127.0.0.1"), server.port(), clock, timeout);
        else
            client.emplace(QStringLiteral("127.0.0.1"), server.port(), clock);

        auto outcome = start(*client);
        // The request travels on the real event loop; virtual time stands still meanwhile.
        QTRY_COMPARE(server.requests.size(), 1);
        // On loopback the stranger's datagram is already queued at the client; this turn delivers it.
        QCoreApplication::processEvents();
        // Stopping one millisecond short shows the exchange is still pending until the full
        // time-out has elapsed on the fake clock.
        clock.advance(timeout - 1ms);
        QVERIFY(!outcome->done);
        clock.advance(1ms);
        QVERIFY(outcome->done);
        QVERIFY(!outcome->time);
        // The time-out error must mention "in time". A stranger's well-formed reply must not have
        // satisfied the client.
        QVERIFY2(outcome->error.contains("in time"), qPrintable(outcome->error));
    }

    void namesAreResolved() {
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        NtpResponder server;
        server.answer = [&](const QByteArray &request) {
            return serverReply(request, clock.now().addSecs(-60), clock.now().addSecs(-60));
        };
        // "localhost" must be resolved to the loopback address where the server listens.
        ntp::SntpClient client(QStringLiteral("localhost"), server.port(), clock);
        QCOMPARE(clock.now().msecsTo(runTask(client.now())), -60'000);
    }

    void unresolvableNameFails() {
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        // The ".invalid" top-level domain is reserved and never resolves. The port does not matter
        // because no datagram is sent.
        ntp::SntpClient client(QStringLiteral("time.dalvira.invalid"), ntp::SntpClient::standardPort, clock);
        QVERIFY_THROWS_EXCEPTION(ntp::NtpError, runTask(client.now()));
        // Failing during resolution must leave no time-out behind.
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void exchangeOutlivesTheClient() {
        // The gateway may be torn down while an exchange is under way; the answer still settles it.
        FakeClock clock(utc(2026, 12, 16, 9, 30, 0));
        NtpResponder server;
        // The server has no `answer`, so it never replies.
        auto client = std::make_unique<ntp::SntpClient>(QStringLiteral("127.0.0.1"), server.port(), clock);
        auto outcome = start(*client);
        // The client is destroyed while its exchange is still pending.
        client.reset();
        QTRY_COMPARE(server.requests.size(), 1);
        // Three seconds is the default time-out, and it is still enforced after the client is
        // gone.
        clock.advance(3s);
        QVERIFY(outcome->done);
        QVERIFY(!outcome->time);
    }
};

// This runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(SntpClientTest)
#include "test_sntp_client.moc"
