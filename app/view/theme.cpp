#include "app/view/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

namespace dalvira::view {

namespace {

const char *const iconFontPath = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// DejaVu Sans carries every Turkish letter (ğ, ı, İ, ş) and equal-width digits, so the ticking clock keeps its
// width.
const char *const textFamily = "DejaVu Sans";

QString rgb(const QColor &c) {
    return c.name(QColor::HexRgb);
}

} // namespace

QString iconFontFamily() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(iconFontPath));
        if (id < 0)
            return QString();
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

QString styleSheet() {
    return QStringLiteral(R"(
QWidget#page { background: %1; }
QFrame#card { background: %2; border: none; border-radius: 12px; }
QFrame#infoBox { background: %7; border-radius: 12px; }
QLabel { color: %3; }
QLabel[role="muted"] { color: %4; }
QLabel[role="error"] { color: %5; }
QLabel[role="title"] { font-size: 20px; font-weight: bold; }
QLabel[role="heading"] { font-size: 22px; font-weight: bold; }
QLabel[role="small"] { font-size: 12px; color: %4; }
QLineEdit { background: white; border: 1px solid black; border-radius: 4px; padding: 8px 8px; font-size: 15px; }
QLineEdit:focus { border: 2px solid %6; }
QLineEdit:disabled { color: %4; border-color: %4; }
QPushButton { border-radius: 18px; padding: 8px 18px; min-height: 20px; font-size: 14px; font-weight: bold; }
QPushButton[kind="filled"] { background: %6; color: white; border: none; }
QPushButton[kind="filled"]:disabled { background: #DDE3DC; color: #8A918A; }
QPushButton[kind="outlined"] { background: transparent; color: %6; border: 1px solid %8; }
QPushButton[kind="outlined"]:disabled { color: #A3AAA3; border-color: #D5DAD4; }
QPushButton[kind="text"] { background: transparent; color: %6; border: none; }
QPushButton[kind="accent"] { background: %9; color: white; border: none; border-radius: 8px; }
QPushButton[kind="segment"] { background: white; color: %3; border: 1px solid %8; border-radius: 0px; padding: 8px 12px; }
QPushButton[kind="segment"][first="true"] { border-top-left-radius: 18px; border-bottom-left-radius: 18px; }
QPushButton[kind="segment"][last="true"] { border-top-right-radius: 18px; border-bottom-right-radius: 18px; border-left: none; }
QPushButton[kind="segment"]:checked { background: %10; }
QToolButton { border: none; border-radius: 20px; padding: 6px; background: transparent; }
QToolButton:hover { background: #E6EBE5; }
QToolButton[kind="filledIcon"] { background: %6; }
QToolButton[kind="filledIcon"]:disabled { background: #DDE3DC; }
QListWidget { background: transparent; border: none; outline: none; }
QListWidget::item { border: none; padding: 0px; margin: 0px; background: transparent; }
QListWidget::item:selected { background: transparent; }
QListWidget#dayList::item { border-bottom: 1px solid #E3E7E2; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QFrame#modalCard { background: white; border-radius: 24px; }
QLabel#toast { background: #323632; color: white; border-radius: 6px; padding: 12px 18px; }
)")
        .arg(rgb(colors::pageBackground), rgb(colors::surface), rgb(colors::onSurface), rgb(colors::muted),
             rgb(colors::error), rgb(colors::primary), rgb(colors::tint), rgb(colors::outline),
             rgb(QColor(0x1E, 0xA8, 0x4C)))
        .arg(rgb(colors::accentContainer));
}

void applyTheme(QApplication &app) {
    iconFontFamily();
    QFont font(QString::fromLatin1(textFamily));
    font.setPixelSize(14);
    app.setFont(font);

    QPalette palette = app.palette();
    palette.setColor(QPalette::Window, colors::pageBackground);
    palette.setColor(QPalette::Base, colors::surface);
    palette.setColor(QPalette::WindowText, colors::onSurface);
    palette.setColor(QPalette::Text, colors::onSurface);
    palette.setColor(QPalette::Button, colors::surface);
    palette.setColor(QPalette::ButtonText, colors::onSurface);
    palette.setColor(QPalette::Highlight, colors::primary);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, colors::onSurface);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    app.setPalette(palette);
    app.setStyleSheet(styleSheet());
}

QIcon materialIcon(const QString &name, const QColor &color, int pixelSize) {
    QIcon icon;
    for (const qreal scale : {1.0, 2.0}) {
        QPixmap pixmap(QSize(pixelSize, pixelSize) * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QFont font(iconFontFamily());
        font.setPixelSize(pixelSize);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, name);
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal);
        // Disabled icons keep their shape in a light grey.
        QPixmap disabled(pixmap.size());
        disabled.setDevicePixelRatio(scale);
        disabled.fill(Qt::transparent);
        QPainter p2(&disabled);
        p2.setFont(font);
        p2.setPen(QColor(0xA3, 0xAA, 0xA3));
        p2.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, name);
        p2.end();
        icon.addPixmap(disabled, QIcon::Disabled);
    }
    return icon;
}

QLabel *iconLabel(const QString &name, int pixelSize, const QColor &color, QWidget *parent) {
    auto *label = new QLabel(parent);
    QFont font(iconFontFamily());
    font.setPixelSize(pixelSize);
    label->setFont(font);
    label->setFixedSize(pixelSize, pixelSize);
    label->setAlignment(Qt::AlignCenter);
    setIcon(label, name, color);
    return label;
}

void setIcon(QLabel *label, const QString &name, const QColor &color) {
    label->setText(name);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(rgb(color)));
    label->setProperty("icon", name);
}

} // namespace dalvira::view
