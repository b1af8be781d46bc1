#pragma once
// The local stand-ins of the hosted Firebase services that tests/peers/with-peers.js starts around a test:
// where they are (read from the environment it sets) and a second client of them, made of the official
// JavaScript clients (tests/peers/second-client.js), for the other computer or the owner's edits.
#include "platform/cloud/firebase/firebase_config.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace dalvira::test {

struct FirebasePeers {
    using EmulatorHost = cloud::firebase::EmulatorHost;

    QString projectId;                     // DALVIRA_TEST_PROJECT_ID
    QString databaseNamespace;             // DALVIRA_TEST_DATABASE_NAMESPACE
    QString peersDir;                      // DALVIRA_TEST_PEERS_DIR
    QString mediaBaseUrl;                  // DALVIRA_TEST_MEDIA_BASE_URL, empty unless asked for
    std::optional<EmulatorHost> auth;      // FIREBASE_AUTH_EMULATOR_HOST
    std::optional<EmulatorHost> functions; // DALVIRA_FUNCTIONS_EMULATOR_HOST
    std::optional<EmulatorHost> database;  // FIREBASE_DATABASE_EMULATOR_HOST
    std::optional<EmulatorHost> firestore; // FIRESTORE_EMULATOR_HOST

    static FirebasePeers fromEnvironment();

    // The deployment settings of a program pointed at these peers (the emulators filled in).
    cloud::firebase::FirebaseConfig config() const;
    // http://<functions>/<project>/us-central1/<name>
    QUrl functionUrl(const QString &name) const;
    // http://<auth>/identitytoolkit.googleapis.com/v1/accounts:<method>?key=<api key>
    QUrl authUrl(const QString &method) const;
    // The port of the media base address, where the test is to serve the media files (0 when none).
    quint16 mediaPort() const;
    // What is missing for a test that needs the given peers, empty when nothing is.
    QString missing(bool needAuth, bool needFunctions, bool needDatabase, bool needFirestore) const;

    static QString apiKey() { return QStringLiteral("demo-api-key"); }
};

// tests/peers/second-client.js in a child process: one JSON command per line in, one JSON answer per line
// out, one database connection for its whole life. Killing it ends that connection as a crashed computer's.
class SecondClient final : public QObject {
    Q_OBJECT

public:
    explicit SecondClient(const FirebasePeers &peers, QObject *parent = nullptr);
    ~SecondClient() override;

    // The time-outs are limits, not expectations: on a busy machine loading the JavaScript clients alone can
    // take most of a minute.
    // Starts the process and waits until it is ready to take commands.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // Sends `command` ({"cmd": ..., ...}; the "id" is added) and waits for its answer. On a time-out or when
    // the process has ended the answer is {"ok": false, "error": "..."}.
    QJsonObject call(QJsonObject command, std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // Sends `command` without waiting: the number to take its answer with `answer`, or -1 when the process has
    // ended. The client runs commands in the order sent, so that several sent at once run one after the other.
    int send(QJsonObject command);
    // The answer to a command sent with `send`, waiting for it up to `timeout` (as `call` answers on failure).
    QJsonObject answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // Starts watching a database path; the watch number, or -1 when refused.
    int watch(const QString &path);
    // The next value event of a watch not taken yet, waiting for it up to `timeout`.
    std::optional<QJsonObject> nextEvent(int watch, std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // Ends the process with SIGKILL, as a computer that loses power, and waits for it to be gone.
    void kill();
    bool running() const { return _process.state() != QProcess::NotRunning; }
    // What the process wrote to standard error, for failure messages.
    QString errorOutput() const { return QString::fromUtf8(_stderr); }

signals:
    void lineArrived();

private:
    void readLines();
    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout);

    FirebasePeers _peers;
    QProcess _process;
    QByteArray _pending;
    QByteArray _stderr;
    QList<QJsonObject> _answers;
    QList<QJsonObject> _events;
    bool _ready = false;
    int _nextId = 1;
};

} // namespace dalvira::test
