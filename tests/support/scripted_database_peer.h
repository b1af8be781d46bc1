#pragma once
// A database server on 127.0.0.1 that a test scripts: a real WebSocket server that records every frame and every
// message a client sends, and sends whatever the test tells it to (handshakes, answers, data, redirects), or cuts
// the connection.
#include "core/json_read.h"
#include "platform/cloud/firebase/realtime_database_protocol.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace dalvira::test {

class ScriptedDatabasePeer : public QObject {
    Q_OBJECT

public:
    ScriptedDatabasePeer();
    ~ScriptedDatabasePeer() override;

    quint16 port() const;
    // "127.0.0.1:<port>"
    QString host() const;

    // Answer every new connection with a handshake naming this host (on by default).
    bool autoHandshake = true;
    // Answer every "auth" request with "ok" at once (off by default).
    bool autoAcceptAuth = false;

    // Connections accepted so far, and the address each asked for.
    int connections() const { return int(_urls.size()); }
    QList<QUrl> requestUrls() const { return _urls; }
    bool hasClient() const { return _client != nullptr; }

    // Frames as they came, of every connection ("0" keep-alives and frame counts included).
    QStringList frames;
    // Whole messages not yet taken, in order, of every connection.
    QList<Json> unread;
    // Takes the oldest unread message; none when there is none.
    std::optional<Json> take();

    void sendHandshake(const QString &host = QString(), const QString &session = QStringLiteral("session-1"),
                       qint64 serverTimeMs = 1'765'000'000'000LL);
    void send(const Json &message);
    void sendFrame(const QString &frame);
    void answer(qint64 requestId, const QString &status = QStringLiteral("ok"), const Json &data = Json(""));
    void pushData(const QString &path, const Json &data);
    void pushMerge(const QString &path, const Json &changes);
    void redirect(const QString &host);
    // Closes the client's socket from this side, as a failing network or server would.
    void cut();

signals:
    // A whole message arrived (it is in `unread`).
    void received();

private:
    void onConnection();

    std::unique_ptr<QWebSocketServer> _server;
    QWebSocket *_client = nullptr;
    QList<QUrl> _urls;
    cloud::firebase::rtdb::FrameAssembler _frames;
};

} // namespace dalvira::test
