// The embedded backend over a real SQLite file: the shared contract of the cloud ports, then what only this
// backend promises (polling between clients, media paths, dead connections, a busy database, import/export).

#include "platform/cloud/local/local_cloud.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_clock.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// A second connection to the file that acts behind the backend's back: a crashed process, a lock holder.
class RawConnection {
public:
    // Each instance takes a new name from the shared counter, so raw connections open at the same
    // time (a ghost and a holder, say) stay separate Qt connections; a second addDatabase under a
    // name already in use would replace the first.
    explicit RawConnection(const QString &path) : _name(QStringLiteral("raw-%1").arg(++counter())) {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(path);
        // The 2 s busy timeout lets these raw statements wait out the backend's own short locks
        // instead of failing at once. qFatal ends the whole run if the file cannot be opened,
        // since no later step would mean anything.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open())
            qFatal("cannot open %s", qPrintable(path));
    }
    ~RawConnection() {
        {
            // The handle lives only in this inner block, so no QSqlDatabase copy is left when
            // removeDatabase runs; Qt warns about a connection still in use otherwise. Passing
            // false keeps this lookup from reopening a closed connection.
            auto db = QSqlDatabase::database(_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(_name);
    }
    // The first column of the first row, or an invalid value when there is none.
    QVariant value(const QString &sql, const QVariantList &binds = {}) {
        // Binds are positional and fill the "?" marks in order.
        QSqlQuery q(QSqlDatabase::database(_name));
        q.prepare(sql);
        for (const auto &b : binds)
            q.addBindValue(b);
        // A failed statement and an empty result both give an invalid QVariant, so callers cannot
        // tell them apart here; exec is the call that reports failure.
        if (!q.exec() || !q.next())
            return {};
        return q.value(0);
    }
    bool exec(const QString &sql, const QVariantList &binds = {}) {
        QSqlQuery q(QSqlDatabase::database(_name));
        q.prepare(sql);
        for (const auto &b : binds)
            q.addBindValue(b);
        // A failing statement is logged with its SQL and the driver's message and returned, so the
        // caller's QVERIFY shows which statement broke.
        const bool ok = q.exec();
        if (!ok)
            qWarning() << sql << q.lastError().text();
        return ok;
    }

private:
    // A function-local static shared by every instance, starting at 0, so names run raw-1, raw-2
    // and so on for the whole run.
    static int &counter() {
        static int n = 0;
        return n;
    }
    QString _name;
};

// mkpath creates missing parents such as media/sub first. The default bytes are not audio: these
// tests only need the file to exist. A failing QVERIFY here returns from this helper only, though
// the failure is still recorded for the test.
void writeFile(const QString &path, const QByteArray &bytes = "ID3 not really audio") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class LocalCloudTest : public CloudContractTest {
    Q_OBJECT

protected:
    // The seeder goes first, so the app on the old file is gone before the new QTemporaryDir
    // replaces, and so deletes, the old folder.
    void resetStore() override {
        _seeder.reset();
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        // The seeder is its own app on the same file and clock; putDocument writes through it as
        // another client would.
        _seeder = std::make_unique<LocalCloudApp>(dbPath(), _clock);
    }
    // Every app the contract asks for opens the same SQLite file and shares the one FakeClock, so
    // they see each other's data only through the file.
    std::unique_ptr<CloudApp> makeApp() override { return std::make_unique<LocalCloudApp>(dbPath(), _clock); }
    void putDocument(const QString &path, const std::optional<Json> &data) override {
        if (data)
            _seeder->setDocument(path, *data);
        else
            _seeder->deleteDocument(path);
    }
    // Media lives as files under media/ beside the database, and the returned name is relative to
    // that folder, the same form a song document's file field holds.
    QString putMedia(const QString &name) override {
        writeFile(_dir->filePath(QStringLiteral("media/") + name));
        return name;
    }
    // The cast holds because makeApp only ever makes LocalCloudApp.
    void dropConnection(CloudApp &app) override { static_cast<LocalCloudApp &>(app).close(); }
    // Each pump moves virtual time 50 ms, then spends at most 5 ms of real time on pending events,
    // so whatever the advance queued gets delivered.
    void pump() override {
        _clock.advance(50ms);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    QString dbPath() const { return _dir->filePath(QStringLiteral("cloud.sqlite")); }
    LocalCloudApp &local() { return static_cast<LocalCloudApp &>(*_app); }

    // Runs the event loop, without moving virtual time, until `done` holds; false after 10 s of real time.
    bool waitForEvents(const std::function<bool()> &done) {
        // The deadline is in real time and the FakeClock is never advanced here, so only work not
        // tied to virtual time can make done true; the poll cannot.
        QDeadlineTimer deadline(10s);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            // With nothing pending, WaitForMoreEvents blocks for up to 20 ms instead of spinning.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }

private slots:
    void ownWritesReachListenersAtOnce() {
        auto r = recordStream(local().firestore().watchDocument("songs/s1"));
        QCoreApplication::processEvents();
        // One turn of the loop brings the first value: the document as it stands before any write.
        QCOMPARE(r->values.size(), 1);
        local().setDocument("songs/s1", Json{{"duration", 5}});
        QCOMPARE(r->values.size(), 2); // no turn of the loop, no time passed
        local().setDocument("songs/s1", Json{{"duration", 5}});
        local().setDocument("songs/other", Json{{"duration", 5}});
        settle();
        QCOMPARE(r->values.size(), 2); // same value, other document: nothing
    }

    void anotherClientsWritesArriveWithThePoll() {
        // Where the database files are not watched, the poll is what tells.
        LocalCloudOptions options;
        // With file watching off only the poll reports other clients' writes, and it runs every
        // unwatchedPollInterval.
        options.watchFiles = false;
        LocalCloudApp listener(dbPath(), _clock, options);
        auto r = recordStream(listener.database().watchValue("presence/b1"));
        QCoreApplication::processEvents();
        QCOMPARE(r->values.size(), 1);
        auto other = makeApp();
        // The write comes through a second app on the same file, not through the listener.
        run(other->database().set("presence/b1", Json{{"connected", true}}));
        QCoreApplication::processEvents();
        QCOMPARE(r->values.size(), 1); // only the poll tells this client
        // Advancing exactly one unwatched interval on the shared clock is enough for the
        // listener's poll to run and bring the second value.
        _clock.advance(options.unwatchedPollInterval);
        QCOMPARE(r->values.size(), 2);
        DALVIRA_COMPARE_JSON(r->values[1], (Json{{"connected", true}}));
    }

    void anotherClientsWritesArriveWithoutThePoll_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("document written") << "document";
        QTest::newRow("document deleted") << "deletion";
        QTest::newRow("node set") << "node";
        QTest::newRow("whole tree imported") << "import";
    }
    void anotherClientsWritesArriveWithoutThePoll() {
        QFETCH(QString, change);
        // Written before the listener opens, so the deletion row has a document to delete and its
        // first value shows it present.
        local().setDocument("songs/gone", Json{{"duration", 1}});
        // Virtual time stands still below: the poll, an hour apart anyway, never runs.
        LocalCloudOptions options;
        options.pollInterval = 1h;
        LocalCloudApp listener(dbPath(), _clock, options);
        // The deletion row watches songs/gone; every other row watches songs/s1, which starts
        // absent.
        auto doc = recordStream(listener.firestore().watchDocument(change == "deletion" ? "songs/gone" : "songs/s1"));
        auto node = recordStream(listener.database().watchValue("presence/b1"));
        // Both streams must hold their first value before the write, so any second value can only
        // come from the change.
        QVERIFY(waitForEvents([&] { return doc->values.size() == 1 && node->values.size() == 1; }));

        auto other = makeApp();
        // The cast holds because makeApp only makes LocalCloudApp, and it gives the writer
        // setDocument, deleteDocument and importAll.
        auto &writer = static_cast<LocalCloudApp &>(*other);
        if (change == "document")
            writer.setDocument("songs/s1", Json{{"duration", 7}});
        else if (change == "deletion")
            writer.deleteDocument("songs/gone");
        else if (change == "node")
            run(writer.database().set("presence/b1", Json{{"connected", true}}));
        else
            writer.importAll(Json{{"documents", {{"songs/s1", {{"duration", 7}}}}},
                                  {"database", {{"presence", {{"b1", {{"connected", true}}}}}}}});
        // The node row waits on the node stream and every other row on the document stream, so the
        // import row checks only its document.
        const auto arrived = [&] { return (change == "node" ? node->values.size() : doc->values.size()) == 2; };
        QVERIFY2(waitForEvents(arrived), "the change did not arrive without the poll");
        if (change == "deletion")
            QVERIFY(!doc->values[1].exists);
        else if (change == "node")
            DALVIRA_COMPARE_JSON(node->values[1], (Json{{"connected", true}}));
        else
            DALVIRA_COMPARE_JSON(doc->values[1].data, (Json{{"duration", 7}}));
    }

    void heartbeatRunsOnlyWhileHoldingOnDisconnectOperations() {
        LocalCloudApp &app = local();
        RawConnection raw(dbPath());
        // Reads this app's beat counter straight from the file, beside the backend; an invalid
        // value means its row in connections is missing.
        const auto beatOf = [&] {
            return raw.value("SELECT beat FROM connections WHERE id = ?", {app.connectionId()});
        };
        const QVariant idle = beatOf();
        // The connection has its row before it holds anything.
        QVERIFY(idle.isValid());
        _clock.advance(12s);
        QCOMPARE(beatOf(), idle); // holding nothing, the connection writes nothing

        run(app.database().set("presence/b1", Json{{"connected", true}}));
        run(app.database().onDisconnectRemove("presence/b1"));
        const qint64 registered = beatOf().toLongLong();
        // Registering a removal bumps the beat in the same step, so a peer watching it never sees
        // it stand still.
        QVERIFY(registered > idle.toLongLong()); // moved at once, not only at the first heartbeat
        _clock.advance(11s);
        // Over 11 s of virtual time the beat rises by at least two, so the heartbeat ran more than
        // once in that span.
        QVERIFY(beatOf().toLongLong() >= registered + 2);

        // Cancelling the only operation it held stops the heartbeat again: the beat read just
        // after stays the same through the next 12 s.
        run(app.database().cancelOnDisconnect("presence/b1"));
        const QVariant cancelled = beatOf();
        _clock.advance(12s);
        QCOMPARE(beatOf(), cancelled);
    }

    void claimAfterALongSilenceIsNotTakenForDead() {
        // Another connection has watched this one's counter stand still for 14 s when it registers a removal:
        // the registration itself must show it alive, or the next liveness check would reap it.
        auto other = makeApp();
        // 14 s without a beat is just under the 15 s of silence after which a connection counts as
        // dead; the 3 s below take it past that.
        _clock.advance(14s);
        run(local().database().set("presence/b1", Json{{"connected", true}}));
        run(local().database().onDisconnectRemove("presence/b1"));
        _clock.advance(3s);
        // At 17 s in all the node still stands: had the registration not bumped the beat, the
        // other connection would have reaped it and removed the node.
        DALVIRA_COMPARE_JSON(run(other->database().get("presence/b1")), (Json{{"connected", true}}));
        _clock.advance(60s); // and the heartbeat keeps it so
        DALVIRA_COMPARE_JSON(local().getNode("presence/b1"), (Json{{"connected", true}}));
    }

    void mediaLinkPointsAtTheCanonicalFile() {
        // The name holds non-ASCII letters and a space, so the answer's URL must carry them
        // encoded for toLocalFile to give them back.
        writeFile(_dir->filePath("media/sub/şarkı 1.mp3"));
        // The stored path makes a sub/../sub detour; the answer must name the resolved file, not
        // the path as written.
        local().setDocument("songs/s1", Json{{"file", "sub/../sub/şarkı 1.mp3"}});
        const Json answer = run(local().functions().call("getSignedSongUrl", Json{{"songId", "s1"}}));
        const QUrl url(QString::fromStdString(answer["url"].get<std::string>()));
        QCOMPARE(url.scheme(), QString("file"));
        // canonicalFilePath also resolves any symbolic link in the temporary folder's own path, so
        // the compare holds wherever the system puts that folder.
        QCOMPARE(url.toLocalFile(), QFileInfo(_dir->filePath("media/sub/şarkı 1.mp3")).canonicalFilePath());
    }

    void mediaOutsideTheMediaFolderIsNotFound_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("parent folder") << "../secret.mp3";
        // @ABS@ is swapped in the test for the absolute path of secret.mp3, which is known only
        // once the temporary folder exists.
        QTest::newRow("absolute path") << "@ABS@";
        // link.mp3 sits in media/ but points at secret.mp3 outside it; outlink points at the whole
        // temporary folder, so outlink/secret.mp3 reaches the same file through a folder link.
        QTest::newRow("symbolic link out") << "link.mp3";
        QTest::newRow("link to a folder out") << "outlink/secret.mp3";
        QTest::newRow("missing file") << "gone.mp3";
        // sub and . exist but are folders, not files, so they are refused the same way.
        QTest::newRow("a folder") << "sub";
        QTest::newRow("the folder itself") << ".";
    }
    void mediaOutsideTheMediaFolderIsNotFound() {
        QFETCH(QString, file);
        const QString secret = _dir->filePath("secret.mp3");
        // secret.mp3 sits beside media/, not inside it; inner.mp3 is written only so that
        // media/sub exists as a folder.
        writeFile(secret);
        writeFile(_dir->filePath("media/sub/inner.mp3"));
        QVERIFY(QFile::link(secret, _dir->filePath("media/link.mp3")));
        QVERIFY(QFile::link(_dir->path(), _dir->filePath("media/outlink")));
        file.replace("@ABS@", secret);
        local().setDocument("songs/s1", Json{{"file", file.toStdString()}});
        // All seven rows give the same code, so the answer does not tell a missing file from one
        // outside the folder.
        QCOMPARE(failureCode<FunctionsError>(local().functions().call("getSignedSongUrl", Json{{"songId", "s1"}})),
                 QString("not-found"));
    }

    void songIdNamingAnotherPathIsRefused() {
        // A songId carrying slashes and .. is refused as a bad argument before any document is
        // looked up, unlike a bad file path, which gives not-found.
        QCOMPARE(failureCode<FunctionsError>(
                     local().functions().call("getSignedSongUrl", Json{{"songId", "../users/o1/branches/b1"}})),
                 QString("invalid-argument"));
    }

    void silentConnectionIsReapedAfterFifteenSeconds() {
        // A process that registered a removal and then died: its heartbeat never moves again.
        local().setNode("presence/b9", Json{{"connected", true}, {"deviceId", "ghost-device"}});
        {
            RawConnection ghost(dbPath());
            // The ghost row gets beat 7 and seen_at 0 and an on-disconnect removal of presence/b9;
            // nothing will ever move that beat again.
            QVERIFY(ghost.exec("INSERT INTO connections(id, beat, seen_at) VALUES('ghost', 7, 0)"));
            // The block closes the raw connection at once, so only the rows it wrote remain.
            QVERIFY(ghost.exec("INSERT INTO on_disconnect(connection, path) VALUES('ghost', 'presence/b9')"));
        }
        // A live client with a removal of its own keeps it however long it runs.
        auto live = makeApp();
        run(live->database().set("presence/b1", Json{{"connected", true}}));
        run(live->database().onDisconnectRemove("presence/b1"));

        auto r = recordStream(local().database().watchValue("presence/b9"));
        // At 14 s the ghost's removal has not run; at 17 s, past 15 s of silence, it has.
        _clock.advance(14s);
        QVERIFY(local().getNode("presence/b9").is_object());
        _clock.advance(3s);
        QVERIFY(local().getNode("presence/b9").is_null());
        // The watcher got exactly two values: the node before, then null once the removal ran.
        QCOMPARE(r->values.size(), 2);
        QVERIFY(r->values.last().is_null());

        // A minute on, the live client's node and connection row are both still there, while the
        // ghost's row is gone from connections.
        _clock.advance(60s);
        DALVIRA_COMPARE_JSON(local().getNode("presence/b1"), (Json{{"connected", true}}));
        QStringList ids;
        // connections() yields pairs of an id and a time; only the ids are compared.
        for (const auto &[id, at] : local().connections())
            ids << id;
        QVERIFY(!ids.contains("ghost"));
        QVERIFY(ids.contains(static_cast<LocalCloudApp &>(*live).connectionId()));
    }

    void connectionBackFromTheDeadRegistersAgain() {
        auto sleeper = std::make_unique<LocalCloudApp>(dbPath(), _clock);
        // Holding a removal is what makes the connection beat; without one its beat would stay
        // still, as heartbeatRunsOnlyWhileHoldingOnDisconnectOperations shows.
        run(sleeper->database().onDisconnectRemove("presence/b1")); // it holds something, so it beats
        const QString id = sleeper->connectionId();
        {
            RawConnection raw(dbPath());
            // Deleting the row by hand stands in for another process having reaped this one while
            // it was stopped.
            QVERIFY(raw.exec("DELETE FROM connections WHERE id = ?", {id})); // as if reaped while stopped
        }
        // Within 6 s the heartbeat finds its row missing and adds it back under the same id.
        _clock.advance(6s); // one heartbeat
        QStringList ids;
        for (const auto &[cid, at] : local().connections())
            ids << cid;
        QVERIFY(ids.contains(id));
    }

    void busyDatabaseFailsCleanly() {
        LocalCloudOptions options;
        // A 150 ms busy timeout keeps every refused call below short.
        options.busyTimeout = 150ms;
        LocalCloudApp app(dbPath(), _clock, options);
        RawConnection holder(dbPath());
        // BEGIN IMMEDIATE takes the write lock at once, and the no-op UPDATE of meta makes the
        // holder's open transaction a write that blocks the backend.
        QVERIFY(holder.exec("BEGIN IMMEDIATE"));
        QVERIFY(holder.exec("UPDATE meta SET value = value WHERE key = 'seq'"));

        // Each way in reports the lock as unavailable: a document write throws DocumentStoreError,
        // an import throws DatabaseError, and a node set or transaction fails its task with
        // DatabaseError.
        try {
            app.setDocument("songs/s1", Json{{"duration", 1}});
            QFAIL("a write under another connection's lock must fail");
        } catch (const DocumentStoreError &e) {
            QCOMPARE(e.code(), QString("unavailable"));
            QVERIFY2(e.message()->contains("busy"), qPrintable(*e.message()));
        }
        try {
            app.importAll(Json{{"documents", {{"songs/s2", {{"a", 1}}}}}, {"database", {{"x", 1}}}});
            QFAIL("an import under another connection's lock must fail");
        } catch (const DatabaseError &e) {
            QCOMPARE(e.code(), QString("unavailable"));
        }
        QCOMPARE(failureCode<DatabaseError>(app.database().set("presence/b1", Json(true))), QString("unavailable"));
        int steps = 0;
        QCOMPARE(failureCode<DatabaseError>(app.database().runTransaction("presence/b1",
                                                                          [&steps](const Json &) {
                                                                              ++steps;
                                                                              return std::optional<Json>(Json(1));
                                                                          })),
                 QString("unavailable"));
        // steps staying 0 shows the update function never ran: the lock stopped the transaction
        // before it read the node.
        QCOMPARE(steps, 0);

        // Once the lock goes, none of the refused writes is there (even the empty root is null),
        // and a new write goes through: a busy failure leaves the app usable.
        QVERIFY(holder.exec("ROLLBACK"));
        QVERIFY(!app.getDocument("songs/s1").has_value());
        QVERIFY(!app.getDocument("songs/s2").has_value());
        QVERIFY(app.getNode("").is_null());
        app.setDocument("songs/s1", Json{{"duration", 1}});
        QVERIFY(app.getDocument("songs/s1").has_value());
    }

    void transactionWaitsOutAShortLock() {
        LocalCloudOptions options;
        // The 100 ms busy timeout makes the first attempt give up on the lock rather than wait it
        // out.
        options.busyTimeout = 100ms;
        LocalCloudApp app(dbPath(), _clock, options);
        RawConnection holder(dbPath());
        QVERIFY(holder.exec("BEGIN IMMEDIATE"));
        QVERIFY(holder.exec("UPDATE meta SET value = value WHERE key = 'seq'"));
        auto task =
            app.database().runTransaction("presence/b1", [](const Json &) { return std::optional<Json>(Json(true)); });
        // The first attempt met the lock and waits for its retry on the clock; the lock goes meanwhile.
        QVERIFY(holder.exec("COMMIT"));
        const auto result = run(std::move(task));
        QVERIFY(result.committed);
        DALVIRA_COMPARE_JSON(app.getNode("presence/b1"), Json(true));
    }

    void malformedImportChangesNothing_data() {
        QTest::addColumn<QString>("input");
        // Several rows put a valid document before the bad part, so the refusal must cover the
        // whole import and not only the bad entry.
        QTest::newRow("not an object") << R"([1,2])";
        QTest::newRow("unknown key") << R"({"documents":{},"extra":1})";
        QTest::newRow("documents a list") << R"({"documents":[]})";
        QTest::newRow("collection path as document") << R"({"documents":{"songs":{"a":1}}})";
        QTest::newRow("empty segment") << R"({"documents":{"songs//s1":{"a":1}}})";
        QTest::newRow("document not an object") << R"({"documents":{"songs/ok":{"a":1},"songs/bad":"text"}})";
        QTest::newRow("database a number") << R"({"documents":{"songs/ok":{"a":1}},"database":5})";
        QTest::newRow("bad node key") << R"({"documents":{"songs/ok":{"a":1}},"database":{"a.b":1}})";
    }
    void malformedImportChangesNothing() {
        QFETCH(QString, input);
        local().setDocument("songs/kept", Json{{"duration", 1}});
        local().setNode("presence/b1", Json{{"connected", true}});
        // The export taken before is compared with one taken after, so a partial write of any kind
        // would show.
        const Json before = local().exportAll();
        try {
            // Every row is valid JSON; the refusal comes from the import's own checks and is a
            // DatabaseError even when the fault lies in the documents.
            local().importAll(Json::parse(input.toStdString()));
            QFAIL("the import must be refused");
        } catch (const DatabaseError &e) {
            QCOMPARE(e.code(), QString("invalid-argument"));
        }
        DALVIRA_COMPARE_JSON(local().exportAll(), before);
    }

    void importReplacesOrMergesAndExportGivesItBack() {
        local().setDocument("songs/old", Json{{"duration", 1}});
        local().setNode("presence/old", Json(true));
        const Json tree = Json::parse(R"({
            "documents": {
                "globalConfig/appSettings": {"isUnderMaintain": false},
                "users/o1/branches/b1": {"code": "K1", "branchName": "Şube"}
            },
            "database": {"presence": {"b1": {"connected": true, "deviceId": "d"}}}
        })");
        // The default mode replaces everything: songs/old and presence/old are gone, and the
        // export gives back exactly the imported tree.
        local().importAll(tree);
        DALVIRA_COMPARE_JSON(local().exportAll(), tree);
        QVERIFY(!local().getDocument("songs/old").has_value());

        // Merge keeps what is there, and an import without a database key leaves the nodes
        // untouched, as the deviceId read shows.
        local().importAll(Json{{"documents", {{"songs/new", {{"duration", 2}}}}}}, LocalCloudApp::ImportMode::merge);
        QVERIFY(local().getDocument("songs/new").has_value());
        QVERIFY(local().getDocument("users/o1/branches/b1").has_value());
        DALVIRA_COMPARE_JSON(local().getNode("presence/b1/deviceId"), Json("d"));
    }

    void badNodePathsAreRefused_data() {
        QTest::addColumn<QString>("path");
        // Each path holds a character nodes cannot use, and both a read and a write must refuse it
        // with invalid-argument.
        QTest::newRow("dot") << "presence/a.b";
        QTest::newRow("hash") << "presence/#1";
        QTest::newRow("brackets") << "presence/[x]";
        QTest::newRow("dollar") << "$root";
    }
    void badNodePathsAreRefused() {
        QFETCH(QString, path);
        QCOMPARE(failureCode<DatabaseError>(local().database().get(path)), QString("invalid-argument"));
        QCOMPARE(failureCode<DatabaseError>(local().database().set(path, Json(1))), QString("invalid-argument"));
    }

    void closedAppRefusesAndStopsDelivering() {
        auto r = recordStream(local().firestore().watchDocument("songs/s1"));
        QCoreApplication::processEvents();
        QCOMPARE(r->values.size(), 1);
        // After close, a write by the seeder to the same file no longer reaches the watcher, and
        // calls fail as unavailable, not with an error of their own.
        local().close();
        putDocument("songs/s1", Json{{"duration", 3}});
        settle();
        QCOMPARE(r->values.size(), 1);
        QCOMPARE(failureCode<DatabaseError>(local().database().get("presence")), QString("unavailable"));
        QCOMPARE(failureCode<FunctionsError>(local().functions().call("validateBranchCode", Json{{"code", "x"}})),
                 QString("unavailable"));
    }

    void resolveLocation_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("env");
        QTest::addColumn<QString>("expected");
        // The option beats the environment; an option without a value falls back to the
        // environment; with neither, the file is cloud.sqlite in the app's data location.
        QTest::newRow("option") << QStringList{"dalvira", "--local-cloud", "/tmp/a.sqlite"} << "/tmp/env.sqlite"
                                << "/tmp/a.sqlite";
        QTest::newRow("option with =") << QStringList{"dalvira", "--local-cloud=/tmp/b.sqlite"} << ""
                                       << "/tmp/b.sqlite";
        QTest::newRow("environment") << QStringList{"dalvira"} << "/tmp/env.sqlite"
                                     << "/tmp/env.sqlite";
        QTest::newRow("option without value") << QStringList{"dalvira", "--local-cloud"} << "/tmp/env.sqlite"
                                              << "/tmp/env.sqlite";
        QTest::newRow("default") << QStringList{"dalvira"} << ""
                                 << QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/cloud.sqlite";
    }
    void resolveLocation() {
        QFETCH(QStringList, args);
        QFETCH(QString, env);
        QFETCH(QString, expected);
        // An empty env column means the variable is unset, not set to an empty string.
        if (env.isEmpty())
            qunsetenv("DALVIRA_LOCAL_CLOUD");
        else
            qputenv("DALVIRA_LOCAL_CLOUD", env.toUtf8());
        QCOMPARE(resolveLocalCloudPath(args), expected);
        // Unset after every row so the variable cannot reach later tests.
        qunsetenv("DALVIRA_LOCAL_CLOUD");
    }

private:
    // Virtual time shared by every app made here; it moves only when a test or pump advances it.
    FakeClock _clock;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<LocalCloudApp> _seeder;
};

QTEST_GUILESS_MAIN(LocalCloudTest)
#include "test_local_cloud.moc"
