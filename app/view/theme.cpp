#include "app/view/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <optional>

namespace dalvira::view {

namespace {

// DejaVu Sans carries every Turkish letter (ğ, ı, İ, ş) and equal-width digits, so the ticking clock keeps its
// width.
const char *const textFamily = "DejaVu Sans";
constexpr int checkBoxSize = 20;

QString rgb(const QColor &c) {
    return c.name(QColor::HexRgb);
}

// The icon font in use and what has been drawn with it; reset when the theme changes the font.
struct IconCache {
    std::optional<QString> family;
    QHash<QString, QIcon> icons;
    QHash<QString, QPixmap> pixmaps;
};

IconCache &iconCache() {
    static IconCache cache;
    return cache;
}

QString iconKey(const QString &name, const QColor &color, int pixelSize) {
    return name + QLatin1Char('|') + rgb(color) + QLatin1Char('|') + QString::number(pixelSize);
}

QPixmap drawGlyph(const QString &name, const QColor &color, int pixelSize, qreal scale) {
    QPixmap pixmap(QSize(pixelSize, pixelSize) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font(iconFontFamily());
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, name);
    return pixmap;
}

// Fusion, with check boxes of 20 logical pixels whose empty box stays visible on white and on the grey rows.
class DalviraStyle : public QProxyStyle {
public:
    DalviraStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override {
        if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
            return checkBoxSize;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override {
        if (element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const bool enabled = option->state & State_Enabled;
        const bool on = option->state & (State_On | State_NoChange);
        const bool hover = enabled && (option->state & State_MouseOver);
        const int side = std::min({option->rect.width(), option->rect.height(), checkBoxSize});
        const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0,
                         option->rect.y() + (option->rect.height() - side) / 2.0, side, side);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QColor ink = enabled ? colors::primary : colors::disabled;
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink);
            painter->drawRoundedRect(box, 4, 4);
            QPen tick(Qt::white, 2.4);
            tick.setCapStyle(Qt::RoundCap);
            tick.setJoinStyle(Qt::RoundJoin);
            painter->setPen(tick);
            QPainterPath path;
            path.moveTo(box.left() + side * 0.24, box.top() + side * 0.52);
            path.lineTo(box.left() + side * 0.42, box.top() + side * 0.70);
            path.lineTo(box.left() + side * 0.78, box.top() + side * 0.32);
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(path);
        } else {
            painter->setPen(QPen(hover ? colors::primary : (enabled ? colors::outline : colors::disabled), 2));
            painter->setBrush(enabled ? colors::surface : QColor(0xEE, 0xF0, 0xED));
            painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
        }
        painter->restore();
    }
};

} // namespace

QString findIconFontFamily(const IconFontSource &source) {
    // Listing the families fills the font database first, so that the file added next is the family's last
    // registration and the one its glyphs are drawn from: the system may know the family from a WOFF2 file too,
    // which FreeType unpacks (brotli) when the first icon is drawn, milliseconds before the first frame.
    const QStringList known = QFontDatabase::families();
    if (!source.file.isEmpty() && QFileInfo::exists(source.file)) {
        const int id = QFontDatabase::addApplicationFont(source.file);
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            return families.first();
    }
    for (const auto &family : source.families)
        if (known.contains(family, Qt::CaseInsensitive))
            return family;
    if (source.file.isEmpty() || !QFileInfo::exists(source.file))
        return QString();
    const int id = QFontDatabase::addApplicationFont(source.file);
    if (id < 0)
        return QString();
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

QString iconFontFamily() {
    auto &cache = iconCache();
    if (!cache.family)
        cache.family = findIconFontFamily({});
    return *cache.family;
}

bool hasIconFont() {
    return !iconFontFamily().isEmpty();
}

QString styleSheet() {
    return QStringLiteral(R"(
QWidget#page { background: %1; }
QWidget#titleBar { background: %2; }
QFrame#card { background: %2; border: none; border-radius: 12px; }
QFrame#infoBox { background: %7; border-radius: 12px; }
QLabel { color: %3; }
QLabel:disabled { color: %4; }
QLabel[role="muted"] { color: %4; }
QLabel[role="error"] { color: %5; }
QLabel[role="title"] { font-size: 20px; font-weight: bold; }
QLabel[role="heading"] { font-size: 22px; font-weight: bold; }
QLabel[role="small"] { font-size: 12px; color: %4; }
QLabel[role="branch"] { font-size: 18px; font-weight: bold; }
QLabel[role="day"] { font-size: 22px; font-weight: bold; }
QLabel[role="clock"] { font-size: 16px; }
QLabel[role="status"] { font-size: 15px; font-weight: 600; }
QLabel[role="trackTitle"] { font-size: 14px; font-weight: 600; background: transparent; }
QLabel[role="trackTitle"]:disabled { color: %4; }
QLabel[role="message"] { font-size: 16px; font-weight: 600; }
QLabel[role="icon"] { background: transparent; }
QLineEdit { background: white; border: 1px solid black; border-radius: 4px; padding: 8px 8px; font-size: 15px; }
QLineEdit:focus { border: 2px solid %6; }
QLineEdit:disabled { color: %4; border-color: %4; }
QCheckBox { spacing: 8px; }
QPushButton { border-radius: 18px; padding: 8px 18px; min-height: 20px; font-size: 14px; font-weight: bold; }
QPushButton:focus { outline: none; }
QPushButton[kind="filled"] { background: %6; color: white; border: none; }
QPushButton[kind="filled"]:focus { border: 2px solid %3; }
QPushButton[kind="filled"]:disabled { background: #DDE3DC; color: #8A918A; }
QPushButton[kind="outlined"] { background: transparent; color: %6; border: 1px solid %8; }
QPushButton[kind="outlined"]:focus { border-color: %6; background: %7; }
QPushButton[kind="outlined"]:disabled { color: #A3AAA3; border-color: #D5DAD4; }
QPushButton[kind="text"] { background: transparent; color: %6; border: 2px solid transparent; }
QPushButton[kind="text"]:focus { border-color: %6; }
QPushButton[kind="segment"] { background: white; color: %3; border: 1px solid %8; border-radius: 0px; padding: 8px 10px; }
QPushButton[kind="segment"][first="true"] { border-top-left-radius: 18px; border-bottom-left-radius: 18px; }
QPushButton[kind="segment"][last="true"] { border-top-right-radius: 18px; border-bottom-right-radius: 18px; border-left: none; }
QPushButton[kind="segment"]:checked { background: %9; }
QPushButton[kind="segment"]:focus { border-color: %6; }
QToolButton { border: 2px solid transparent; border-radius: 20px; padding: 4px; background: transparent; color: %3; font-weight: bold; }
QToolButton:hover { background: #E6EBE5; }
QToolButton:focus { border-color: %6; }
QToolButton[kind="round"] { border-radius: 24px; }
QToolButton[kind="filledIcon"] { background: %6; border-radius: 28px; color: white; }
QToolButton[kind="filledIcon"]:disabled { background: #DDE3DC; color: #8A918A; }
QListWidget { background: transparent; border: none; outline: none; }
QListWidget::item { border: none; padding: 0px; margin: 0px; background: transparent; }
QListWidget::item:selected { background: transparent; }
QListWidget#dayList::item { border-bottom: 1px solid #E3E7E2; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QFrame#modalCard { background: white; border-radius: 24px; }
QLabel#toast { background: #323632; color: white; border-radius: 6px; padding: 12px 18px; }
QWidget#dropIndicator { background: %6; border-radius: 2px; }
)")
               .arg(rgb(colors::pageBackground), rgb(colors::surface), rgb(colors::onSurface), rgb(colors::muted),
                    rgb(colors::error), rgb(colors::primary), rgb(colors::tint), rgb(colors::outline),
                    rgb(colors::accentContainer)) +
           QStringLiteral("QLabel[role=\"warning\"] { color: %1; }\n").arg(rgb(colors::warning));
}

void applyTheme(QApplication &app, const IconFontSource &icons) {
    auto &cache = iconCache();
    cache.family = findIconFontFamily(icons);
    cache.icons.clear();
    cache.pixmaps.clear();

    app.setStyle(new DalviraStyle);
    QFont font(QString::fromLatin1(textFamily));
    font.setPixelSize(14);
    app.setFont(font);

    QPalette palette = app.style()->standardPalette();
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
    if (!hasIconFont())
        return QIcon();
    auto &icons = iconCache().icons;
    const QString key = iconKey(name, color, pixelSize);
    if (const auto it = icons.constFind(key); it != icons.constEnd())
        return *it;
    QIcon icon;
    for (const qreal scale : {1.0, 2.0}) {
        icon.addPixmap(drawGlyph(name, color, pixelSize, scale), QIcon::Normal);
        // Disabled icons keep their shape in a light grey.
        icon.addPixmap(drawGlyph(name, colors::disabled, pixelSize, scale), QIcon::Disabled);
    }
    icons.insert(key, icon);
    return icon;
}

QPixmap iconPixmap(const QString &name, const QColor &color, int pixelSize) {
    if (!hasIconFont())
        return QPixmap();
    auto &pixmaps = iconCache().pixmaps;
    const QString key = iconKey(name, color, pixelSize);
    if (const auto it = pixmaps.constFind(key); it != pixmaps.constEnd())
        return *it;
    const qreal scale = std::max<qreal>(1.0, std::ceil(qApp ? qApp->devicePixelRatio() : 1.0));
    const QPixmap pixmap = drawGlyph(name, color, pixelSize, scale);
    pixmaps.insert(key, pixmap);
    return pixmap;
}

namespace {

// Never shown without the icon font, whatever its owner asks.
class IconLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setVisible(bool visible) override { QLabel::setVisible(visible && hasIconFont()); }
};

} // namespace

QLabel *iconLabel(const QString &name, int pixelSize, const QColor &color, QWidget *parent) {
    auto *label = new IconLabel(parent);
    label->setProperty("role", "icon");
    label->setAlignment(Qt::AlignCenter);
    label->setFixedSize(pixelSize, pixelSize);
    if (!hasIconFont())
        label->hide();
    label->setProperty("iconSize", pixelSize);
    setIcon(label, name, color);
    return label;
}

void setIcon(QLabel *label, const QString &name, const QColor &color) {
    if (label->property("icon").toString() == name && label->property("iconColor").value<QColor>() == color)
        return;
    label->setProperty("icon", name);
    label->setProperty("iconColor", color);
    const int size = label->property("iconSize").toInt();
    label->setPixmap(iconPixmap(name, color, size > 0 ? size : label->height()));
}

void setButtonIcon(QAbstractButton *button, const QString &name, const QColor &color, int pixelSize,
                   const QString &fallbackText) {
    if (button->property("icon").toString() == name && button->property("iconColor").value<QColor>() == color)
        return;
    button->setProperty("icon", name);
    button->setProperty("iconColor", color);
    if (hasIconFont()) {
        button->setIcon(materialIcon(name, color, pixelSize));
        button->setIconSize(QSize(pixelSize, pixelSize));
        return;
    }
    button->setIcon(QIcon());
    if (!fallbackText.isEmpty()) {
        button->setText(fallbackText);
        if (auto *tool = qobject_cast<QToolButton *>(button))
            tool->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
}

} // namespace dalvira::view
