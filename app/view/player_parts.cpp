#include "app/view/player_parts.h"

#include "app/utils/async.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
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

QLabel *errorLabel() {
    auto *label = new QLabel;
    label->setProperty("role", "error");
    label->setWordWrap(true);
    label->hide();
    return label;
}

void showError(QLabel *label, const std::optional<QString> &error) {
    label->setVisible(error.has_value());
    label->setText(error.value_or(QString()));
}

} // namespace

qint64 roundToWholeMillis(double milliseconds) {
    return std::llround(milliseconds);
}

QString _two(int n) {
    return QString::number(n).rightJustified(2, QLatin1Char('0'));
}

QString _formatDate(const QDateTime &date) {
    const QDate d = date.date();
    return _two(d.day()) + QLatin1Char('.') + _two(d.month()) + QLatin1Char('.') + QString::number(d.year());
}

QString _formatTime(const QDateTime &time) {
    const QTime t = time.time();
    return _two(t.hour()) + QLatin1Char(':') + _two(t.minute()) + QLatin1Char(':') + _two(t.second());
}

// ---------------------------------------------------------------------------------------------------------------

DayHeader::DayHeader(QWidget *parent) : QWidget(parent), _day(new QLabel), _clock(new QLabel) {
    _day->setObjectName(QStringLiteral("dayLabel"));
    _day->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
    _clock->setObjectName(QStringLiteral("clockLabel"));
    // DejaVu Sans draws every digit at the same width, so the text keeps its width as the clock ticks.
    _clock->setStyleSheet(QStringLiteral("font-size: 16px;"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(iconLabel(QStringLiteral("calendar_today"), 24, colors::primary));
    row->addWidget(_day);
    row->addStretch();
    row->addWidget(_clock);
}

void DayHeader::set(const QString &dayLabel, const QString &clockLabel) {
    _day->setText(dayLabel);
    _clock->setText(clockLabel);
}
QString DayHeader::dayLabel() const {
    return _day->text();
}
QString DayHeader::clockLabel() const {
    return _clock->text();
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
    _maximum = std::max(maximum, 0.0);
    update();
}

void SeekSlider::setValue(double value) {
    _value = std::clamp(value, 0.0, _maximum);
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

QToolButton *roundIconButton(const QString &tooltip) {
    auto *button = new QToolButton;
    button->setToolTip(tooltip);
    button->setIconSize(QSize(30, 30));
    button->setFixedSize(48, 48);
    button->setStyleSheet(QStringLiteral("border-radius: 24px;"));
    return button;
}

} // namespace

ManualControls::ManualControls(PlayerVm &playerVm, QWidget *parent)
    : QWidget(parent), _playerVm(playerVm), _icon(iconLabel(QStringLiteral("music_note"), 22, colors::primary)),
      _title(new ElidedLabel), _error(errorLabel()), _slider(new SeekSlider), _elapsed(smallLabel()),
      _total(smallLabel()), _previous(roundIconButton(QStringLiteral("Önceki"))),
      _playPause(roundIconButton(QStringLiteral("Çal"))), _next(roundIconButton(QStringLiteral("Sonraki"))) {
    setObjectName(QStringLiteral("manualControls"));
    _title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    _previous->setIcon(materialIcon(QStringLiteral("skip_previous"), colors::onSurface, 30));
    _next->setIcon(materialIcon(QStringLiteral("skip_next"), colors::onSurface, 30));
    _playPause->setProperty("kind", QStringLiteral("filledIcon"));
    _playPause->setStyleSheet(QString());
    _playPause->setFixedSize(56, 56);
    _playPause->setStyleSheet(QStringLiteral("border-radius: 28px;"));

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
    _playPause->setIcon(materialIcon(playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                                     hasCurrent ? QColor(Qt::white) : colors::muted, 30));
    _playPause->setToolTip(playing ? QStringLiteral("Duraklat") : QStringLiteral("Çal"));
    for (auto *button : {_previous, _playPause, _next})
        button->setEnabled(hasCurrent);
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
      _scheduled(new QWidget), _icon(iconLabel(QStringLiteral("pause_circle_outline"), 24, colors::primary)),
      _status(new ElidedLabel), _progress(new ScheduledProgress(session.player())), _error(errorLabel()),
      _start(new QPushButton(QStringLiteral("Başlat"))), _stop(new QPushButton(QStringLiteral("Durdur"))),
      _startSpinner(new Spinner(16, colors::muted)) {
    setObjectName(QStringLiteral("statusPanel"));
    _status->setObjectName(QStringLiteral("statusText"));
    _status->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    _start->setObjectName(QStringLiteral("startButton"));
    _stop->setObjectName(QStringLiteral("stopButton"));
    setKind(_start, "filled");
    setKind(_stop, "outlined");
    _start->setMinimumHeight(40);
    _stop->setMinimumHeight(40);
    _stop->setIcon(materialIcon(QStringLiteral("stop"), colors::primary, 20));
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
    outer->addWidget(_stack);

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
    _start->setIcon(busy ? QIcon() : materialIcon(QStringLiteral("play_arrow"), Qt::white, 20));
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
    row->setSpacing(0);
    row->addWidget(iconLabel(QStringLiteral("settings"), 22, colors::muted));
    row->addSpacing(10);
    _scheduled->setObjectName(QStringLiteral("scheduledSegment"));
    _manual->setObjectName(QStringLiteral("manualSegment"));
    _scheduled->setIcon(materialIcon(QStringLiteral("schedule"), colors::onSurface, 18));
    _manual->setIcon(materialIcon(QStringLiteral("library_music"), colors::onSurface, 18));
    for (auto *segment : {_scheduled, _manual}) {
        segment->setCheckable(true);
        segment->setProperty("kind", QStringLiteral("segment"));
        row->addWidget(segment, 1);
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

TrackTile::TrackTile(TrackTileSpec spec, std::function<void()> onToggle, QWidget *parent)
    : QWidget(parent), _onToggle(std::move(onToggle)),
      _icon(iconLabel(QStringLiteral("music_note"), 22, colors::muted)), _title(new QLabel), _subtitle(new QLabel),
      _check(new QCheckBox), _trailingIcon(iconLabel(QStringLiteral("equalizer"), 22, colors::primary)) {
    setObjectName(QStringLiteral("trackTile"));
    setAttribute(Qt::WA_TranslucentBackground);
    _title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; background: transparent;"));
    _subtitle->setProperty("role", "small");
    for (QLabel *label : {_title, _subtitle})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    _trailingIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 12, 8);
    row->setSpacing(12);
    row->addWidget(_icon);
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(_title);
    text->addWidget(_subtitle);
    row->addLayout(text, 1);
    row->addWidget(_check);
    row->addWidget(_trailingIcon);
    // The box's new value is not used: the view model flips the track.
    connect(_check, &QCheckBox::clicked, this, [this] {
        if (_onToggle)
            _onToggle();
    });
    setSpec(spec);
}

void TrackTile::setSpec(const TrackTileSpec &spec) {
    _spec = spec;
    const bool announcement = spec.item.type == PlaylistItemType::announcement;
    const QString icon = spec.inManualList && spec.isCurrent ? QStringLiteral("equalizer")
                         : announcement                      ? QStringLiteral("campaign")
                                                             : QStringLiteral("music_note");
    setIcon(_icon, icon, spec.isCurrent ? colors::primary : colors::muted);
    _title->setText(spec.item.title);
    _subtitle->setText((announcement ? QStringLiteral("Anons") : QStringLiteral("Şarkı")) + QStringLiteral(" · ") +
                       PlaylistTimeUtils::formatLength(PlaylistTimeUtils::parseDuration(spec.item.duration)));
    _trailingIcon->setVisible(spec.inManualList && spec.isCurrent);
    _check->setVisible(!spec.inManualList && spec.selectable);
    {
        const QSignalBlocker blocker(_check);
        _check->setChecked(spec.active);
    }
    const bool enabled = spec.enabled();
    _title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; background: transparent; color: %1;")
                              .arg((enabled ? colors::onSurface : colors::muted).name()));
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

bool TrackTile::isDimmed() const {
    return !_spec.inManualList && !_spec.selectable;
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
    if (_spec.isCurrent) {
        QColor fill = colors::accentContainer;
        fill.setAlphaF(0.55);
        painter.fillPath(path, fill);
        painter.setClipPath(path);
        painter.fillRect(QRectF(r.left(), r.top(), 3, r.height()), colors::primary);
    } else {
        painter.fillPath(path, colors::surfaceLow);
    }
}

} // namespace dalvira::internal
