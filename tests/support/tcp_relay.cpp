#include "tests/support/tcp_relay.h"

namespace dalvira::test {

TcpRelay::TcpRelay(QString targetHost, quint16 targetPort, quint16 listenPort)
    : _targetHost(std::move(targetHost)), _targetPort(targetPort), _port(listenPort) {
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

void TcpRelay::finish(const std::shared_ptr<Pair> &pair, QTcpSocket *ended) {
    if (!_pairs.removeOne(pair))
        return;
    QTcpSocket *other = ended == pair->client ? pair->upstream : pair->client;
    for (QTcpSocket *s : {pair->client, pair->upstream})
        s->disconnect(this);
    if (other->state() == QAbstractSocket::ConnectedState) {
        other->write(ended->readAll());
        connect(other, &QTcpSocket::disconnected, other, &QObject::deleteLater);
        other->disconnectFromHost(); // after what is still to be written
    } else {
        other->abort();
        other->deleteLater();
    }
    ended->deleteLater();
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
            // One side ending its connection is no fault: what it sent last still reaches the other side,
            // which is then closed in order. Any other error resets both, as a cut does.
            connect(s, &QTcpSocket::disconnected, this, [this, weak, s] {
                if (auto p = weak.lock())
                    finish(p, s);
            });
            connect(s, &QTcpSocket::errorOccurred, this, [this, weak, s](QAbstractSocket::SocketError error) {
                if (auto p = weak.lock()) {
                    if (error == QAbstractSocket::RemoteHostClosedError)
                        finish(p, s);
                    else
                        drop(p);
                }
            });
        }
        pair->upstream->connectToHost(_targetHost, _targetPort);
    }
}

} // namespace dalvira::test
