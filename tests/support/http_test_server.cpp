#include "tests/support/http_test_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace dalvira::test {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

struct ByteRange {
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

enum class RangeResult { None, Satisfiable, Unsatisfiable };

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n". Several ranges or another unit are ignored (the whole body is
// sent, which the protocol allows).
RangeResult parseRange(const QByteArray &header, qint64 size, ByteRange &out) {
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes=") || value.contains(','))
        return RangeResult::None;
    const QByteArray spec = value.mid(6).trimmed();
    const int dash = spec.indexOf('-');
    if (dash < 0)
        return RangeResult::None;
    const QByteArray a = spec.left(dash).trimmed();
    const QByteArray b = spec.mid(dash + 1).trimmed();
    bool okA = true;
    bool okB = true;
    if (a.isEmpty()) {
        const qint64 suffix = b.toLongLong(&okB);
        if (!okB || suffix < 0)
            return RangeResult::None;
        if (suffix == 0 || size == 0)
            return RangeResult::Unsatisfiable;
        out.first = std::max<qint64>(0, size - suffix);
        out.last = size - 1;
        return RangeResult::Satisfiable;
    }
    const qint64 first = a.toLongLong(&okA);
    qint64 last = b.isEmpty() ? size - 1 : b.toLongLong(&okB);
    if (!okA || !okB || first < 0 || (!b.isEmpty() && last < first))
        return RangeResult::None;
    if (first >= size)
        return RangeResult::Unsatisfiable;
    out.first = first;
    out.last = std::min(last, size - 1);
    return RangeResult::Satisfiable;
}

} // namespace

struct HttpTestServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray input;
    bool responding = false;
    // The response under way.
    QString path;
    QByteArray head;
    QByteArray body;
    bool headSent = false;
    qint64 offset = 0;
    Fault fault;
    qint64 holdAt = -1; // body bytes after which the response waits for release(); -1 none
    bool hangHead = false;
    bool held = false;
    bool closeAfter = false;
    bool slowTimerPending = false;
};

HttpTestServer::HttpTestServer(QObject *parent) : QObject(parent) {
    connect(&_server, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
    if (!_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1: " + _server.errorString().toStdString());
}

HttpTestServer::~HttpTestServer() {
    closeAllConnections();
    _server.close();
}

quint16 HttpTestServer::port() const {
    return _server.serverPort();
}

QUrl HttpTestServer::url(const QString &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void HttpTestServer::serve(const QString &path, QByteArray body, QByteArray contentType) {
    Entry &e = _entries[path];
    e.status = 200;
    e.body = std::move(body);
    e.contentType = std::move(contentType);
    e.ranges = true;
}

void HttpTestServer::respond(const QString &path, int status, QByteArray body) {
    Entry &e = _entries[path];
    e.status = status;
    e.body = std::move(body);
    e.contentType = "text/plain";
    e.ranges = false;
}

void HttpTestServer::respondOnce(const QString &path, int status, QByteArray body) {
    Entry e;
    e.status = status;
    e.body = std::move(body);
    e.contentType = "application/json";
    e.ranges = false;
    _once[path].append(std::move(e));
}

void HttpTestServer::remove(const QString &path) {
    _entries.remove(path);
    _once.remove(path);
}

void HttpTestServer::stallAfter(const QString &path, qint64 bytes) {
    _entries[path].fault = Fault{FaultKind::Stall, std::max<qint64>(0, bytes), 0, {}};
}

void HttpTestServer::hang(const QString &path) {
    _entries[path].fault = Fault{FaultKind::Hang, 0, 0, {}};
}

void HttpTestServer::truncateAt(const QString &path, qint64 bytes) {
    _entries[path].fault = Fault{FaultKind::Truncate, std::max<qint64>(0, bytes), 0, {}};
}

void HttpTestServer::slow(const QString &path, qint64 chunkBytes, std::chrono::milliseconds delay) {
    _entries[path].fault = Fault{FaultKind::Slow, 0, std::max<qint64>(1, chunkBytes), delay};
}

void HttpTestServer::clearFault(const QString &path) {
    auto it = _entries.find(path);
    if (it != _entries.end())
        it->fault = Fault{};
}

void HttpTestServer::release(const QString &path, qint64 upTo) {
    // Collected first: pumping can finish a response and start the next request on the same connection.
    std::vector<QPointer<QTcpSocket>> held;
    for (const auto &c : _connections)
        if (c->responding && c->path == path && c->held)
            held.push_back(c->socket);
    for (const auto &socket : held) {
        auto it = std::find_if(_connections.begin(), _connections.end(),
                               [&](const auto &c) { return c->socket == socket && socket; });
        if (it == _connections.end())
            continue;
        Connection *c = it->get();
        c->held = false;
        c->hangHead = false;
        c->holdAt = upTo < 0 ? -1 : upTo;
        pump(c);
    }
}

qint64 HttpTestServer::bytesSent(const QString &path) const {
    return _sent.value(path, 0);
}

int HttpTestServer::heldCount(const QString &path) const {
    return static_cast<int>(std::count_if(_connections.begin(), _connections.end(),
                                          [&](const auto &c) { return c->responding && c->path == path && c->held; }));
}

int HttpTestServer::requestCount(const QString &path) const {
    return _counts.value(path, 0);
}

void HttpTestServer::closeAllConnections() {
    auto connections = std::move(_connections);
    _connections.clear();
    for (auto &c : connections) {
        if (c->socket) {
            c->socket->disconnect(this);
            c->socket->abort();
            c->socket->deleteLater();
        }
    }
}

void HttpTestServer::onNewConnection() {
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        auto c = std::make_unique<Connection>();
        c->socket = socket;
        Connection *raw = c.get();
        _connections.push_back(std::move(c));
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { onReadyRead(raw); });
        connect(socket, &QTcpSocket::disconnected, this, [this, raw] { dropConnection(raw); });
    }
}

void HttpTestServer::onReadyRead(Connection *c) {
    if (!c->socket)
        return;
    c->input += c->socket->readAll();
    while (!c->responding && !c->closeAfter) {
        const int end = c->input.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = c->input.left(end);
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        // The whole body first: it may come in later packets than the head.
        const qint64 bodyLength = std::max<qint64>(0, request.headers.value("content-length").toLongLong());
        if (c->input.size() < end + 4 + bodyLength)
            return;
        request.body = c->input.mid(end + 4, bodyLength);
        c->input.remove(0, static_cast<int>(end + 4 + bodyLength));
        const QUrl target(QString::fromUtf8(request.target));
        request.path = target.path();
        handleRequest(c, request);
        // handleRequest may have dropped the connection.
        if (std::none_of(_connections.begin(), _connections.end(), [c](const auto &p) { return p.get() == c; }))
            return;
    }
}

void HttpTestServer::handleRequest(Connection *c, const Request &request) {
    _requests.append(request);
    _counts[request.path] += 1;
    startResponse(c, request);
    emit requestReceived(request.path);
}

void HttpTestServer::startResponse(Connection *c, const Request &request) {
    c->responding = true;
    c->path = request.path;
    c->headSent = false;
    c->offset = 0;
    c->held = false;
    c->hangHead = false;
    c->holdAt = -1;
    c->fault = Fault{};
    c->closeAfter = request.headers.value("connection").toLower() == "close";

    int status = 404;
    QByteArray body = "not found";
    QByteArray contentType = "text/plain";
    QByteArray extra;
    std::optional<Entry> once;
    if (auto queued = _once.find(request.path); queued != _once.end() && !queued->isEmpty())
        once = queued->takeFirst();
    const auto it = once ? _entries.constEnd() : _entries.constFind(request.path);
    if (once) {
        status = once->status;
        body = once->body;
        contentType = once->contentType;
    } else if (it != _entries.constEnd()) {
        status = it->status;
        body = it->body;
        contentType = it->contentType;
        c->fault = it->fault;
        if (it->ranges) {
            extra += "Accept-Ranges: bytes\r\n";
            ByteRange range;
            const auto rangeHeader = request.headers.find("range");
            const RangeResult r = rangeHeader == request.headers.end()
                                      ? RangeResult::None
                                      : parseRange(*rangeHeader, it->body.size(), range);
            if (r == RangeResult::Satisfiable) {
                status = 206;
                body = it->body.mid(range.first, range.last - range.first + 1);
                extra += "Content-Range: bytes " + QByteArray::number(range.first) + '-' +
                         QByteArray::number(range.last) + '/' + QByteArray::number(it->body.size()) + "\r\n";
            } else if (r == RangeResult::Unsatisfiable) {
                status = 416;
                body.clear();
                extra += "Content-Range: bytes */" + QByteArray::number(it->body.size()) + "\r\n";
            }
        }
    }
    if (c->fault.kind == FaultKind::Stall)
        c->holdAt = c->fault.bytes;
    if (c->fault.kind == FaultKind::Hang)
        c->hangHead = true;
    if (c->fault.kind == FaultKind::Truncate)
        c->closeAfter = true;

    c->head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n" +
              "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + "Content-Type: " + contentType + "\r\n" +
              extra + (c->closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n") + "\r\n";
    c->body = request.method == "HEAD" ? QByteArray() : body;
    pump(c);
}

void HttpTestServer::pump(Connection *c) {
    if (!c->responding || !c->socket || c->slowTimerPending)
        return;
    if (!c->headSent) {
        if (c->hangHead) {
            c->held = true;
            return;
        }
        c->socket->write(c->head);
        c->headSent = true;
    }
    qint64 target = c->body.size();
    if (c->fault.kind == FaultKind::Truncate)
        target = std::min(target, c->fault.bytes);
    if (c->holdAt >= 0)
        target = std::min(target, c->holdAt);
    if (c->fault.kind == FaultKind::Slow) {
        // Each chunk goes out after the delay; the response continues from the timer.
        if (c->offset < target) {
            c->slowTimerPending = true;
            QPointer<QTcpSocket> socket = c->socket;
            QTimer::singleShot(c->fault.delay, this, [this, socket, target] {
                auto it = std::find_if(_connections.begin(), _connections.end(),
                                       [&](const auto &p) { return socket && p->socket == socket; });
                if (it == _connections.end())
                    return;
                Connection *conn = it->get();
                conn->slowTimerPending = false;
                const qint64 n = std::min(conn->fault.chunkBytes, target - conn->offset);
                conn->socket->write(conn->body.mid(conn->offset, n));
                conn->offset += n;
                _sent[conn->path] += n;
                if (conn->offset >= conn->body.size())
                    finishResponse(conn);
                else
                    pump(conn);
            });
            return;
        }
    } else if (c->offset < target) {
        const qint64 n = target - c->offset;
        c->socket->write(c->body.mid(c->offset, n));
        c->offset = target;
        _sent[c->path] += n;
    }
    if (c->offset >= c->body.size()) {
        finishResponse(c);
        return;
    }
    if (c->fault.kind == FaultKind::Truncate) {
        // The announced length is never reached. The socket closes once the bytes written so far have left.
        c->responding = false;
        c->closeAfter = true;
        c->socket->disconnectFromHost();
        return;
    }
    if (c->holdAt >= 0)
        c->held = true;
}

void HttpTestServer::finishResponse(Connection *c) {
    c->responding = false;
    c->held = false;
    c->body.clear();
    c->head.clear();
    if (c->closeAfter) {
        c->socket->disconnectFromHost();
        return;
    }
    if (!c->input.isEmpty())
        QMetaObject::invokeMethod(
            this,
            [this, socket = c->socket] {
                auto it = std::find_if(_connections.begin(), _connections.end(),
                                       [&](const auto &p) { return socket && p->socket == socket; });
                if (it != _connections.end())
                    onReadyRead(it->get());
            },
            Qt::QueuedConnection);
}

void HttpTestServer::dropConnection(Connection *c) {
    auto it = std::find_if(_connections.begin(), _connections.end(), [c](const auto &p) { return p.get() == c; });
    if (it == _connections.end())
        return;
    if (c->socket) {
        c->socket->disconnect(this);
        c->socket->deleteLater();
    }
    _connections.erase(it);
}

} // namespace dalvira::test
