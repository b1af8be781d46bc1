// DeferredDownloadCache over a real FileDownloadCache (real SQLite index, temporary folder): the index is opened
// only by open() or by the first call that needs it, priorities given before that reach the cache, and a cache
// that cannot be built is reported once and then holds nothing.

#include "platform/cache/deferred_download_cache.h"
#include "platform/cache/file_download_cache.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

using dalvira::cache::CacheError;
using dalvira::cache::DeferredDownloadCache;
using dalvira::cache::DownloadCache;
using dalvira::cache::FileDownloadCache;
using dalvira::test::FakeClock;
using dalvira::test::runTask;

namespace {

// Forwards to the real cache and keeps the priorities it was given.
class RecordingCache final : public DownloadCache {
public:
    // Wraps the cache that DeferredDownloadCache builds, so a test can see what reached the real
    // cache.
    explicit RecordingCache(std::unique_ptr<DownloadCache> inner) : _inner(std::move(inner)) {}
    QCoro::Task<std::optional<QString>> lookup(QString key) override { return _inner->lookup(std::move(key)); }
    QCoro::Task<QString> download(QString url, QString key) override {
        return _inner->download(std::move(url), std::move(key));
    }
    QCoro::Task<void> remove(QString key) override { return _inner->remove(std::move(key)); }
    // Each call is recorded as one entry before being forwarded. Counting entries therefore shows
    // how many times priorities reached the built cache.
    void setPriorities(QStringList keys) override {
        priorities << keys;
        _inner->setPriorities(std::move(keys));
    }
    QList<QStringList> priorities;

private:
    std::unique_ptr<DownloadCache> _inner;
};

} // namespace

class DeferredDownloadCacheTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // FileDownloadCache takes the clock by reference, so the clock must outlive any cache built in
    // a test.
    std::unique_ptr<FakeClock> _clock;
    // Number of times the factory ran. Each test expects 0 before the first need and 1 afterwards.
    int _built = 0;
    // Set when the factory runs; the object is owned by the DeferredDownloadCache. It stays
    // nullptr until the cache is built.
    RecordingCache *_recording = nullptr;
    // Every reason passed to the failure callback. A failed build must add exactly one.
    QStringList _failures;

    QString folder() const { return _dir->filePath(QStringLiteral("media")); }
    QString index() const { return folder() + QStringLiteral("/index.sqlite"); }
    // The factory both counts builds and keeps the recording wrapper, so tests can check the build
    // count and the priorities the cache was given.
    std::unique_ptr<DeferredDownloadCache> makeCache(const QString &at) {
        return std::make_unique<DeferredDownloadCache>(
            [this, at]() -> std::unique_ptr<DownloadCache> {
                ++_built;
                auto recording = std::make_unique<RecordingCache>(std::make_unique<FileDownloadCache>(at, *_clock));
                _recording = recording.get();
                return recording;
            },
            [this](const QString &reason) { _failures << reason; });
    }
    // A local file to download by its file: address.
    QString source(const QByteArray &bytes) {
        // Every call overwrites the same file. The empty string returned on a failed write makes
        // the caller's QVERIFY fail.
        const QString path = _dir->filePath(QStringLiteral("source.mp3"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return QString();
        return QUrl::fromLocalFile(path).toString();
    }

private slots:
    // A fresh temporary directory for each test, so no index file exists at the start.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _clock = std::make_unique<FakeClock>();
        _built = 0;
        _recording = nullptr;
        _failures.clear();
    }
    void cleanup() {
        _dir.reset();
        _clock.reset();
    }

    void theIndexOpensOnFirstNeed_data() {
        QTest::addColumn<QString>("first");
        QTest::newRow("open") << "open";
        QTest::newRow("lookup") << "lookup";
        QTest::newRow("download") << "download";
        QTest::newRow("remove") << "remove";
        QTest::newRow("loudness") << "loudness";
    }
    // Giving priorities before any need must not build the cache. Neither the build count nor the
    // index file may change.
    void theIndexOpensOnFirstNeed() {
        QFETCH(QString, first);
        const QString url = source("ID3 song bytes");
        QVERIFY(!url.isEmpty());
        auto cache = makeCache(folder());
        cache->setPriorities({QStringLiteral("song:a")});
        QCOMPARE(_built, 0);
        QVERIFY(!QFileInfo::exists(index()));
        QVERIFY(!cache->isOpenAttempted());

        if (first == QLatin1String("open"))
            cache->open();
        else if (first == QLatin1String("lookup"))
            QCOMPARE(runTask(cache->lookup(QStringLiteral("song:a"))), std::nullopt);
        else if (first == QLatin1String("download"))
            QVERIFY(QFileInfo::exists(runTask(cache->download(url, QStringLiteral("song:a")))));
        else if (first == QLatin1String("remove"))
            runTask(cache->remove(QStringLiteral("song:a")));
        else
            QCOMPARE(runTask(cache->loudness(QStringLiteral("song:a"))), std::nullopt);

        // Whichever call came first, the cache was built exactly once and the SQLite index exists
        // on disk.
        QCOMPARE(_built, 1);
        QVERIFY(cache->isAvailable());
        QVERIFY(QFileInfo::exists(index()));
        // The priorities given before reached the cache when it was built, once.
        QCOMPARE(_recording->priorities, (QList<QStringList>{{QStringLiteral("song:a")}}));

        // Built once; the cache works as the real one.
        cache->open();
        // After the build, a download can be looked up again under its key and returns the same
        // path.
        const QString path = runTask(cache->download(url, QStringLiteral("song:b")));
        QCOMPARE(runTask(cache->lookup(QStringLiteral("song:b"))), std::optional<QString>(path));
        cache->setPriorities({QStringLiteral("song:b")});
        // Once built, priorities go straight to the cache, giving a second entry.
        QCOMPARE(_recording->priorities.size(), 2);
        QCOMPARE(_built, 1);
        QVERIFY(_failures.isEmpty());
    }

    void aCacheThatCannotBeBuiltHoldsNothing() {
        // A folder inside /proc cannot be created.
        auto cache = makeCache(QStringLiteral("/proc/dalvira/media"));
        // Priorities alone do not try the build, so no failure is reported yet.
        cache->setPriorities({QStringLiteral("song:a")});
        QVERIFY(_failures.isEmpty());
        // The lookup triggers the failing build. It answers "not cached" instead of throwing, and
        // the reported reason names the folder.
        QCOMPARE(runTask(cache->lookup(QStringLiteral("song:a"))), std::nullopt);
        QCOMPARE(_failures.size(), 1);
        QVERIFY2(_failures.first().contains(QStringLiteral("/proc/dalvira/media")), qPrintable(_failures.first()));
        QVERIFY(cache->isOpenAttempted());
        QVERIFY(!cache->isAvailable());

        const QString url = source("ID3 song bytes");
        // After a failed build, download throws CacheError, while remove, loudness, setPriorities
        // and open pass quietly without a second try.
        QVERIFY_THROWS_EXCEPTION(CacheError, runTask(cache->download(url, QStringLiteral("song:a"))));
        runTask(cache->remove(QStringLiteral("song:a")));
        QCOMPARE(runTask(cache->loudness(QStringLiteral("song:a"))), std::nullopt);
        cache->setPriorities({QStringLiteral("song:b")});
        cache->open();
        // Tried once, reported once.
        QCOMPARE(_built, 1);
        QCOMPARE(_failures.size(), 1);
    }
};

// The async cache calls are driven through runTask on a QCoreApplication.
QTEST_GUILESS_MAIN(DeferredDownloadCacheTest)
#include "test_deferred_download_cache.moc"
