#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/view/player_parts.h"
#include "core/liveness.h"
#include "core/ports/clock.h"

#include <QDateTime>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;
class QToolButton;

namespace dalvira {

class MusicVm;
class PlayerSession;
class PlayerVm;
class VenueVm;

namespace internal {
class ConnectionBlockedView;
}
namespace view {
class ElidedLabel;
class Panel;
} // namespace view

// The main screen of a registered computer: the branch, the day with a ticking clock, the mode switch, the
// day's or the staff's track list and the status panel. It renders the branch's PlayerSession and hands the
// staff's actions to it; the session keeps the engine in step with the schedule.
class PlayerPage : public QWidget {
    Q_OBJECT
public:
    PlayerPage(VenueVm &venueVm, PlayerSession &session, Clock &clock, QString versionLabel, QWidget *parent = nullptr);
    ~PlayerPage() override;

    static constexpr int wideLayoutWidth = 1000;
    static constexpr int maxBodyWidth = 1240;
    static constexpr int statusColumnWidth = 360;

    enum class View { empty, blocked, player };
    View currentView() const;
    bool isWideLayout() const { return _wide; }
    // "--autostart": on air from the start; the music comes as soon as the schedule allows.
    void pressStartWhenReady();

    // For tests and screenshots.
    QString titleText() const;
    QString versionText() const;
    QToolButton *changeBranchButton() const { return _changeBranch; }
    view::ElidedLabel *titleLabel() const { return _title; }
    internal::DayHeader *dayHeader() const { return _dayHeader; }
    internal::StatusPanel *statusPanel() const { return _statusPanel; }
    internal::ModeToggle *modeToggle() const { return _modeToggle; }
    bool isModeToggleShown() const;
    // Null until the page first shows it.
    internal::ConnectionBlockedView *blockedView() const { return _blocked; }
    internal::TrackList *trackList() const { return _list; }
    internal::TrackTile *tileAt(int row) const;
    enum class ListArea { loading, error, empty, list };
    ListArea listArea() const;
    QString listMessage() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // Rendering, by what changed: the branch or the day's schedule (everything), the engine (the mode switch,
    // the current manual row and the status panel), the clock (its text).
    void _render();
    void _renderPlayback();
    void _renderClock();
    void _buildList();
    void _applyLayout();
    void _onRowClicked(QListWidgetItem *item);
    void _onRowsMoved(int from, int to);
    void _confirmChangeBranchDetached();
    QCoro::Task<void> _confirmChangeBranch();

    VenueVm &_venueVm;
    PlayerSession &_session;
    MusicVm &_musicVm;
    PlayerVm &_playerVm;
    Clock &_clock;
    QString _versionLabel;

    // The clock ticks only while the page can be seen; a hidden or minimised window neither ticks nor renders
    // the engine's reports, and is brought up to date when it shows again.
    void _startClock();
    TimerHandle _clockTimer;
    QDateTime _now;
    bool _shown = false;
    bool _playbackStale = false;
    bool _wide = true;

    // What the last rendering used, so that a tap acts on what the staff saw.
    std::optional<Venue> _renderedVenue;
    QList<PlaylistMediaItem> _renderedManualList;
    QList<internal::TrackRow> _rows;
    bool _rowsAreManual = false;
    // What the list was last built from besides MusicVm: the list is rebuilt only when one of these or MusicVm
    // changed, not on every position report of the engine.
    struct ListInputs {
        int area = -1;
        bool manual = false;
        QString currentManualId;
        bool hasVenue = false;
        bool operator==(const ListInputs &) const = default;
    };
    std::optional<ListInputs> _listInputs;
    int _musicArea = 0; // the list area MusicVm calls for: loading, error, empty day, tracks

    QStackedWidget *_views;
    QWidget *_empty;
    internal::ConnectionBlockedView *_blocked = nullptr;
    QWidget *_player;
    view::ElidedLabel *_title;
    QLabel *_version;
    QToolButton *_changeBranch;
    QBoxLayout *_columns;
    QWidget *_leftColumn;
    internal::DayHeader *_dayHeader;
    view::Panel *_modePanel;
    internal::ModeToggle *_modeToggle;
    QStackedWidget *_listArea;
    QLabel *_listError;
    internal::TrackList *_list;
    view::Panel *_statusFrame;
    internal::StatusPanel *_statusPanel;
    Liveness _liveness; // declared last
};

} // namespace dalvira
