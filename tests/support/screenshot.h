#pragma once

#include <QString>

class QWidget;

namespace dalvira::test {

// Saves what `widget` shows as <DALVIRA_SCREENSHOTS>/<name>.png (the build tree's screenshots folder when the
// test runs under CTest) so that a person can look at it. Returns the file written, empty when none.
QString saveScreenshot(QWidget *widget, const QString &name);

} // namespace dalvira::test
