#pragma once

// The look of the application: one primary green, the page background, flat white cards, filled white text
// fields with thin black borders, check boxes drawn large enough to see, and the Material icons font for
// every icon. Sizes are logical pixels throughout.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QApplication;
class QLabel;
class QWidget;

namespace dalvira::view {

namespace colors {
// The one green of the application: filled buttons, accents, icons, progress and selections. White text on it
// has a contrast of 6.4:1.
inline const QColor primary{0x00, 0x6E, 0x2C};
inline const QColor accentContainer{0x9D, 0xF6, 0xB0}; // the current row and the chosen segment, under dark text
inline const QColor pageBackground{0xF4, 0xF6, 0xFA};
inline const QColor surface{0xFF, 0xFF, 0xFF};
inline const QColor surfaceLow{0xF1, 0xF4, 0xEF}; // track rows
inline const QColor tint{0xE7, 0xF8, 0xEC};       // the registration screen's information box
inline const QColor onSurface{0x19, 0x1C, 0x19};
inline const QColor muted{0x5F, 0x65, 0x60};
inline const QColor outline{0x72, 0x79, 0x71};
inline const QColor disabled{0xA3, 0xAA, 0xA3};
inline const QColor error{0xBA, 0x1A, 0x1A};
inline const QColor danger{0xD3, 0x2F, 0x2F};  // the mandatory update's icon
inline const QColor warning{0x8A, 0x53, 0x00}; // something is off but the music plays; 6.2:1 on white
} // namespace colors

// The narrowest and lowest window every screen is laid out for without cutting anything.
inline constexpr QSize minimumWindowSize{400, 600};

// Where the icon font is looked for: the font file, loaded when it exists, else the families known to the font
// database.
struct IconFontSource {
    QStringList families{QStringLiteral("Material Icons")};
    QString file{QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf")};
};

// The icon font's family found through `source`, or empty when there is none.
QString findIconFontFamily(const IconFontSource &source);
// The family in use (set by applyTheme), empty when icons are shown as text labels instead.
QString iconFontFamily();
bool hasIconFont();

// The theme for the whole application: style, palette, text font with Turkish glyphs, the style sheet and the
// icon font. Screens built afterwards follow it.
void applyTheme(QApplication &app, const IconFontSource &icons = {});
QString styleSheet();

// A Material icon by its ligature name ("play_arrow"), drawn in `color` at `pixelSize` logical pixels, with a
// grey disabled form. Drawn once per name, colour and size; null when there is no icon font.
QIcon materialIcon(const QString &name, const QColor &color, int pixelSize = 24);
QPixmap iconPixmap(const QString &name, const QColor &color, int pixelSize);
// A label that shows one icon; it stays hidden, taking no room, when there is no icon font (it would show the
// ligature's name).
QLabel *iconLabel(const QString &name, int pixelSize, const QColor &color, QWidget *parent = nullptr);
// Changes the icon of a label made by iconLabel; does nothing when it already shows it.
void setIcon(QLabel *label, const QString &name, const QColor &color);
// The icon of a button, or its text label `fallbackText` when there is no icon font. Does nothing when the
// button already shows that icon.
void setButtonIcon(QAbstractButton *button, const QString &name, const QColor &color, int pixelSize,
                   const QString &fallbackText = QString());

} // namespace dalvira::view
