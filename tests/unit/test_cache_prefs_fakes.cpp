// The in-memory download cache and preferences store that other modules' tests rely on.

#include "tests/support/download_cache_ranking.h"
#include "tests/support/in_memory_download_cache.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/run_task.h"

#include <QtTest>

using dalvira::cache::CacheError;
using dalvira::prefs::PreferencesError;
using dalvira::test::InMemoryDownloadCache;
using dalvira::test::InMemoryPreferencesStore;
using dalvira::test::runTask;

namespace {

QCoro::Task<void> downloadInto(InMemoryDownloadCache &cache, QString url, QString key, QString *out) {
    *out = co_await cache.download(std::move(url), std::move(key));
}

// The in-memory cache with a size limit; each link stores the bytes it names.
struct FakeCacheHarness {
    InMemoryDownloadCache *cache = nullptr;
    std::unique_ptr<dalvira::cache::DownloadCache> make(std::int64_t limit) {
        auto made = std::make_unique<InMemoryDownloadCache>();
        made->setSizeLimit(limit);
        cache = made.get();
        return made;
    }
    QString link(const QString &key, int bytes) {
        cache->setFileSize(key, bytes);
        return QStringLiteral("https://cdn/") + key;
    }
};

} // namespace

class TestCachePrefsFakes : public QObject {
    Q_OBJECT
private slots:
    // The same eviction rule as the real cache.
    void evictionByWhenDue_data() { dalvira::test::addEvictionRows(); }
    void evictionByWhenDue() {
        FakeCacheHarness harness;
        dalvira::test::runEvictionRow(harness);
    }

    void downloadCacheRecordsAndStores() {
        InMemoryDownloadCache cache;
        cache.seed("song:a", "/media/a.mp3");
        cache.setDownloadPath("song:b", "/media/b.mp3");
        QCOMPARE(runTask(cache.lookup("song:a")), std::optional<QString>("/media/a.mp3"));
        QCOMPARE(runTask(cache.lookup("song:b")), std::nullopt);
        QCOMPARE(runTask(cache.download("http://x/b", "song:b")), QString("/media/b.mp3"));
        QCOMPARE(runTask(cache.lookup("song:b")), std::optional<QString>("/media/b.mp3"));
        QCOMPARE(runTask(cache.download("http://x/c", "song:c")), QString("/cache/song:c"));
        QCOMPARE(cache.downloads().size(), 2);
        QCOMPARE(cache.downloads()[0].url, QString("http://x/b"));
        QCOMPARE(cache.downloads()[1].key, QString("song:c"));
        QCOMPARE(cache.lookupCount(), 3);
    }

    void downloadCacheFailsOnRequest() {
        InMemoryDownloadCache cache;
        cache.seed("song:a", "/media/a.mp3");
        cache.setFailLookups(true);
        cache.setFailDownloads(true);
        QVERIFY_THROWS_EXCEPTION(CacheError, runTask(cache.lookup("song:a")));
        QVERIFY_THROWS_EXCEPTION(CacheError, runTask(cache.download("http://x/b", "song:b")));
        QCOMPARE(cache.downloads().size(), 1);
        QVERIFY(!cache.contains("song:b"));
    }

    void heldDownloadsFinishOnRelease() {
        InMemoryDownloadCache cache;
        cache.setHoldDownloads(true);
        QString path;
        auto task = downloadInto(cache, "http://x/a", "song:a", &path);
        QCOMPARE(cache.downloads().size(), 1);
        QCOMPARE(cache.heldCount(), 1);
        QVERIFY(path.isEmpty());
        QVERIFY(!cache.contains("song:a"));
        cache.releaseDownloads();
        QCOMPARE(cache.heldCount(), 0);
        QCOMPARE(path, QString("/cache/song:a"));
        QVERIFY(cache.contains("song:a"));
    }

    void preferencesStoreCountsAndFailsWrites() {
        InMemoryPreferencesStore store({{"sorvane_client.deviceId", "d"}});
        QCOMPARE(runTask(store.read("sorvane_client.deviceId")), std::optional<QString>("d"));
        runTask(store.write("sorvane_client.venue", "{}"));
        QCOMPARE(store.value("sorvane_client.venue"), std::optional<QString>("{}"));
        store.setFailWrites(true);
        QVERIFY_THROWS_EXCEPTION(PreferencesError, runTask(store.write("sorvane_client.venue", "x")));
        QVERIFY_THROWS_EXCEPTION(PreferencesError, runTask(store.remove("sorvane_client.venue")));
        QCOMPARE(store.value("sorvane_client.venue"), std::optional<QString>("{}"));
        QCOMPARE(store.writeCount(), 3);
        store.setFailWrites(false);
        runTask(store.remove("sorvane_client.venue"));
        QCOMPARE(runTask(store.read("sorvane_client.venue")), std::nullopt);
        store.setFailReads(true);
        QVERIFY_THROWS_EXCEPTION(PreferencesError, runTask(store.read("sorvane_client.deviceId")));
    }
};

QTEST_GUILESS_MAIN(TestCachePrefsFakes)
#include "test_cache_prefs_fakes.moc"
