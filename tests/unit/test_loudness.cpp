// What the output does to each source's level: the gain to the target of its kind, the bounds of that gain, when
// peaks need limiting, the real-time normaliser for a source not measured yet, and nothing when levelling is off.
#include "core/loudness.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace dalvira::audio;

Q_DECLARE_METATYPE(dalvira::audio::Levelling::Mode)

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

} // namespace

class LoudnessTest : public QObject {
    Q_OBJECT

private slots:
    void levelling_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<double>("offset"); // the announcements' offset, LU
        QTest::addColumn<bool>("announcement");
        QTest::addColumn<bool>("measured");
        QTest::addColumn<double>("integrated"); // LUFS
        QTest::addColumn<double>("peak");       // dBTP
        QTest::addColumn<Levelling::Mode>("mode");
        QTest::addColumn<double>("target");
        QTest::addColumn<double>("gain");
        QTest::addColumn<bool>("limit");
        using M = Levelling::Mode;
        // Music at -16 LUFS; the limiter comes in when a peak would pass -1.5 dBTP (the ceiling less the margin).
        QTest::newRow("loud song lowered")
            << true << 3.0 << false << true << -8.0 << -0.1 << M::gain << -16.0 << -8.0 << false;
        QTest::newRow("quiet song raised, peaks stay under")
            << true << 3.0 << false << true << -28.0 << -14.0 << M::gain << -16.0 << 12.0 << false;
        QTest::newRow("quiet song raised, peaks limited")
            << true << 3.0 << false << true << -28.0 << -12.0 << M::gain << -16.0 << 12.0 << true;
        QTest::newRow("peak just inside the margin is limited")
            << true << 3.0 << false << true << -20.0 << -5.4 << M::gain << -16.0 << 4.0 << true;
        QTest::newRow("song at the target untouched")
            << true << 3.0 << false << true << -16.0 << -6.0 << M::gain << -16.0 << 0.0 << false;
        // Announcements sit the offset above music.
        QTest::newRow("announcement to -13")
            << true << 3.0 << true << true << -31.0 << -18.0 << M::gain << -13.0 << 18.0 << true;
        QTest::newRow("announcement offset of the build")
            << true << 6.0 << true << true << -20.0 << -20.0 << M::gain << -10.0 << 10.0 << false;
        QTest::newRow("offset leaves music alone")
            << true << 6.0 << false << true << -20.0 << -20.0 << M::gain << -16.0 << 4.0 << false;
        // The gain's bounds.
        QTest::newRow("boost capped at +24 dB")
            << true << 3.0 << false << true << -60.0 << -40.0 << M::gain << -16.0 << 24.0 << false;
        QTest::newRow("cut capped at -24 dB")
            << true << 3.0 << false << true << 12.0 << 15.0 << M::gain << -16.0 << -24.0 << false;
        QTest::newRow("silence is not raised")
            << true << 3.0 << false << true << -70.0 << -inf << M::gain << -16.0 << 0.0 << true;
        QTest::newRow("unreadable figure: no gain, limited")
            << true << 3.0 << false << true << notANumber << notANumber << M::gain << -16.0 << 0.0 << true;
        // Not measured yet: the normaliser aims at the target of the kind.
        QTest::newRow("song not measured")
            << true << 3.0 << false << false << 0.0 << 0.0 << M::realTime << -16.0 << 0.0 << false;
        QTest::newRow("announcement not measured")
            << true << 3.0 << true << false << 0.0 << 0.0 << M::realTime << -13.0 << 0.0 << false;
        // Off: every source plays as recorded.
        QTest::newRow("off, measured") << false << 3.0 << false << true << -8.0 << 0.0 << M::asRecorded << 0.0 << 0.0
                                       << false;
        QTest::newRow("off, not measured")
            << false << 3.0 << true << false << 0.0 << 0.0 << M::asRecorded << 0.0 << 0.0 << false;
    }
    void levelling() {
        QFETCH(bool, enabled);
        QFETCH(double, offset);
        QFETCH(bool, announcement);
        QFETCH(bool, measured);
        QFETCH(double, integrated);
        QFETCH(double, peak);
        LevellingSettings settings;
        settings.enabled = enabled;
        settings.announcementOffsetLu = offset;
        MediaSource source = MediaSource::file("/media/a.mp3");
        source.role = announcement ? MediaSource::Role::announcement : MediaSource::Role::music;
        if (measured)
            source.loudness = LoudnessFigure{integrated, peak};

        const Levelling got = levellingFor(source, settings);
        QTEST(got.mode, "mode");
        QTEST(got.targetLufs, "target");
        QTEST(got.gainDb, "gain");
        QTEST(got.limit, "limit");
    }
};

QTEST_GUILESS_MAIN(LoudnessTest)
#include "test_loudness.moc"
