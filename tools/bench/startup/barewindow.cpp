// vx-bench-barewindow <width> <height> [text]: the least a Qt Widgets program does to show a
// window of that size; what vx-bench-startup holds the utility's start-up against. With a text,
// the window is a label showing it: the least a window that shows any text does.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    std::unique_ptr<QWidget> window;
    if (argc > 3)
        window = std::make_unique<QLabel>(QString::fromLocal8Bit(argv[3]));
    else
        window = std::make_unique<QWidget>();
    if (argc > 2)
        window->resize(QString::fromLocal8Bit(argv[1]).toInt(), QString::fromLocal8Bit(argv[2]).toInt());
    window->show();
    return application.exec();
}
