#include "tests/support/media_http_server.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

namespace dalvira::test {

namespace {

constexpr qsizetype maxHeaderBytes = 64 * 1024;

QByteArray contentType(const QString &path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("mp3"))
        return "audio/mpeg";
    if (suffix == QLatin1String("wav"))
        return "audio/wav";
    if (suffix == QLatin1String("ogg"))
        return "audio/ogg";
    return "application/octet-stream";
}

void answer(QTcpSocket *socket, const QByteArray &status, const QList<QByteArray> &headers, const QByteArray &body,
            bool withBody) {
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    for (const auto &h : headers)
        head += h + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (withBody)
        socket->write(body);
    socket->disconnectFromHost();
}

} // namespace

MediaHttpServer::MediaHttpServer(const QString &root, QObject *parent) : QObject(parent), _root(root) {
    connect(&_server, &QTcpServer::newConnection, this, &MediaHttpServer::accept);
}

bool MediaHttpServer::listen(quint16 port) {
    return _server.listen(QHostAddress::LocalHost, port);
}

QString MediaHttpServer::url(const QString &path) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port()).arg(path.startsWith('/') ? path.mid(1) : path);
}

void MediaHttpServer::accept() {
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
    }
}

void MediaHttpServer::serve(QTcpSocket *socket) {
    if (socket->property("answered").toBool())
        return;
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > maxHeaderBytes)
            socket->abort();
        else
            socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("answered", true);

    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = QString::fromLatin1(requestLine.value(0));
    request.path = QUrl(QString::fromLatin1(requestLine.value(1))).path(QUrl::FullyDecoded);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "range")
            request.range = QString::fromLatin1(line.mid(colon + 1).trimmed());
    }
    _requests.append(request);

    if (_stalled.contains(request.path))
        return; // accepted, never answered

    const bool withBody = request.method == QLatin1String("GET");
    if (!withBody && request.method != QLatin1String("HEAD")) {
        answer(socket, "405 Method Not Allowed", {"Content-Length: 0"}, {}, false);
        return;
    }
    // Only names inside the served folder: no "..", no absolute escapes.
    const QString relative = QDir::cleanPath(request.path).mid(1);
    const QString file = _root.absoluteFilePath(relative);
    if (relative.isEmpty() || relative.startsWith(QLatin1String("..")) || !QFileInfo(file).isFile() ||
        !QFileInfo(file).absoluteFilePath().startsWith(_root.absolutePath() + '/')) {
        answer(socket, "404 Not Found", {"Content-Type: text/plain", "Content-Length: 10"}, "not found\n", withBody);
        return;
    }
    QFile media(file);
    if (!media.open(QIODevice::ReadOnly)) {
        answer(socket, "404 Not Found", {"Content-Length: 0"}, {}, false);
        return;
    }
    const qint64 size = media.size();
    qint64 first = 0;
    qint64 last = size - 1;
    bool partial = false;
    if (!request.range.isEmpty()) {
        static const QRegularExpression form(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
        const auto m = form.match(request.range);
        bool satisfiable = m.hasMatch() && !(m.captured(1).isEmpty() && m.captured(2).isEmpty());
        if (satisfiable) {
            if (m.captured(1).isEmpty()) { // the last n bytes
                first = std::max<qint64>(0, size - m.captured(2).toLongLong());
            } else {
                first = m.captured(1).toLongLong();
                if (!m.captured(2).isEmpty())
                    last = std::min(last, m.captured(2).toLongLong());
            }
            satisfiable = first < size && first <= last;
        }
        if (!satisfiable) {
            answer(socket, "416 Range Not Satisfiable",
                   {"Content-Range: bytes */" + QByteArray::number(size), "Content-Length: 0"}, {}, false);
            return;
        }
        partial = true;
    }
    media.seek(first);
    const QByteArray body = media.read(last - first + 1);
    QList<QByteArray> headers = {"Content-Type: " + contentType(file), "Accept-Ranges: bytes",
                                 "Content-Length: " + QByteArray::number(body.size())};
    if (partial)
        headers.append("Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                       QByteArray::number(size));
    answer(socket, partial ? "206 Partial Content" : "200 OK", headers, body, withBody);
}

} // namespace dalvira::test
