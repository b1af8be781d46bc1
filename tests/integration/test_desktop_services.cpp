// The small desktop adapters: which links reach the desktop's opener and how a failure of the desktop is told
// from a refusal, the secure random source and the version text of the build.
#include "platform/app_info/build_app_info.h"
#include "platform/random/system_secure_random.h"
#include "platform/url_opener/desktop_url_opener.h"
#include "tests/support/run_task.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;

namespace {

// Stands in for the browser: the desktop hands it every link of the schemes it is registered for.
class LinkCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> seen;

public slots:
    void open(const QUrl &url) { seen.append(url); }
};

const QStringList caughtSchemes = {"http", "https", "file", "javascript", "ftp", "mailto", "data", "smb"};

} // namespace

class DesktopServicesTest : public QObject {
    Q_OBJECT

    LinkCatcher _catcher;

private slots:
    void init() {
        for (const auto &scheme : caughtSchemes)
            QDesktopServices::setUrlHandler(scheme, &_catcher, "open");
        _catcher.seen.clear();
    }
    void cleanup() {
        for (const auto &scheme : caughtSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void webLinksAreOpened_data() {
        QTest::addColumn<QString>("link");
        QTest::newRow("https download") << "https://downloads.example.com/dalvira/Dalvira-2.0.1.tar.gz";
        QTest::newRow("plain http") << "http://example.com/Dalvira.zip";
        QTest::newRow("upper-case scheme and host") << "HTTPS://Example.COM/path?q=1";
        QTest::newRow("port and query") << "https://example.com:8443/get?v=2.0.1&sig=abc";
    }
    void webLinksAreOpened() {
        QFETCH(QString, link);
        const QUrl url(link);
        url_opener::DesktopUrlOpener opener;
        QVERIFY(runTask(opener.open(url)));
        QCOMPARE(_catcher.seen, QList<QUrl>{url});
    }

    void otherLinksNeverReachTheDesktop_data() {
        QTest::addColumn<QString>("link");
        QTest::newRow("local file") << "file:///etc/passwd";
        QTest::newRow("script") << "javascript:alert(1)";
        QTest::newRow("ftp") << "ftp://example.com/Dalvira.zip";
        QTest::newRow("mail") << "mailto:support@example.com";
        QTest::newRow("inline data") << "data:text/html,<b>hi</b>";
        QTest::newRow("windows share") << "smb://server/share/Dalvira.exe";
        QTest::newRow("relative path") << "downloads/Dalvira.zip";
        QTest::newRow("scheme-relative") << "//example.com/Dalvira.zip";
        QTest::newRow("empty") << "";
        QTest::newRow("http without anything") << "http://";
        QTest::newRow("https without host") << "https:example.com/Dalvira.zip";
        QTest::newRow("http with an empty host") << "http:///Dalvira.zip";
    }
    void otherLinksNeverReachTheDesktop() {
        QFETCH(QString, link);
        url_opener::DesktopUrlOpener opener;
        QVERIFY(!runTask(opener.open(QUrl(link))));
        QVERIFY(_catcher.seen.isEmpty());
    }

    void desktopFailureIsAnError() {
        // The desktop takes the link but cannot hand it on (here: its handler for https has no such slot, so
        // QDesktopServices::openUrl answers false). Unlike a refusal this is an error the screens show.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &_catcher, "noSuchSlot");
        url_opener::DesktopUrlOpener opener;
        QVERIFY_THROWS_EXCEPTION(url_opener::OpenError,
                                 runTask(opener.open(QUrl(QStringLiteral("https://example.com/Dalvira.zip")))));
        QVERIFY(_catcher.seen.isEmpty());
    }

    void secureRandomGivesTheCountAsked_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("none") << 0;
        QTest::newRow("negative") << -4;
        QTest::newRow("one") << 1;
        QTest::newRow("not a whole word") << 5;
        QTest::newRow("device id") << 16;
        QTest::newRow("longer") << 33;
    }
    void secureRandomGivesTheCountAsked() {
        QFETCH(int, count);
        random::SystemSecureRandom source;
        QCOMPARE(source.bytes(count).size(), qMax(0, count));
    }

    void secureRandomBytesDiffer() {
        random::SystemSecureRandom source;
        const QByteArray first = source.bytes(16);
        const QByteArray second = source.bytes(16);
        QCOMPARE(first.size(), 16);
        QVERIFY(first != second);
        QVERIFY(first != QByteArray(16, '\0'));
    }

    void secureRandomFillsTheLastPartialWord() {
        // Of five bytes the fifth comes from a word only partly used; it must vary like the others.
        random::SystemSecureRandom source;
        QSet<char> lastBytes;
        for (int i = 0; i < 64; ++i)
            lastBytes.insert(source.bytes(5).at(4));
        QVERIFY(lastBytes.size() > 1);
    }

    void versionIsDottedNumbers() {
        // The update check compares versions number by number.
        const QString version = app_info::BuildAppInfo().version();
        QVERIFY2(QRegularExpression(R"(^\d+\.\d+\.\d+$)").match(version).hasMatch(), qPrintable(version));
    }
};

QTEST_MAIN(DesktopServicesTest)
#include "test_desktop_services.moc"
