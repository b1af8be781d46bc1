// SettingsPreferencesStore on real files in a temporary folder.

#include "platform/prefs/settings_preferences_store.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using dalvira::prefs::PreferencesError;
using dalvira::prefs::SettingsPreferencesStore;
using dalvira::test::runTask;

namespace {

const QString kVenue = QStringLiteral("sorvane_client.venue");
const QString kDeviceId = QStringLiteral("sorvane_client.deviceId");
const QString kDismissed = QStringLiteral("sorvane_client.optional_update_dismissed_version");

QByteArray contents(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class TestSettingsPreferencesStore : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    QString file() const { return _dir->filePath("config/Dalvira/preferences.ini"); }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void valuesSurviveIntoAnotherStore_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "0123456789abcdef0123456789abcdef";
        QTest::newRow("empty") << "";
        QTest::newRow("turkish") << QString::fromUtf8("Kadıköy Şubesi — İĞÜŞÖÇ ığüşöç");
        QTest::newRow("venue json") << QString::fromUtf8(
            "{\"ownerId\":\"u1\",\"branchId\":\"b1\",\"name\":\"Çarşı, Üsküdar\",\"note\":\"\\\"alıntı\\\"\"}");
        QTest::newRow("looks like a variant") << "@Variant(abc)";
        QTest::newRow("line break and semicolon") << "first line\nsecond; not a comment";
        QTest::newRow("outer blanks") << "  spaced  ";
        QTest::newRow("backslashes") << "C:\\music\\new";
        QTest::newRow("equals and brackets") << "a=b [General] #x";
        QTest::newRow("long") << QString(20000, QChar(0x015F));
    }
    void valuesSurviveIntoAnotherStore() {
        QFETCH(QString, value);
        {
            SettingsPreferencesStore writer(file());
            runTask(writer.write(kVenue, value));
            QCOMPARE(runTask(writer.read(kVenue)), std::optional<QString>(value));
        }
        SettingsPreferencesStore reader(file());
        QCOMPARE(runTask(reader.read(kVenue)), std::optional<QString>(value));
        QCOMPARE(runTask(reader.read(kDeviceId)), std::nullopt);
    }

    void writeIsOnDiskWhenItReturns() {
        SettingsPreferencesStore store(file());
        runTask(store.write(kDeviceId, "00ff00ff00ff00ff00ff00ff00ff00ff"));
        const QByteArray onDisk = contents(file());
        QVERIFY2(onDisk.contains("sorvane_client.deviceId=00ff00ff00ff00ff00ff00ff00ff00ff"), onDisk.constData());
        QVERIFY(onDisk.isValidUtf8());
    }

    void storesSeeEachOthersChanges() {
        SettingsPreferencesStore a(file());
        SettingsPreferencesStore b(file());
        runTask(a.write(kDismissed, "1.4.0"));
        QCOMPARE(runTask(b.read(kDismissed)), std::optional<QString>("1.4.0"));
        runTask(b.write(kDismissed, "1.5.0"));
        runTask(b.write(kVenue, "{}"));
        QCOMPARE(runTask(a.read(kDismissed)), std::optional<QString>("1.5.0"));
        runTask(a.remove(kDismissed));
        QCOMPARE(runTask(b.read(kDismissed)), std::nullopt);
        QCOMPARE(runTask(b.read(kVenue)), std::optional<QString>("{}"));
    }

    void removeForgetsOnlyItsKey() {
        SettingsPreferencesStore store(file());
        runTask(store.write(kVenue, "v"));
        runTask(store.write(kDeviceId, "d"));
        runTask(store.remove(kVenue));
        runTask(store.remove(kDismissed)); // never stored: nothing happens
        SettingsPreferencesStore reopened(file());
        QCOMPARE(runTask(reopened.read(kVenue)), std::nullopt);
        QCOMPARE(runTask(reopened.read(kDeviceId)), std::optional<QString>("d"));
    }

    void readingAMissingFileFindsNothing() {
        SettingsPreferencesStore store(file());
        QCOMPARE(runTask(store.read(kVenue)), std::nullopt);
        QVERIFY(!QFile::exists(file()));
    }

    void corruptFileIsKeptAsideAndWritingStillWorks_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe\x00 binary", 14);
        QTest::newRow("not utf-8") << QByteArray("[General]\nsorvane_client.venue=\xff\xfe\n");
        QTest::newRow("unclosed section") << QByteArray("[General\nsorvane_client.venue=x\n");
    }
    void corruptFileIsKeptAsideAndWritingStillWorks() {
        QFETCH(QByteArray, bytes);
        QVERIFY(QDir().mkpath(QFileInfo(file()).absolutePath()));
        QVERIFY(writeFile(file(), bytes));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("preferences file .* cannot be read"));
        SettingsPreferencesStore store(file());
        QCOMPARE(contents(file() + ".corrupt"), bytes);
        QCOMPARE(runTask(store.read(kVenue)), std::nullopt);
        runTask(store.write(kVenue, QString::fromUtf8("Şişli")));
        SettingsPreferencesStore reopened(file());
        QCOMPARE(runTask(reopened.read(kVenue)), std::optional<QString>(QString::fromUtf8("Şişli")));
    }

    void fileDamagedWhileRunningIsKeptAsideToo() {
        SettingsPreferencesStore store(file());
        runTask(store.write(kDeviceId, "d"));
        QVERIFY(writeFile(file(), QByteArray("\x00garbage", 8)));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("preferences file .* cannot be read"));
        runTask(store.write(kVenue, "v"));
        QVERIFY(QFile::exists(file() + ".corrupt"));
        QCOMPARE(runTask(store.read(kVenue)), std::optional<QString>("v"));
        QCOMPARE(runTask(store.read(kDeviceId)), std::nullopt);
    }

    void aFailedWriteThrows() {
        // A regular file where the folder should be: nothing can be created below it.
        const QString blocker = _dir->filePath("blocker");
        QVERIFY(writeFile(blocker, "x"));
        SettingsPreferencesStore store(blocker + "/Dalvira/preferences.ini");
        QVERIFY_THROWS_EXCEPTION(PreferencesError, runTask(store.write(kVenue, "v")));
        QCOMPARE(runTask(store.read(kVenue)), std::nullopt);
    }

    void defaultFileFollowsXdgConfigHome() {
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const QString home = _dir->filePath("xdg");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        const QString expected = home + "/Dalvira/preferences.ini";
        QCOMPARE(SettingsPreferencesStore::defaultFilePath(), expected);
        {
            SettingsPreferencesStore store;
            runTask(store.write(kDeviceId, "abc"));
        }
        if (saved.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", saved);
        QVERIFY(contents(expected).contains("sorvane_client.deviceId=abc"));
        QCOMPARE(runTask(SettingsPreferencesStore(expected).read(kDeviceId)), std::optional<QString>("abc"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsPreferencesStore)
#include "test_settings_preferences_store.moc"
