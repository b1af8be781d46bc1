#include "tests/support/firestore_emulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace dalvira::test {

namespace {

quint16 freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw FirestoreEmulatorUnavailable("no free port on 127.0.0.1 for the Firestore emulator");
    return probe.serverPort();
}

bool answers(const QString &host, quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(host, port);
    return socket.waitForConnected(200);
}

} // namespace

FirestoreEmulator::FirestoreEmulator() {
    const QString given = qEnvironmentVariable("FIRESTORE_EMULATOR_HOST");
    if (!given.isEmpty()) {
        const qsizetype colon = given.lastIndexOf(u':');
        _host = given.left(colon);
        _port = quint16(given.mid(colon + 1).toUInt());
        if (!answers(_host, _port))
            throw FirestoreEmulatorUnavailable(
                ("FIRESTORE_EMULATOR_HOST=" + given + " names no running Firestore emulator").toStdString());
        return;
    }
    const QString gcloud = QStandardPaths::findExecutable(QStringLiteral("gcloud"));
    if (gcloud.isEmpty())
        throw FirestoreEmulatorUnavailable("this test needs Google's Firestore emulator: gcloud is not on PATH "
                                           "(install google-cloud-cli and google-cloud-cli-firestore-emulator, "
                                           "with Java 17 or later), or set FIRESTORE_EMULATOR_HOST");
    _host = QStringLiteral("127.0.0.1");
    _port = freePort();
    _process = std::make_unique<QProcess>();
    _process->setProgram(gcloud);
    _process->setArguments({QStringLiteral("emulators"), QStringLiteral("firestore"), QStringLiteral("start"),
                            QStringLiteral("--host-port=127.0.0.1:%1").arg(_port), QStringLiteral("--quiet")});
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // Its own process group, so that the Java server it starts goes with it.
    _process->setChildProcessModifier([] { ::setpgid(0, 0); });
    _process->start();
    if (!_process->waitForStarted(10000))
        throw FirestoreEmulatorUnavailable("gcloud could not be started for the Firestore emulator");
    _group = pid_t(_process->processId());
    QByteArray output;
    // gcloud and Java start slowly on a busy machine.
    QDeadlineTimer deadline(std::chrono::seconds(180));
    while (!answers(_host, _port)) {
        _process->waitForReadyRead(200);
        output += _process->readAll();
        if (_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            stop();
            const std::string log = output.right(2000).toStdString();
            throw FirestoreEmulatorUnavailable("the Firestore emulator did not start:\n" + log);
        }
    }
    // Serving its port is not yet answering requests: wait for the first one to succeed.
    while (true) {
        try {
            request("GET", QStringLiteral("http://%1:%2/").arg(_host).arg(_port), {});
            break;
        } catch (const std::exception &) {
            if (deadline.hasExpired()) {
                stop();
                throw FirestoreEmulatorUnavailable("the Firestore emulator does not answer");
            }
            QThread::msleep(200);
        }
    }
}

FirestoreEmulator::~FirestoreEmulator() {
    stop();
}

void FirestoreEmulator::stop() {
    // The whole group: gcloud, the script it runs and the Java server, which outlive gcloud otherwise.
    if (_group <= 0)
        return;
    const pid_t group = pid_t(std::exchange(_group, 0));
    ::kill(-group, SIGTERM);
    if (!_process->waitForFinished(10000))
        ::kill(-group, SIGKILL);
    ::kill(-group, SIGKILL); // what is left of the group once gcloud itself has gone
    _process->waitForFinished(5000);
}

QString FirestoreEmulator::freshProject() {
    static std::atomic<int> counter{0};
    return QStringLiteral("dalvira-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

Json FirestoreEmulator::restValue(const Json &value) {
    if (value.is_null())
        return Json{{"nullValue", nullptr}};
    if (value.is_boolean())
        return Json{{"booleanValue", value.get<bool>()}};
    if (value.is_number_integer())
        return Json{{"integerValue", std::to_string(value.get<std::int64_t>())}};
    if (value.is_number())
        return Json{{"doubleValue", value.get<double>()}};
    if (value.is_string())
        return Json{{"stringValue", value.get<std::string>()}};
    if (value.is_array()) {
        Json values = Json::array();
        for (const auto &v : value)
            values.push_back(restValue(v));
        return Json{{"arrayValue", {{"values", values}}}};
    }
    Json fields = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        fields[it.key()] = restValue(it.value());
    return Json{{"mapValue", {{"fields", fields}}}};
}

void FirestoreEmulator::putDocument(const QString &project, const QString &path, const std::optional<Json> &data) {
    const QString url = QStringLiteral("http://%1:%2/v1/projects/%3/databases/(default)/documents/%4")
                            .arg(_host)
                            .arg(_port)
                            .arg(project, path);
    if (!data) {
        request("DELETE", url, {});
        return;
    }
    Json fields = Json::object();
    for (auto it = data->begin(); it != data->end(); ++it)
        fields[it.key()] = restValue(it.value());
    request("PATCH", url, QByteArray::fromStdString(Json{{"fields", fields}}.dump()));
}

void FirestoreEmulator::putRawDocument(const QString &project, const QString &path, const Json &fields) {
    const QString url = QStringLiteral("http://%1:%2/v1/projects/%3/databases/(default)/documents/%4")
                            .arg(_host)
                            .arg(_port)
                            .arg(project, path);
    request("PATCH", url, QByteArray::fromStdString(Json{{"fields", fields}}.dump()));
}

void FirestoreEmulator::request(const QByteArray &verb, const QString &url, const QByteArray &body) {
    QNetworkAccessManager manager;
    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("Authorization", "Bearer owner");
    QNetworkReply *reply = manager.sendCustomRequest(req, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    const bool done = reply->isFinished();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = done ? reply->readAll() : QByteArray("(no answer)");
    const QString error = reply->errorString();
    reply->abort();
    reply->deleteLater();
    if (!done || status < 200 || status >= 300)
        throw std::runtime_error(QStringLiteral("%1 %2: %3 %4 %5")
                                     .arg(QString::fromLatin1(verb), url)
                                     .arg(status)
                                     .arg(error, QString::fromUtf8(answer.left(500)))
                                     .toStdString());
}

} // namespace dalvira::test
