#include "app/view/player_page.h"

#include "app/view/connection_blocked_view.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"

#include <QBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

namespace dalvira {

using namespace view;
using namespace internal;

namespace {

const QString changeBranchText =
    QStringLiteral("Bu cihazın şube kaydı silinecek ve yayın durdurulacak. Farklı bir şube koduyla tekrar kayıt "
                   "olmanız gerekecek. Devam etmek istiyor musunuz?");

QWidget *centredMessage(QLabel *icon, QLabel *text) {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->addStretch();
    column->addWidget(icon, 0, Qt::AlignHCenter);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addStretch();
    return box;
}

} // namespace

PlayerPage::PlayerPage(VenueVm &venueVm, PlayerSession &session, Clock &clock, QString versionLabel, QWidget *parent)
    : QWidget(parent), _venueVm(venueVm), _session(session), _musicVm(session.music()), _playerVm(session.player()),
      _clock(clock), _versionLabel(std::move(versionLabel)), _now(clock.now()) {
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::ClickFocus);

    _views = new QStackedWidget;
    _empty = new QWidget;

    // Title bar.
    _player = new QWidget;
    auto *titleBar = new QWidget;
    titleBar->setObjectName(QStringLiteral("titleBar"));
    titleBar->setAttribute(Qt::WA_StyledBackground);
    auto *titleRow = new QHBoxLayout(titleBar);
    titleRow->setContentsMargins(20, 10, 12, 10);
    auto *titleText = new QVBoxLayout;
    titleText->setSpacing(0);
    _title = new ElidedLabel;
    _title->setObjectName(QStringLiteral("branchTitle"));
    _title->setProperty("role", "branch");
    _version = new QLabel(_versionLabel);
    _version->setObjectName(QStringLiteral("versionLabel"));
    _version->setProperty("role", "small");
    titleText->addWidget(_title);
    titleText->addWidget(_version);
    titleRow->addLayout(titleText, 1);
    _changeBranch = new QToolButton;
    _changeBranch->setObjectName(QStringLiteral("changeBranchButton"));
    _changeBranch->setToolTip(QStringLiteral("Şube Değiştir"));
    _changeBranch->setFocusPolicy(Qt::TabFocus);
    setButtonIcon(_changeBranch, QStringLiteral("swap_horiz"), colors::onSurface, 24, QStringLiteral("Şube Değiştir"));
    connect(_changeBranch, &QToolButton::clicked, this, &PlayerPage::_confirmChangeBranchDetached);
    titleRow->addWidget(_changeBranch);

    // Body parts.
    _dayHeader = new DayHeader;
    _modeToggle = new ModeToggle(_session);
    _modePanel = new Panel(_modeToggle);
    _listArea = new QStackedWidget;
    auto *loading = new QWidget;
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new Spinner(36, colors::primary), 0, Qt::AlignCenter);
    _listError = new QLabel;
    _listError->setObjectName(QStringLiteral("listError"));
    _listError->setProperty("role", "error");
    auto *error = centredMessage(iconLabel(QStringLiteral("error_outline"), 40, colors::error), _listError);
    auto *emptyText = new QLabel(QStringLiteral("Bugün için planlanmış parça yok."));
    emptyText->setProperty("role", "muted");
    auto *empty = centredMessage(iconLabel(QStringLiteral("queue_music"), 40, colors::muted), emptyText);
    _list = new TrackList;
    _list->setObjectName(QStringLiteral("dayList"));
    _listArea->addWidget(loading);
    _listArea->addWidget(error);
    _listArea->addWidget(empty);
    _listArea->addWidget(_list);
    auto *listPanel = new Panel(_listArea, nullptr, 8);
    connect(_list, &QListWidget::itemClicked, this, &PlayerPage::_onRowClicked);
    // A row moved by the staff (old index, new index before the move) goes to MusicVm, whose notification
    // puts the rows in their new order.
    connect(_list, &TrackList::moveRequested, this, &PlayerPage::_onRowsMoved);

    _statusPanel = new StatusPanel(_session);
    _statusFrame = new Panel(_statusPanel);

    _leftColumn = new QWidget;
    auto *left = new QVBoxLayout(_leftColumn);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(12);
    left->addWidget(new Panel(_dayHeader));
    left->addWidget(_modePanel);
    left->addWidget(listPanel, 1);

    auto *rightColumn = new QWidget;
    rightColumn->setObjectName(QStringLiteral("statusColumn"));
    auto *right = new QVBoxLayout(rightColumn);
    right->setContentsMargins(0, 0, 0, 0);
    right->addWidget(_statusFrame, 0, Qt::AlignTop);
    right->addStretch(1);

    auto *bodyInner = new QWidget;
    bodyInner->setMaximumWidth(maxBodyWidth);
    _columns = new QBoxLayout(QBoxLayout::LeftToRight, bodyInner);
    _columns->setContentsMargins(0, 0, 0, 0);
    _columns->setSpacing(12);
    _columns->addWidget(_leftColumn, 1);
    _columns->addWidget(rightColumn, 0);
    // Stretches on both sides centre the body once it reaches its maximum width.
    auto *body = new QHBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    body->setSpacing(0);
    body->addStretch(1);
    body->addWidget(bodyInner, 1000);
    body->addStretch(1);

    auto *playerLayout = new QVBoxLayout(_player);
    playerLayout->setContentsMargins(0, 0, 0, 0);
    playerLayout->setSpacing(0);
    playerLayout->addWidget(titleBar);
    playerLayout->addLayout(body, 1);

    _views->addWidget(_empty);
    _views->addWidget(_player);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_views);

    // Set-up: the session's and the branch's listeners (the clock starts when the page is shown). The session was made
    // before the page, so it has fed the engine before the screen renders a notification.
    connect(&_musicVm, &MusicVm::changed, this, &PlayerPage::_render);
    connect(&_venueVm, &VenueVm::changed, this, &PlayerPage::_render);
    // The session notifies for the engine: only the parts that show playback are rendered again.
    connect(&_session, &PlayerSession::changed, this, &PlayerPage::_renderPlayback);

    _applyLayout();
    _render();
}

PlayerPage::~PlayerPage() {
    _clockTimer.cancel();
    disconnect(&_musicVm, nullptr, this, nullptr);
    disconnect(&_venueVm, nullptr, this, nullptr);
    disconnect(&_session, nullptr, this, nullptr);
}

void PlayerPage::pressStartWhenReady() {
    if (_session.canStart())
        _session.goOnAir();
}

void PlayerPage::_render() {
    // MusicVm or VenueVm changed: the list is built again, starting from what the day's schedule shows.
    _listInputs.reset();
    _musicArea = _musicVm.isLoading() ? 0 : _musicVm.error() ? 1 : _musicVm.dayTracks().isEmpty() ? 2 : 3;
    const auto &venue = _venueVm.venue();
    if (!venue) {
        _views->setCurrentWidget(_empty);
        return;
    }
    if (_venueVm.isBlocked()) {
        // Built the first time it is shown: most runs never show it, and the first frame does not wait for it.
        if (_blocked == nullptr) {
            _blocked = new ConnectionBlockedView(
                [this] { utils::startDetached(_venueVm.retryClaim(), QStringLiteral("retry claim")); },
                [this] { _confirmChangeBranchDetached(); });
            _views->addWidget(_blocked);
        }
        _blocked->setMessage(_venueVm.blockedMessage().value_or(ConnectionBlockedView::defaultMessage));
        _views->setCurrentWidget(_blocked);
        return;
    }
    _views->setCurrentWidget(_player);

    _title->setFullText(venue->branchName.isEmpty() ? QStringLiteral("Çalar") : venue->branchName);
    _dayHeader->set(_musicVm.dayName(), formatDate(_musicVm.date()) + QStringLiteral(" • ") + formatTime(_now));
    _modePanel->setVisible(_musicVm.canChangePlaylistSongs());
    _renderPlayback();
}

void PlayerPage::_startClock() {
    _clockTimer = _clock.periodic(std::chrono::seconds(1), [this] {
        _now = _clock.now();
        _renderClock();
    });
}

void PlayerPage::_renderPlayback() {
    if (!_shown) {
        _playbackStale = true;
        return;
    }
    if (currentView() != View::player)
        return;
    _modeToggle->render();
    _buildList();
    _statusPanel->render();
}

void PlayerPage::_renderClock() {
    if (currentView() != View::player)
        return;
    _dayHeader->setClock(formatDate(_musicVm.date()) + QStringLiteral(" • ") + formatTime(_now));
}

void PlayerPage::_buildList() {
    const bool manual = _playerVm.mode() == PlayerMode::manual;
    ListInputs inputs;
    inputs.manual = manual;
    inputs.hasVenue = _venueVm.venue().has_value();
    inputs.area = _musicArea;
    if (manual && inputs.area == 3)
        if (const auto current = _playerVm.manualNowPlaying())
            inputs.currentManualId = current->id;
    if (_listInputs == inputs)
        return; // a position report, or a change the list does not show
    _listInputs = inputs;

    _renderedVenue = _venueVm.venue();
    if (inputs.area == 0) {
        _listArea->setCurrentIndex(0);
        return;
    }
    if (inputs.area == 1) {
        _listError->setText(*_musicVm.error());
        _listArea->setCurrentIndex(1);
        return;
    }
    if (inputs.area == 2) {
        _listArea->setCurrentIndex(2);
        return;
    }
    _listArea->setCurrentIndex(3);

    const bool selectable = _musicVm.canChangePlaylistSongs();
    QList<TrackRow> rows;
    if (manual) {
        _renderedManualList = _musicVm.manualTracks();
        for (const auto &item : _renderedManualList)
            rows.append({item, selectable, _musicVm.isActive(item), true, item.id == inputs.currentManualId,
                         _renderedVenue.has_value()});
    } else {
        for (const auto &item : _musicVm.dayTracks())
            rows.append({item, selectable, _musicVm.isActive(item), false, false, false});
    }

    if (manual != _rowsAreManual || _list->count() != _rows.size()) {
        _list->clear();
        _rows.clear();
        _rowsAreManual = manual;
        _list->setObjectName(manual ? QStringLiteral("manualList") : QStringLiteral("dayList"));
        _list->setSpacing(manual ? 2 : 0);
        repolish(_list);
    }
    _list->setReorderable(manual && selectable);
    // Rows are updated in place, so that the list keeps its scroll position and a row's own handler never
    // runs on a deleted row; only a change in length adds or removes rows at the end.
    while (_list->count() > rows.size()) {
        delete _list->takeItem(_list->count() - 1);
        _rows.removeLast();
    }
    for (int i = 0; i < rows.size(); ++i) {
        const TrackRow &track = rows[i];
        Qt::ItemFlags flags = track.enabled() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
        if (i < _list->count()) {
            auto *item = _list->item(i);
            if (!(_rows[i] == track)) {
                item->setData(Qt::UserRole, track.item.id);
                item->setFlags(flags);
                if (auto *tile = tileAt(i))
                    tile->setRow(track);
            }
            continue;
        }
        auto *item = new QListWidgetItem(_list);
        item->setData(Qt::UserRole, track.item.id);
        item->setFlags(flags);
        auto *tile = new TrackTile(track, [this](const PlaylistMediaItem &media) { _musicVm.toggle(media); });
        // As narrow as the row allows: the list then gives every row its own width, and long titles are cut.
        item->setSizeHint(QSize(1, tile->sizeHint().height()));
        _list->setItemWidget(item, tile);
    }
    _rows = rows;
}

void PlayerPage::_onRowClicked(QListWidgetItem *item) {
    const int row = _list->row(item);
    if (row < 0 || row >= _rows.size())
        return;
    const TrackRow track = _rows[row];
    if (!track.enabled())
        return;
    if (!track.inManualList) {
        _musicVm.toggle(track.item);
        return;
    }
    if (!_renderedVenue)
        return;
    const auto current = _playerVm.manualNowPlaying();
    if (current && current->id == track.item.id)
        utils::startDetached(_playerVm.manualPlayPause(), QStringLiteral("manual play/pause"));
    else
        utils::startDetached(_playerVm.playManualAt(*_renderedVenue, _renderedManualList, row),
                             QStringLiteral("play manual track"));
}

void PlayerPage::_onRowsMoved(int from, int to) {
    _musicVm.reorderManual(from, to);
}

void PlayerPage::_confirmChangeBranchDetached() {
    utils::startDetached(_confirmChangeBranch(), QStringLiteral("change branch"));
}

QCoro::Task<void> PlayerPage::_confirmChangeBranch() {
    auto alive = _liveness.guard();
    const bool yes = co_await askYesNo(window(), QStringLiteral("Şube Değiştir"), changeBranchText,
                                       QStringLiteral("Vazgeç"), QStringLiteral("Evet, Değiştir"));
    if (!yes || !alive)
        co_return;
    co_await _session.shutdown();
    if (!alive)
        co_return;
    co_await _venueVm.unregister();
}

void PlayerPage::_applyLayout() {
    _wide = width() >= wideLayoutWidth;
    _columns->setDirection(_wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    auto *statusColumn = _statusFrame->parentWidget();
    if (_wide) {
        statusColumn->setFixedWidth(statusColumnWidth);
        _columns->setStretch(0, 1);
        _columns->setStretch(1, 0);
    } else {
        statusColumn->setMinimumWidth(0);
        statusColumn->setMaximumWidth(QWIDGETSIZE_MAX);
        _columns->setStretch(0, 1);
        _columns->setStretch(1, 0);
    }
    _statusPanel->setWide(_wide);
}

void PlayerPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!_shown) {
        _shown = true;
        _now = _clock.now();
        _renderClock();
        if (std::exchange(_playbackStale, false))
            _renderPlayback();
        _startClock();
    }
    // The screen itself holds the keyboard at first, so that no control wears a focus ring until staff press
    // Tab; the first Tab goes to the title bar's button, then on through the screen.
    if (QWidget *focused = window()->focusWidget(); !focused || !focused->isVisible())
        setFocus(Qt::OtherFocusReason);
}

void PlayerPage::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    _shown = false;
    _clockTimer.cancel();
}

void PlayerPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _applyLayout();
}

PlayerPage::View PlayerPage::currentView() const {
    if (_views->currentWidget() == _blocked)
        return View::blocked;
    if (_views->currentWidget() == _player)
        return View::player;
    return View::empty;
}

QString PlayerPage::titleText() const {
    return _title->fullText();
}
QString PlayerPage::versionText() const {
    return _version->text();
}
bool PlayerPage::isModeToggleShown() const {
    return _modePanel->isVisibleTo(this);
}

TrackTile *PlayerPage::tileAt(int row) const {
    return _list->tileAt(row);
}

PlayerPage::ListArea PlayerPage::listArea() const {
    return ListArea(_listArea->currentIndex());
}

QString PlayerPage::listMessage() const {
    switch (listArea()) {
    case ListArea::error:
        return _listError->text();
    case ListArea::empty:
        return QStringLiteral("Bugün için planlanmış parça yok.");
    default:
        return QString();
    }
}

} // namespace dalvira
