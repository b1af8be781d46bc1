#include "tests/support/firebase_peers.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

namespace dalvira::test {

using cloud::firebase::FirebaseConfig;

FirebasePeers FirebasePeers::fromEnvironment() {
    FirebasePeers peers;
    peers.projectId = qEnvironmentVariable("DALVIRA_TEST_PROJECT_ID");
    peers.databaseNamespace = qEnvironmentVariable("DALVIRA_TEST_DATABASE_NAMESPACE");
    peers.peersDir = qEnvironmentVariable("DALVIRA_TEST_PEERS_DIR");
    peers.mediaBaseUrl = qEnvironmentVariable("DALVIRA_TEST_MEDIA_BASE_URL");
    const FirebaseConfig hosts = FirebaseConfig::withEnvironment({});
    peers.auth = hosts.authEmulator;
    peers.functions = hosts.functionsEmulator;
    peers.database = hosts.databaseEmulator;
    peers.firestore = hosts.firestoreEmulator;
    return peers;
}

FirebaseConfig FirebasePeers::config() const {
    FirebaseConfig config;
    config.projectId = projectId;
    config.apiKey = apiKey();
    config.appId = QStringLiteral("1:0:web:demo");
    if (database)
        config.databaseUrl =
            QStringLiteral("http://%1:%2?ns=%3").arg(database->host).arg(database->port).arg(databaseNamespace);
    config.storageBucket = projectId + QStringLiteral(".appspot.com");
    config.authEmulator = auth;
    config.functionsEmulator = functions;
    config.databaseEmulator = database;
    config.firestoreEmulator = firestore;
    return config;
}

QUrl FirebasePeers::functionUrl(const QString &name) const {
    if (!functions)
        return {};
    return QUrl(QStringLiteral("http://%1:%2/%3/us-central1/%4")
                    .arg(functions->host)
                    .arg(functions->port)
                    .arg(projectId, name));
}

QUrl FirebasePeers::authUrl(const QString &method) const {
    if (!auth)
        return {};
    QUrl url(QStringLiteral("http://%1:%2/identitytoolkit.googleapis.com/v1/accounts:%3")
                 .arg(auth->host)
                 .arg(auth->port)
                 .arg(method));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), apiKey());
    url.setQuery(query);
    return url;
}

quint16 FirebasePeers::mediaPort() const {
    const int port = QUrl(mediaBaseUrl).port();
    return port > 0 ? quint16(port) : 0;
}

QString FirebasePeers::missing(bool needAuth, bool needFunctions, bool needDatabase, bool needFirestore) const {
    QStringList what;
    if (projectId.isEmpty())
        what << QStringLiteral("DALVIRA_TEST_PROJECT_ID");
    if (needAuth && !auth)
        what << QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST");
    if (needFunctions && !functions)
        what << QStringLiteral("DALVIRA_FUNCTIONS_EMULATOR_HOST");
    if (needDatabase && !database)
        what << QStringLiteral("FIREBASE_DATABASE_EMULATOR_HOST");
    if (needFirestore && !firestore)
        what << QStringLiteral("FIRESTORE_EMULATOR_HOST");
    if (peersDir.isEmpty())
        what << QStringLiteral("DALVIRA_TEST_PEERS_DIR");
    if (what.isEmpty())
        return {};
    return QStringLiteral("not run under tests/peers/with-peers.js (unset: %1)").arg(what.join(QStringLiteral(", ")));
}

SecondClient::SecondClient(const FirebasePeers &peers, QObject *parent) : QObject(parent), _peers(peers) {
    connect(&_process, &QProcess::readyReadStandardOutput, this, &SecondClient::readLines);
    connect(&_process, &QProcess::readyReadStandardError, this, [this] { _stderr += _process.readAllStandardError(); });
    connect(&_process, &QProcess::finished, this, &SecondClient::lineArrived);
}

SecondClient::~SecondClient() {
    if (running()) {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(3000))
            kill();
    }
}

bool SecondClient::start(std::chrono::milliseconds timeout) {
    QString node = qEnvironmentVariable("DALVIRA_TEST_NODE");
    if (node.isEmpty())
        node = QStandardPaths::findExecutable(QStringLiteral("node"));
    _process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    _process.start(node, {QDir(_peers.peersDir).filePath(QStringLiteral("second-client.js"))});
    if (!_process.waitForStarted(int(timeout.count())))
        return false;
    return waitUntil([this] { return _ready; }, timeout);
}

void SecondClient::readLines() {
    _pending += _process.readAllStandardOutput();
    qsizetype end;
    while ((end = _pending.indexOf('\n')) >= 0) {
        const QByteArray line = _pending.left(end);
        _pending.remove(0, end + 1);
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty())
            continue;
        const QString event = object.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("ready"))
            _ready = true;
        else if (!event.isEmpty())
            _events.append(object);
        else
            _answers.append(object);
    }
    emit lineArrived();
}

// `done` may take what it waits for, so it is asked once more only while it has said no.
bool SecondClient::waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    bool finished = done();
    if (finished)
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto check = connect(this, &SecondClient::lineArrived, &loop, [&] {
        if (!finished)
            finished = done();
        if (finished || !running())
            loop.quit();
    });
    timer.start(timeout);
    loop.exec();
    disconnect(check);
    return finished;
}

QJsonObject SecondClient::call(QJsonObject command, std::chrono::milliseconds timeout) {
    return answer(send(std::move(command)), timeout);
}

int SecondClient::send(QJsonObject command) {
    if (!running())
        return -1;
    const int id = _nextId++;
    command.insert(QStringLiteral("id"), id);
    _process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    return id;
}

QJsonObject SecondClient::answer(int id, std::chrono::milliseconds timeout) {
    if (id < 0)
        return {{QStringLiteral("ok"), false},
                {QStringLiteral("error"), QStringLiteral("the second client is not running")}};
    std::optional<QJsonObject> answer;
    const auto take = [&] {
        for (qsizetype i = 0; i < _answers.size(); ++i) {
            if (_answers[i].value(QStringLiteral("id")).toInt() == id) {
                answer = _answers.takeAt(i);
                return true;
            }
        }
        return false;
    };
    if (waitUntil(take, timeout) && answer)
        return *answer;
    const QString why = running() ? QStringLiteral("no answer in time") : QStringLiteral("the second client ended");
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
}

int SecondClient::watch(const QString &path) {
    const QJsonObject answer = call({{QStringLiteral("cmd"), QStringLiteral("watch")}, {QStringLiteral("path"), path}});
    return answer.value(QStringLiteral("ok")).toBool() ? answer.value(QStringLiteral("watch")).toInt() : -1;
}

std::optional<QJsonObject> SecondClient::nextEvent(int watch, std::chrono::milliseconds timeout) {
    std::optional<QJsonObject> event;
    const auto take = [&] {
        for (qsizetype i = 0; i < _events.size(); ++i) {
            if (_events[i].value(QStringLiteral("watch")).toInt() == watch) {
                event = _events.takeAt(i);
                return true;
            }
        }
        return false;
    };
    waitUntil(take, timeout);
    return event;
}

void SecondClient::kill() {
    if (!running())
        return;
    _process.kill();
    _process.waitForFinished(5000);
}

} // namespace dalvira::test
