#pragma once

// The parts the player screen is built from: the status panel with its progress view, the mode switch, the
// day header, a track row, and the manual control bar with its seek slider. They render from their fields and
// from the view models they observe; none keeps state of its own besides the slider's drag value.

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace dalvira {

class MusicVm;
class PlayerSession;
class PlayerVm;
class VenueVm;

namespace view {
class ElidedLabel;
class Spinner;
class ThinProgressBar;
} // namespace view

namespace internal {

// Whole milliseconds, halves away from zero: 83 456.6 → 83 457.
qint64 roundToWholeMillis(double milliseconds);
QString _two(int n);
QString _formatDate(const QDateTime &date);
QString _formatTime(const QDateTime &time);

class DayHeader : public QWidget {
    Q_OBJECT
public:
    explicit DayHeader(QWidget *parent = nullptr);
    void set(const QString &dayLabel, const QString &clockLabel);
    QString dayLabel() const;
    QString clockLabel() const;

private:
    QLabel *_day;
    QLabel *_clock;
};

class ScheduledProgress : public QWidget {
    Q_OBJECT
public:
    explicit ScheduledProgress(PlayerVm &playerVm, QWidget *parent = nullptr);
    void render();
    double fraction() const;
    QString elapsedText() const;
    QString totalText() const;

private:
    PlayerVm &_playerVm;
    view::ThinProgressBar *_bar;
    QLabel *_elapsed;
    QLabel *_total;
};

// A slider over real values: a thin track with a small round thumb. Reports the value under the pointer while
// dragging and once more when released.
class SeekSlider : public QWidget {
    Q_OBJECT
public:
    static constexpr int thumbRadius = 6;
    explicit SeekSlider(QWidget *parent = nullptr);
    void setRange(double maximum);
    void setValue(double value);
    double maximum() const { return _maximum; }
    double value() const { return _value; }
    bool isDragging() const { return _dragging; }
    // The value under horizontal position `x`, and the position of a value.
    double valueAt(int x) const;
    QSize sizeHint() const override { return {200, 2 * thumbRadius + 8}; }

signals:
    void dragged(double value);
    void released(double value);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double _maximum = 1.0;
    double _value = 0.0;
    bool _dragging = false;
};

class ManualControls : public QWidget {
    Q_OBJECT
public:
    explicit ManualControls(PlayerVm &playerVm, QWidget *parent = nullptr);
    void render();

    const std::optional<double> &dragValue() const { return _dragValue; }
    SeekSlider *slider() const { return _slider; }
    QToolButton *previousButton() const { return _previous; }
    QToolButton *playPauseButton() const { return _playPause; }
    QToolButton *nextButton() const { return _next; }
    QString titleText() const;
    QString leadingIcon() const;
    QString elapsedText() const;
    QString totalText() const;
    QString errorText() const;

private:
    PlayerVm &_playerVm;
    std::optional<double> _dragValue;
    QLabel *_icon;
    view::ElidedLabel *_title;
    QLabel *_error;
    SeekSlider *_slider;
    QLabel *_elapsed;
    QLabel *_total;
    QToolButton *_previous;
    QToolButton *_playPause;
    QToolButton *_next;
};

class StatusPanel : public QWidget {
    Q_OBJECT
public:
    explicit StatusPanel(PlayerSession &session, QWidget *parent = nullptr);
    void setWide(bool wide);
    bool isWide() const { return _wide; }
    void render();

    QPushButton *startButton() const { return _start; }
    QPushButton *stopButton() const { return _stop; }
    QString statusText() const;
    QString statusIcon() const;
    QString errorText() const;
    bool isShowingSpinner() const;
    ScheduledProgress *progress() const { return _progress; }
    ManualControls *manualControls() const { return _manual; }

private:
    PlayerSession &_session;
    PlayerVm &_playerVm;
    bool _wide = true;
    QStackedWidget *_stack;
    QWidget *_scheduled;
    QLabel *_icon;
    view::ElidedLabel *_status;
    ScheduledProgress *_progress;
    QLabel *_error;
    QBoxLayout *_buttons;
    QPushButton *_start;
    QPushButton *_stop;
    view::Spinner *_startSpinner;
    ManualControls *_manual = nullptr;
};

class ModeToggle : public QWidget {
    Q_OBJECT
public:
    explicit ModeToggle(PlayerSession &session, QWidget *parent = nullptr);
    void render();
    QPushButton *scheduledSegment() const { return _scheduled; }
    QPushButton *manualSegment() const { return _manual; }

private:
    PlayerSession &_session;
    QPushButton *_scheduled;
    QPushButton *_manual;
};

// What one row of a track list shows and does.
struct TrackTileSpec {
    PlaylistMediaItem item;
    bool selectable = false;
    bool active = false;
    bool inManualList = false;
    bool isCurrent = false;
    bool hasPlayAction = false;

    bool enabled() const { return inManualList ? hasPlayAction : selectable; }
    bool operator==(const TrackTileSpec &) const = default;
};

class TrackTile : public QWidget {
    Q_OBJECT
public:
    TrackTile(TrackTileSpec spec, std::function<void()> onToggle, QWidget *parent = nullptr);
    void setSpec(const TrackTileSpec &spec);
    const TrackTileSpec &spec() const { return _spec; }
    QCheckBox *checkBox() const { return _check; }
    QString leadingIcon() const;
    QString subtitle() const;
    bool hasTrailingEqualizer() const;
    bool isDimmed() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TrackTileSpec _spec;
    std::function<void()> _onToggle;
    QLabel *_icon;
    QLabel *_title;
    QLabel *_subtitle;
    QCheckBox *_check;
    QLabel *_trailingIcon;
};

} // namespace internal
} // namespace dalvira
