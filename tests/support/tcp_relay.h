#pragma once
// A TCP relay on 127.0.0.1 between a client under test and its server, for cutting the connection as a network
// fault would: close() stops listening and resets every relayed connection on both sides (real sockets closed),
// open() listens again on the same port. Runs on the event loop of the thread that made it.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace dalvira::test {

class TcpRelay : public QObject {
public:
    // Listens on `listenPort` of 127.0.0.1 when it is given, else on a free port.
    TcpRelay(QString targetHost, quint16 targetPort, quint16 listenPort = 0);
    ~TcpRelay() override;

    // Listens (on a free port the first time, on the same port after that). False when the port is taken.
    bool open();
    void close();
    quint16 port() const { return _port; }
    bool isOpen() const { return _server.isListening(); }
    // Connections relayed since the relay was made.
    int accepted() const { return _accepted; }

private:
    struct Pair {
        QTcpSocket *client = nullptr;
        QTcpSocket *upstream = nullptr;
    };
    void onNewConnection();
    void drop(const std::shared_ptr<Pair> &pair);
    void finish(const std::shared_ptr<Pair> &pair, QTcpSocket *ended);

    QString _targetHost;
    quint16 _targetPort;
    QTcpServer _server;
    quint16 _port = 0;
    int _accepted = 0;
    QList<std::shared_ptr<Pair>> _pairs;
};

} // namespace dalvira::test
