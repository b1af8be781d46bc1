// The yardstick for Dalvira's cold start: a bare Qt Widgets window (one QWidget shown) that writes the same
// "first frame" line as Dalvira when its first paint event runs, then quits.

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
        std::fputs("[Dalvira] first frame\n", stdout);
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }

private:
    bool _painted = false;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    BareWindow window;
    window.resize(1024, 700);
    window.show();
    return app.exec();
}
