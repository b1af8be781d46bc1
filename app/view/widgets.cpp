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
    _fullText = text;
    setToolTip(QString());
    _elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    _elide();
}

void ElidedLabel::_elide() {
    const int available = std::max(0, contentsRect().width());
    setText(fontMetrics().elidedText(_fullText, Qt::ElideRight, available > 0 ? available : 10000));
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
      _cardLayout(new QVBoxLayout(_card)) {
    setObjectName(QStringLiteral("modalOverlay"));
    setAttribute(Qt::WA_StyledBackground, false);
    setFocusPolicy(Qt::StrongFocus);
    _card->setObjectName(QStringLiteral("modalCard"));
    _card->setMaximumWidth(maxCardWidth);
    _cardLayout->setContentsMargins(24, 24, 24, 20);
    _cardLayout->setSpacing(14);
    window->installEventFilter(this);
}

void ModalOverlay::refit() {
    if (!_window || _finished)
        return;
    if (!isVisible()) {
        show();
        raise();
        setFocus();
    }
    setGeometry(_window->rect());
    const int width = std::min(_card->maximumWidth(), std::max(200, _window->width() - 48));
    _card->setFixedWidth(width);
    _card->adjustSize();
    const QSize size(width,
                     _card->heightForWidth(width) > 0 ? _card->heightForWidth(width) : _card->sizeHint().height());
    _card->resize(size);
    _card->move((this->width() - size.width()) / 2, std::max(0, (this->height() - size.height()) / 2));
}

bool ModalOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        refit();
    return QWidget::eventFilter(watched, event);
}

void ModalOverlay::mousePressEvent(QMouseEvent *event) {
    if (!_card->geometry().contains(event->position().toPoint()) && _dismissible)
        finish(std::nullopt);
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
    hide();
    emit finished();
    deleteLater();
}

QCoro::Task<std::optional<bool>> ModalOverlay::result() {
    if (!_finished) {
        QPointer<ModalOverlay> self(this);
        co_await qCoro(this, &ModalOverlay::finished);
        if (!self)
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
