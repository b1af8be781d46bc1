#pragma once

#include <QDir>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>

namespace dalvira::test {

// A small HTTP/1.1 file server on 127.0.0.1 for streaming tests: serves the files of one folder with
// GET and HEAD, honours "Range: bytes=" (206 Partial Content, 416 when unsatisfiable), answers 404 for
// anything else, and closes the connection after each answer. Paths registered as stalled are accepted and
// never answered, as a dead peer would do.
class MediaHttpServer final : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString method;
        QString path;
        QString range; // the Range header as sent, empty when absent
    };

    explicit MediaHttpServer(const QString &root, QObject *parent = nullptr);

    // Listens on `port` of 127.0.0.1, a free one when it is 0.
    bool listen(quint16 port = 0);
    quint16 port() const { return _server.serverPort(); }
    // http://127.0.0.1:<port>/<path>
    QString url(const QString &path) const;
    void addStalledPath(const QString &path) { _stalled.insert(path.startsWith('/') ? path : '/' + path); }
    // Every request received, in order.
    const QList<Request> &requests() const { return _requests; }

private:
    void accept();
    void serve(class QTcpSocket *socket);

    QTcpServer _server;
    QDir _root;
    QSet<QString> _stalled;
    QList<Request> _requests;
};

} // namespace dalvira::test
