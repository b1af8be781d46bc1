#pragma once

// What every download cache behind the DownloadCache port does when space runs out, written once over the port
// and run against the real cache (files in a folder) and the in-memory one of the tests: files outside the
// order of what is due go first, least recently used first; then the latest due; never one due sooner than
// the download (what plays now is listed first), and a download that cannot fit fails with CacheFullError and
// leaves every file where it was.
//
// A test supplies a harness: make(limit) builds an empty cache of that size, link(key, bytes) a link whose
// download stores that many bytes.

#include "core/ports/download_cache.h"
#include "tests/support/run_task.h"

#include <QStringList>
#include <QTest>

#include <memory>

namespace dalvira::test {

inline void addEvictionRows() {
    QTest::addColumn<QStringList>("held");       // downloaded in this order, 100 bytes each, cache of 300
    QTest::addColumn<QStringList>("used");       // then looked up in this order
    QTest::addColumn<QStringList>("priorities"); // soonest due first
    QTest::addColumn<int>("size");               // of "x", downloaded last
    QTest::addColumn<QStringList>("kept");       // afterwards, sorted; empty "x" absent when refused
    QTest::addColumn<bool>("refused");
    const QStringList abc{"a", "b", "c"};
    QTest::newRow("outside the order: least recently used first")
        << abc << QStringList{"a"} << QStringList{"x"} << 100 << QStringList{"a", "c", "x"} << false;
    QTest::newRow("outside the order before any listed, even one due later")
        << abc << QStringList{} << QStringList{"x", "a", "b"} << 100 << QStringList{"a", "b", "x"} << false;
    QTest::newRow("then the latest due") << abc << QStringList{"c"} << QStringList{"x", "a", "b", "c"} << 100
                                         << QStringList{"a", "b", "x"} << false;
    QTest::newRow("as many as it takes, latest due first")
        << abc << QStringList{} << QStringList{"a", "x", "b", "c"} << 200 << QStringList{"a", "x"} << false;
    QTest::newRow("never one due sooner: refused, nothing lost")
        << abc << QStringList{} << QStringList{"a", "b", "c", "x"} << 100 << abc << true;
    QTest::newRow("what plays now stays: refused rather than evict it")
        << abc << QStringList{} << QStringList{"a", "x", "b", "c"} << 300 << abc << true;
    QTest::newRow("a download outside the order evicts only others outside it")
        << abc << QStringList{} << QStringList{"a", "b"} << 100 << QStringList{"a", "b", "x"} << false;
    QTest::newRow("a download outside the order never evicts a listed file")
        << abc << QStringList{} << abc << 100 << abc << true;
    QTest::newRow("larger than the whole cache") << abc << QStringList{} << QStringList{"x"} << 400 << abc << true;
    QTest::newRow("room enough: nothing goes") << QStringList{"a", "b"} << QStringList{} << QStringList{"a", "b", "x"}
                                               << 100 << QStringList{"a", "b", "x"} << false;
}

template <typename Harness> void runEvictionRow(Harness &harness) {
    QFETCH(QStringList, held);
    QFETCH(QStringList, used);
    QFETCH(QStringList, priorities);
    QFETCH(int, size);
    QFETCH(QStringList, kept);
    QFETCH(bool, refused);
    std::unique_ptr<cache::DownloadCache> cache = harness.make(300);
    for (const auto &key : held)
        runTask(cache->download(harness.link(key, 100), key));
    for (const auto &key : used)
        QVERIFY(runTask(cache->lookup(key)));
    cache->setPriorities(priorities);
    bool full = false;
    try {
        runTask(cache->download(harness.link("x", size), "x"));
    } catch (const cache::CacheFullError &) {
        full = true;
    }
    QCOMPARE(full, refused);
    QStringList present;
    for (const QString &key : QStringList{"a", "b", "c", "x"})
        if (runTask(cache->lookup(key)))
            present << key;
    QCOMPARE(present, kept);
}

} // namespace dalvira::test
