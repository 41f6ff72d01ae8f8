// Preloaded into a Qt program by vx-bench-startup: when the program's first window is exposed,
// writes to the descriptor named by VX_BENCH_PROBE_FD the monotonic time of that expose event
// and of the end of its handling (the first frame drawn), and the window's size, then ends the
// process at once. The program itself is not changed.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

class ExposeProbe : public QObject
{
public:
    explicit ExposeProbe(int descriptor) : QObject(QCoreApplication::instance()), fd(descriptor) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (exposedAt == 0 && event->type() == QEvent::Expose && watched->isWindowType()) {
            auto *window = static_cast<QWindow *>(watched);
            if (window->isExposed()) {
                exposedAt = monotonicNanoseconds();
                const QSize size = window->size();
                // Runs once the expose event, and the painting it starts, are done.
                QTimer::singleShot(0, this, [this, size] { report(size); });
            }
        }
        return false;
    }

private:
    void report(const QSize &size) const
    {
        char line[128];
        const int length = std::snprintf(line, sizeof line, "%lld %lld %d %d\n", exposedAt, monotonicNanoseconds(),
                                         size.width(), size.height());
        if (length > 0 && write(fd, line, static_cast<size_t>(length)) != length)
            _exit(3);
        _exit(0);
    }

    const int fd;
    long long exposedAt = 0;
};

void installProbe()
{
    const char *descriptor = std::getenv("VX_BENCH_PROBE_FD");
    if (!descriptor)
        return;
    QCoreApplication::instance()->installEventFilter(new ExposeProbe(std::atoi(descriptor)));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
