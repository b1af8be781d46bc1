// How fast the download cache moves bytes and answers lookups. Run by hand: bench_download_cache [MiB]

#include "platform/cache/file_download_cache.h"
#include "platform/clock/system_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

using dalvira::SystemClock;
using dalvira::cache::FileDownloadCache;
using dalvira::test::HttpTestServer;
using dalvira::test::runTask;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int mib = argc > 1 ? QByteArray(argv[1]).toInt() : 64;
    QTextStream out(stdout);
    QTemporaryDir dir;
    SystemClock clock;
    HttpTestServer server;
    QByteArray body(qsizetype(mib) * 1024 * 1024, 'x');
    for (qsizetype i = 0; i < body.size(); i += 4096)
        body[i] = char(i / 4096);
    server.serve("/big.mp3", body);
    const QString source = dir.filePath("source.mp3");
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size())
            return 1;
    }
    FileDownloadCache cache(dir.filePath("media"), clock);
    const auto seconds = [](const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e9; };

    QElapsedTimer t;
    t.start();
    runTask(cache.download(server.url("/big.mp3").toString(), "song:http"), std::chrono::minutes(5));
    out << "http download of " << mib << " MiB on 127.0.0.1: " << seconds(t) << " s, " << mib / seconds(t)
        << " MiB/s\n";

    t.restart();
    runTask(cache.download(QUrl::fromLocalFile(source).toString(), "song:file"), std::chrono::minutes(5));
    out << "file copy of " << mib << " MiB: " << seconds(t) << " s, " << mib / seconds(t) << " MiB/s\n";

    server.serve("/small.mp3", QByteArray(1000, 's'));
    const int entries = 500;
    t.restart();
    for (int i = 0; i < entries; ++i)
        runTask(cache.download(server.url("/small.mp3").toString(), QStringLiteral("song:%1").arg(i)));
    out << entries << " small downloads: " << seconds(t) * 1000 / entries << " ms each\n";

    t.restart();
    const int lookups = 2000;
    for (int i = 0; i < lookups; ++i)
        runTask(cache.lookup(QStringLiteral("song:%1").arg(i % entries)));
    out << lookups << " lookups of found keys: " << seconds(t) * 1e6 / lookups << " us each\n";

    t.restart();
    FileDownloadCache reopened(dir.filePath("media2"), clock);
    out << "opening an empty cache: " << seconds(t) * 1000 << " ms\n";
    return 0;
}
