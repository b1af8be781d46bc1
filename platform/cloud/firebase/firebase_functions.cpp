#include "platform/cloud/firebase/firebase_functions.h"

#include "platform/cloud/firebase/http_exchange.h"

#include <QLoggingCategory>
#include <QNetworkRequest>

Q_LOGGING_CATEGORY(lcFunctions, "dalvira.cloud.firebase.functions", QtWarningMsg)

namespace dalvira::cloud::firebase {

namespace {

// The status names of the protocol's errors.
const QStringList statusNames{
    QStringLiteral("OK"),
    QStringLiteral("CANCELLED"),
    QStringLiteral("UNKNOWN"),
    QStringLiteral("INVALID_ARGUMENT"),
    QStringLiteral("DEADLINE_EXCEEDED"),
    QStringLiteral("NOT_FOUND"),
    QStringLiteral("ALREADY_EXISTS"),
    QStringLiteral("PERMISSION_DENIED"),
    QStringLiteral("UNAUTHENTICATED"),
    QStringLiteral("RESOURCE_EXHAUSTED"),
    QStringLiteral("FAILED_PRECONDITION"),
    QStringLiteral("ABORTED"),
    QStringLiteral("OUT_OF_RANGE"),
    QStringLiteral("UNIMPLEMENTED"),
    QStringLiteral("INTERNAL"),
    QStringLiteral("UNAVAILABLE"),
    QStringLiteral("DATA_LOSS"),
};

// "not-found", "NOT_FOUND" and "Not found" all say the same.
QString folded(const QString &text) {
    QString out;
    for (const QChar c : text)
        if (c.isLetterOrNumber())
            out += c.toLower();
    return out;
}

Json parseBody(const QByteArray &body) {
    return Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

} // namespace

std::optional<FunctionsError> callableError(int status, const Json &body) {
    QString code = status >= 200 && status < 300 ? QStringLiteral("ok") : codeForHttpStatus(status);
    std::optional<QString> message;
    const auto error = body.is_object() ? body.find("error") : body.end();
    if (body.is_object() && error != body.end() && error->is_object()) {
        const auto name = error->find("status");
        if (name != error->end() && name->is_string()) {
            const QString text = json::toQString(*name);
            // An error the protocol does not know cannot be told apart from a broken answer.
            if (!statusNames.contains(text))
                return FunctionsError(QStringLiteral("internal"), std::nullopt);
            code = codeForServiceName(text);
        }
        const auto words = error->find("message");
        if (words != error->end() && words->is_string())
            message = json::toQString(*words);
    }
    if (code == QLatin1String("ok"))
        return std::nullopt;
    if (message && (message->trimmed().isEmpty() || folded(*message) == folded(code)))
        message.reset();
    return FunctionsError(code, message);
}

Json decodeCallableValue(const Json &value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &item : value)
            out.push_back(decodeCallableValue(item));
        return out;
    }
    if (!value.is_object())
        return value;
    const auto type = value.find("@type");
    const auto text = value.find("value");
    if (type != value.end() && text != value.end() && type->is_string() && text->is_string()) {
        const std::string t = type->get<std::string>();
        const QString digits = json::toQString(*text);
        bool ok = false;
        if (t == "type.googleapis.com/google.protobuf.Int64Value") {
            const qint64 v = digits.toLongLong(&ok);
            if (ok)
                return Json(v);
        } else if (t == "type.googleapis.com/google.protobuf.UInt64Value") {
            const quint64 v = digits.toULongLong(&ok);
            if (ok)
                return Json(v);
        }
    }
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = decodeCallableValue(it.value());
    return out;
}

FirebaseFunctions::FirebaseFunctions(FirebaseConfig config, IdTokens &tokens, Clock &clock)
    : _config(std::move(config)), _tokens(tokens), _clock(clock) {}

FirebaseFunctions::~FirebaseFunctions() {
    _liveness.end();
}

QUrl FirebaseFunctions::endpoint(const QString &name) const {
    // The name is one path segment whatever it holds.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(name));
    QUrl url;
    if (_config.functionsEmulator) {
        url.setScheme(QStringLiteral("http"));
        url.setHost(_config.functionsEmulator->host);
        url.setPort(_config.functionsEmulator->port);
        url.setPath(QStringLiteral("/%1/%2/%3")
                        .arg(QString::fromLatin1(QUrl::toPercentEncoding(_config.projectId)),
                             QString::fromLatin1(QUrl::toPercentEncoding(_config.functionsRegion)), segment),
                    QUrl::StrictMode);
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(_config.functionsRegion + u'-' + _config.projectId + QStringLiteral(".cloudfunctions.net"));
        url.setPath(u'/' + segment, QUrl::StrictMode);
    }
    return url;
}

QCoro::Task<Json> FirebaseFunctions::call(QString name, Json request) {
    auto alive = _liveness.guard();
    const QUrl url = endpoint(name);
    const QByteArray body = QByteArray::fromStdString(Json{{"data", request}}.dump());
    std::optional<QString> token = co_await _tokens.idToken();
    for (bool retried = false;; retried = true) {
        if (!alive)
            throw FunctionsError(QStringLiteral("cancelled"), std::nullopt);
        QNetworkRequest http(url);
        http.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (token)
            http.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        HttpAnswer answer;
        try {
            answer = co_await postHttp(_network, _clock, http, body, callTimeout);
        } catch (const HttpNoAnswer &e) {
            qCInfo(lcFunctions).noquote() << name << e.what();
            throw FunctionsError(e.kind() == HttpNoAnswer::Kind::timedOut ? QStringLiteral("deadline-exceeded")
                                                                          : QStringLiteral("unavailable"),
                                 std::nullopt);
        }
        // The token may have been revoked or have expired early: one more try with a new one.
        if (answer.status == 401 && token && !retried && alive) {
            token = co_await _tokens.idToken(true);
            if (token)
                continue;
        }
        const Json parsed = parseBody(answer.body);
        if (auto error = callableError(answer.status, parsed)) {
            qCInfo(lcFunctions).noquote() << name << "answered" << error->code() << "(HTTP" << answer.status << ")";
            throw *error;
        }
        const auto result = parsed.is_object() ? parsed.find("result") : parsed.end();
        if (!parsed.is_object() || result == parsed.end()) {
            qCWarning(lcFunctions).noquote() << name << "gave an answer without a result (HTTP" << answer.status << ","
                                             << answer.body.size() << "bytes)";
            throw FunctionsError(QStringLiteral("internal"), std::nullopt);
        }
        co_return decodeCallableValue(*result);
    }
}

} // namespace dalvira::cloud::firebase
