#include "platform/cloud/firebase/http_exchange.h"

#include "core/one_shot.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

namespace dalvira::cloud::firebase {

namespace {

// Errors of the connection itself: whatever status may have been read before, the answer is not whole. (Qt also
// reports HTTP statuses as errors, 400 as a "protocol" error among them; those come with the whole answer.)
bool isConnectionFailure(QNetworkReply::NetworkError error) {
    const int e = int(error);
    return e >= 1 && e <= 99;
}

} // namespace

QString codeForHttpStatus(int status) {
    switch (status) {
    case 400:
        return QStringLiteral("invalid-argument");
    case 401:
        return QStringLiteral("unauthenticated");
    case 403:
        return QStringLiteral("permission-denied");
    case 404:
        return QStringLiteral("not-found");
    case 409:
        return QStringLiteral("aborted");
    case 429:
        return QStringLiteral("resource-exhausted");
    case 499:
        return QStringLiteral("cancelled");
    case 500:
        return QStringLiteral("internal");
    case 501:
        return QStringLiteral("unimplemented");
    case 502: // a proxy in front of the service could not reach it
    case 503:
        return QStringLiteral("unavailable");
    case 504:
        return QStringLiteral("deadline-exceeded");
    default:
        return QStringLiteral("unknown");
    }
}

QString codeForServiceName(const QString &name) {
    if (name.isEmpty() || !name.front().isUpper())
        return QString();
    for (const QChar c : name)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'))
            return QString();
    QString code = name.toLower();
    code.replace(u'_', u'-');
    return code;
}

QString describeUrl(const QUrl &url) {
    QString text = url.host();
    if (url.port() > 0)
        text += u':' + QString::number(url.port());
    return text + url.path();
}

QCoro::Task<HttpAnswer> postHttp(QNetworkAccessManager &network, Clock &clock, QNetworkRequest request, QByteArray body,
                                 Duration timeout) {
    const QString where = describeUrl(request.url());
    // Redirects are not part of these protocols; one would carry the key and the token somewhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QPointer<QNetworkReply> reply = network.post(request, body);

    // Both signals are delivered on a later turn of the event loop, so the waiting coroutine never resumes inside
    // the network stack (it may destroy the manager). A reply destroyed with its manager never finishes.
    OneShot<> done;
    QObject::connect(
        reply.data(), &QNetworkReply::finished, QCoreApplication::instance(), [done]() mutable { done.fire(); },
        Qt::QueuedConnection);
    QObject::connect(
        reply.data(), &QObject::destroyed, QCoreApplication::instance(), [done]() mutable { done.fire(); },
        Qt::QueuedConnection);

    const bool answered = co_await done.wait(clock, timeout);
    if (!reply)
        throw HttpNoAnswer(HttpNoAnswer::Kind::unreachable,
                           "no answer from " + where.toStdString() + ": the connection was closed");
    // Whatever happens next, the reply goes; deleteLater keeps it valid for the rest of this turn.
    reply->deleteLater();
    if (!answered) {
        QObject::disconnect(reply.data(), nullptr, nullptr, nullptr);
        reply->abort();
        throw HttpNoAnswer(HttpNoAnswer::Kind::timedOut, "no answer from " + where.toStdString() + " in time");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || isConnectionFailure(reply->error()))
        throw HttpNoAnswer(
            HttpNoAnswer::Kind::unreachable,
            "no answer from " + where.toStdString() + ": " +
                QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()))
                    .toStdString());
    co_return HttpAnswer{status.toInt(), reply->readAll()};
}

} // namespace dalvira::cloud::firebase
