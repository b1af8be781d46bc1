#include "tests/support/tcp_relay.h"

namespace dalvira::test {

TcpRelay::TcpRelay(QString targetHost, quint16 targetPort)
    : _targetHost(std::move(targetHost)), _targetPort(targetPort) {
    connect(&_server, &QTcpServer::newConnection, this, [this] { onNewConnection(); });
}

TcpRelay::~TcpRelay() {
    close();
}

bool TcpRelay::open() {
    if (_server.isListening())
        return true;
    if (!_server.listen(QHostAddress::LocalHost, _port))
        return false;
    _port = _server.serverPort();
    return true;
}

void TcpRelay::close() {
    _server.close();
    const auto pairs = _pairs;
    for (const auto &pair : pairs)
        drop(pair);
}

void TcpRelay::drop(const std::shared_ptr<Pair> &pair) {
    if (!_pairs.removeOne(pair))
        return;
    for (QTcpSocket *s : {pair->client, pair->upstream}) {
        s->disconnect(this);
        s->abort(); // a reset, not a polite close: the peer learns at once
        s->deleteLater();
    }
}

void TcpRelay::onNewConnection() {
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        ++_accepted;
        auto pair = std::make_shared<Pair>();
        pair->client = client;
        pair->upstream = new QTcpSocket(this);
        client->setParent(this);
        _pairs.append(pair);
        std::weak_ptr<Pair> weak = pair;
        auto forward = [](QTcpSocket *from, QTcpSocket *to) {
            if (to->state() == QAbstractSocket::ConnectedState)
                to->write(from->readAll());
        };
        connect(client, &QTcpSocket::readyRead, this,
                [pair = pair.get(), forward] { forward(pair->client, pair->upstream); });
        connect(pair->upstream, &QTcpSocket::connected, this,
                [pair = pair.get(), forward] { forward(pair->client, pair->upstream); });
        connect(pair->upstream, &QTcpSocket::readyRead, this,
                [pair = pair.get(), forward] { forward(pair->upstream, pair->client); });
        for (QTcpSocket *s : {pair->client, pair->upstream}) {
            connect(s, &QTcpSocket::disconnected, this, [this, weak] {
                if (auto p = weak.lock())
                    drop(p);
            });
            connect(s, &QTcpSocket::errorOccurred, this, [this, weak] {
                if (auto p = weak.lock())
                    drop(p);
            });
        }
        pair->upstream->connectToHost(_targetHost, _targetPort);
    }
}

} // namespace dalvira::test
