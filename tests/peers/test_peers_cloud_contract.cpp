// The whole hosted adapter (FirebaseCloudApp: Authentication, the callable functions, the realtime database and
// the document store) against the local peers of the hosted services: the contract every backend behind the
// cloud ports keeps. Documents are seeded by the official Firestore client, media served over HTTP where the
// functions' links point, and a client's database connection runs through a relay that the test cuts as a
// crash would. Runs under tests/peers/with-peers.js with all four peers and MEDIA.

#include "tests/peers/hosted_peer_app.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/media_http_server.h"
#include "tests/support/tcp_relay.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <map>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

QJsonObject command(const char *name, std::initializer_list<std::pair<QString, QJsonValue>> fields) {
    QJsonObject object{{QStringLiteral("cmd"), QString::fromLatin1(name)}};
    for (const auto &[key, value] : fields)
        object.insert(key, value);
    return object;
}

QByteArray describe(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class PeersCloudContractTest : public CloudContractTest {
    Q_OBJECT

public:
    // The Java emulator and the functions' workers may take seconds to answer on a busy machine.
    PeersCloudContractTest() : CloudContractTest(30s, 60s) {}

protected:
    void resetStore() override {
        _relays.clear(); // the clients of the last test function are gone
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());

        QNetworkRequest request(
            QUrl(QStringLiteral("http://%1:%2/emulator/v1/projects/%3/databases/(default)/documents")
                     .arg(_peers.firestore->host)
                     .arg(_peers.firestore->port)
                     .arg(_peers.projectId)));
        QNetworkReply *reply = _network.deleteResource(request);
        QEventLoop loop;
        QTimer::singleShot(60s, &loop, &QEventLoop::quit);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        QCOMPARE(status, 200);

        const QJsonObject cleared = _owner->call(
            command("set", {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("value"), QJsonValue()}}));
        QVERIFY2(cleared.value(QStringLiteral("ok")).toBool(), describe(cleared).constData());
    }

    std::unique_ptr<CloudApp> makeApp() override {
        auto relay = std::make_unique<TcpRelay>(_peers.database->host, _peers.database->port);
        if (!relay->open())
            throw std::runtime_error("no port for a database relay");
        const QString folder = _dir->filePath(QStringLiteral("client-%1").arg(++_clients));
        auto app = makeHostedPeerApp(_peers, folder, _clock, _random, relay->port());
        _relays[app.get()] = std::move(relay);
        return app;
    }

    void putDocument(const QString &path, const std::optional<Json> &data) override {
        const QJsonObject answer =
            data ? _owner->call(command("setDocument",
                                        {{QStringLiteral("path"), path}, {QStringLiteral("data"), toQJson(*data)}}))
                 : _owner->call(command("deleteDocument", {{QStringLiteral("path"), path}}));
        QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), describe(answer).constData());
    }

    QString putMedia(const QString &name) override {
        QFile file(_media.filePath(QStringLiteral("media/") + name));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write a media file");
        file.write("ID3 not really audio");
        return name;
    }

    void dropConnection(CloudApp &app) override {
        auto it = _relays.find(&app);
        QVERIFY2(it != _relays.end(), "a client made elsewhere");
        it->second->close();
    }

    // Real sockets and processes: each step waits for events a little instead of spinning.
    void pump() override {
        QEventLoop loop;
        QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

private slots:
    void initTestCase() {
        _peers = FirebasePeers::fromEnvironment();
        const QString missing = _peers.missing(true, true, true, true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY2(_peers.mediaPort() != 0, "run with --media-base-url");
        QVERIFY(QDir(_media.path()).mkpath(QStringLiteral("media")));
        _mediaServer = std::make_unique<MediaHttpServer>(_media.path());
        QVERIFY(_mediaServer->listen(_peers.mediaPort()));
        _owner = std::make_unique<SecondClient>(_peers);
        QVERIFY2(_owner->start(), qPrintable(_owner->errorOutput()));
    }

    void cleanupTestCase() {
        _app.reset();
        _relays.clear();
        _owner.reset();
    }

    // The links the functions hand out fetch the files served for them.
    void mediaLinkFetchesTheFile() {
        const QString file = putMedia(QStringLiteral("şarkı 1.mp3"));
        putDocument("songs/s1", Json{{"isActive", true}, {"file", file.toStdString()}});
        const Json answer = run(_app->functions().call("getSignedSongUrl", Json{{"songId", "s1"}}));
        const QUrl url(QString::fromStdString(answer.value("url", "")));
        QVERIFY2(url.isValid() && url.port() == _peers.mediaPort(), answer.dump().c_str());
        QNetworkReply *reply = _network.get(QNetworkRequest(url));
        QVERIFY(waitUntil([&] { return reply->isFinished(); }));
        reply->deleteLater();
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(reply->readAll(), QByteArray("ID3 not really audio"));
    }

private:
    FirebasePeers _peers;
    SystemClock _clock;
    random::SystemSecureRandom _random;
    QNetworkAccessManager _network;
    QTemporaryDir _media;
    std::unique_ptr<MediaHttpServer> _mediaServer;
    std::unique_ptr<SecondClient> _owner;
    std::unique_ptr<QTemporaryDir> _dir;
    std::map<CloudApp *, std::unique_ptr<TcpRelay>> _relays;
    int _clients = 0;
};

QTEST_GUILESS_MAIN(PeersCloudContractTest)
#include "test_peers_cloud_contract.moc"
