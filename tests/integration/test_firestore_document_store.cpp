// The hosted document store against Google's Firestore emulator over real gRPC: the shared contract of the
// document-store port, then what only this adapter does (values of every kind, "in" listeners spread over
// several targets, a connection cut and restored through a relay, the snapshot kept on disk across a restart,
// a new id token). The database, sign-in and function cases of the contract belong to other adapters and are
// skipped here.

#include "app/services/firebase_audio_source.h"
#include "app/utils/backend_clock.h"
#include "platform/clock/system_clock.h"
#include "platform/cloud/firebase/firestore_document_store.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/firestore_emulator.h"
#include "tests/support/tcp_relay.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::cloud::firebase;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// A client with the document store alone.
class DocumentStoreApp final : public CloudApp {
public:
    explicit DocumentStoreApp(std::unique_ptr<FirestoreDocumentStore> store) : _store(std::move(store)) {}
    DocumentStore &firestore() override { return *_store; }
    RealtimeDatabase &database() override { throw std::logic_error("no realtime database here"); }
    Authentication &auth() override { throw std::logic_error("no authentication here"); }
    CallableFunctions &functions() override { throw std::logic_error("no functions here"); }

private:
    std::unique_ptr<FirestoreDocumentStore> _store;
};

// The hosted document store with the in-memory stand-ins of the other services (someone is signed in).
class HostedDocumentsApp final : public CloudApp {
public:
    HostedDocumentsApp(DocumentStore &store, FakeCloud &others) : _store(store), _others(others) {}
    DocumentStore &firestore() override { return _store; }
    RealtimeDatabase &database() override { return _others.database(); }
    Authentication &auth() override { return _others.auth(); }
    CallableFunctions &functions() override { return _others.functions(); }

private:
    DocumentStore &_store;
    FakeCloud &_others;
};

// An unsigned id token of the form the emulators accept (they read it, they do not check its signature).
QString emulatorToken(const QString &project, const QString &uid) {
    const auto part = [](const Json &j) {
        return QByteArray::fromStdString(j.dump()).toBase64(QByteArray::Base64UrlEncoding |
                                                            QByteArray::OmitTrailingEquals);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Json claims{{"iss", ("https://securetoken.google.com/" + project).toStdString()},
                      {"aud", project.toStdString()},
                      {"sub", uid.toStdString()},
                      {"user_id", uid.toStdString()},
                      {"iat", now},
                      {"exp", now + 3600},
                      {"auth_time", now},
                      {"firebase", {{"sign_in_provider", "anonymous"}, {"identities", Json::object()}}}};
    return QString::fromLatin1(part(Json{{"alg", "none"}, {"typ", "JWT"}}) + '.' + part(claims) + '.');
}

// Id tokens that the test hands out by hand.
class ManualIdTokens final : public IdTokens {
public:
    explicit ManualIdTokens(std::optional<QString> first) : current(std::move(first)) {}
    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh) override {
        ++calls;
        forced += forceRefresh ? 1 : 0;
        co_return current;
    }
    Stream<QString> tokenChanges() override {
        return Stream<QString>([this](Sink<QString> sink) {
            sinks.append(sink);
            return Subscription();
        });
    }
    void change(const QString &token) {
        current = token;
        for (const auto &s : sinks)
            s.add(token);
    }
    std::optional<QString> current;
    int calls = 0;
    int forced = 0;
    QList<Sink<QString>> sinks;
};

QStringList idsOf(const QuerySnapshot &s) {
    QStringList ids;
    for (const auto &d : s.documents)
        ids << d.id;
    return ids;
}

} // namespace

class FirestoreDocumentStoreTest : public CloudContractTest {
    Q_OBJECT

protected:
    void resetStore() override {
        if (!_emulator)
            QFAIL("no Firestore emulator (see initTestCase)");
        _project = FirestoreEmulator::freshProject();
        _cacheDir = std::make_unique<QTemporaryDir>();
    }
    std::unique_ptr<CloudApp> makeApp() override { return std::make_unique<DocumentStoreApp>(makeStore()); }
    void putDocument(const QString &path, const std::optional<Json> &data) override {
        _emulator->putDocument(_project, path, data);
    }
    QString putMedia(const QString &) override { return {}; }
    void dropConnection(CloudApp &) override {}

    QString unsupported(const QString &testFunction) const override {
        static const QSet<QString> otherServices{"transactionCommitsAndAborts",
                                                 "transactionSeesAbsentNodeAsNull",
                                                 "serverTimestampIsReplacedAnywhere",
                                                 "nodesReadAndWriteAtAnyDepth",
                                                 "valueListenerFollowsItsNodeOnly",
                                                 "onDisconnectRemovalRunsWhenTheConnectionIsLostUnlessCancelled",
                                                 "anonymousSignIn",
                                                 "validateBranchCode",
                                                 "mediaLinks",
                                                 "mediaLinksRefused"};
        if (otherServices.contains(testFunction))
            return QStringLiteral("the realtime database, sign-in and functions are other adapters' (this one "
                                  "is the document store alone)");
        return {};
    }

    FirestoreOptions options(std::optional<EmulatorHost> via = std::nullopt) const {
        FirestoreOptions o;
        o.projectId = _project;
        o.emulator = via ? via : EmulatorHost{_emulator->host(), _emulator->port()};
        o.snapshotFile = _cacheDir->filePath("firestore-snapshots.sqlite");
        return o;
    }
    std::unique_ptr<FirestoreDocumentStore> makeStore(std::optional<FirestoreOptions> o = std::nullopt,
                                                      IdTokens *tokens = nullptr) {
        return std::make_unique<FirestoreDocumentStore>(o ? *o : options(), _clock, tokens);
    }

    static std::unique_ptr<FirestoreEmulator> _emulator;
    static QString _emulatorProblem;
    SystemClock _clock;
    QString _project;
    std::unique_ptr<QTemporaryDir> _cacheDir;

private slots:
    void initTestCase() {
        try {
            _emulator = std::make_unique<FirestoreEmulator>();
        } catch (const std::exception &e) {
            _emulatorProblem = QString::fromUtf8(e.what());
            QFAIL(qPrintable(_emulatorProblem));
        }
    }
    void cleanupTestCase() { _emulator.reset(); }

    void valuesOfEveryKindArriveAsJson() {
        _emulator->putRawDocument(_project, "users/u1/plans/p1",
                                  Json::parse(R"({
                "name": {"stringValue": "Hafta içi"},
                "updatedAt": {"timestampValue": "2023-11-14T22:13:20.123456Z"},
                "owner": {"referenceValue": "projects/)" +
                                              _project.toStdString() + R"(/databases/(default)/documents/users/u1"},
                "logo": {"bytesValue": "AP8="},
                "place": {"geoPointValue": {"latitude": 41.0, "longitude": 29.0}},
                "lengthMs": {"integerValue": "3600000"},
                "volume": {"doubleValue": 0.5},
                "whole": {"doubleValue": 2},
                "off": {"booleanValue": false},
                "none": {"nullValue": null},
                "days": {"arrayValue": {"values": [{"integerValue": "1"}, {"stringValue": "x"}]}},
                "nested": {"mapValue": {"fields": {"z": {"integerValue": "1"}, "a": {"integerValue": "2"}}}}
            })"));
        auto store = makeStore();
        auto r = recordStream(store->watchDocument("users/u1/plans/p1"));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty(); }));
        DALVIRA_COMPARE_JSON(r->values[0].data, Json::parse(R"({
            "name": "Hafta içi", "updatedAt": 1700000000123, "owner": "users/u1", "logo": "AP8=",
            "place": {"latitude": 41.0, "longitude": 29.0}, "lengthMs": 3600000, "volume": 0.5, "whole": 2.0,
            "off": false, "none": null, "days": [1, "x"], "nested": {"z": 1, "a": 2}})"));
        QVERIFY(!r->values[0].fromCache);
    }

    void idsSpreadOverSeveralTargetsMergeIntoOneSnapshot() {
        QStringList ids;
        for (int i = 0; i < 25; ++i)
            ids << QString("s%1").arg(i, 2, 10, QChar('0'));
        for (const char *id : {"s01", "s12", "s24"})
            putDocument(QString("songs/") + id, Json{{"duration", 10}});
        putDocument("songs/s99", Json{{"duration", 1}}); // not asked for
        FirestoreOptions o = options();
        o.idsPerTarget = 10; // three targets: s00-s09, s10-s19, s20-s24
        auto store = makeStore(o);
        std::reverse(ids.begin(), ids.end());
        auto r = recordStream(store->watchDocumentsWithIds("songs", ids));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty(); }));
        QCOMPARE(idsOf(r->values.last()), QStringList({"s01", "s12", "s24"}));

        putDocument("songs/s20", Json{{"duration", 20}});
        QVERIFY(waitUntil([&] { return idsOf(r->values.last()).contains("s20"); }));
        QCOMPARE(idsOf(r->values.last()), QStringList({"s01", "s12", "s20", "s24"}));
        putDocument("songs/s01", std::nullopt);
        QVERIFY(waitUntil([&] { return !idsOf(r->values.last()).contains("s01"); }));
        QCOMPARE(idsOf(r->values.last()), QStringList({"s12", "s20", "s24"}));
        QVERIFY(r->errors.isEmpty());
    }

    void idsThatNameNoDocumentMatchNothing() {
        putDocument("songs/s1", Json{{"duration", 1}});
        auto store = makeStore();
        auto r = recordStream(store->watchDocumentsWithIds("songs", {"s1", "a/b", ".."}));
        auto none = recordStream(store->watchDocumentsWithIds("songs", {"x/y"}));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty() && !none->values.isEmpty(); }));
        QCOMPARE(idsOf(r->values.last()), QStringList({"s1"}));
        QVERIFY(none->values.last().documents.isEmpty());
        QVERIFY(r->errors.isEmpty());
        QVERIFY(none->errors.isEmpty());
    }

    void aCutConnectionComesBackWhereItLeftOff() {
        TcpRelay relay(_emulator->host(), _emulator->port());
        QVERIFY(relay.open());
        putDocument("users/u1/branches/b1", Json{{"planId", "p1"}});
        putDocument("users/u1/announcements/a1", Json{{"title", "A"}});
        putDocument("users/u1/announcements/a2", Json{{"title", "B"}});
        FirestoreOptions o = options(EmulatorHost{"127.0.0.1", relay.port()});
        o.firstRetry = 200ms; // the pace, not the behaviour, is what a test may shorten
        o.maxRetry = 400ms;
        auto store = makeStore(o);
        auto branch = recordStream(store->watchDocument("users/u1/branches/b1"));
        auto announcements = recordStream(store->watchCollection("users/u1/announcements"));
        QVERIFY(waitUntil([&] { return !branch->values.isEmpty() && !announcements->values.isEmpty(); }));
        QVERIFY(store->isOnline());
        const int connectionsBefore = relay.accepted();

        relay.close();
        QVERIFY2(waitUntil([&] { return branch->values.last().fromCache && announcements->values.last().fromCache; }),
                 "listeners hear that they see copies while the backend is away");
        DALVIRA_COMPARE_JSON(branch->values.last().data, (Json{{"planId", "p1"}}));
        QCOMPARE(idsOf(announcements->values.last()), QStringList({"a1", "a2"}));
        QVERIFY(!store->isOnline());

        // Changes made while this client is away, by another one.
        putDocument("users/u1/branches/b1", Json{{"planId", "p2"}});
        putDocument("users/u1/announcements/a1", std::nullopt);
        putDocument("users/u1/announcements/a3", Json{{"title", "C"}});

        QVERIFY(relay.open());
        QVERIFY(waitUntil([&] { return !branch->values.last().fromCache && !announcements->values.last().fromCache; },
                          20s));
        QVERIFY(relay.accepted() > connectionsBefore);
        DALVIRA_COMPARE_JSON(branch->values.last().data, (Json{{"planId", "p2"}}));
        QCOMPARE(idsOf(announcements->values.last()), QStringList({"a2", "a3"}));

        // And it listens on as before.
        putDocument("users/u1/branches/b1", Json{{"planId", "p3"}});
        QVERIFY(waitUntil([&] { return branch->values.last().data == Json{{"planId", "p3"}}; }));
        QVERIFY(branch->errors.isEmpty());
        QVERIFY(announcements->errors.isEmpty());
    }

    void aRestartDuringACutPlaysTheLastKnownSnapshot() {
        TcpRelay relay(_emulator->host(), _emulator->port());
        QVERIFY(relay.open());
        putDocument("users/u1/plans/p1", Json{{"name", "Hafta"}});
        putDocument("songs/s1", Json{{"duration", 215}});
        FirestoreOptions o = options(EmulatorHost{"127.0.0.1", relay.port()});
        o.firstRetry = 200ms;
        o.maxRetry = 400ms;
        {
            auto before = makeStore(o);
            auto plan = recordStream(before->watchDocument("users/u1/plans/p1"));
            auto songs = recordStream(before->watchDocumentsWithIds("songs", {"s1", "s2"}));
            QVERIFY(waitUntil([&] { return !plan->values.isEmpty() && !songs->values.isEmpty(); }));
        }
        relay.close(); // the computer restarts during an outage

        auto after = makeStore(o);
        auto plan = recordStream(after->watchDocument("users/u1/plans/p1"));
        auto songs = recordStream(after->watchDocumentsWithIds("songs", {"s2", "s1"}));
        auto unknown = recordStream(after->watchDocument("users/u1/plans/never-seen"));
        QVERIFY(waitUntil([&] { return !plan->values.isEmpty() && !songs->values.isEmpty(); }));
        QVERIFY(plan->values[0].fromCache);
        QVERIFY(plan->values[0].exists);
        DALVIRA_COMPARE_JSON(plan->values[0].data, (Json{{"name", "Hafta"}}));
        QVERIFY(songs->values[0].fromCache);
        QCOMPARE(idsOf(songs->values[0]), QStringList({"s1"}));
        settle();
        QVERIFY2(unknown->values.isEmpty(), "nothing known, nothing to play: the listener waits for the server");

        putDocument("users/u1/plans/p1", Json{{"name", "Hafta sonu"}});
        QVERIFY(relay.open());
        QVERIFY(waitUntil([&] { return !plan->values.last().fromCache && !songs->values.last().fromCache; }, 20s));
        DALVIRA_COMPARE_JSON(plan->values.last().data, (Json{{"name", "Hafta sonu"}}));
        QVERIFY(waitUntil([&] { return !unknown->values.isEmpty(); }));
        QVERIFY(!unknown->values[0].exists);
        QVERIFY(!unknown->values[0].fromCache);
    }

    // The gateway's day over the real stream: 31 songs make two "in" listeners (30 ids and 1) on one stream,
    // and a song withdrawn in the second one leaves the day.
    void theGatewaysDayOf31SongsComesOverTwoListeners() {
        Json entries = Json::array();
        for (int i = 0; i < 31; ++i) {
            const std::string id = "s" + std::to_string(i);
            entries.push_back(Json{{"item", {{"id", id}, {"title", "T-" + id}, {"duration", "3:00"}, {"type", "song"}}},
                                   {"startTimeMs", 0}});
            putDocument(QString::fromStdString("songs/" + id), Json{{"isActive", true}, {"duration", 60 + i}});
        }
        putDocument("users/u1/branches/b1", Json{{"planId", "p1"}, {"planName", "Gün"}});
        putDocument("users/u1/plans/p1",
                    Json{{"id", "p1"},
                         {"allDaysPlaylists", Json::array({Json{{"playlist", {{"playlistId", "pl1"}}},
                                                                {"startTimeMs", 9 * 3600000LL},
                                                                {"durationMs", 2 * 3600000LL}}})}});
        putDocument("users/u1/playlists/pl1", Json{{"id", "pl1"}, {"entries", entries}});
        auto store = makeStore();
        FakeCloud others(_clock);
        others.setCurrentUser(User{"someone", true});
        HostedDocumentsApp app(*store, others);
        FakeNtpClient ntp(_clock);
        FirebaseAudioSource source(app, ntp, _clock);
        const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Gün", false};
        auto r = recordStream(source.watchPlaybackState(venue, backendMidnight(QDate(2026, 12, 16))));
        const auto items = [&] {
            return r->values.isEmpty() || r->values.last().segments.isEmpty()
                       ? qsizetype(-1)
                       : r->values.last().segments[0].items.size();
        };
        QVERIFY(waitUntil([&] { return items() == 31; }, 20s));
        QVERIFY(r->values.last().ok);
        QVERIFY(!r->values.last().fromCache);
        QCOMPARE(r->values.last().segments[0].items[30].duration, QStringLiteral("1:30"));
        putDocument("songs/s30", Json{{"isActive", false}});
        QVERIFY(waitUntil([&] { return items() == 30; }));
        QVERIFY(r->errors.isEmpty());
    }

    void aNewIdTokenReopensTheStreamWithoutLosingListeners() {
        ManualIdTokens tokens(emulatorToken(_project, "user-1"));
        auto store = makeStore(std::nullopt, &tokens);
        putDocument("songs/s1", Json{{"duration", 1}});
        auto r = recordStream(store->watchDocument("songs/s1"));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty(); }));
        QCOMPARE(tokens.calls, 1);
        tokens.change(emulatorToken(_project, "user-2"));
        QVERIFY(waitUntil([&] { return tokens.calls == 2 && store->isOnline(); }));
        putDocument("songs/s1", Json{{"duration", 2}});
        QVERIFY(waitUntil([&] { return r->values.last().data == Json{{"duration", 2}}; }));
        const int delivered = int(r->values.size());
        settle();
        QCOMPARE(r->values.size(), delivered);
        QCOMPARE(tokens.forced, 0);
        QVERIFY(r->errors.isEmpty());
    }
};

std::unique_ptr<FirestoreEmulator> FirestoreDocumentStoreTest::_emulator;
QString FirestoreDocumentStoreTest::_emulatorProblem;

QTEST_GUILESS_MAIN(FirestoreDocumentStoreTest)
#include "test_firestore_document_store.moc"
