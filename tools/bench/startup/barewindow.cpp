// vx-bench-barewindow <width> <height>: the least a Qt Widgets program does to show a window of
// that size; what vx-bench-startup holds the utility's start-up against.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    if (argc > 2)
        window.resize(QString::fromLocal8Bit(argv[1]).toInt(), QString::fromLocal8Bit(argv[2]).toInt());
    window.show();
    return application.exec();
}
