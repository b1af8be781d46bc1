#pragma once

// The look of the application: colours derived from the green seed, the page background, flat white cards,
// filled white text fields with thin black borders, and the Material icons font for every icon.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace dalvira::view {

namespace colors {
inline const QColor seed{0x1E, 0xD9, 0x60};    // the accent green
inline const QColor primary{0x00, 0x6E, 0x2C}; // filled buttons, selections: dark enough for white text
inline const QColor accentContainer{0x9D, 0xF6, 0xB0};
inline const QColor pageBackground{0xF4, 0xF6, 0xFA};
inline const QColor surface{0xFF, 0xFF, 0xFF};
inline const QColor surfaceLow{0xF1, 0xF4, 0xEF}; // track rows
inline const QColor tint{0xE7, 0xF8, 0xEC};       // the registration screen's information box
inline const QColor onSurface{0x19, 0x1C, 0x19};
inline const QColor muted{0x5F, 0x65, 0x60};
inline const QColor outline{0x72, 0x79, 0x71};
inline const QColor error{0xBA, 0x1A, 0x1A};
inline const QColor danger{0xD3, 0x2F, 0x2F}; // the mandatory update's icon
} // namespace colors

// Registers the icons font (once per process) and returns its family, empty when it is missing.
QString iconFontFamily();

// The theme for the whole application: palette, text font with Turkish glyphs, and the style sheet.
void applyTheme(QApplication &app);
QString styleSheet();

// A Material icon by its ligature name ("play_arrow"), drawn in `color` at `pixelSize` logical pixels.
QIcon materialIcon(const QString &name, const QColor &color, int pixelSize = 24);
// A label that shows one icon.
QLabel *iconLabel(const QString &name, int pixelSize, const QColor &color, QWidget *parent = nullptr);
void setIcon(QLabel *label, const QString &name, const QColor &color);

} // namespace dalvira::view
