// The yardstick for Dalvira's cold start: a bare Qt Widgets window (one QWidget shown) that writes the same
// "first frame" line as Dalvira when its first paint event runs, then quits.

#include "core/startup_marks.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow final : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override {
        if (_painted)
            return;
        _painted = true;
        dalvira::startup::mark("first-frame");
        std::fputs("[Dalvira] first frame\n", stdout);
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }

private:
    bool _painted = false;
};

} // namespace

int main(int argc, char **argv) {
    dalvira::startup::mark("main");
    QApplication app(argc, argv);
    dalvira::startup::mark("qapplication");
    BareWindow window;
    window.resize(1024, 700);
    window.show();
    return app.exec();
}
