// The window's refusal when another copy already plays: the message, the button that closes it, and the
// time-out after which it closes itself on a computer nobody looks at.
#include "host/already_running.h"
#include "tests/support/fake_clock.h"
#include "tests/support/screenshot.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using dalvira::host::AlreadyRunningDialog;
using dalvira::host::alreadyRunningText;
using dalvira::test::FakeClock;
using namespace std::chrono_literals;

// Each slot builds its own FakeClock and dialog, so the time-out only moves when a test calls
// clock.advance and no slot's state carries into the next.
class TestAlreadyRunningDialog : public QObject {
    Q_OBJECT

private slots:
    void saysWhyInTurkish() {
        FakeClock clock;
        AlreadyRunningDialog dialog(clock, alreadyRunningText);
        dialog.open();
        // open() shows the dialog without blocking, so the test waits until the window is exposed
        // before reading its texts and saving the screenshot.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.text(), alreadyRunningText);
        QVERIFY(dialog.text().contains(QStringLiteral("zaten çalışıyor")));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Dalvira Şube"));
        QCOMPARE(dialog.icon(), QMessageBox::Warning);
        QCOMPARE(dialog.button(QMessageBox::Ok)->text(), QStringLiteral("Tamam"));
        dalvira::test::saveScreenshot(&dialog, QStringLiteral("already_running_dialog"));
    }

    void closesWithTheButton() {
        FakeClock clock;
        AlreadyRunningDialog dialog(clock, alreadyRunningText);
        // The spy is made before open(), so it counts every finished signal the dialog sends, from
        // the button or from the time-out.
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(dialog.button(QMessageBox::Ok), Qt::LeftButton);
        QCOMPARE(finished.size(), 1);
        // finished.size() of 1 after a single click shows the button closes the dialog once, with
        // no second signal from the same press.
        QVERIFY(!dialog.isVisible());
        // The time-out that follows does not close it a second time.
        clock.advance(AlreadyRunningDialog::closeAfter);
        QCOMPARE(finished.size(), 1);
    }

    void closesItselfWhenNobodyAnswers() {
        FakeClock clock;
        AlreadyRunningDialog dialog(clock, alreadyRunningText);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Stopping one millisecond short of closeAfter and then adding the last millisecond pins
        // the self-close to exactly closeAfter: at closeAfter minus 1 ms the dialog is still
        // visible with no finished signal, and at closeAfter it has closed.
        clock.advance(AlreadyRunningDialog::closeAfter - 1ms);
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.size(), 0);
        clock.advance(1ms);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!dialog.isVisible());
    }
};

QTEST_MAIN(TestAlreadyRunningDialog)
#include "test_already_running_dialog.moc"
