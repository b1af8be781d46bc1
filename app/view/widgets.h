#pragma once

// Small building blocks shared by the screens: the card frame, a progress spinner, a one-line label cut with an
// ellipsis, a thin progress bar, the modal layer that dialogs stand on, and the transient message.

#include "platform/clock/clock.h"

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

// One line of text, cut with an ellipsis when it does not fit. text() keeps the full text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return _fullText; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *) override;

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

// The layer of a modal dialog: covers the whole window with a scrim, blocks input to what lies below and
// holds the dialog's card in its middle. A dismissible layer closes without an answer on a click outside the
// card or on Escape; a non-dismissible one ignores both.
class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    ModalOverlay(QWidget *window, bool dismissible, int maxCardWidth = 440);
    QFrame *card() const { return _card; }
    QVBoxLayout *cardLayout() const { return _cardLayout; }
    bool isDismissible() const { return _dismissible; }
    // Closes the layer with an answer (none when dismissed) and deletes it later.
    void finish(std::optional<bool> answer);
    // Waits until the layer has closed; the answer given to finish(), or none.
    QCoro::Task<std::optional<bool>> result();
    // Sizes the layer to the window and centres the card; call after filling the card.
    void refit();

signals:
    void finished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    QPointer<QWidget> _window;
    bool _dismissible;
    QFrame *_card;
    QVBoxLayout *_cardLayout;
    bool _finished = false;
    std::optional<bool> _answer;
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

// A button look, set through the style sheet: "filled", "outlined", "text", "accent", "segment".
void setKind(QWidget *widget, const char *kind);
// Re-applies the style sheet after a dynamic property changed.
void repolish(QWidget *widget);
// The window a widget is shown in (its top-level widget).
QWidget *windowOf(QWidget *widget);

} // namespace dalvira::view
