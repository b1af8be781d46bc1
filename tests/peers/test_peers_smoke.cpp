// The local Firebase peers answer as the hosted services do, seen from this side of the wire: the Auth
// emulator's anonymous sign-up, the callable functions over documents seeded in Firestore, and the Realtime
// Database between two clients, down to the removal registered for a connection that dies with its process.
// Runs under tests/peers/with-peers.js.

#include "tests/support/firebase_peers.h"
#include "tests/support/media_http_server.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using dalvira::test::FirebasePeers;
using dalvira::test::MediaHttpServer;
using dalvira::test::SecondClient;

namespace {

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

HttpAnswer exchange(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray *body) {
    QNetworkReply *reply = body ? network.post(request, *body) : network.get(request);
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    HttpAnswer answer;
    if (reply->isFinished()) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
    }
    reply->abort();
    reply->deleteLater();
    return answer;
}

HttpAnswer postJson(QNetworkAccessManager &network, const QUrl &url, const QJsonObject &body) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return exchange(network, request, &bytes);
}

QJsonObject command(const char *name, std::initializer_list<std::pair<QString, QJsonValue>> fields) {
    QJsonObject object{{QStringLiteral("cmd"), QString::fromLatin1(name)}};
    for (const auto &[key, value] : fields)
        object.insert(key, value);
    return object;
}

QByteArray describe(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The value a watch delivers next, or an invalid value when none comes.
QJsonValue nextValue(SecondClient &client, int watch) {
    const auto event = client.nextEvent(watch);
    return event ? event->value(QStringLiteral("value")) : QJsonValue(QJsonValue::Undefined);
}

} // namespace

class TestPeersSmoke : public QObject {
    Q_OBJECT

    FirebasePeers _peers;
    QNetworkAccessManager _network;

    QJsonObject claim(SecondClient &client, const QString &branch, const QString &device) {
        return client.call(command(
            "transaction", {{QStringLiteral("path"), QStringLiteral("presence/") + branch},
                            {QStringLiteral("rule"), QJsonObject{{QStringLiteral("op"), QStringLiteral("claimIfFree")},
                                                                 {QStringLiteral("deviceId"), device}}}}));
    }

private slots:
    void initTestCase() {
        _peers = FirebasePeers::fromEnvironment();
        const QString missing = _peers.missing(true, true, true, true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY2(!_peers.mediaBaseUrl.isEmpty(), "run with --media-base-url");

        // The owner's documents, as the functions read them.
        SecondClient owner(_peers);
        QVERIFY2(owner.start(), qPrintable(owner.errorOutput()));
        const QList<QPair<QString, QJsonObject>> documents{
            {QStringLiteral("users/owner1/branches/branch1"),
             {{QStringLiteral("code"), QStringLiteral("KADIKOY-7")},
              {QStringLiteral("branchName"), QStringLiteral("Kadıköy")},
              {QStringLiteral("planId"), QStringLiteral("plan1")},
              {QStringLiteral("planName"), QStringLiteral("Hafta içi")},
              {QStringLiteral("canChangePlaylistSongs"), true}}},
            {QStringLiteral("users/owner2/branches/branch2"), {{QStringLiteral("code"), QStringLiteral("MODA-1")}}},
            {QStringLiteral("songs/song1"),
             {{QStringLiteral("file"), QStringLiteral("songs/one.mp3")}, {QStringLiteral("isActive"), true}}},
            {QStringLiteral("songs/off"),
             {{QStringLiteral("file"), QStringLiteral("songs/one.mp3")}, {QStringLiteral("isactive"), false}}},
            {QStringLiteral("songs/escape"), {{QStringLiteral("file"), QStringLiteral("../secret.mp3")}}},
            {QStringLiteral("users/owner1/announcements/ann1"),
             {{QStringLiteral("file"), QStringLiteral("announcements/welcome.mp3")}}},
        };
        for (const auto &[path, data] : documents) {
            const QJsonObject answer =
                owner.call(command("setDocument", {{QStringLiteral("path"), path}, {QStringLiteral("data"), data}}));
            QVERIFY2(answer.value(QStringLiteral("ok")).toBool(),
                     qPrintable(QString::fromUtf8(describe(answer)) + owner.errorOutput()));
        }
    }

    // The Auth emulator signs up an anonymous user and hands out an id token that names it.
    void anonymousSignUp() {
        const HttpAnswer answer =
            postJson(_network, _peers.authUrl(QStringLiteral("signUp")), {{QStringLiteral("returnSecureToken"), true}});
        QCOMPARE(answer.status, 200);
        const QJsonObject user = answer.json();
        const QString uid = user.value(QStringLiteral("localId")).toString();
        QVERIFY(!uid.isEmpty());
        const QStringList parts = user.value(QStringLiteral("idToken")).toString().split(u'.');
        QCOMPARE(parts.size(), 3);
        const QJsonObject claims =
            QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding))
                .object();
        QCOMPARE(claims.value(QStringLiteral("user_id")).toString(), uid);
        QCOMPARE(claims.value(QStringLiteral("aud")).toString(), _peers.projectId);
        QVERIFY(!user.value(QStringLiteral("refreshToken")).toString().isEmpty());
    }

    // A callable answers {"result": ...} or {"error": {"status", "message"}}, the sentence for staff included.
    void callableFunctions_data() {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("errorStatus");
        QTest::addColumn<QString>("errorMessage");
        const QString noBranch = QStringLiteral("Bu kodla kayıtlı bir şube bulunamadı.");
        const QString badRequest = QStringLiteral("İstek geçersiz. Uygulamayı güncelleyip tekrar deneyin.");

        QTest::newRow("branch with every field")
            << "validateBranchCode" << QJsonObject{{"code", "KADIKOY-7"}}
            << QJsonObject{{"userId", "owner1"}, {"branchId", "branch1"},   {"branchName", "Kadıköy"},
                           {"planId", "plan1"},  {"planName", "Hafta içi"}, {"canChangePlaylistSongs", true}}
            << QString() << QString();
        QTest::newRow("code with blanks around it, branch without optional fields")
            << "validateBranchCode" << QJsonObject{{"code", "  MODA-1\t"}}
            << QJsonObject{{"userId", "owner2"}, {"branchId", "branch2"}, {"canChangePlaylistSongs", false}}
            << QString() << QString();
        QTest::newRow("unknown code") << "validateBranchCode" << QJsonObject{{"code", "YOK-0"}} << QJsonObject()
                                      << "NOT_FOUND" << noBranch;
        QTest::newRow("code of blanks") << "validateBranchCode" << QJsonObject{{"code", "   "}} << QJsonObject()
                                        << "NOT_FOUND" << noBranch;
        QTest::newRow("code that is not text")
            << "validateBranchCode" << QJsonObject{{"code", 7}} << QJsonObject() << "INVALID_ARGUMENT" << badRequest;

        QTest::newRow("song link") << "getSignedSongUrl" << QJsonObject{{"songId", "song1"}}
                                   << QJsonObject{{"url", "songs/one.mp3"}} << QString() << QString();
        QTest::newRow("withdrawn song") << "getSignedSongUrl" << QJsonObject{{"songId", "off"}} << QJsonObject()
                                        << "NOT_FOUND"
                                        << "Bu şarkı yayından kaldırılmış.";
        QTest::newRow("song file outside the media folder")
            << "getSignedSongUrl" << QJsonObject{{"songId", "escape"}} << QJsonObject() << "NOT_FOUND"
            << "Bu şarkının ses dosyası bulunamadı.";
        QTest::newRow("missing song") << "getSignedSongUrl" << QJsonObject{{"songId", "nothing"}} << QJsonObject()
                                      << "NOT_FOUND"
                                      << "Bu şarkı artık bulunamıyor.";
        QTest::newRow("song id with a path") << "getSignedSongUrl" << QJsonObject{{"songId", "a/b"}} << QJsonObject()
                                             << "INVALID_ARGUMENT" << badRequest;
        QTest::newRow("announcement link")
            << "getSignedAnnouncementUrl" << QJsonObject{{"userId", "owner1"}, {"announcementId", "ann1"}}
            << QJsonObject{{"url", "announcements/welcome.mp3"}} << QString() << QString();
        QTest::newRow("announcement of another owner")
            << "getSignedAnnouncementUrl" << QJsonObject{{"userId", "owner2"}, {"announcementId", "ann1"}}
            << QJsonObject() << "NOT_FOUND"
            << "Bu anons artık bulunamıyor.";
    }

    void callableFunctions() {
        QFETCH(QString, function);
        QFETCH(QJsonObject, request);
        QFETCH(QJsonObject, result);
        QFETCH(QString, errorStatus);
        QFETCH(QString, errorMessage);

        const HttpAnswer answer = postJson(_network, _peers.functionUrl(function), {{QStringLiteral("data"), request}});
        const QJsonObject body = answer.json();
        if (errorStatus.isEmpty()) {
            QCOMPARE(answer.status, 200);
            QJsonObject expected = result;
            // Links are relative to where the test serves the media.
            if (expected.contains(QStringLiteral("url")))
                expected[QStringLiteral("url")] = _peers.mediaBaseUrl + u'/' + expected.value("url").toString();
            QCOMPARE(body.value(QStringLiteral("result")).toObject(), expected);
        } else {
            QVERIFY2(answer.status >= 400, answer.body.constData());
            const QJsonObject error = body.value(QStringLiteral("error")).toObject();
            QCOMPARE(error.value(QStringLiteral("status")).toString(), errorStatus);
            QCOMPARE(error.value(QStringLiteral("message")).toString(), errorMessage);
        }
    }

    // The link a function hands out fetches the file from where the test serves it.
    void songLinkFetchesTheFile() {
        QTemporaryDir media;
        QVERIFY(QDir(media.path()).mkpath(QStringLiteral("media/songs")));
        const QByteArray bytes("ID3 not really a song");
        QFile file(media.filePath(QStringLiteral("media/songs/one.mp3")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        MediaHttpServer server(media.path());
        QVERIFY(_peers.mediaPort() != 0);
        QVERIFY(server.listen(_peers.mediaPort()));

        const HttpAnswer link = postJson(_network, _peers.functionUrl(QStringLiteral("getSignedSongUrl")),
                                         {{QStringLiteral("data"), QJsonObject{{"songId", "song1"}}}});
        const QString url = link.json().value("result").toObject().value("url").toString();
        QVERIFY2(!url.isEmpty(), link.body.constData());
        const HttpAnswer fetched = exchange(_network, QNetworkRequest(QUrl(url)), nullptr);
        QCOMPARE(fetched.status, 200);
        QCOMPARE(fetched.body, bytes);
    }

    // A value one client writes reaches another client's watch through the database peer.
    void valueReachesAnotherClientsWatch() {
        SecondClient writer(_peers), watcher(_peers);
        QVERIFY2(writer.start(), qPrintable(writer.errorOutput()));
        QVERIFY2(watcher.start(), qPrintable(watcher.errorOutput()));
        const int watch = watcher.watch(QStringLiteral("smoke/value"));
        QVERIFY(watch > 0);
        QCOMPARE(nextValue(watcher, watch), QJsonValue(QJsonValue::Null));

        const QJsonObject value{{QStringLiteral("title"), QStringLiteral("Şarkı")}, {QStringLiteral("n"), 3}};
        const QJsonObject set =
            writer.call(command("set", {{QStringLiteral("path"), QStringLiteral("smoke/value")}, {"value", value}}));
        QVERIFY2(set.value(QStringLiteral("ok")).toBool(), describe(set).constData());
        QCOMPARE(nextValue(watcher, watch), QJsonValue(value));

        const QJsonObject read = watcher.call(command("get", {{QStringLiteral("path"), QStringLiteral("smoke")}}));
        QCOMPARE(read.value(QStringLiteral("value")).toObject(), (QJsonObject{{QStringLiteral("value"), value}}));
    }

    // A branch held by a client that dies (kill -9) is removed by the database, and another can claim it.
    void claimOfAKilledClientIsRemoved() {
        SecondClient holder(_peers), other(_peers);
        QVERIFY2(holder.start(), qPrintable(holder.errorOutput()));
        QVERIFY2(other.start(), qPrintable(other.errorOutput()));
        const int watch = other.watch(QStringLiteral("presence/branch1"));
        QVERIFY(watch > 0);
        QCOMPARE(nextValue(other, watch), QJsonValue(QJsonValue::Null));

        const QJsonObject claimed = claim(holder, QStringLiteral("branch1"), QStringLiteral("device-a"));
        QVERIFY2(claimed.value(QStringLiteral("committed")).toBool(), describe(claimed).constData());
        const QJsonObject registered =
            holder.call(command("onDisconnectRemove", {{QStringLiteral("path"), QStringLiteral("presence/branch1")}}));
        QVERIFY2(registered.value(QStringLiteral("ok")).toBool(), describe(registered).constData());
        const QJsonObject held = nextValue(other, watch).toObject();
        QCOMPARE(held.value(QStringLiteral("deviceId")).toString(), QStringLiteral("device-a"));
        QCOMPARE(held.value(QStringLiteral("connected")).toBool(), true);
        QVERIFY2(held.value(QStringLiteral("since")).toDouble() > 1.6e12, describe(held).constData());

        const QJsonObject refused = claim(other, QStringLiteral("branch1"), QStringLiteral("device-b"));
        QVERIFY2(refused.value(QStringLiteral("ok")).toBool(), describe(refused).constData());
        QCOMPARE(refused.value(QStringLiteral("committed")).toBool(), false);

        holder.kill();
        QCOMPARE(nextValue(other, watch), QJsonValue(QJsonValue::Null));
        const QJsonObject taken = claim(other, QStringLiteral("branch1"), QStringLiteral("device-b"));
        QVERIFY2(taken.value(QStringLiteral("committed")).toBool(), describe(taken).constData());
        QCOMPARE(nextValue(other, watch).toObject().value(QStringLiteral("deviceId")).toString(),
                 QStringLiteral("device-b"));
    }
};

QTEST_GUILESS_MAIN(TestPeersSmoke)
#include "test_peers_smoke.moc"
