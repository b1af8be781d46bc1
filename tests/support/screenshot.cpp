#include "tests/support/screenshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QWidget>

namespace dalvira::test {

QString saveScreenshot(QWidget *widget, const QString &name) {
    QString folder = QProcessEnvironment::systemEnvironment().value(QStringLiteral("DALVIRA_SCREENSHOTS"));
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/dalvira-screenshots");
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget->grab().save(path) ? path : QString();
}

} // namespace dalvira::test
