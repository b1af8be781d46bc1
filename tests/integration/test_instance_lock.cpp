// InstanceLock on real files, held by this process and by another one that is then killed without warning.
#include "platform/instance_lock/instance_lock.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>

using dalvira::instance_lock::InstanceLock;
using Outcome = InstanceLock::Outcome;

namespace {

// Run as "--hold PATH": takes the lock, says "held" and keeps it until its standard input closes.
int holdLock(const QString &path) {
    InstanceLock lock(path);
    if (lock.tryAcquire() != Outcome::acquired)
        return 1;
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

} // namespace

class TestInstanceLock : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    QString lockPath() const { return _dir->filePath(QStringLiteral("config/Dalvira/player.lock")); }

    // Another process holding the lock at `path`.
    static std::unique_ptr<QProcess> startHolder(const QString &path) {
        auto holder = std::make_unique<QProcess>();
        holder->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), path});
        if (!holder->waitForReadyRead(10000) || holder->readAllStandardOutput().trimmed() != "held")
            return nullptr;
        return holder;
    }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void oneHolderAtATime() {
        auto first = std::make_unique<InstanceLock>(lockPath());
        // The preferences folder does not exist yet on a new computer.
        QCOMPARE(first->tryAcquire(), Outcome::acquired);
        QVERIFY(first->isHeld());
        QVERIFY(QFile::exists(lockPath()));

        InstanceLock second(lockPath());
        QCOMPARE(second.tryAcquire(), Outcome::heldElsewhere);
        QVERIFY(!second.isHeld());
        QCOMPARE(second.holderPid(), std::optional<qint64>(QCoreApplication::applicationPid()));

        first.reset();
        QCOMPARE(second.tryAcquire(), Outcome::acquired);
    }

    void anotherProcessHoldsItUntilItEnds_data() {
        QTest::addColumn<bool>("killed");
        QTest::newRow("ends cleanly") << false;
        QTest::newRow("killed with SIGKILL") << true;
    }

    void anotherProcessHoldsItUntilItEnds() {
        QFETCH(bool, killed);
        auto holder = startHolder(lockPath());
        QVERIFY(holder);
        InstanceLock lock(lockPath());
        QCOMPARE(lock.tryAcquire(), Outcome::heldElsewhere);
        QCOMPARE(lock.holderPid(), std::optional<qint64>(holder->processId()));

        if (killed) {
            holder->kill();
        } else {
            holder->closeWriteChannel();
        }
        QVERIFY(holder->waitForFinished(10000));
        // A killed holder leaves its file behind; it no longer counts.
        QCOMPARE(QFile::exists(lockPath()), killed);
        QCOMPARE(lock.tryAcquire(), Outcome::acquired);
    }

    void unavailableWhereNoFileCanBeMade() {
        // A plain file where the folder should be: neither root nor anyone else can create the lock there.
        QFile blocker(_dir->filePath(QStringLiteral("config")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        InstanceLock lock(lockPath());
        QCOMPARE(lock.tryAcquire(), Outcome::unavailable);
        QVERIFY(!lock.isHeld());
    }
};

int main(int argc, char **argv) {
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0) {
        QCoreApplication app(argc, argv);
        return holdLock(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestInstanceLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_instance_lock.moc"
