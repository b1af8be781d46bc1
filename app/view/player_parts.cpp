#include "app/view/player_parts.h"

#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "core/duration.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace dalvira::internal {

using namespace view;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

qint64 wholeMillis(Duration d) {
    return duration_cast<milliseconds>(d).count();
} // truncates toward zero

QLabel *smallLabel() {
    auto *label = new QLabel;
    label->setProperty("role", "small");
    return label;
}

// A wrapped line shown only while there is something to say ("error" or "warning").
QLabel *messageLabel(const char *role) {
    auto *label = new QLabel;
    label->setProperty("role", role);
    label->setWordWrap(true);
    label->hide();
    return label;
}

QLabel *errorLabel() {
    return messageLabel("error");
}

void showError(QLabel *label, const std::optional<QString> &error) {
    label->setVisible(error.has_value());
    label->setText(error.value_or(QString()));
}

} // namespace

qint64 roundToWholeMillis(double milliseconds) {
    return std::llround(milliseconds);
}

QString formatDate(const QDateTime &date) {
    const QDate d = date.date();
    return PlaylistTimeUtils::twoDigits(d.day()) + QLatin1Char('.') + PlaylistTimeUtils::twoDigits(d.month()) +
           QLatin1Char('.') + QString::number(d.year());
}

QString formatTime(const QDateTime &time) {
    const QTime t = time.time();
    return PlaylistTimeUtils::twoDigits(t.hour()) + QLatin1Char(':') + PlaylistTimeUtils::twoDigits(t.minute()) +
           QLatin1Char(':') + PlaylistTimeUtils::twoDigits(t.second());
}

// ---------------------------------------------------------------------------------------------------------------

DayHeader::DayHeader(QWidget *parent) : QWidget(parent), _day(new QLabel), _clock(new QLabel) {
    _day->setObjectName(QStringLiteral("dayLabel"));
    _day->setProperty("role", "day");
    _clock->setObjectName(QStringLiteral("clockLabel"));
    // DejaVu Sans draws every digit at the same width, so the text keeps its width as the clock ticks.
    _clock->setProperty("role", "clock");
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(iconLabel(QStringLiteral("calendar_today"), 24, colors::primary), 0, Qt::AlignTop);
    _lines = new QBoxLayout(QBoxLayout::LeftToRight);
    _lines->setSpacing(10);
    _lines->addWidget(_day);
    _lines->addStretch();
    _lines->addWidget(_clock);
    row->addLayout(_lines, 1);
}

void DayHeader::set(const QString &dayLabel, const QString &clockLabel) {
    const bool wider = dayLabel != _day->text();
    _day->setText(dayLabel);
    setClock(clockLabel);
    if (wider)
        _arrange();
}

void DayHeader::setClock(const QString &clockLabel) {
    _clock->setText(clockLabel);
}

QString DayHeader::dayLabel() const {
    return _day->text();
}
QString DayHeader::clockLabel() const {
    return _clock->text();
}
bool DayHeader::isStacked() const {
    return _lines->direction() == QBoxLayout::TopToBottom;
}

void DayHeader::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _arrange();
}

void DayHeader::_arrange() {
    // The clock's text keeps its width, so one test decides: do the weekday and the clock fit side by side?
    const int icon = hasIconFont() ? 24 + 10 : 10;
    const int needed = icon + _day->sizeHint().width() + _lines->spacing() + _clock->sizeHint().width();
    const bool stack = width() > 0 && needed > width();
    if (stack == isStacked())
        return;
    _lines->setDirection(stack ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _lines->setAlignment(_clock, stack ? Qt::AlignLeft : Qt::Alignment());
}

// ---------------------------------------------------------------------------------------------------------------

ScheduledProgress::ScheduledProgress(PlayerVm &playerVm, QWidget *parent)
    : QWidget(parent), _playerVm(playerVm), _bar(new ThinProgressBar), _elapsed(smallLabel()), _total(smallLabel()) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(4);
    column->addWidget(_bar);
    auto *times = new QHBoxLayout;
    times->addWidget(_elapsed);
    times->addStretch();
    times->addWidget(_total);
    column->addLayout(times);
}

void ScheduledProgress::render() {
    const qint64 total = wholeMillis(_playerVm.duration());
    const qint64 elapsed = wholeMillis(_playerVm.position());
    _bar->setFraction(total >= 1 ? std::clamp(double(elapsed) / double(total), 0.0, 1.0) : 0.0);
    _elapsed->setText(PlaylistTimeUtils::formatLength(_playerVm.position()));
    _total->setText(PlaylistTimeUtils::formatLength(_playerVm.duration()));
}

double ScheduledProgress::fraction() const {
    return _bar->fraction();
}
QString ScheduledProgress::elapsedText() const {
    return _elapsed->text();
}
QString ScheduledProgress::totalText() const {
    return _total->text();
}

// ---------------------------------------------------------------------------------------------------------------

SeekSlider::SeekSlider(QWidget *parent) : QWidget(parent) {
    setMinimumHeight(2 * thumbRadius + 8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SeekSlider::setRange(double maximum) {
    maximum = std::max(maximum, 0.0);
    if (maximum == _maximum)
        return;
    _maximum = maximum;
    _value = std::min(_value, _maximum);
    update();
}

void SeekSlider::setValue(double value) {
    value = std::clamp(value, 0.0, _maximum);
    if (value == _value)
        return;
    _value = value;
    update();
}

double SeekSlider::valueAt(int x) const {
    const double usable = std::max(1, width() - 2 * thumbRadius);
    return std::clamp((x - thumbRadius) / usable, 0.0, 1.0) * _maximum;
}

void SeekSlider::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double usable = std::max(1, width() - 2 * thumbRadius);
    const double cy = height() / 2.0;
    const double x = thumbRadius + (_maximum > 0 ? _value / _maximum : 0.0) * usable;
    const QColor active = isEnabled() ? colors::primary : QColor(0xB8, 0xBE, 0xB7);
    painter.setBrush(QColor(0xDD, 0xE3, 0xDC));
    painter.drawRoundedRect(QRectF(thumbRadius, cy - 1.5, usable, 3), 1.5, 1.5);
    painter.setBrush(active);
    painter.drawRoundedRect(QRectF(thumbRadius, cy - 1.5, x - thumbRadius, 3), 1.5, 1.5);
    painter.drawEllipse(QPointF(x, cy), thumbRadius, thumbRadius);
}

void SeekSlider::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return;
    _dragging = true;
    emit dragged(valueAt(event->position().toPoint().x()));
}

void SeekSlider::mouseMoveEvent(QMouseEvent *event) {
    if (_dragging)
        emit dragged(valueAt(event->position().toPoint().x()));
}

void SeekSlider::mouseReleaseEvent(QMouseEvent *event) {
    if (!_dragging || event->button() != Qt::LeftButton)
        return;
    _dragging = false;
    emit released(valueAt(event->position().toPoint().x()));
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// A round button showing one icon; without the icon font it shows `label` and grows to fit it.
QToolButton *roundIconButton(const QString &label, const QString &icon, const QColor &color, int side,
                             const char *kind = "round") {
    auto *button = new QToolButton;
    button->setToolTip(label);
    button->setFocusPolicy(Qt::TabFocus);
    button->setProperty("kind", QString::fromLatin1(kind));
    if (hasIconFont())
        button->setFixedSize(side, side);
    else
        button->setMinimumSize(side, side);
    setButtonIcon(button, icon, color, 30, label);
    return button;
}

} // namespace

ManualControls::ManualControls(PlayerVm &playerVm, QWidget *parent)
    : QWidget(parent), _playerVm(playerVm), _icon(iconLabel(QStringLiteral("music_note"), 22, colors::primary)),
      _title(new ElidedLabel), _error(errorLabel()), _slider(new SeekSlider), _elapsed(smallLabel()),
      _total(smallLabel()),
      _previous(roundIconButton(QStringLiteral("Önceki"), QStringLiteral("skip_previous"), colors::onSurface, 48)),
      _playPause(roundIconButton(QStringLiteral("Çal"), QStringLiteral("play_arrow"), Qt::white, 56, "filledIcon")),
      _next(roundIconButton(QStringLiteral("Sonraki"), QStringLiteral("skip_next"), colors::onSurface, 48)) {
    setObjectName(QStringLiteral("manualControls"));
    _title->setObjectName(QStringLiteral("manualTitle"));
    _title->setProperty("role", "status");

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(_icon);
    titleRow->addWidget(_title, 1);
    column->addLayout(titleRow);
    column->addWidget(_error);
    column->addWidget(_slider);
    auto *times = new QHBoxLayout;
    times->addWidget(_elapsed);
    times->addStretch();
    times->addWidget(_total);
    column->addLayout(times);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    buttons->addStretch();
    buttons->addWidget(_previous);
    buttons->addWidget(_playPause);
    buttons->addWidget(_next);
    buttons->addStretch();
    column->addLayout(buttons);

    connect(_slider, &SeekSlider::dragged, this, [this](double value) {
        _dragValue = value;
        render();
    });
    connect(_slider, &SeekSlider::released, this, [this](double value) {
        _dragValue.reset();
        render();
        const Duration target = milliseconds(roundToWholeMillis(value));
        utils::startDetached(_playerVm.manualSeek(target), QStringLiteral("manual seek"));
    });
    connect(_previous, &QToolButton::clicked, this,
            [this] { utils::startDetached(_playerVm.manualPrevious(), QStringLiteral("manual previous")); });
    connect(_playPause, &QToolButton::clicked, this,
            [this] { utils::startDetached(_playerVm.manualPlayPause(), QStringLiteral("manual play/pause")); });
    connect(_next, &QToolButton::clicked, this,
            [this] { utils::startDetached(_playerVm.manualNext(), QStringLiteral("manual next")); });
    render();
}

void ManualControls::render() {
    const std::optional<PlaylistMediaItem> current = _playerVm.manualNowPlaying();
    const bool hasCurrent = current.has_value();
    const qint64 durationMs = wholeMillis(_playerVm.duration());
    const double maximum = durationMs >= 1 ? double(durationMs) : 1.0;
    const double shown = std::clamp(_dragValue ? *_dragValue : double(wholeMillis(_playerVm.position())), 0.0, maximum);
    const bool playing = _playerVm.isManualPlaying();

    setIcon(_icon, playing ? QStringLiteral("equalizer") : QStringLiteral("music_note"), colors::primary);
    _title->setFullText(hasCurrent ? current->title : QStringLiteral("Listeden bir parça seçin"));
    showError(_error, _playerVm.error());
    _slider->setRange(maximum);
    if (!_slider->isDragging() || _dragValue)
        _slider->setValue(shown);
    _slider->setEnabled(hasCurrent);
    _elapsed->setText(PlaylistTimeUtils::formatLength(milliseconds(roundToWholeMillis(shown))));
    _total->setText(PlaylistTimeUtils::formatLength(_playerVm.duration()));
    if (_shownPlaying != playing || _shownHasCurrent != hasCurrent) {
        _shownPlaying = playing;
        _shownHasCurrent = hasCurrent;
        const QString label = playing ? QStringLiteral("Duraklat") : QStringLiteral("Çal");
        setButtonIcon(_playPause, playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                      hasCurrent ? QColor(Qt::white) : colors::muted, 30, label);
        _playPause->setToolTip(label);
        for (auto *button : {_previous, _playPause, _next})
            button->setEnabled(hasCurrent);
    }
}

QString ManualControls::titleText() const {
    return _title->fullText();
}
QString ManualControls::leadingIcon() const {
    return _icon->property("icon").toString();
}
QString ManualControls::elapsedText() const {
    return _elapsed->text();
}
QString ManualControls::totalText() const {
    return _total->text();
}
QString ManualControls::errorText() const {
    return _error->isVisibleTo(this) ? _error->text() : QString();
}

// ---------------------------------------------------------------------------------------------------------------

StatusPanel::StatusPanel(PlayerSession &session, QWidget *parent)
    : QWidget(parent), _session(session), _playerVm(session.player()), _stack(new QStackedWidget),
      _warning(messageLabel("warning")), _offline(messageLabel("warning")), _scheduled(new QWidget),
      _icon(iconLabel(QStringLiteral("pause_circle_outline"), 24, colors::primary)), _status(new ElidedLabel),
      _progress(new ScheduledProgress(session.player())), _error(errorLabel()),
      _start(new QPushButton(QStringLiteral("Başlat"))), _stop(new QPushButton(QStringLiteral("Durdur"))),
      _startSpinner(new Spinner(16, colors::muted)) {
    setObjectName(QStringLiteral("statusPanel"));
    _status->setObjectName(QStringLiteral("statusText"));
    _status->setProperty("role", "status");
    _start->setObjectName(QStringLiteral("startButton"));
    _stop->setObjectName(QStringLiteral("stopButton"));
    setKind(_start, "filled");
    setKind(_stop, "outlined");
    _start->setMinimumHeight(40);
    _stop->setMinimumHeight(40);
    _start->setFocusPolicy(Qt::TabFocus);
    _stop->setFocusPolicy(Qt::TabFocus);
    setButtonIcon(_stop, QStringLiteral("stop"), colors::primary, 20);
    // The spinner stands where the play icon would be.
    auto *spinnerSlot = new QHBoxLayout(_start);
    spinnerSlot->setContentsMargins(16, 0, 0, 0);
    spinnerSlot->addWidget(_startSpinner, 0, Qt::AlignLeft | Qt::AlignVCenter);
    spinnerSlot->addStretch();
    _startSpinner->hide();

    auto *column = new QVBoxLayout(_scheduled);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusRow->addWidget(_icon);
    statusRow->addWidget(_status, 1);
    column->addLayout(statusRow);
    column->addWidget(_progress);
    column->addWidget(_error);
    _buttons = new QBoxLayout(QBoxLayout::TopToBottom);
    _buttons->setSpacing(10);
    _buttons->addWidget(_start, 1);
    _buttons->addWidget(_stop, 1);
    column->addLayout(_buttons);

    _stack->addWidget(_scheduled);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);
    outer->addWidget(_stack);
    // Under both modes' controls: the day plays on, but part of it is an older version or missing.
    _warning->setObjectName(QStringLiteral("scheduleWarning"));
    outer->addWidget(_warning);
    // Under both modes too: the backend cannot be reached and the plan kept on this computer is in force.
    _offline->setObjectName(QStringLiteral("offlineNotice"));
    _offline->setText(QStringLiteral("Çevrimdışı: son bilinen plan çalınıyor."));
    outer->addWidget(_offline);

    connect(_start, &QPushButton::clicked, this, [this] {
        if (_session.canStart())
            _session.goOnAir();
    });
    connect(_stop, &QPushButton::clicked, this,
            [this] { utils::startDetached(_session.goOffAir(), QStringLiteral("stop")); });
    render();
}

void StatusPanel::setWide(bool wide) {
    _wide = wide;
    _buttons->setDirection(wide ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

void StatusPanel::render() {
    showError(_warning, _session.music().warning());
    _offline->setVisible(_session.music().isFromCache());
    if (_playerVm.mode() == PlayerMode::manual) {
        if (!_manual) {
            _manual = new ManualControls(_playerVm);
            _stack->addWidget(_manual);
        }
        _manual->render();
        _stack->setCurrentWidget(_manual);
        return;
    }
    if (_manual) {
        // Leaving manual mode discards the bar with its drag state.
        _stack->setCurrentWidget(_scheduled);
        _stack->removeWidget(_manual);
        _manual->deleteLater();
        _manual = nullptr;
    }
    _stack->setCurrentWidget(_scheduled);

    const bool onAir = _session.isOnAir() || _playerVm.isRunning();
    const bool busy = _playerVm.isLoading();
    const auto &item = _playerVm.nowPlaying();
    const bool canStart = _session.canStart();
    const bool canStop = _session.canStop();

    setIcon(_icon, onAir ? QStringLiteral("equalizer") : QStringLiteral("pause_circle_outline"), colors::primary);
    _status->setFullText(item ? QStringLiteral("Çalıyor: ") + item->title : QStringLiteral("Şu an çalmıyor"));
    _progress->setVisible(item.has_value());
    if (item)
        _progress->render();
    // On air but silent: why (the next window, the gate's or the error's text, the retries).
    const auto reason = _session.silenceReason();
    showError(_error, reason ? reason : _playerVm.error());

    _start->setEnabled(canStart);
    _stop->setEnabled(canStop);
    _startSpinner->setVisible(busy);
    if (_shownBusy != busy) {
        _shownBusy = busy;
        _start->setIcon(busy ? QIcon() : materialIcon(QStringLiteral("play_arrow"), Qt::white, 20));
    }
}

QString StatusPanel::statusText() const {
    return _status->fullText();
}
QString StatusPanel::statusIcon() const {
    return _icon->property("icon").toString();
}
QString StatusPanel::errorText() const {
    return _error->isVisibleTo(this) ? _error->text() : QString();
}
QString StatusPanel::warningText() const {
    return _warning->isVisibleTo(this) ? _warning->text() : QString();
}
QString StatusPanel::offlineText() const {
    return _offline->isVisibleTo(this) ? _offline->text() : QString();
}
bool StatusPanel::isShowingSpinner() const {
    return _startSpinner->isVisibleTo(this);
}

// ---------------------------------------------------------------------------------------------------------------

ModeToggle::ModeToggle(PlayerSession &session, QWidget *parent)
    : QWidget(parent), _session(session), _scheduled(new QPushButton(QStringLiteral("Planlı Yayın"))),
      _manual(new QPushButton(QStringLiteral("Manuel Çalma"))) {
    setObjectName(QStringLiteral("modeToggle"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(iconLabel(QStringLiteral("settings"), 22, colors::muted));
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    row->addLayout(segments, 1);
    _scheduled->setObjectName(QStringLiteral("scheduledSegment"));
    _manual->setObjectName(QStringLiteral("manualSegment"));
    setButtonIcon(_scheduled, QStringLiteral("schedule"), colors::onSurface, 18);
    setButtonIcon(_manual, QStringLiteral("library_music"), colors::onSurface, 18);
    for (auto *segment : {_scheduled, _manual}) {
        segment->setCheckable(true);
        segment->setProperty("kind", QStringLiteral("segment"));
        segment->setFocusPolicy(Qt::TabFocus); // a click leaves no focus ring behind
        segments->addWidget(segment, 1);
    }
    _scheduled->setProperty("first", true);
    _manual->setProperty("last", true);
    repolish(_scheduled);
    repolish(_manual);
    connect(_scheduled, &QPushButton::clicked, this, [this] {
        if (_session.player().mode() != PlayerMode::scheduled)
            utils::startDetached(_session.setMode(PlayerMode::scheduled), QStringLiteral("set mode"));
        render();
    });
    connect(_manual, &QPushButton::clicked, this, [this] {
        if (_session.player().mode() != PlayerMode::manual)
            utils::startDetached(_session.setMode(PlayerMode::manual), QStringLiteral("set mode"));
        render();
    });
    render();
}

void ModeToggle::render() {
    const bool manual = _session.player().mode() == PlayerMode::manual;
    _scheduled->setChecked(!manual);
    _manual->setChecked(manual);
}

// ---------------------------------------------------------------------------------------------------------------

TrackTile::TrackTile(TrackRow row, std::function<void(const PlaylistMediaItem &)> onToggle, QWidget *parent)
    : QWidget(parent), _onToggle(std::move(onToggle)),
      _icon(iconLabel(QStringLiteral("music_note"), 22, colors::muted)), _title(new ElidedLabel), _subtitle(new QLabel),
      _check(new QCheckBox), _trailingIcon(iconLabel(QStringLiteral("equalizer"), 22, colors::primary)) {
    setObjectName(QStringLiteral("trackTile"));
    setAttribute(Qt::WA_TranslucentBackground);
    _title->setObjectName(QStringLiteral("trackTitle"));
    _title->setProperty("role", "trackTitle");
    _subtitle->setProperty("role", "small");
    for (QWidget *label : std::initializer_list<QWidget *>{_icon, _title, _subtitle, _trailingIcon})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The keyboard reaches rows through the list (Space switches the row); a box per row in the Tab order of a
    // long day would be a trap.
    _check->setFocusPolicy(Qt::NoFocus);
    _check->setAccessibleName(QStringLiteral("Parçayı aç veya kapat"));
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(14, 8, 12, 8);
    line->setSpacing(12);
    line->addWidget(_icon);
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(_title);
    text->addWidget(_subtitle);
    line->addLayout(text, 1);
    line->addWidget(_check);
    line->addWidget(_trailingIcon);
    // The box's new value is not used: the view model flips the track.
    connect(_check, &QCheckBox::clicked, this, [this] {
        if (_onToggle)
            _onToggle(_row.item);
    });
    setRow(row);
}

void TrackTile::setRow(const TrackRow &row) {
    _row = row;
    const bool announcement = row.item.type == PlaylistItemType::announcement;
    const QString icon = row.inManualList && row.isCurrent ? QStringLiteral("equalizer")
                         : announcement                    ? QStringLiteral("campaign")
                                                           : QStringLiteral("music_note");
    setIcon(_icon, icon, row.isCurrent ? colors::primary : colors::muted);
    _title->setFullText(row.item.title);
    setToolTip(row.item.title);
    _subtitle->setText((announcement ? QStringLiteral("Anons") : QStringLiteral("Şarkı")) + QStringLiteral(" · ") +
                       PlaylistTimeUtils::formatLength(PlaylistTimeUtils::parseDuration(row.item.duration)));
    _trailingIcon->setVisible(row.inManualList && row.isCurrent);
    _check->setVisible(!row.inManualList && row.selectable);
    {
        const QSignalBlocker blocker(_check);
        _check->setChecked(row.active);
    }
    const bool enabled = row.enabled();
    _title->setEnabled(enabled);
    _check->setEnabled(enabled);
    const bool dimmed = isDimmed();
    if (dimmed && !graphicsEffect()) {
        auto *effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.5);
        setGraphicsEffect(effect);
    } else if (!dimmed && graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
    // A dimmed row ignores every pointer event, its check box area included.
    setAttribute(Qt::WA_TransparentForMouseEvents, dimmed);
    update();
}

void TrackTile::setLifted(bool lifted) {
    if (lifted == _lifted)
        return;
    _lifted = lifted;
    update();
}

void TrackTile::setKeyboardFocus(bool focused) {
    if (focused == _keyboardFocus)
        return;
    _keyboardFocus = focused;
    update();
}

bool TrackTile::isDimmed() const {
    return !_row.inManualList && !_row.selectable;
}
QString TrackTile::leadingIcon() const {
    return _icon->property("icon").toString();
}
QString TrackTile::subtitle() const {
    return _subtitle->text();
}
bool TrackTile::hasTrailingEqualizer() const {
    return _trailingIcon->isVisibleTo(this);
}

void TrackTile::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF r = QRectF(rect()).adjusted(0, 2, 0, -2);
    QPainterPath path;
    path.addRoundedRect(r, 10, 10);
    if (_row.isCurrent) {
        QColor fill = colors::accentContainer;
        fill.setAlphaF(0.55);
        painter.fillPath(path, fill);
        painter.save();
        painter.setClipPath(path);
        painter.fillRect(QRectF(r.left(), r.top(), 3, r.height()), colors::primary);
        painter.restore();
    } else {
        painter.fillPath(path, colors::surfaceLow);
    }
    if (_lifted || _keyboardFocus) {
        QPen pen(colors::primary, 2);
        pen.setStyle(_lifted ? Qt::DashLine : Qt::SolidLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 9, 9);
    }
}

// ---------------------------------------------------------------------------------------------------------------

TrackList::TrackList(QWidget *parent) : QListWidget(parent), _indicator(new QWidget(viewport())) {
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setUniformItemSizes(true);
    setFocusPolicy(Qt::StrongFocus);
    _indicator->setObjectName(QStringLiteral("dropIndicator"));
    _indicator->setAttribute(Qt::WA_StyledBackground);
    _indicator->setAttribute(Qt::WA_TransparentForMouseEvents);
    _indicator->hide();
}

void TrackList::setReorderable(bool reorderable) {
    if (!reorderable && _dragging)
        _endDrag();
    _reorderable = reorderable;
}

TrackTile *TrackList::tileAt(int row) const {
    auto *it = item(row);
    return it ? qobject_cast<TrackTile *>(itemWidget(it)) : nullptr;
}

void TrackList::mousePressEvent(QMouseEvent *event) {
    _pressRow = -1;
    if (_reorderable && event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        _pressRow = index.isValid() ? index.row() : -1;
        _pressPos = event->position().toPoint();
    }
    if (auto *tile = tileAt(currentRow()))
        tile->setKeyboardFocus(false);
    QListWidget::mousePressEvent(event);
}

void TrackList::mouseMoveEvent(QMouseEvent *event) {
    if (_pressRow < 0 || !(event->buttons() & Qt::LeftButton)) {
        QListWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    if (!_dragging && (pos - _pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        _dragging = true;
        if (auto *tile = tileAt(_pressRow))
            tile->setLifted(true);
        viewport()->setCursor(Qt::ClosedHandCursor);
    }
    if (_dragging) {
        // Near the top or the bottom edge the list scrolls, so that a row can travel the whole list.
        const int edge = 28;
        if (pos.y() < edge)
            verticalScrollBar()->setValue(verticalScrollBar()->value() - (edge - pos.y()));
        else if (pos.y() > viewport()->height() - edge)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + (pos.y() - viewport()->height() + edge));
        _dropIndex = _gapAt(pos.y());
        _showIndicator();
    }
    event->accept();
}

void TrackList::mouseReleaseEvent(QMouseEvent *event) {
    if (_dragging && event->button() == Qt::LeftButton) {
        // A drag is not a click: the row is moved, not played.
        const int from = _pressRow;
        const int to = _gapAt(event->position().toPoint().y());
        _endDrag();
        event->accept();
        if (from >= 0 && to != from && to != from + 1)
            emit moveRequested(from, to);
        return;
    }
    _pressRow = -1;
    QListWidget::mouseReleaseEvent(event);
}

void TrackList::keyPressEvent(QKeyEvent *event) {
    const int row = currentRow();
    const bool alt =
        event->modifiers() == Qt::AltModifier || event->modifiers() == (Qt::AltModifier | Qt::KeypadModifier);
    if (_reorderable && alt && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        event->accept();
        const bool up = event->key() == Qt::Key_Up;
        const int target = up ? row - 1 : row + 1;
        if (row < 0 || target < 0 || target >= count())
            return;
        emit moveRequested(row, up ? row - 1 : row + 2);
        setCurrentRow(target);
        _markFocus();
        return;
    }
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        if (auto *it = currentItem(); it && (it->flags() & Qt::ItemIsEnabled))
            emit itemClicked(it);
        _markFocus();
        return;
    }
    QListWidget::keyPressEvent(event);
    _markFocus();
}

void TrackList::focusInEvent(QFocusEvent *event) {
    QListWidget::focusInEvent(event);
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
        if (currentRow() < 0 && count() > 0)
            setCurrentRow(0);
        _markFocus();
    }
}

void TrackList::focusOutEvent(QFocusEvent *event) {
    QListWidget::focusOutEvent(event);
    if (auto *tile = tileAt(currentRow()))
        tile->setKeyboardFocus(false);
}

void TrackList::currentChanged(const QModelIndex &current, const QModelIndex &previous) {
    QListWidget::currentChanged(current, previous);
    if (auto *tile = tileAt(previous.row())) {
        const bool shown = tile->hasKeyboardFocus();
        tile->setKeyboardFocus(false);
        if (auto *now = tileAt(current.row()); now && shown)
            now->setKeyboardFocus(hasFocus());
    }
}

void TrackList::_markFocus() {
    if (auto *tile = tileAt(currentRow()))
        tile->setKeyboardFocus(hasFocus());
}

int TrackList::_gapAt(int y) const {
    if (count() == 0)
        return 0;
    const int x = viewport()->width() / 2;
    const int clamped = std::clamp(y, 0, std::max(0, viewport()->height() - 1));
    // Between two rows (in the spacing) the point is on neither: the row above decides.
    for (const int probe : {clamped, clamped - spacing() - 1}) {
        const QModelIndex index = indexAt(QPoint(x, probe));
        if (!index.isValid())
            continue;
        if (probe != clamped)
            return index.row() + 1;
        const QRect rect = visualRect(index);
        return y < rect.center().y() ? index.row() : index.row() + 1;
    }
    const QRect last = visualRect(model()->index(count() - 1, 0));
    return clamped > last.bottom() ? count() : 0;
}

void TrackList::_showIndicator() {
    if (_dropIndex < 0)
        return;
    const int y = _dropIndex < count() ? visualRect(model()->index(_dropIndex, 0)).top() - (spacing() + 1) / 2
                                       : visualRect(model()->index(count() - 1, 0)).bottom() + (spacing() + 1) / 2;
    _indicator->setGeometry(6, y - 1, std::max(0, viewport()->width() - 12), 3);
    _indicator->show();
    _indicator->raise();
}

void TrackList::_endDrag() {
    if (auto *tile = tileAt(_pressRow))
        tile->setLifted(false);
    _dragging = false;
    _pressRow = -1;
    _dropIndex = -1;
    _indicator->hide();
    viewport()->unsetCursor();
    setState(QAbstractItemView::NoState);
}

} // namespace dalvira::internal
