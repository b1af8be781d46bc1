#include "app/view/player_page.h"

#include "app/utils/async.h"
#include "app/view/connection_blocked_view.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"

#include <QBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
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

    _views = new QStackedWidget;
    _empty = new QWidget;
    _blocked = new ConnectionBlockedView(
        [this] { utils::startDetached(_venueVm.retryClaim(), QStringLiteral("retry claim")); },
        [this] { _confirmChangeBranchDetached(); });

    // Title bar.
    _player = new QWidget;
    auto *titleBar = new QWidget;
    titleBar->setObjectName(QStringLiteral("titleBar"));
    titleBar->setAttribute(Qt::WA_StyledBackground);
    titleBar->setStyleSheet(QStringLiteral("QWidget#titleBar { background: white; }"));
    auto *titleRow = new QHBoxLayout(titleBar);
    titleRow->setContentsMargins(20, 10, 12, 10);
    auto *titleText = new QVBoxLayout;
    titleText->setSpacing(0);
    _title = new QLabel;
    _title->setObjectName(QStringLiteral("branchTitle"));
    _title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    _version = new QLabel(_versionLabel);
    _version->setObjectName(QStringLiteral("versionLabel"));
    _version->setProperty("role", "small");
    titleText->addWidget(_title);
    titleText->addWidget(_version);
    titleRow->addLayout(titleText, 1);
    _changeBranch = new QToolButton;
    _changeBranch->setObjectName(QStringLiteral("changeBranchButton"));
    _changeBranch->setToolTip(QStringLiteral("Şube Değiştir"));
    _changeBranch->setIcon(materialIcon(QStringLiteral("swap_horiz"), colors::onSurface, 24));
    _changeBranch->setIconSize(QSize(24, 24));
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
    _list = new QListWidget;
    _list->setObjectName(QStringLiteral("dayList"));
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setDefaultDropAction(Qt::MoveAction);
    _listArea->addWidget(loading);
    _listArea->addWidget(error);
    _listArea->addWidget(empty);
    _listArea->addWidget(_list);
    auto *listPanel = new Panel(_listArea, nullptr, 8);
    connect(_list, &QListWidget::itemClicked, this, &PlayerPage::_onRowClicked);
    // A drop reports (old index, new index before the move); the list is rebuilt from MusicVm afterwards,
    // outside the drop handler that is still using the rows.
    connect(_list->model(), &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex &, int start, int, const QModelIndex &, int row) {
                QMetaObject::invokeMethod(
                    this, [this, start, row] { _onRowsMoved(start, row); }, Qt::QueuedConnection);
            });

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
    _views->addWidget(_blocked);
    _views->addWidget(_player);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_views);

    // Set-up: the clock, then the session's and the branch's listeners. The session was made before the
    // page, so it has fed the engine before the screen renders a notification.
    _clockTimer = _clock.periodic(std::chrono::seconds(1), [this] {
        _now = _clock.now();
        _render();
    });
    connect(&_musicVm, &MusicVm::changed, this, &PlayerPage::_render);
    connect(&_venueVm, &VenueVm::changed, this, &PlayerPage::_render);
    connect(&_session, &PlayerSession::changed, this, &PlayerPage::_render);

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
    const auto &venue = _venueVm.venue();
    if (!venue) {
        _views->setCurrentWidget(_empty);
        return;
    }
    if (_venueVm.isBlocked()) {
        _blocked->setMessage(_venueVm.blockedMessage().value_or(ConnectionBlockedView::defaultMessage));
        _views->setCurrentWidget(_blocked);
        return;
    }
    _views->setCurrentWidget(_player);

    _title->setText(venue->branchName.isEmpty() ? QStringLiteral("Çalar") : venue->branchName);
    _dayHeader->set(_musicVm.dayName(), _formatDate(_musicVm.date()) + QStringLiteral(" • ") + _formatTime(_now));
    _modePanel->setVisible(_musicVm.canChangePlaylistSongs());
    _modeToggle->render();
    _buildList();
    _statusPanel->render();
}

void PlayerPage::_buildList() {
    _renderedVenue = _venueVm.venue();
    if (_musicVm.isLoading()) {
        _listArea->setCurrentIndex(0);
        return;
    }
    if (_musicVm.error()) {
        _listError->setText(*_musicVm.error());
        _listArea->setCurrentIndex(1);
        return;
    }
    const QList<PlaylistMediaItem> dayTracks = _musicVm.dayTracks();
    if (dayTracks.isEmpty()) {
        _listArea->setCurrentIndex(2);
        return;
    }
    _listArea->setCurrentIndex(3);

    const bool manual = _playerVm.mode() == PlayerMode::manual;
    const bool selectable = _musicVm.canChangePlaylistSongs();
    QList<TrackTileSpec> rows;
    if (manual) {
        _renderedManualList = _musicVm.manualTracks();
        const auto current = _playerVm.manualNowPlaying();
        for (const auto &item : _renderedManualList)
            rows.append({item, selectable, _musicVm.isActive(item), true, current && current->id == item.id,
                         _renderedVenue.has_value()});
    } else {
        for (const auto &item : dayTracks)
            rows.append({item, selectable, _musicVm.isActive(item), false, false, false});
    }

    auto sameShape = [&] {
        if (manual != _rowsAreManual || rows.size() != _rows.size() || _list->count() != rows.size())
            return false;
        for (int i = 0; i < rows.size(); ++i)
            if (!(rows[i].item == _rows[i].item) || rows[i].enabled() != _rows[i].enabled())
                return false;
        return true;
    };
    if (sameShape()) {
        // Same rows: update them in place, so that a row's own handler never runs on a deleted row.
        for (int i = 0; i < rows.size(); ++i)
            if (!(rows[i] == _rows[i]))
                if (auto *tile = tileAt(i))
                    tile->setSpec(rows[i]);
        _rows = rows;
        return;
    }

    _rows = rows;
    _rowsAreManual = manual;
    _list->clear();
    _list->setObjectName(manual ? QStringLiteral("manualList") : QStringLiteral("dayList"));
    _list->setSpacing(manual ? 2 : 0);
    _list->setDragDropMode(manual ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
    _list->setDragEnabled(manual);
    repolish(_list);
    for (const auto &spec : rows) {
        auto *item = new QListWidgetItem(_list);
        item->setData(Qt::UserRole, spec.item.id);
        Qt::ItemFlags flags = Qt::NoItemFlags;
        if (spec.enabled())
            flags |= Qt::ItemIsEnabled;
        if (manual && spec.enabled())
            flags |= Qt::ItemIsDragEnabled;
        item->setFlags(flags);
        const PlaylistMediaItem media = spec.item;
        auto *tile = new TrackTile(spec, [this, media] { _musicVm.toggle(media); });
        item->setSizeHint(tile->sizeHint());
        _list->setItemWidget(item, tile);
    }
}

void PlayerPage::_onRowClicked(QListWidgetItem *item) {
    const int row = _list->row(item);
    if (row < 0 || row >= _rows.size())
        return;
    const TrackTileSpec spec = _rows[row];
    if (!spec.enabled())
        return;
    if (!spec.inManualList) {
        _musicVm.toggle(spec.item);
        return;
    }
    if (!_renderedVenue)
        return;
    const auto current = _playerVm.manualNowPlaying();
    if (current && current->id == spec.item.id)
        utils::startDetached(_playerVm.manualPlayPause(), QStringLiteral("manual play/pause"));
    else
        utils::startDetached(_playerVm.playManualAt(*_renderedVenue, _renderedManualList, row),
                             QStringLiteral("play manual track"));
}

void PlayerPage::_onRowsMoved(int from, int to) {
    _rows.clear(); // the widget's rows no longer match: rebuild them from the view model
    _musicVm.reorderManual(from, to);
    _render();
}

void PlayerPage::_confirmChangeBranchDetached() {
    utils::startDetached(_confirmChangeBranch(), QStringLiteral("change branch"));
}

QCoro::Task<void> PlayerPage::_confirmChangeBranch() {
    QPointer<PlayerPage> self(this);
    const bool yes = co_await askYesNo(window(), QStringLiteral("Şube Değiştir"), changeBranchText,
                                       QStringLiteral("Vazgeç"), QStringLiteral("Evet, Değiştir"));
    if (!yes || !self)
        co_return;
    co_await _session.shutdown();
    if (!self)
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
    return _title->text();
}
QString PlayerPage::versionText() const {
    return _version->text();
}
bool PlayerPage::isModeToggleShown() const {
    return _modePanel->isVisibleTo(this);
}

TrackTile *PlayerPage::tileAt(int row) const {
    auto *item = _list->item(row);
    return item ? qobject_cast<TrackTile *>(_list->itemWidget(item)) : nullptr;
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
