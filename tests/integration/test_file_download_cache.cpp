// FileDownloadCache against a real HTTP server on 127.0.0.1, a real SQLite index and a temporary folder.

#include "core/one_shot.h"
#include "platform/cache/file_download_cache.h"
#include "tests/support/download_cache_ranking.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

using namespace std::chrono_literals;
using dalvira::cache::CacheError;
using dalvira::cache::FileDownloadCache;
using dalvira::test::FakeClock;
using dalvira::test::HttpTestServer;
using dalvira::test::runTask;

namespace {

// Seeded generator, so a given seed always yields the same bytes and a test can compare a
// downloaded file with the body it served, byte for byte. Each test picks its own seed so that
// bodies differ; the eviction test seeds with a file's first letter, and FolderHarness seeds with
// the byte count.
QByteArray randomBytes(qsizetype n, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(gen.bounded(256));
    return bytes;
}

// Gives an empty array when the file cannot be opened, so a missing file fails the comparison with
// a non-empty body instead of throwing.
QByteArray contents(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only when the file opened and every byte was written. Truncate matters for the "shortened"
// case, where an existing cached file must really get shorter.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A download started now and awaited later, so that the test can act while it runs.
class Pending {
public:
    // The coroutine starts at construction and shares the State through a shared_ptr. The task
    // that run returns is not kept; the state, not the Pending, is what the coroutine writes into,
    // so it stays valid as long as either side holds it.
    explicit Pending(QCoro::Task<QString> task) : _state(std::make_shared<State>()) { run(std::move(task), _state); }
    bool done() const { return _state->done; }
    // Waits (turning the event loop) and returns the path, or rethrows the download's failure.
    QString result() {
        // Each turn of the loop waits up to 10 ms for events, because the download only makes
        // progress while the event loop turns. After 10 s without an outcome, TaskTimeout is
        // thrown so a hung transfer fails the test instead of blocking it.
        QDeadlineTimer deadline(10s);
        while (!_state->done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        if (!_state->done)
            throw dalvira::test::TaskTimeout("download did not finish");
        if (_state->error)
            std::rethrow_exception(_state->error);
        return _state->path;
    }

private:
    // Filled in by run: exactly one of path or error is set, and done is set after it.
    struct State {
        bool done = false;
        QString path;
        std::exception_ptr error;
    };
    // Every exception is captured, not only CacheError, so that result() rethrows it on the test's
    // own stack, where QVERIFY_THROWS_EXCEPTION or a catch can see it.
    static QCoro::Task<void> run(QCoro::Task<QString> task, std::shared_ptr<State> state) {
        try {
            state->path = co_await std::move(task);
        } catch (...) {
            state->error = std::current_exception();
        }
        // Set last, so that once done reads true, path or error already holds the outcome.
        state->done = true;
    }
    std::shared_ptr<State> _state;
};

// Caches in a real folder; each link is a local file of the bytes it names.
struct FolderHarness {
    // Used by runEvictionRow: folder is where the cache keeps its files, and sources is a separate
    // place for the files that links point at, so the two never mix in mediaFiles().
    FolderHarness(QString folder_, QString sources_) : folder(std::move(folder_)), sources(std::move(sources_)) {}
    QString folder;
    QString sources;
    dalvira::test::FakeClock clock;
    // Each call builds a new cache over the same folder and the same clock, so a second call acts
    // as a restart that reads the index the first one left behind.
    std::unique_ptr<dalvira::cache::DownloadCache> make(std::int64_t limit) {
        FileDownloadCache::Options options;
        options.sizeLimit = limit;
        return std::make_unique<FileDownloadCache>(folder, clock, options);
    }
    QString link(const QString &key, int bytes) {
        QDir().mkpath(sources);
        const QString path = QDir(sources).filePath(key + QStringLiteral(".mp3"));
        writeFile(path, randomBytes(bytes, quint32(bytes)));
        return QUrl::fromLocalFile(path).toString();
    }
};

// A meter that answers one figure (or fails), records the files it was asked about, and can hold its answers.
class ScriptedMeter final : public dalvira::audio::LoudnessMeter {
public:
    // The path is recorded before any waiting, so a held measurement already counts in measured.
    // failing and figure are read at the start, so changing them while an answer is held does not
    // alter that answer.
    QCoro::Task<dalvira::audio::LoudnessFigure> measure(QString path) override {
        measured.append(path);
        const bool fails = failing;
        const dalvira::audio::LoudnessFigure answer = figure;
        // While holding, the answer waits until the test fires released; this is how a test closes
        // the cache during a measurement.
        if (holding) {
            dalvira::OneShot<> release = released;
            co_await release.wait();
        }
        if (fails)
            throw dalvira::audio::MeasurementError("not audio");
        co_return answer;
    }
    // The figure every successful measurement answers; tests compare loudness() results against
    // it.
    dalvira::audio::LoudnessFigure figure{-19.25, -3.5};
    bool failing = false;
    bool holding = false;
    dalvira::OneShot<> released;
    QStringList measured;
};

// Rewrites the index as versions before loudness was measured wrote it: without the loudness columns.
bool makeIndexOfEarlierVersion(const QString &indexPath) {
    // Rebuilds entries with only key, file, size and last_used, copying the rows across. ok is
    // true only if every statement succeeded, because && stops at the first failure.
    bool ok = false;
    {
        auto db = QSqlDatabase::addDatabase("QSQLITE", "earlier");
        db.setDatabaseName(indexPath);
        if (db.open()) {
            QSqlQuery q(db);
            // The checkpoint folds the write-ahead log into the main file, so the cache opened
            // next reads the new table from index.sqlite itself.
            ok = q.exec("CREATE TABLE old_entries (key TEXT PRIMARY KEY NOT NULL, file TEXT NOT NULL, size INTEGER NOT "
                        "NULL, last_used INTEGER NOT NULL)") &&
                 q.exec("INSERT INTO old_entries SELECT key, file, size, last_used FROM entries") &&
                 q.exec("DROP TABLE entries") && q.exec("ALTER TABLE old_entries RENAME TO entries") &&
                 q.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
    }
    QSqlDatabase::removeDatabase("earlier");
    return ok;
}

} // namespace

// init gives every test function, and every data row, a fresh temporary folder, HTTP server and
// fake clock.
class TestFileDownloadCache : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<HttpTestServer> _server;
    std::unique_ptr<FakeClock> _clock;

    // The cache lives in a "media" subfolder, so source files written directly into the temporary
    // folder stay outside it, and keysNeverEscapeTheFolder can check that nothing else lands
    // beside them.
    QString folder() const { return _dir->filePath(QStringLiteral("media")); }

    // Every cache shares *_clock, so advancing it is what drives inactivity time-outs and the
    // loudness backlog delay.
    std::unique_ptr<FileDownloadCache> makeCache(FileDownloadCache::Options options = {}) {
        return std::make_unique<FileDownloadCache>(folder(), *_clock, options);
    }

    // Files of the cache folder other than the index.
    QStringList mediaFiles() const {
        // Removes index.sqlite and every name that begins with it (its -wal, -shm and .corrupt
        // companions). .part files still count, so an empty list means no finished or unfinished
        // download is left.
        QStringList names = QDir(folder()).entryList(QDir::Files);
        names.removeIf([](const QString &n) { return n.startsWith(QLatin1String("index.sqlite")); });
        return names;
    }
    // Size of the first .part file, or -1 when there is none. Tests poll it with QTRY_COMPARE to
    // learn that a stalled transfer has written exactly the bytes the server let through.
    qint64 partBytes() const {
        const auto parts = QDir(folder()).entryInfoList({QStringLiteral("*.part")}, QDir::Files);
        return parts.isEmpty() ? -1 : parts.first().size();
    }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _server = std::make_unique<HttpTestServer>();
        _clock = std::make_unique<FakeClock>();
    }
    // The server goes before the folder. The clock is not reset here; the next init replaces it.
    void cleanup() {
        _server.reset();
        _dir.reset();
    }

    void downloadsAndFindsTheFileAgain() {
        const QByteArray body = randomBytes(300'000, 1);
        _server->serve("/songs/abc.mp3", body, "audio/mpeg");
        auto cache = makeCache();
        QCOMPARE(runTask(cache->lookup("song:abc")), std::nullopt);

        // The key, not the link, names the entry: the signed query is part of the URL, and only
        // the key is used for lookup afterwards.
        const QString path = runTask(cache->download(_server->url("/songs/abc.mp3?sig=secret").toString(), "song:abc"));
        QCOMPARE(contents(path), body);
        QCOMPARE(QFileInfo(path).absolutePath(), QDir(folder()).absolutePath());
        QVERIFY(path.endsWith(".mp3"));
        QCOMPARE(runTask(cache->lookup("song:abc")), std::optional<QString>(path));
        QCOMPARE(runTask(cache->lookup("announcement:abc")), std::nullopt);
        QCOMPARE(cache->totalSize(), body.size());

        // Another run of the program finds it without asking the server.
        cache.reset();
        auto reopened = makeCache();
        QCOMPARE(runTask(reopened->lookup("song:abc")), std::optional<QString>(path));
        QCOMPARE(_server->requestCount("/songs/abc.mp3"), 1);
    }

    void lookupNeverSeesAPartialFile() {
        const QByteArray body = randomBytes(200'000, 2);
        _server->serve("/a.mp3", body);
        // The server holds the body after 50 000 bytes, and QTRY_COMPARE waits until the .part
        // file shows exactly that much.
        _server->stallAfter("/a.mp3", 50'000);
        auto cache = makeCache();
        Pending pending(cache->download(_server->url("/a.mp3").toString(), "song:a"));
        QTRY_COMPARE(partBytes(), 50'000);

        // While only part of the body is on disk, lookup finds nothing. Once the rest arrives the
        // entry appears and the .part file is gone.
        QCOMPARE(runTask(cache->lookup("song:a")), std::nullopt);
        QVERIFY(!pending.done());
        _server->release("/a.mp3");
        const QString path = pending.result();
        QCOMPARE(contents(path), body);
        QCOMPARE(runTask(cache->lookup("song:a")), std::optional<QString>(path));
        QCOMPARE(partBytes(), -1);
    }

    void lookupsDuringASlowTransferFindNothing() {
        const QByteArray body = randomBytes(60'000, 17);
        _server->serve("/slow.mp3", body);
        _server->slow("/slow.mp3", 4000, 10ms);
        auto cache = makeCache();
        Pending pending(cache->download(_server->url("/slow.mp3").toString(), "song:slow"));
        int checksWhileReceiving = 0;
        // The check after processEvents matters because the transfer may finish during that turn,
        // and a lookup after completion would rightly succeed. checksWhileReceiving only counts
        // checks made while a .part file had bytes, so at least one lookup must have happened
        // mid-transfer.
        while (!pending.done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            if (pending.done())
                break;
            QCOMPARE(runTask(cache->lookup("song:slow")), std::nullopt);
            if (partBytes() > 0)
                ++checksWhileReceiving;
        }
        QVERIFY(checksWhileReceiving > 0);
        QCOMPARE(contents(*runTask(cache->lookup("song:slow"))), body);
    }

    void redownloadKeepsTheOldFileUntilTheNewOneIsComplete() {
        const QByteArray oldBody = randomBytes(10'000, 3);
        const QByteArray newBody = randomBytes(90'000, 4);
        _server->serve("/x.mp3", oldBody);
        auto cache = makeCache();
        const QString first = runTask(cache->download(_server->url("/x.mp3").toString(), "song:x"));

        // The same key is downloaded again with a new, larger body. Until the new one is complete,
        // lookup must still give the old file's bytes.
        _server->serve("/x.mp3", newBody);
        _server->stallAfter("/x.mp3", 40'000);
        Pending pending(cache->download(_server->url("/x.mp3").toString(), "song:x"));
        QTRY_COMPARE(partBytes(), 40'000);
        const auto during = runTask(cache->lookup("song:x"));
        QVERIFY(during);
        QCOMPARE(contents(*during), oldBody);

        _server->release("/x.mp3");
        // The finished download replaces the old file under the same path, and only one media file
        // remains.
        QCOMPARE(pending.result(), first);
        QCOMPARE(contents(*runTask(cache->lookup("song:x"))), newBody);
        QCOMPARE(mediaFiles().size(), 1);
    }

    void failedTransfersLeaveNothing_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("not found") << "404";
        QTest::newRow("server error") << "500";
        QTest::newRow("partial content") << "206";
        QTest::newRow("truncated body") << "truncate";
        QTest::newRow("truncated at zero") << "truncate0";
        QTest::newRow("connection dropped mid-body") << "drop";
        QTest::newRow("nobody listening") << "closed";
    }
    // Every fault must end in a CacheError, no entry and no files left. The signed query is added
    // to each case so the message check covers them all.
    void failedTransfersLeaveNothing() {
        QFETCH(QString, fault);
        const QByteArray body = randomBytes(100'000, 5);
        _server->serve("/f.mp3", body);
        QUrl url = _server->url("/f.mp3");
        if (fault == "404")
            url = _server->url("/missing.mp3");
        else if (fault == "500")
            _server->respond("/f.mp3", 500, "broken");
        else if (fault == "206")
            _server->respond("/f.mp3", 206, "a piece");
        else if (fault == "truncate")
            _server->truncateAt("/f.mp3", 60'000);
        else if (fault == "truncate0")
            _server->truncateAt("/f.mp3", 0);
        else if (fault == "drop")
            _server->stallAfter("/f.mp3", 30'000);
        else if (fault == "closed")
            url.setPort(HttpTestServer().port()); // a port that was just free and is closed again

        auto cache = makeCache();
        url.setQuery("sig=secret-signature");
        Pending pending(cache->download(url.toString(), "song:f"));
        // For "drop", the test waits until 30 000 bytes are written and then cuts the connection
        // mid-body.
        if (fault == "drop") {
            QTRY_COMPARE(partBytes(), 30'000);
            _server->closeAllConnections();
        }
        QString message;
        try {
            pending.result();
        } catch (const CacheError &e) {
            message = QString::fromUtf8(e.what());
        }
        // Only CacheError is caught. Any other exception leaves the test function, and no
        // exception at all leaves message empty; both fail the test.
        QVERIFY2(!message.isEmpty(), "the download did not fail");
        // Messages end up in logs: a signed link's signature must not.
        QVERIFY2(!message.contains("secret-signature"), qPrintable(message));
        QCOMPARE(runTask(cache->lookup("song:f")), std::nullopt);
        QCOMPARE(mediaFiles(), QStringList());
    }

    void silentTransferTimesOut_data() {
        QTest::addColumn<bool>("beforeHeaders");
        QTest::newRow("stalled mid-body") << false;
        QTest::newRow("no answer at all") << true;
    }
    // The time-out runs on the fake clock. At 29 s the download is still waiting; the next second
    // reaches the 30 s limit and it fails. Both a stall before the headers and one mid-body must
    // time out and leave nothing.
    void silentTransferTimesOut() {
        QFETCH(bool, beforeHeaders);
        _server->serve("/s.mp3", randomBytes(100'000, 6));
        if (beforeHeaders)
            _server->hang("/s.mp3");
        else
            _server->stallAfter("/s.mp3", 20'000);
        FileDownloadCache::Options options;
        options.inactivityTimeout = 30s;
        auto cache = makeCache(options);
        Pending pending(cache->download(_server->url("/s.mp3").toString(), "song:s"));
        if (beforeHeaders)
            QTRY_COMPARE(_server->heldCount("/s.mp3"), 1);
        else
            QTRY_COMPARE(partBytes(), 20'000);

        _clock->advance(29s);
        // Lets the cache react to the 29 s advance, so "not done" below means it really did not
        // give up.
        QCoreApplication::processEvents();
        QVERIFY(!pending.done());
        _clock->advance(1s);
        QVERIFY_THROWS_EXCEPTION(CacheError, pending.result());
        QCOMPARE(mediaFiles(), QStringList());
        QCOMPARE(runTask(cache->lookup("song:s")), std::nullopt);
    }

    // Inactivity counts from the last bytes received, not from the start. At 20 s, 30 000 more
    // bytes arrive. At 40 s only 20 s have passed since then, under the 30 s limit, so the
    // download continues.
    void steadyProgressKeepsATransferAlive() {
        const QByteArray body = randomBytes(90'000, 7);
        _server->serve("/p.mp3", body);
        _server->stallAfter("/p.mp3", 30'000);
        FileDownloadCache::Options options;
        options.inactivityTimeout = 30s;
        auto cache = makeCache(options);
        Pending pending(cache->download(_server->url("/p.mp3").toString(), "song:p"));
        QTRY_COMPARE(partBytes(), 30'000);
        _clock->advance(20s);
        _server->release("/p.mp3", 60'000);
        QTRY_COMPARE(partBytes(), 60'000);
        _clock->advance(20s); // 40 s since the start, 20 s since the last bytes
        QVERIFY(!pending.done());
        _server->release("/p.mp3");
        QCOMPARE(contents(pending.result()), body);
    }

    void concurrentDownloadsOfAKeyShareOneTransfer_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("success") << true;
        QTest::newRow("failure") << false;
    }
    // Two downloads of one key, with different signatures, are joined into a single transfer (one
    // request). Success or failure reaches both waiters alike.
    void concurrentDownloadsOfAKeyShareOneTransfer() {
        QFETCH(bool, succeeds);
        const QByteArray body = randomBytes(80'000, 8);
        _server->serve("/c.mp3", body);
        _server->stallAfter("/c.mp3", 10'000);
        auto cache = makeCache();
        // Each play asks for a freshly signed link; the key is what identifies the download.
        Pending first(cache->download(_server->url("/c.mp3?sig=1").toString(), "song:c"));
        Pending second(cache->download(_server->url("/c.mp3?sig=2").toString(), "song:c"));
        QTRY_COMPARE(partBytes(), 10'000);
        if (succeeds) {
            _server->release("/c.mp3");
            const QString a = first.result();
            QCOMPARE(second.result(), a);
            QCOMPARE(contents(a), body);
        } else {
            _server->closeAllConnections();
            QVERIFY_THROWS_EXCEPTION(CacheError, first.result());
            QVERIFY_THROWS_EXCEPTION(CacheError, second.result());
        }
        QCOMPARE(_server->requestCount("/c.mp3"), 1);

        // Once finished, the key downloads afresh.
        _server->clearFault("/c.mp3");
        runTask(cache->download(_server->url("/c.mp3").toString(), "song:c"));
        QCOMPARE(_server->requestCount("/c.mp3"), 2);
    }

    // Limit 250 with three 100-byte files. After a and b (200 bytes), looking up a makes b the
    // least recently used. Downloading c would bring the total to 300, so b is evicted, leaving
    // 200.
    void evictsTheLeastRecentlyUsedFiles() {
        for (const char *name : {"a", "b", "c"})
            _server->serve(QStringLiteral("/%1.mp3").arg(name), randomBytes(100, name[0]));
        FileDownloadCache::Options options;
        options.sizeLimit = 250;
        auto cache = makeCache(options);
        const QString a = runTask(cache->download(_server->url("/a.mp3").toString(), "song:a"));
        const QString b = runTask(cache->download(_server->url("/b.mp3").toString(), "song:b"));
        QVERIFY(runTask(cache->lookup("song:a"))); // a is now used more recently than b
        const QString c = runTask(cache->download(_server->url("/c.mp3").toString(), "song:c"));

        QCOMPARE(runTask(cache->lookup("song:b")), std::nullopt);
        QVERIFY(!QFile::exists(b));
        QCOMPARE(runTask(cache->lookup("song:a")), std::optional<QString>(a));
        QCOMPARE(runTask(cache->lookup("song:c")), std::optional<QString>(c));
        QCOMPARE(cache->totalSize(), 200);

        // The order of use survives a restart.
        cache.reset();
        // After the restart, c and then a were looked up last before it, and c again just now.
        // Downloading b needs room, and the least recently used entry, a, goes.
        cache = makeCache(options);
        QVERIFY(runTask(cache->lookup("song:c")));
        runTask(cache->download(_server->url("/b.mp3").toString(), "song:b"));
        QCOMPARE(runTask(cache->lookup("song:a")), std::nullopt);
        QVERIFY(runTask(cache->lookup("song:c")));
    }

    // Space runs out by the order of what is due (the rule the in-memory cache of the tests follows too); the
    // files stay on disk exactly for the keys the cache still finds.
    void evictionByWhenDue_data() { dalvira::test::addEvictionRows(); }
    // Runs the shared eviction row against the real folder. Afterwards no .part file may remain,
    // and the files on disk must match in number the keys the row expects to be kept.
    void evictionByWhenDue() {
        FolderHarness harness{folder(), _dir->filePath(QStringLiteral("sources"))};
        dalvira::test::runEvictionRow(harness);
        QVERIFY(QDir(folder()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
        QFETCH(QStringList, kept);
        QCOMPARE(mediaFiles().size(), kept.size());
    }

    // A 300-byte file cannot fit under a 250-byte limit even after evicting everything. The
    // download fails and the smaller file already stored stays.
    void aFileLargerThanTheWholeCacheIsNotKept() {
        _server->serve("/small.mp3", randomBytes(100, 9));
        _server->serve("/huge.mp3", randomBytes(300, 10));
        FileDownloadCache::Options options;
        options.sizeLimit = 250;
        auto cache = makeCache(options);
        const QString small = runTask(cache->download(_server->url("/small.mp3").toString(), "song:small"));
        QVERIFY_THROWS_EXCEPTION(CacheError,
                                 runTask(cache->download(_server->url("/huge.mp3").toString(), "song:huge")));
        QCOMPARE(runTask(cache->lookup("song:huge")), std::nullopt);
        QCOMPARE(runTask(cache->lookup("song:small")), std::optional<QString>(small));
        QCOMPARE(mediaFiles().size(), 1);
    }

    void unreadableIndexIsRebuilt_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("cut in half") << "truncate";
        QTest::newRow("foreign table") << "schema";
        QTest::newRow("missing") << "delete";
    }
    void unreadableIndexIsRebuilt() {
        QFETCH(QString, damage);
        _server->serve("/i.mp3", randomBytes(5000, 11));
        const QString indexPath = QDir(folder()).filePath("index.sqlite");
        {
            auto cache = makeCache();
            // The same URL under eight keys gives eight separate files, so the rebuilt index has
            // files to forget.
            for (int i = 0; i < 8; ++i)
                runTask(cache->download(_server->url("/i.mp3").toString(), QStringLiteral("song:%1").arg(i)));
        }
        QCOMPARE(mediaFiles().size(), 8);
        // The log files are removed so that damage to the main file is not made up for by a
        // write-ahead log replayed on open.
        QFile::remove(indexPath + "-wal");
        QFile::remove(indexPath + "-shm");
        if (damage == "garbage") {
            QVERIFY(writeFile(indexPath, randomBytes(8192, 12)));
        } else if (damage == "truncate") {
            QFile f(indexPath);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // More than one page of the file is checked to exist, so that halving it really cuts
            // into the database instead of leaving a valid small file.
            QVERIFY(f.size() > 4096);
            QVERIFY(f.resize(f.size() / 2));
        } else if (damage == "schema") {
            QVERIFY(QFile::remove(indexPath));
            {
                auto db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
                db.setDatabaseName(indexPath);
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec("CREATE TABLE entries (name TEXT)"));
                QVERIFY(q.exec("INSERT INTO entries VALUES ('x')"));
            }
            QSqlDatabase::removeDatabase("foreign");
        } else {
            QVERIFY(QFile::remove(indexPath));
        }

        // Opening rebuilds the index. The files the old index listed are deleted, since the new
        // one knows none of them.
        auto cache = makeCache();
        // Files the fresh index does not know are gone; the cache works as before.
        QCOMPARE(mediaFiles(), QStringList());
        QCOMPARE(runTask(cache->lookup("song:1")), std::nullopt);
        const QString path = runTask(cache->download(_server->url("/i.mp3").toString(), "song:1"));
        QCOMPARE(runTask(cache->lookup("song:1")), std::optional<QString>(path));
        // A damaged index is kept beside the folder's files as index.sqlite.corrupt. A deleted one
        // leaves nothing to keep.
        if (damage != "delete")
            QVERIFY(QFile::exists(indexPath + ".corrupt"));
    }

    // A file named like an unfinished download is removed at start-up, while a file of another
    // name is left alone.
    void startUpRemovesLeftoversAndKeepsForeignFiles() {
        QVERIFY(QDir().mkpath(folder()));
        const QString hex40 = QString(40, QLatin1Char('a'));
        QVERIFY(writeFile(QDir(folder()).filePath(hex40 + ".1234abcd.part"), "half a song"));
        QVERIFY(writeFile(QDir(folder()).filePath("notes.txt"), "someone's notes"));
        auto cache = makeCache();
        QCOMPARE(mediaFiles(), QStringList{"notes.txt"});
    }

    void forgetsFilesThatVanishedOrChanged_data() {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("deleted") << true;
        QTest::newRow("shortened") << false;
    }
    // Whether the file is deleted or shortened, lookup drops the entry, removes what is left on
    // disk, and brings totalSize back to 0.
    void forgetsFilesThatVanishedOrChanged() {
        QFETCH(bool, deleteIt);
        _server->serve("/v.mp3", randomBytes(1000, 13));
        auto cache = makeCache();
        const QString path = runTask(cache->download(_server->url("/v.mp3").toString(), "song:v"));
        if (deleteIt)
            QVERIFY(QFile::remove(path));
        else
            QVERIFY(writeFile(path, "short"));
        QCOMPARE(runTask(cache->lookup("song:v")), std::nullopt);
        QCOMPARE(mediaFiles(), QStringList());
        QCOMPARE(cache->totalSize(), 0);
    }

    void refusesOtherSchemes_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("ftp") << "ftp://127.0.0.1/a.mp3";
        QTest::newRow("data") << "data:audio/mpeg;base64,AAAA";
        QTest::newRow("javascript") << "javascript:alert(1)";
        QTest::newRow("empty") << "";
        QTest::newRow("relative") << "songs/a.mp3";
        QTest::newRow("qrc") << "qrc:/a.mp3";
        QTest::newRow("file on another host") << "file://fileserver/share/a.mp3";
    }
    // Unsupported or malformed links fail before anything is fetched or written: the server sees
    // no request and the folder stays empty.
    void refusesOtherSchemes() {
        QFETCH(QString, url);
        auto cache = makeCache();
        QVERIFY_THROWS_EXCEPTION(CacheError, runTask(cache->download(url, "song:r")));
        QCOMPARE(mediaFiles(), QStringList());
        QVERIFY(_server->requests().isEmpty());
    }

    // Every key, including separators, "..", the empty key, a newline, non-ASCII text, 5000
    // characters and the index's own name, must map to a distinct file directly inside the folder.
    // Nothing may be created in the parent folder.
    void keysNeverEscapeTheFolder() {
        const QString source = _dir->filePath("source.mp3");
        QVERIFY(writeFile(source, "music"));
        const QString url = QUrl::fromLocalFile(source).toString();
        const QStringList keys = {"../escape",  "../../../../tmp/x", "/etc/passwd",      "a/b\\c",       "..",      "",
                                  "song:şarkı", "song:a\nb",         QString(5000, 'k'), "index.sqlite", "song:ABC"};
        auto cache = makeCache();
        QSet<QString> paths;
        for (const QString &key : keys) {
            const QString path = runTask(cache->download(url, key));
            QCOMPARE(QFileInfo(path).canonicalPath(), QDir(folder()).canonicalPath());
            QCOMPARE(runTask(cache->lookup(key)), std::optional<QString>(path));
            paths.insert(path);
        }
        QCOMPARE(paths.size(), keys.size());
        QCOMPARE(QDir(_dir->path()).entryList(QDir::Files), QStringList{"source.mp3"});
        QVERIFY(!QFile::exists(QDir(folder()).filePath("../escape")));
    }

    void copiesLocalFiles() {
        // A size that is not a whole number of MiB, copied from a file whose name holds a space.
        const QByteArray body = randomBytes(3 * 1024 * 1024 + 17, 14);
        const QString source = _dir->filePath("local song.mp3");
        QVERIFY(writeFile(source, body));
        auto cache = makeCache();
        const QString path = runTask(cache->download(QUrl::fromLocalFile(source).toString(), "song:local"));
        QVERIFY(path != source);
        QCOMPARE(contents(path), body);
        QCOMPARE(runTask(cache->lookup("song:local")), std::optional<QString>(path));
        // A file URL naming localhost as host is accepted like one with no host. A missing source
        // file fails and records no entry.
        QUrl onLocalhost = QUrl::fromLocalFile(source);
        onLocalhost.setHost("localhost");
        QCOMPARE(contents(runTask(cache->download(onLocalhost.toString(), "song:localhost"))), body);

        QVERIFY_THROWS_EXCEPTION(
            CacheError, runTask(cache->download(QUrl::fromLocalFile(_dir->filePath("none.mp3")).toString(), "song:n")));
        QCOMPARE(runTask(cache->lookup("song:n")), std::nullopt);
    }

    void aWriteErrorFailsAndLeavesNoFile_data() {
        QTest::addColumn<bool>("overHttp");
        QTest::newRow("http") << true;
        QTest::newRow("file") << false;
    }
    // Both the HTTP path and the local-copy path must turn a failed write into a CacheError, with
    // no file and no entry left.
    void aWriteErrorFailsAndLeavesNoFile() {
        QFETCH(bool, overHttp);
        const QByteArray body = randomBytes(2 * 1024 * 1024, 15);
        _server->serve("/big.mp3", body);
        const QString source = _dir->filePath("big.mp3");
        QVERIFY(writeFile(source, body));
        auto cache = makeCache();
        const QString url = overHttp ? _server->url("/big.mp3").toString() : QUrl::fromLocalFile(source).toString();

        // A full disk, as far as this process can tell: files may not grow past 512 KiB.
        struct rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it
        // makes the write fail with an error instead.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        limited.rlim_cur = 512 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        bool failed = false;
        try {
            runTask(cache->download(url, "song:big"));
        } catch (const CacheError &) {
            failed = true;
        }
        // The limit and the signal handler are restored before any check, so a failed check
        // further on does not leave the limit in force for later tests.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(failed);
        QCOMPARE(mediaFiles(), QStringList());
        QCOMPARE(runTask(cache->lookup("song:big")), std::nullopt);
        // Room again: the same download now succeeds.
        QCOMPARE(contents(runTask(cache->download(url, "song:big"))), body);
    }

    // A stored file is measured once: the figure is kept in the index across runs and never asked for again; a file
    // that cannot be measured has no figure, and is tried again on the next start.
    void storedFilesAreMeasuredOnce() {
        // A freshly downloaded file is measured without waiting for the clock. Its figure appears
        // with no advance, and the meter saw exactly that path.
        _server->serve("/m.mp3", randomBytes(4000, 21));
        ScriptedMeter meter;
        FileDownloadCache::Options options;
        options.meter = &meter;
        options.measureBacklogAfter = 30s;
        auto cache = makeCache(options);
        const QString path = runTask(cache->download(_server->url("/m.mp3").toString(), "song:m"));
        QTRY_COMPARE(runTask(cache->loudness("song:m")), std::optional(meter.figure));
        QCOMPARE(meter.measured, QStringList{path});
        QCOMPARE(runTask(cache->loudness("song:other")), std::nullopt);

        // A failed measurement leaves no figure. Even after the 30 s backlog delay it is not
        // retried in the same run; the count stays at 2.
        meter.failing = true;
        runTask(cache->download(_server->url("/m.mp3").toString(), "song:bad"));
        QTRY_COMPARE(meter.measured.size(), 2);
        _clock->advance(30s);
        QCoreApplication::processEvents();
        QCOMPARE(runTask(cache->loudness("song:bad")), std::nullopt);
        QCOMPARE(meter.measured.size(), 2); // not again in this run

        cache.reset();
        meter.failing = false;
        // After reopening, song:m's figure comes from the index at once. Past the backlog delay
        // only song:bad is measured again, giving 3. A new download of song:m makes it 4.
        auto reopened = makeCache(options);
        QCOMPARE(runTask(reopened->loudness("song:m")), std::optional(meter.figure));
        _clock->advance(30s);
        QTRY_COMPARE(runTask(reopened->loudness("song:bad")), std::optional(meter.figure));
        QCOMPARE(meter.measured.size(), 3); // song:m was not measured again
        // Stored again under its key: the new file is measured afresh.
        runTask(reopened->download(_server->url("/m.mp3").toString(), "song:m"));
        QTRY_COMPARE(meter.measured.size(), 4);
    }

    // An index of a version that measured nothing opens with its entries; their files are measured after the
    // start-up delay, the most recently used first.
    void indexOfAnEarlierVersionKeepsItsEntries() {
        _server->serve("/e.mp3", randomBytes(3000, 22));
        QStringList paths;
        {
            auto cache = makeCache();
            for (const char *key : {"song:1", "song:2", "announcement:3"})
                paths << runTask(cache->download(_server->url("/e.mp3").toString(), key));
            runTask(cache->lookup("song:1")); // now the most recently used
        }
        QVERIFY(makeIndexOfEarlierVersion(QDir(folder()).filePath("index.sqlite")));

        ScriptedMeter meter;
        FileDownloadCache::Options options;
        options.meter = &meter;
        options.measureBacklogAfter = 30s;
        auto cache = makeCache(options);
        QCOMPARE(mediaFiles().size(), 3);
        QCOMPARE(runTask(cache->lookup("song:2")), std::optional(paths[1]));
        QCOMPARE(runTask(cache->lookup("announcement:3")), std::optional(paths[2]));
        QCOMPARE(runTask(cache->lookup("song:1")), std::optional(paths[0]));
        QCOMPARE(runTask(cache->loudness("song:1")), std::nullopt);
        // Lets any pending work run, so an empty measured list shows that nothing starts before
        // the delay.
        QCoreApplication::processEvents();
        QVERIFY(meter.measured.isEmpty()); // not before the delay

        _clock->advance(30s);
        QTRY_COMPARE(meter.measured.size(), 3);
        QCOMPARE(meter.measured, (QStringList{paths[0], paths[2], paths[1]}));
        for (const char *key : {"song:1", "song:2", "announcement:3"})
            QCOMPARE(runTask(cache->loudness(key)), std::optional(meter.figure));
    }

    // The cache may close while a file is being measured: the late answer changes nothing, and the file is measured
    // on the next start.
    void closingWhileMeasuringLeavesTheFileUnmeasured() {
        _server->serve("/c.mp3", randomBytes(3000, 23));
        ScriptedMeter meter;
        meter.holding = true;
        FileDownloadCache::Options options;
        options.meter = &meter;
        options.measureBacklogAfter = 0s;
        auto cache = makeCache(options);
        runTask(cache->download(_server->url("/c.mp3").toString(), "song:c"));
        QTRY_COMPARE(meter.measured.size(), 1);
        cache.reset();
        meter.released.fire();
        QCoreApplication::processEvents();

        meter.holding = false;
        auto reopened = makeCache(options);
        QCOMPARE(runTask(reopened->loudness("song:c")), std::nullopt);
        // Even a 0 s backlog waits on the fake clock; the zero advance is what the test uses to
        // let it start.
        _clock->advance(0s);
        QTRY_COMPARE(runTask(reopened->loudness("song:c")), std::optional(meter.figure));
    }

    // Closing the cache fails both waiters of a running, shared transfer and leaves no partial
    // file behind.
    void closingTheCacheFailsRunningDownloads() {
        _server->serve("/q.mp3", randomBytes(50'000, 16));
        _server->stallAfter("/q.mp3", 1000);
        auto cache = makeCache();
        Pending first(cache->download(_server->url("/q.mp3").toString(), "song:q"));
        Pending second(cache->download(_server->url("/q.mp3").toString(), "song:q"));
        QTRY_COMPARE(partBytes(), 1000);
        cache.reset();
        QVERIFY_THROWS_EXCEPTION(CacheError, first.result());
        QVERIFY_THROWS_EXCEPTION(CacheError, second.result());
        QCOMPARE(mediaFiles(), QStringList());
    }
};

// A QCoreApplication without GUI. The tests still need its event loop, which drives the sockets,
// the timers and the coroutines.
QTEST_GUILESS_MAIN(TestFileDownloadCache)
#include "test_file_download_cache.moc"
