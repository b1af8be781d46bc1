#include "tests/support/scripted_database_peer.h"

#include <QWebSocket>
#include <QWebSocketServer>

namespace dalvira::test {

using cloud::firebase::rtdb::splitIntoFrames;

ScriptedDatabasePeer::ScriptedDatabasePeer()
    : _server(
          std::make_unique<QWebSocketServer>(QStringLiteral("scripted database"), QWebSocketServer::NonSecureMode)) {
    if (!_server->listen(QHostAddress::LocalHost, 0))
        qFatal("the scripted database cannot listen");
    connect(_server.get(), &QWebSocketServer::newConnection, this, &ScriptedDatabasePeer::onConnection);
}

ScriptedDatabasePeer::~ScriptedDatabasePeer() {
    if (_client) {
        _client->disconnect(this);
        _client->abort();
    }
}

quint16 ScriptedDatabasePeer::port() const {
    return _server->serverPort();
}

QString ScriptedDatabasePeer::host() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void ScriptedDatabasePeer::onConnection() {
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        if (_client) {
            _client->disconnect(this);
            _client->abort();
            _client->deleteLater();
        }
        _client = socket;
        socket->setParent(this);
        _frames.reset();
        _urls.append(socket->requestUrl());
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &frame) {
            if (socket != _client)
                return;
            frames.append(frame);
            if (frame == u"0")
                return; // keep-alive
            const auto message = _frames.feed(frame);
            if (!message)
                return;
            const Json parsed = Json::parse(message->toStdString());
            unread.append(parsed);
            if (autoAcceptAuth && parsed["d"].value("a", "") == "auth")
                answer(parsed["d"]["r"].get<qint64>());
            emit received();
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (socket == _client) {
                _client = nullptr;
                socket->deleteLater();
            }
        });
        if (autoHandshake)
            sendHandshake(QString(), QStringLiteral("session-%1").arg(_urls.size()));
    }
}

std::optional<Json> ScriptedDatabasePeer::take() {
    if (unread.isEmpty())
        return std::nullopt;
    return unread.takeFirst();
}

void ScriptedDatabasePeer::sendHandshake(const QString &host, const QString &session, qint64 serverTimeMs) {
    send(Json{{"t", "c"},
              {"d",
               {{"t", "h"},
                {"d",
                 {{"ts", serverTimeMs},
                  {"v", "5"},
                  {"h", (host.isEmpty() ? this->host() : host).toStdString()},
                  {"s", session.toStdString()}}}}}});
}

void ScriptedDatabasePeer::send(const Json &message) {
    for (const QString &frame : splitIntoFrames(QString::fromStdString(message.dump())))
        sendFrame(frame);
}

void ScriptedDatabasePeer::sendFrame(const QString &frame) {
    if (_client)
        _client->sendTextMessage(frame);
}

void ScriptedDatabasePeer::answer(qint64 requestId, const QString &status, const Json &data) {
    send(Json{{"t", "d"}, {"d", {{"r", requestId}, {"b", {{"s", status.toStdString()}, {"d", data}}}}}});
}

void ScriptedDatabasePeer::pushData(const QString &path, const Json &data) {
    send(Json{{"t", "d"}, {"d", {{"a", "d"}, {"b", {{"p", path.toStdString()}, {"d", data}}}}}});
}

void ScriptedDatabasePeer::pushMerge(const QString &path, const Json &changes) {
    send(Json{{"t", "d"}, {"d", {{"a", "m"}, {"b", {{"p", path.toStdString()}, {"d", changes}}}}}});
}

void ScriptedDatabasePeer::redirect(const QString &host) {
    send(Json{{"t", "c"}, {"d", {{"t", "r"}, {"d", host.toStdString()}}}});
}

void ScriptedDatabasePeer::cut() {
    if (!_client)
        return;
    QWebSocket *client = std::exchange(_client, nullptr);
    client->disconnect(this);
    client->abort();
    client->deleteLater();
}

} // namespace dalvira::test
