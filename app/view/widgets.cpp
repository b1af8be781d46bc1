#include "app/view/widgets.h"

#include "app/view/theme.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace dalvira::view {

Panel::Panel(QWidget *content, QWidget *parent, int padding) : QFrame(parent), _content(content) {
    setObjectName(QStringLiteral("card"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->addWidget(content);
}

Spinner::Spinner(int diameter, QColor color, QWidget *parent)
    : QWidget(parent), _diameter(diameter), _color(std::move(color)), _animation(new QVariantAnimation(this)) {
    setFixedSize(diameter, diameter);
    _animation->setStartValue(0);
    _animation->setEndValue(360);
    _animation->setDuration(1000);
    _animation->setLoopCount(-1);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _angle = value.toInt();
        update();
    });
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int stroke = std::max(2, _diameter / 8);
    QPen pen(isEnabled() ? _color : _color, stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF r = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    painter.drawArc(r, -_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent *) {
    _animation->start();
}
void Spinner::hideEvent(QHideEvent *) {
    _animation->stop();
}

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWordWrap(false);
}

void ElidedLabel::setFullText(const QString &text) {
    if (text == _fullText && !text.isEmpty())
        return;
    _fullText = text;
    _elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(_fullText) + m.left() + m.right() + 2 * margin(),
            QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    _elide();
}

void ElidedLabel::changeEvent(QEvent *event) {
    QLabel::changeEvent(event);
    // The style sheet's font arrives when the label is polished, after its text may have been set.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        _elide();
}

void ElidedLabel::_elide() {
    const int available = contentsRect().width();
    const QString shown = available > 0 ? fontMetrics().elidedText(_fullText, Qt::ElideRight, available) : _fullText;
    setText(shown);
    setToolTip(shown == _fullText ? QString() : _fullText);
}

ThinProgressBar::ThinProgressBar(QWidget *parent) : QWidget(parent) {
    setFixedHeight(3);
}

void ThinProgressBar::setFraction(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction == _fraction)
        return;
    _fraction = fraction;
    update();
}

void ThinProgressBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = height() / 2.0;
    painter.setBrush(QColor(0xDD, 0xE3, 0xDC));
    painter.drawRoundedRect(rect(), radius, radius);
    if (_fraction > 0) {
        painter.setBrush(colors::primary);
        painter.drawRoundedRect(QRectF(0, 0, width() * _fraction, height()), radius, radius);
    }
}

ModalOverlay::ModalOverlay(QWidget *window, bool dismissible, int maxCardWidth)
    : QWidget(window), _window(window), _dismissible(dismissible), _card(new QFrame(this)),
      _cardLayout(new QVBoxLayout(_card)), _focusBefore(QApplication::focusWidget()) {
    setObjectName(QStringLiteral("modalOverlay"));
    setAttribute(Qt::WA_StyledBackground, false);
    setFocusPolicy(Qt::StrongFocus);
    _card->setObjectName(QStringLiteral("modalCard"));
    _card->setMaximumWidth(maxCardWidth);
    _cardLayout->setContentsMargins(24, 24, 24, 20);
    _cardLayout->setSpacing(14);
    window->installEventFilter(this);
    // Shortcuts of controls beneath would reach them past the scrim.
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &ModalOverlay::_onFocusChanged);
}

ModalOverlay::~ModalOverlay() {
    // QWidget's destructor clears the focus of the card's controls after this object's own part is gone: no focus
    // change or filtered event may reach it then.
    disconnect(qApp, &QApplication::focusChanged, this, &ModalOverlay::_onFocusChanged);
    qApp->removeEventFilter(this);
    if (_window)
        _window->removeEventFilter(this);
}

void ModalOverlay::refit() {
    if (!_window || _finished)
        return;
    const bool first = !isVisible();
    if (first) {
        show();
        raise();
    }
    setGeometry(_window->rect());
    const int width = std::min(_card->maximumWidth(), std::max(200, _window->width() - 48));
    _card->setFixedWidth(width);
    _card->adjustSize();
    const QSize size(width,
                     _card->heightForWidth(width) > 0 ? _card->heightForWidth(width) : _card->sizeHint().height());
    _card->resize(size);
    _card->move((this->width() - size.width()) / 2, std::max(0, (this->height() - size.height()) / 2));
    if (first)
        _focusFirst();
}

QList<QWidget *> ModalOverlay::focusChain() const {
    QList<QWidget *> chain;
    QWidget *widget = _card;
    do {
        if (widget != _card && _card->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) &&
            widget->isVisibleTo(_card) && widget->isEnabled() && !widget->focusProxy())
            chain.append(widget);
        widget = widget->nextInFocusChain();
    } while (widget && widget != _card);
    return chain;
}

void ModalOverlay::_focusFirst() {
    const QList<QWidget *> chain = focusChain();
    if (chain.isEmpty())
        setFocus(Qt::OtherFocusReason);
    else
        chain.first()->setFocus(Qt::TabFocusReason);
}

bool ModalOverlay::focusNextPrevChild(bool next) {
    const QList<QWidget *> chain = focusChain();
    if (chain.isEmpty()) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    const int at = chain.indexOf(QApplication::focusWidget());
    const int count = static_cast<int>(chain.size());
    const int target = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    chain[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool ModalOverlay::_owns(const QWidget *widget) const {
    return widget == this || isAncestorOf(widget);
}

void ModalOverlay::_onFocusChanged(QWidget *, QWidget *now) {
    if (_finished || !_window || !now || !isVisible())
        return;
    if (_owns(now)) {
        _lastFocusInside = now;
        return;
    }
    if (now->window() != _window->window())
        return;
    // Only the uppermost dialog of the window holds the focus; one opened over this one takes it over.
    const QObjectList siblings = _window->children();
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        auto *overlay = qobject_cast<ModalOverlay *>(*it);
        if (!overlay || overlay->_finished || !overlay->isVisible())
            continue;
        if (overlay != this)
            return;
        break;
    }
    if (_lastFocusInside && _lastFocusInside->isVisible() && _lastFocusInside->isEnabled())
        _lastFocusInside->setFocus(Qt::OtherFocusReason);
    else
        _focusFirst();
}

bool ModalOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        refit();
    if (event->type() == QEvent::Shortcut && !_finished && isVisible() && _window) {
        const QWidget *target = qobject_cast<QWidget *>(watched);
        if (!target && watched->parent())
            target = qobject_cast<QWidget *>(watched->parent());
        if (target && !_owns(target) && target->window() == _window->window() &&
            !qobject_cast<const ModalOverlay *>(target)) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ModalOverlay::mousePressEvent(QMouseEvent *event) {
    if (!_card->geometry().contains(event->position().toPoint()) && _dismissible)
        finish(std::nullopt);
    event->accept();
}

void ModalOverlay::mouseReleaseEvent(QMouseEvent *event) {
    event->accept();
}

void ModalOverlay::mouseDoubleClickEvent(QMouseEvent *event) {
    event->accept();
}

void ModalOverlay::wheelEvent(QWheelEvent *event) {
    event->accept();
}

void ModalOverlay::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape && _dismissible)
        finish(std::nullopt);
    event->accept();
}

void ModalOverlay::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 0x73));
}

void ModalOverlay::finish(std::optional<bool> answer) {
    if (_finished)
        return;
    _finished = true;
    _answer = answer;
    qApp->removeEventFilter(this);
    hide();
    if (_focusBefore && _focusBefore->isVisible())
        _focusBefore->setFocus(Qt::OtherFocusReason);
    emit finished();
    deleteLater();
}

QCoro::Task<std::optional<bool>> ModalOverlay::result() {
    if (!_finished) {
        auto alive = _liveness.guard();
        co_await qCoro(this, &ModalOverlay::finished);
        if (!alive)
            co_return std::nullopt;
    }
    co_return _answer;
}

namespace {

// Holds the answer outside the overlay, which deletes itself once closed.
QCoro::Task<bool> waitForAnswer(QPointer<ModalOverlay> overlay) {
    if (!overlay)
        co_return false;
    const std::optional<bool> answer = co_await overlay->result();
    co_return answer.value_or(false);
}

} // namespace

QCoro::Task<bool> askYesNo(QWidget *window, QString title, QString text, QString noLabel, QString yesLabel) {
    auto *overlay = new ModalOverlay(window, true);
    auto *layout = overlay->cardLayout();
    auto *titleLabel = new QLabel(title);
    titleLabel->setProperty("role", "title");
    titleLabel->setObjectName(QStringLiteral("dialogTitle"));
    auto *body = new QLabel(text);
    body->setWordWrap(true);
    body->setObjectName(QStringLiteral("dialogText"));
    layout->addWidget(titleLabel);
    layout->addWidget(body);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *no = new QPushButton(noLabel);
    setKind(no, "text");
    auto *yes = new QPushButton(yesLabel);
    setKind(yes, "filled");
    buttons->addWidget(no);
    buttons->addWidget(yes);
    layout->addLayout(buttons);
    QObject::connect(no, &QPushButton::clicked, overlay, [overlay] { overlay->finish(false); });
    QObject::connect(yes, &QPushButton::clicked, overlay, [overlay] { overlay->finish(true); });
    overlay->refit();
    return waitForAnswer(overlay);
}

Toast::Toast(QWidget *window, const QString &text) : QLabel(text, window) {
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    window->installEventFilter(this);
}

Toast *Toast::show(QWidget *window, const QString &text, Clock &clock, Duration duration) {
    auto *toast = new Toast(window, text);
    toast->adjustSize();
    toast->_place();
    toast->raise();
    toast->QLabel::show();
    QPointer<Toast> guard(toast);
    toast->_timer = clock.singleShot(duration, [guard] {
        if (guard)
            guard->deleteLater();
    });
    return toast;
}

bool Toast::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parent() && event->type() == QEvent::Resize)
        _place();
    return QLabel::eventFilter(watched, event);
}

void Toast::_place() {
    auto *window = parentWidget();
    if (!window)
        return;
    adjustSize();
    move((window->width() - width()) / 2, window->height() - height() - 24);
    raise();
}

void setKind(QWidget *widget, const char *kind) {
    widget->setProperty("kind", QString::fromLatin1(kind));
    repolish(widget);
}

void repolish(QWidget *widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

QWidget *windowOf(QWidget *widget) {
    return widget ? widget->window() : nullptr;
}

} // namespace dalvira::view
