#include "platform/cloud/firebase/firebase_auth.h"

#include "core/async.h"
#include "core/json_read.h"
#include "platform/cloud/firebase/http_exchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcAuth, "dalvira.cloud.firebase.auth", QtWarningMsg)

namespace dalvira::cloud::firebase {

namespace {

constexpr qint64 maxUserFileBytes = 64 * 1024;

// Refusals of a refresh token that no later attempt can change: the user is gone for this computer.
bool refusedForGood(const QString &code) {
    static const QStringList codes{QStringLiteral("token-expired"), QStringLiteral("user-disabled"),
                                   QStringLiteral("user-not-found"), QStringLiteral("invalid-refresh-token"),
                                   QStringLiteral("project-number-mismatch")};
    return codes.contains(code);
}

// The service's refusal as a code name: its error name ("OPERATION_NOT_ALLOWED : more words" or
// "TOKEN_EXPIRED"), else the status of the error ("INVALID_ARGUMENT"), else what the HTTP status stands for.
// The words after the name are meant for developers and stay out of it.
QString refusalCode(const HttpAnswer &answer) {
    const Json body =
        Json::parse(answer.body.constData(), answer.body.constData() + answer.body.size(), nullptr, false);
    if (body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) {
                // "NAME" or "NAME : words"; a message that is a sentence names nothing.
                const QString text = json::toQString(*message);
                const qsizetype words = text.indexOf(QStringLiteral(" : "));
                const QString code = codeForServiceName((words < 0 ? text : text.left(words)).trimmed());
                if (!code.isEmpty())
                    return code;
            }
            const auto status = error->find("status");
            if (status != error->end() && status->is_string()) {
                const QString code = codeForServiceName(json::toQString(*status));
                if (!code.isEmpty())
                    return code;
            }
        }
    }
    if (answer.status >= 200 && answer.status < 300)
        return QStringLiteral("internal");
    return codeForHttpStatus(answer.status);
}

AuthError noAnswer(const HttpNoAnswer &e) {
    qCInfo(lcAuth) << e.what();
    return AuthError(e.kind() == HttpNoAnswer::Kind::timedOut ? QStringLiteral("deadline-exceeded")
                                                              : QStringLiteral("unavailable"),
                     std::nullopt);
}

// A text field of an answer, or empty.
QString textOf(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? json::toQString(*it) : QString();
}

// Seconds as the service writes them: a text of digits ("3600") or a number; none when neither.
std::optional<qint64> secondsOf(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_string()) {
        bool ok = false;
        const qint64 v = json::toQString(*it).toLongLong(&ok);
        if (ok)
            return v;
    }
    return std::nullopt;
}

// Writes `data` to `path` so that the file is never readable by others, not even while it is written, and is
// either the old or the new content after a crash: a new private file (mode 0600) beside it, synced, renamed
// over it.
bool writePrivateFile(const QString &path, const QByteArray &data, QString &error) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        error = QStringLiteral("cannot create the folder");
        return false;
    }
    QByteArray temp = QFile::encodeName(info.absoluteFilePath()) + ".XXXXXX";
    // mkstemp creates the file with mode 0600 whatever the umask.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool ok = written == data.size() && ::fsync(fd) == 0;
    if (!ok)
        error = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    if (!ok || ::rename(temp.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        if (ok)
            error = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Which service a stored user belongs to: the project and where its Authentication service is. A user made on
// an emulator is no user of the real service, and the real service's refresh token never goes to an emulator.
QString serviceOf(const FirebaseConfig &config) {
    QString service = config.projectId;
    if (config.authEmulator)
        service += QStringLiteral("@%1:%2").arg(config.authEmulator->host).arg(config.authEmulator->port);
    return service;
}

} // namespace

FirebaseAuth::FirebaseAuth(FirebaseConfig config, QString userFile, Clock &clock)
    : _config(std::move(config)), _userFile(std::move(userFile)), _clock(clock) {
    _loadUser();
}

FirebaseAuth::~FirebaseAuth() {
    _liveness.end();
    _refreshTimer.cancel();
}

QUrl FirebaseAuth::_endpoint(const QString &hostAndPath) const {
    QUrl url;
    if (_config.authEmulator) {
        url.setScheme(QStringLiteral("http"));
        url.setHost(_config.authEmulator->host);
        url.setPort(_config.authEmulator->port);
        url.setPath(u'/' + hostAndPath);
    } else {
        const qsizetype slash = hostAndPath.indexOf(u'/');
        url.setScheme(QStringLiteral("https"));
        url.setHost(hostAndPath.left(slash));
        url.setPath(hostAndPath.mid(slash));
    }
    if (!_config.apiKey.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("key"), QString::fromLatin1(QUrl::toPercentEncoding(_config.apiKey)));
        url.setQuery(query);
    }
    return url;
}

void FirebaseAuth::_loadUser() {
    QFile file(_userFile);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcAuth).noquote() << "cannot read the user file" << _userFile
                                    << "; a new user will be made:" << file.errorString();
        return;
    }
    const QByteArray data = file.read(maxUserFileBytes + 1);
    const Json stored = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    const bool readable = data.size() <= maxUserFileBytes && stored.is_object();
    const QString service = readable ? textOf(stored, "service") : QString();
    const QString uid = readable ? textOf(stored, "uid") : QString();
    const QString refreshToken = readable ? textOf(stored, "refreshToken") : QString();
    if (uid.isEmpty() || refreshToken.isEmpty()) {
        qCWarning(lcAuth).noquote() << "the user file" << _userFile << "cannot be read; a new user will be made";
        return;
    }
    if (service != serviceOf(_config)) {
        qCInfo(lcAuth).noquote() << "the user file" << _userFile
                                 << "belongs to another project or service; a new user will be made";
        return;
    }
    _user = StoredUser{uid, refreshToken};
}

void FirebaseAuth::_storeUser() {
    if (!_user)
        return;
    Json stored = Json::object();
    stored["service"] = json::fromQString(serviceOf(_config));
    stored["uid"] = json::fromQString(_user->uid);
    stored["refreshToken"] = json::fromQString(_user->refreshToken);
    QString error;
    if (!writePrivateFile(_userFile, QByteArray::fromStdString(stored.dump()), error))
        qCWarning(lcAuth).noquote() << "cannot keep the user in" << _userFile
                                    << "; the next start makes a new one:" << error;
}

void FirebaseAuth::_forgetUser() {
    _user.reset();
    _token.reset();
    _refreshTimer.cancel();
    if (QFile::exists(_userFile) && !QFile::remove(_userFile))
        qCWarning(lcAuth).noquote() << "cannot remove the user file" << _userFile;
}

std::optional<User> FirebaseAuth::currentUser() const {
    if (!_user)
        return std::nullopt;
    return User{_user->uid, true};
}

QCoro::Task<User> FirebaseAuth::signInAnonymously() {
    if (_user) {
        User user{_user->uid, true};
        co_return user;
    }
    OneShot<User> pending;
    if (_signingUp) {
        pending = *_signingUp;
    } else {
        _signingUp = pending;
        utils::startDetached(_signUp(), QStringLiteral("anonymous sign-up"));
    }
    co_return co_await pending.wait();
}

QCoro::Task<void> FirebaseAuth::_signUp() {
    OneShot<User> result = *_signingUp;
    auto alive = _liveness.guard();
    std::optional<User> user;
    std::exception_ptr failure;
    try {
        QNetworkRequest request(_endpoint(QStringLiteral("identitytoolkit.googleapis.com/v1/accounts:signUp")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const HttpAnswer answer =
            co_await postHttp(_network, _clock, request, QByteArray(R"({"returnSecureToken":true})"), requestTimeout);
        if (!alive)
            throw AuthError(QStringLiteral("unavailable"), std::nullopt);
        const Json body =
            Json::parse(answer.body.constData(), answer.body.constData() + answer.body.size(), nullptr, false);
        const bool ok = answer.status >= 200 && answer.status < 300 && body.is_object();
        const QString idToken = ok ? textOf(body, "idToken") : QString();
        const QString refreshToken = ok ? textOf(body, "refreshToken") : QString();
        const QString uid = ok ? textOf(body, "localId") : QString();
        const std::optional<qint64> expiresIn = ok ? secondsOf(body, "expiresIn") : std::nullopt;
        if (idToken.isEmpty() || refreshToken.isEmpty() || uid.isEmpty() || !expiresIn) {
            const QString code = refusalCode(answer);
            qCWarning(lcAuth).noquote() << "anonymous sign-up refused:" << code << "(HTTP" << answer.status << ")";
            throw AuthError(code, std::nullopt);
        }
        _user = StoredUser{uid, refreshToken};
        _storeUser();
        _accept(idToken, refreshToken, *expiresIn);
        user = User{uid, true};
    } catch (const HttpNoAnswer &e) {
        failure = std::make_exception_ptr(noAnswer(e));
    } catch (const AuthError &) {
        failure = std::current_exception();
    } catch (const std::exception &e) {
        qCWarning(lcAuth) << "anonymous sign-up failed:" << e.what();
        failure = std::make_exception_ptr(AuthError(QStringLiteral("internal"), std::nullopt));
    }
    if (alive)
        _signingUp.reset();
    if (user)
        result.fire(*user);
    else
        result.fail(failure);
}

QCoro::Task<std::optional<QString>> FirebaseAuth::idToken(bool forceRefresh) {
    if (!_user)
        co_return std::nullopt;
    const qint64 marginMs = std::chrono::duration_cast<std::chrono::milliseconds>(refreshMargin).count();
    if (!forceRefresh && _token && _clock.now().addMSecs(marginMs) < _token->expiresAt) {
        QString token = _token->idToken;
        co_return token;
    }
    OneShot<std::optional<QString>> pending;
    if (_refreshing) {
        pending = *_refreshing;
    } else {
        _refreshing = pending;
        utils::startDetached(_refresh(), QStringLiteral("id token refresh"));
    }
    co_return co_await pending.wait();
}

QCoro::Task<void> FirebaseAuth::_refresh() {
    OneShot<std::optional<QString>> result = *_refreshing;
    auto alive = _liveness.guard();
    const StoredUser user = *_user;
    std::optional<QString> token;
    try {
        QNetworkRequest request(_endpoint(QStringLiteral("securetoken.googleapis.com/v1/token")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        const QByteArray form = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(user.refreshToken);
        const HttpAnswer answer = co_await postHttp(_network, _clock, request, form, requestTimeout);
        // Signed out or replaced meanwhile: this answer is about a user who is no longer ours.
        if (alive && _user && _user->uid == user.uid) {
            const Json body =
                Json::parse(answer.body.constData(), answer.body.constData() + answer.body.size(), nullptr, false);
            const bool ok = answer.status >= 200 && answer.status < 300 && body.is_object();
            const QString idToken = ok ? textOf(body, "id_token") : QString();
            const std::optional<qint64> expiresIn = ok ? secondsOf(body, "expires_in") : std::nullopt;
            if (!idToken.isEmpty() && expiresIn) {
                const QString refreshToken = textOf(body, "refresh_token");
                _accept(idToken, refreshToken.isEmpty() ? user.refreshToken : refreshToken, *expiresIn);
                token = idToken;
            } else {
                const QString code = refusalCode(answer);
                if (refusedForGood(code)) {
                    qCWarning(lcAuth).noquote() << "the service no longer knows the stored user (" + code +
                                                       "); the next sign-in makes a new one";
                    _forgetUser();
                } else {
                    qCWarning(lcAuth).noquote()
                        << "id token refresh refused:" << code << "(HTTP" << answer.status << ")";
                }
            }
        }
    } catch (const HttpNoAnswer &e) {
        qCInfo(lcAuth) << "id token refresh:" << e.what();
    } catch (const std::exception &e) {
        qCWarning(lcAuth) << "id token refresh failed:" << e.what();
    }
    if (alive)
        _refreshing.reset();
    result.fire(token);
}

void FirebaseAuth::_accept(const QString &idToken, const QString &refreshToken, qint64 expiresInSeconds) {
    _token = Token{idToken, _clock.now().addSecs(expiresInSeconds)};
    if (_user && _user->refreshToken != refreshToken) {
        _user->refreshToken = refreshToken;
        _storeUser();
    }
    const Duration ahead = std::chrono::seconds(expiresInSeconds) - refreshMargin;
    _scheduleRefresh(std::max(ahead, retryInterval));
    _tokens.add(idToken);
}

void FirebaseAuth::_scheduleRefresh(Duration delay) {
    _refreshTimer = _clock.singleShot(
        delay, [this] { utils::startDetached(_refreshAhead(), QStringLiteral("id token refresh ahead of time")); });
}

// The realtime database keeps its connection authenticated with the token it was last given, so a new one is
// fetched before the old one expires even when nobody asks for it.
QCoro::Task<void> FirebaseAuth::_refreshAhead() {
    auto alive = _liveness.guard();
    const std::optional<QString> token = co_await idToken();
    if (alive && !token && _user)
        _scheduleRefresh(retryInterval);
}

Stream<QString> FirebaseAuth::tokenChanges() {
    return _tokens.stream();
}

} // namespace dalvira::cloud::firebase
