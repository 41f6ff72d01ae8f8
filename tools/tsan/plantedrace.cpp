// A program with exactly one data race, among handovers that Qt orders: a mutex, a queued call
// and the end of a thread. Run with the annotation library preloaded, ThreadSanitizer must
// report the race and nothing else (plantedrace.cmake checks that), so the annotations neither
// hide a real race nor leave Qt's ordering unseen.

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThread>

namespace {

struct Shared
{
    int guarded = 0;      // under the mutex
    int handedOver = 0;   // written before a queued call, read in it
    int afterEnd = 0;     // written on the worker, read after QThread::wait()
    int unguarded = 0;    // the planted race
};

__attribute__((noinline)) void plantedUnguardedWrite(Shared &shared)
{
    shared.unguarded = 1;
}

__attribute__((noinline)) int plantedUnguardedRead(const Shared &shared)
{
    return shared.unguarded;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Shared shared;
    QMutex mutex;
    QObject onMain;
    QThread worker;
    auto *onWorker = new QObject;
    onWorker->moveToThread(&worker);
    worker.start();

    int seen = 0;
    QMetaObject::invokeMethod(onWorker, [&] {
        {
            QMutexLocker lock(&mutex);
            ++shared.guarded;
        }
        shared.handedOver = 1;
        QMetaObject::invokeMethod(&onMain, [&] {
            {
                QMutexLocker lock(&mutex);
                ++shared.guarded;
            }
            seen = shared.handedOver + plantedUnguardedRead(shared);
            QMetaObject::invokeMethod(onWorker, [&] {
                shared.afterEnd = 1;
                worker.quit();
            }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
        plantedUnguardedWrite(shared);
    }, Qt::QueuedConnection);

    {
        QMutexLocker lock(&mutex);
        ++shared.guarded;
    }
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit);
    app.exec();
    worker.wait();
    delete onWorker;
    return seen + shared.afterEnd + shared.guarded > 0 ? 0 : 1;
}
