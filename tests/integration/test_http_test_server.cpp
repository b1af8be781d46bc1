// The test HTTP server is itself a fixture other tests trust: check what it answers on the wire.

#include "tests/support/http_test_server.h"

#include <QTcpSocket>
#include <QtTest>

#include <functional>

using dalvira::test::HttpTestServer;

namespace {

// Sends a raw request and collects what arrives until the server closes the connection or `until` holds.
// The server lives on this thread, so the loop must keep turning while the client waits.
QByteArray exchange(quint16 port, const QByteArray &request,
                    const std::function<bool(const QByteArray &)> &until = {}) {
    QTcpSocket socket;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, [&closed] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(request);
    QByteArray answer;
    QDeadlineTimer deadline(std::chrono::seconds(5));
    while (!closed && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        answer += socket.readAll();
        if (until && until(answer))
            break;
    }
    return answer + socket.readAll();
}

QByteArray bodyOf(const QByteArray &answer) {
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

} // namespace

class TestHttpTestServer : public QObject {
    Q_OBJECT
private slots:
    void answersRanges_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("none") << QByteArray() << QByteArray("200") << QByteArray() << QByteArray("0123456789");
        QTest::newRow("closed") << QByteArray("bytes=2-4") << QByteArray("206") << QByteArray("bytes 2-4/10")
                                << QByteArray("234");
        QTest::newRow("open end") << QByteArray("bytes=7-") << QByteArray("206") << QByteArray("bytes 7-9/10")
                                  << QByteArray("789");
        QTest::newRow("suffix") << QByteArray("bytes=-2") << QByteArray("206") << QByteArray("bytes 8-9/10")
                                << QByteArray("89");
        QTest::newRow("last beyond end") << QByteArray("bytes=8-100") << QByteArray("206") << QByteArray("bytes 8-9/10")
                                         << QByteArray("89");
        QTest::newRow("past end") << QByteArray("bytes=10-") << QByteArray("416") << QByteArray("bytes */10")
                                  << QByteArray();
    }
    void answersRanges() {
        QFETCH(QByteArray, range);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, body);
        HttpTestServer server;
        server.serve("/song.mp3", "0123456789", "audio/mpeg");
        QByteArray request = "GET /song.mp3?token=x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!range.isEmpty())
            request += "Range: " + range + "\r\n";
        const QByteArray answer = exchange(server.port(), request + "\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.constData());
        if (!contentRange.isEmpty())
            QVERIFY(answer.contains("Content-Range: " + contentRange + "\r\n"));
        QVERIFY(answer.contains("Content-Length: " + QByteArray::number(body.size()) + "\r\n"));
        QCOMPARE(bodyOf(answer), body);
        QCOMPARE(server.requestCount("/song.mp3"), 1);
        QCOMPARE(server.requests().value(0).headers.value("range"), range);
    }

    void unknownPathIs404() {
        HttpTestServer server;
        const QByteArray answer = exchange(server.port(), "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
        QVERIFY(answer.startsWith("HTTP/1.1 404"));
        QCOMPARE(server.requestCount("/nothing"), 1);
    }

    void keepsConnectionForSeveralRequests() {
        HttpTestServer server;
        server.serve("/a", "AAA");
        server.serve("/b", "BB");
        const QByteArray answer =
            exchange(server.port(), "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
        QCOMPARE(answer.count("HTTP/1.1 200"), 2);
        QVERIFY(answer.endsWith("BB"));
    }

    void truncatesAndCloses() {
        HttpTestServer server;
        server.serve("/t", QByteArray(1000, 'x'));
        server.truncateAt("/t", 100);
        const QByteArray answer = exchange(server.port(), "GET /t HTTP/1.1\r\n\r\n");
        QVERIFY(answer.contains("Content-Length: 1000\r\n"));
        QCOMPARE(bodyOf(answer).size(), 100);
    }

    void stallsUntilReleased() {
        HttpTestServer server;
        server.serve("/s", QByteArray(1000, 'y'));
        server.stallAfter("/s", 300);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(2000));
        socket.write("GET /s HTTP/1.1\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY((answer += socket.readAll(), bodyOf(answer).size() == 300 && server.heldCount("/s") == 1));
        QCOMPARE(server.bytesSent("/s"), 300);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        server.release("/s", 600);
        QTRY_COMPARE((answer += socket.readAll(), bodyOf(answer).size()), 600);
        server.release("/s");
        QTRY_COMPARE((answer += socket.readAll(), bodyOf(answer).size()), 1000);
        QCOMPARE(server.bytesSent("/s"), 1000);
        QCOMPARE(server.heldCount("/s"), 0);
    }

    void hangsBeforeTheStatusLine() {
        HttpTestServer server;
        server.serve("/h", "hello");
        server.hang("/h");
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(2000));
        socket.write("GET /h HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(server.heldCount("/h"), 1);
        QCOMPARE(socket.bytesAvailable(), 0);
        server.release("/h");
        QByteArray answer;
        QTRY_VERIFY((answer += socket.readAll(), answer.endsWith("hello")));
    }

    void dripsSlowly() {
        HttpTestServer server;
        server.serve("/d", "abcdefghij");
        server.slow("/d", 3, std::chrono::milliseconds(5));
        const QByteArray answer = exchange(server.port(), "GET /d HTTP/1.1\r\nConnection: close\r\n\r\n");
        QCOMPARE(bodyOf(answer), QByteArray("abcdefghij"));
    }

    void answersChosenStatus() {
        HttpTestServer server;
        server.respond("/e", 503, "busy");
        const QByteArray answer = exchange(server.port(), "GET /e HTTP/1.1\r\nConnection: close\r\n\r\n");
        QVERIFY(answer.startsWith("HTTP/1.1 503"));
        QCOMPARE(bodyOf(answer), QByteArray("busy"));
    }

    // A request is handled only once its announced body is all there, even when the body comes later than the
    // head; queued one-time answers go first, in order, then the path's own answer.
    void readsWholeBodiesAndGivesQueuedAnswersFirst() {
        HttpTestServer server;
        server.respond("/fn", 200, "standing");
        server.respondOnce("/fn", 401, "first");
        server.respondOnce("/fn", 500, "second");
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("POST /fn?key=k HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"data\"");
        QVERIFY(socket.waitForBytesWritten(5000));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCOMPARE(server.requestCount("/fn"), 0);
        socket.write(":{}}POST /fn HTTP/1.1\r\n\r\nPOST /fn HTTP/1.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return answer.count("HTTP/1.1") == 3 && answer.endsWith("standing");
            },
            5000));
        QCOMPARE(server.requestCount("/fn"), 3);
        QCOMPARE(server.requests()[0].body, QByteArray("{\"data\":{}}"));
        QCOMPARE(server.requests()[0].target, QByteArray("/fn?key=k"));
        QVERIFY(server.requests()[1].body.isEmpty());
        const qsizetype first = answer.indexOf("HTTP/1.1 401");
        const qsizetype second = answer.indexOf("HTTP/1.1 500");
        const qsizetype third = answer.indexOf("HTTP/1.1 200");
        QVERIFY2(first >= 0 && first < second && second < third, answer.constData());
    }
};

QTEST_GUILESS_MAIN(TestHttpTestServer)
#include "test_http_test_server.moc"
