#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: serves byte bodies registered under paths, honours single
// byte ranges, and can misbehave on purpose per path (stall, truncate, drip slowly, hang before answering).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <memory>

class QTcpSocket;
class QTimer;

namespace dalvira::test {

class HttpTestServer : public QObject {
    Q_OBJECT
public:
    // One request as the server read it. Header names are lower case.
    struct Request {
        QByteArray method;
        QString path;      // without the query
        QByteArray target; // as sent: path and query
        QMap<QByteArray, QByteArray> headers;
        QByteArray body; // as announced by Content-Length
    };

    // Listens at once on 127.0.0.1 with a port chosen by the system; throws std::runtime_error if it cannot.
    explicit HttpTestServer(QObject *parent = nullptr);
    ~HttpTestServer() override;

    quint16 port() const;
    // http://127.0.0.1:<port><path>; `path` starts with a slash and may carry a query.
    QUrl url(const QString &path) const;

    // Answers GET and HEAD of `path` with 200 and `body` (206 for a satisfiable Range, 416 otherwise).
    void serve(const QString &path, QByteArray body, QByteArray contentType = "application/octet-stream");
    // Answers `path` with `status` and `body`, ignoring ranges.
    void respond(const QString &path, int status, QByteArray body = {});
    // Answers the next request of `path` with `status` and `body` (JSON), once; several such answers are given in
    // the order they were queued, before whatever `path` answers otherwise.
    void respondOnce(const QString &path, int status, QByteArray body);
    // Forgets `path`: it answers 404 again. Requests already counted stay counted.
    void remove(const QString &path);

    // Faults of a path, applied to responses started after the call; a new fault replaces the previous one.
    // Sends the headers and the first `bytes` of the body, then nothing more; the connection stays open
    // until release() or the server's destruction.
    void stallAfter(const QString &path, qint64 bytes);
    // Reads the request and never answers (not even the status line) until release().
    void hang(const QString &path);
    // Announces the full Content-Length but sends only the first `bytes` of the body, then closes.
    void truncateAt(const QString &path, qint64 bytes);
    // Sends the body in chunks of `chunkBytes`, waiting `delay` (real time) before each chunk.
    void slow(const QString &path, qint64 chunkBytes, std::chrono::milliseconds delay);
    void clearFault(const QString &path);

    // Lets held responses of `path` (stalled or hung) go on: up to `upTo` body bytes in all, where they stall
    // again, or to the end when `upTo` is negative. Only responses already held are affected.
    void release(const QString &path, qint64 upTo = -1);
    // Body bytes written so far to responses of `path` (all connections together).
    qint64 bytesSent(const QString &path) const;
    // Responses of `path` currently held by a stall or a hang.
    int heldCount(const QString &path) const;

    int requestCount(const QString &path) const;
    QList<Request> requests() const { return _requests; }
    // Drops every open connection at once (as a crashed server would).
    void closeAllConnections();

signals:
    void requestReceived(const QString &path);

private:
    enum class FaultKind { None, Stall, Hang, Truncate, Slow };
    struct Fault {
        FaultKind kind = FaultKind::None;
        qint64 bytes = 0;
        qint64 chunkBytes = 0;
        std::chrono::milliseconds delay{0};
    };
    struct Entry {
        int status = 200;
        QByteArray body;
        QByteArray contentType;
        bool ranges = true;
        Fault fault;
    };
    struct Connection;

    void onNewConnection();
    void onReadyRead(Connection *c);
    void handleRequest(Connection *c, const Request &request);
    void startResponse(Connection *c, const Request &request);
    void pump(Connection *c);
    void finishResponse(Connection *c);
    void dropConnection(Connection *c);

    QTcpServer _server;
    QHash<QString, Entry> _entries;
    QHash<QString, QList<Entry>> _once;
    QHash<QString, int> _counts;
    QHash<QString, qint64> _sent;
    QList<Request> _requests;
    std::vector<std::unique_ptr<Connection>> _connections;
};

} // namespace dalvira::test
