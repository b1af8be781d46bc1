#pragma once

// The parts the player screen is built from: the status panel with its progress view, the mode switch, the
// day header, a track row, and the manual control bar with its seek slider. They render from their fields and
// from the view models they observe; none keeps state of its own besides the slider's drag value.

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"

#include <QDateTime>
#include <QListWidget>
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
// "16.12.2026" and "09:05:07", as the day header shows them.
QString formatDate(const QDateTime &date);
QString formatTime(const QDateTime &time);

// The weekday, and at the right end the date with the ticking clock. When the row is too narrow for both, the
// clock moves below the weekday, so that neither is cut.
class DayHeader : public QWidget {
    Q_OBJECT
public:
    explicit DayHeader(QWidget *parent = nullptr);
    void set(const QString &dayLabel, const QString &clockLabel);
    void setClock(const QString &clockLabel);
    QString dayLabel() const;
    QString clockLabel() const;
    QLabel *clockWidget() const { return _clock; }
    bool isStacked() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _arrange();

    QLabel *_day;
    QLabel *_clock;
    QBoxLayout *_lines;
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
    // Shows what PlayerVm reports; a position report moves only the slider and the elapsed time.
    void render();

    const std::optional<double> &dragValue() const { return _dragValue; }
    SeekSlider *slider() const { return _slider; }
    QToolButton *previousButton() const { return _previous; }
    QToolButton *playPauseButton() const { return _playPause; }
    QToolButton *nextButton() const { return _next; }
    QString titleText() const;
    view::ElidedLabel *titleLabel() const { return _title; }
    QString leadingIcon() const;
    QString elapsedText() const;
    QString totalText() const;
    QString errorText() const;

private:
    PlayerVm &_playerVm;
    std::optional<double> _dragValue;
    std::optional<bool> _shownPlaying;
    std::optional<bool> _shownHasCurrent;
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
    // Shows what the view models report; widgets whose content did not change are not touched.
    void render();

    QPushButton *startButton() const { return _start; }
    QPushButton *stopButton() const { return _stop; }
    QString statusText() const;
    view::ElidedLabel *statusLabel() const { return _status; }
    QString statusIcon() const;
    QString errorText() const;
    // A document of the day that cannot be read while the rest of the day plays; empty when all read.
    QString warningText() const;
    // The notice that the plan in force is the copy kept on this computer; empty while the backend answers.
    QString offlineText() const;
    bool isShowingSpinner() const;
    ScheduledProgress *progress() const { return _progress; }
    ManualControls *manualControls() const { return _manual; }

private:
    PlayerSession &_session;
    PlayerVm &_playerVm;
    bool _wide = true;
    QStackedWidget *_stack;
    QLabel *_warning;
    QLabel *_offline;
    QWidget *_scheduled;
    QLabel *_icon;
    view::ElidedLabel *_status;
    ScheduledProgress *_progress;
    QLabel *_error;
    QBoxLayout *_buttons;
    QPushButton *_start;
    QPushButton *_stop;
    view::Spinner *_startSpinner;
    std::optional<bool> _shownBusy;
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
struct TrackRow {
    PlaylistMediaItem item;
    bool selectable = false;
    bool active = false;
    bool inManualList = false;
    bool isCurrent = false;
    bool hasPlayAction = false;

    bool enabled() const { return inManualList ? hasPlayAction : selectable; }
    bool operator==(const TrackRow &) const = default;
};

class TrackTile : public QWidget {
    Q_OBJECT
public:
    TrackTile(TrackRow row, std::function<void(const PlaylistMediaItem &)> onToggle, QWidget *parent = nullptr);
    void setRow(const TrackRow &row);
    const TrackRow &row() const { return _row; }
    QCheckBox *checkBox() const { return _check; }
    view::ElidedLabel *titleLabel() const { return _title; }
    QString leadingIcon() const;
    QString subtitle() const;
    bool hasTrailingEqualizer() const;
    bool isDimmed() const;
    // Marks drawn by the list: the row being dragged, and the row the keyboard is on.
    void setLifted(bool lifted);
    void setKeyboardFocus(bool focused);
    bool isLifted() const { return _lifted; }
    bool hasKeyboardFocus() const { return _keyboardFocus; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TrackRow _row;
    std::function<void(const PlaylistMediaItem &)> _onToggle;
    bool _lifted = false;
    bool _keyboardFocus = false;
    QLabel *_icon;
    view::ElidedLabel *_title;
    QLabel *_subtitle;
    QCheckBox *_check;
    QLabel *_trailingIcon;
};

// The track list: one TrackTile per row, each as wide as the list, so that long titles are cut rather than
// pushing the check boxes out of sight. While it is reorderable, staff move a row by dragging it with the mouse
// (press, move, release: a line shows where it will land) or with Alt+Up / Alt+Down on the row the keyboard is
// on; each move is reported as (old index, new index counted before the move). Enter or Space on a row acts
// as a click on it.
class TrackList : public QListWidget {
    Q_OBJECT
public:
    explicit TrackList(QWidget *parent = nullptr);
    void setReorderable(bool reorderable);
    bool isReorderable() const { return _reorderable; }
    TrackTile *tileAt(int row) const;
    bool isDragging() const { return _dragging; }
    // Where a drop would land now (0 to count), or -1 when no row is being dragged.
    int dropIndex() const { return _dragging ? _dropIndex : -1; }

signals:
    void moveRequested(int from, int to);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    int _gapAt(int y) const;
    void _showIndicator();
    void _endDrag();
    void _markFocus();

    bool _reorderable = false;
    int _pressRow = -1;
    QPoint _pressPos;
    bool _dragging = false;
    int _dropIndex = -1;
    QWidget *_indicator;
};

} // namespace internal
} // namespace dalvira
