#pragma once
// One HTTP request and its answer, as the hosted services' REST and callable protocols need it: a POST, the
// whole answer read, and a time-out on the Clock. Whether the server answered at all is kept apart from what it
// answered, because the two are reported differently: a server's answer carries a status and maybe a body that
// explains it, while a request that got no answer (refused, cut, TLS failure, time-out) has nothing to show.
#include "core/ports/clock.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <qcoro/qcorotask.h>

#include <stdexcept>

class QNetworkAccessManager;

namespace dalvira::cloud::firebase {

// What the server answered: its HTTP status and the whole body.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// No answer came: the connection could not be made or broke off, or the time ran out. The text names the
// request's host and path only, never its query (which may hold the API key) nor any header.
class HttpNoAnswer : public std::runtime_error {
public:
    enum class Kind { unreachable, timedOut };
    HttpNoAnswer(Kind kind, const std::string &what) : std::runtime_error(what), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// Posts `body` and waits for the whole answer, at most `timeout` on `clock` (the request is then aborted).
// Throws HttpNoAnswer when there is no complete answer. The manager must outlive the wait, or the wait ends as
// unreachable when the manager goes first.
QCoro::Task<HttpAnswer> postHttp(QNetworkAccessManager &network, Clock &clock, QNetworkRequest request, QByteArray body,
                                 Duration timeout);

// The code name ("not-found", "unavailable", ...) that an HTTP status stands for in the hosted services'
// protocols, for an answer whose body says nothing more: "unknown" for a status without one.
QString codeForHttpStatus(int status);
// A service's error name ("OPERATION_NOT_ALLOWED", "NOT_FOUND") as a code name ("operation-not-allowed",
// "not-found"); empty when `name` is not of that form (upper-case letters, digits and underscores).
QString codeForServiceName(const QString &name);

// "host/path" of a request's address, for logs and error texts: no scheme, user, query or fragment.
QString describeUrl(const QUrl &url);

} // namespace dalvira::cloud::firebase
