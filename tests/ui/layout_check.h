#pragma once

// Looks at a shown window as a person would and lists what is cut: a control or text that reaches past the
// window's edge (or, inside a scrolled list, past the list's sides), a one-line text wider than its label,
// wrapped text taller than its label, a button smaller than its text needs, a shortened text without "…" or
// without the whole text in a tooltip. Rows scrolled out of a list are not looked at.

#include "app/view/widgets.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

namespace dalvira::test {

inline QString describe(const QWidget *widget) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        name += QLatin1Char('#') + widget->objectName();
    if (const auto *label = qobject_cast<const QLabel *>(widget); label && !label->text().isEmpty())
        name += QStringLiteral(" \"") + label->text().left(40) + QLatin1Char('"');
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget); button && !button->text().isEmpty())
        name += QStringLiteral(" \"") + button->text() + QLatin1Char('"');
    return name;
}

// The part of the window in which `widget` can be seen, in window coordinates: the window, narrowed by every
// scroll area's viewport it lies in.
inline QRect visibleArea(const QWidget *widget, const QWidget *window) {
    QRect area = window->rect();
    for (const QWidget *w = widget->parentWidget(); w && w != window; w = w->parentWidget()) {
        const auto *scroll = qobject_cast<const QAbstractScrollArea *>(w->parentWidget());
        if (scroll && scroll->viewport() == w)
            area &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    }
    return area;
}

inline bool hiddenUnderOverlay(const QWidget *widget, const QWidget *window) {
    for (auto *overlay : window->findChildren<view::ModalOverlay *>())
        if (overlay->isVisible() && !overlay->isAncestorOf(widget) && overlay != widget)
            return true;
    return false;
}

inline QStringList cutWidgets(const QWidget *window) {
    QStringList cut;
    for (const QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || widget->width() <= 0 || widget->height() <= 0)
            continue;
        if (hiddenUnderOverlay(widget, window))
            continue;
        const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
        const QRect area = visibleArea(widget, window);
        if (!rect.intersects(area))
            continue; // scrolled out of sight
        const bool inScroll = area != window->rect();
        const bool horizontallyInside = rect.left() >= area.left() && rect.right() <= area.right();
        const bool verticallyInside = rect.top() >= area.top() && rect.bottom() <= area.bottom();
        const bool isControl = qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLabel *>(widget);
        if (isControl && (!horizontallyInside || (!inScroll && !verticallyInside)))
            cut << describe(widget) + QStringLiteral(" reaches past the edge");

        if (const auto *elided = qobject_cast<const view::ElidedLabel *>(widget)) {
            if (elided->isElided() &&
                (!elided->text().endsWith(QChar(0x2026)) || elided->toolTip() != elided->fullText()))
                cut << describe(widget) + QStringLiteral(" is shortened without … and its whole text in a tooltip");
            if (elided->fontMetrics().horizontalAdvance(elided->text()) > elided->contentsRect().width() &&
                !elided->text().isEmpty())
                cut << describe(widget) + QStringLiteral(" is wider than its room");
            continue;
        }
        if (const auto *label = qobject_cast<const QLabel *>(widget)) {
            if (label->text().isEmpty())
                continue;
            const QRect room = label->contentsRect();
            if (label->wordWrap()) {
                if (label->heightForWidth(label->width()) > label->height())
                    cut << describe(widget) + QStringLiteral(" has wrapped lines cut off");
            } else if (label->fontMetrics().horizontalAdvance(label->text()) > room.width() ||
                       label->fontMetrics().height() > room.height()) {
                cut << describe(widget) + QStringLiteral(" is cut");
            }
            continue;
        }
        if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
            if (qobject_cast<const QLineEdit *>(button->parentWidget()))
                continue; // a field's own icon, sized by the field
            const QSize needed = button->minimumSizeHint();
            if (button->width() < needed.width() || button->height() < needed.height())
                cut << describe(widget) + QStringLiteral(" is %1×%2, needs %3×%4")
                                              .arg(button->width())
                                              .arg(button->height())
                                              .arg(needed.width())
                                              .arg(needed.height());
        }
    }
    return cut;
}

} // namespace dalvira::test
