#pragma once

// Small building blocks shared by the screens: the card frame, a progress spinner, a one-line label cut with an
// ellipsis, a thin progress bar, the modal layer that dialogs stand on, and the transient message.

#include "core/liveness.h"
#include "core/ports/clock.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QVariantAnimation;
class QVBoxLayout;

namespace dalvira::view {

// A flat white card with rounded corners around one content widget.
class Panel : public QFrame {
    Q_OBJECT
public:
    explicit Panel(QWidget *content, QWidget *parent = nullptr, int padding = 16);
    QWidget *content() const { return _content; }

private:
    QWidget *_content;
};

// An indeterminate circular progress indicator. Purely visual: its rotation runs on a Qt animation.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter, QColor color, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {_diameter, _diameter}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    int _diameter;
    QColor _color;
    int _angle = 0;
    QVariantAnimation *_animation;
};

// One line of text, cut with "…" when it does not fit, the whole text then in its tooltip. fullText() keeps
// the whole text, text() what is shown.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return _fullText; }
    bool isElided() const { return text() != _fullText; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *) override;

private:
    void _elide();
    QString _fullText;
};

// A thin bar with rounded ends filled to a fraction from 0 to 1.
class ThinProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit ThinProgressBar(QWidget *parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return _fraction; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    double _fraction = 0.0;
};

// The layer of a modal dialog: covers the whole window with a scrim and holds the dialog's card in its middle.
// Nothing beneath it can be reached: the mouse meets the scrim, the keyboard focus stays in the card (Tab and
// Shift+Tab go round its controls), and focus that moves beneath is brought back. A dismissible layer closes
// without an answer on a click outside the card or on Escape; a non-dismissible one ignores both. Once closed,
// the focus returns to where it was before.
class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    ModalOverlay(QWidget *window, bool dismissible, int maxCardWidth = 440);
    ~ModalOverlay() override;
    QFrame *card() const { return _card; }
    QVBoxLayout *cardLayout() const { return _cardLayout; }
    bool isDismissible() const { return _dismissible; }
    // Closes the layer with an answer (none when dismissed) and deletes it later.
    void finish(std::optional<bool> answer);
    // Waits until the layer has closed; the answer given to finish(), or none.
    QCoro::Task<std::optional<bool>> result();
    // Sizes the layer to the window and centres the card; call after filling the card.
    void refit();

    // The controls Tab goes round, in order.
    QList<QWidget *> focusChain() const;

signals:
    void finished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    bool _owns(const QWidget *widget) const;
    void _onFocusChanged(QWidget *old, QWidget *now);
    void _focusFirst();

    QPointer<QWidget> _window;
    bool _dismissible;
    QFrame *_card;
    QVBoxLayout *_cardLayout;
    bool _finished = false;
    std::optional<bool> _answer;
    QPointer<QWidget> _focusBefore;
    QPointer<QWidget> _lastFocusInside;
    Liveness _liveness; // declared last
};

// Asks a yes-or-no question in a dismissible dialog; a dismissal counts as no.
QCoro::Task<bool> askYesNo(QWidget *window, QString title, QString text, QString noLabel, QString yesLabel);

// A message at the bottom of the window that goes away after `duration` on `clock`.
class Toast : public QLabel {
    Q_OBJECT
public:
    static Toast *show(QWidget *window, const QString &text, Clock &clock, Duration duration);

private:
    Toast(QWidget *window, const QString &text);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void _place();
    TimerHandle _timer;
};

// A button look, set through the style sheet: "filled", "outlined", "text", "segment".
void setKind(QWidget *widget, const char *kind);
// Re-applies the style sheet after a dynamic property changed.
void repolish(QWidget *widget);
// The window a widget is shown in (its top-level widget).
QWidget *windowOf(QWidget *widget);

} // namespace dalvira::view
