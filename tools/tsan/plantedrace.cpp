// A program with exactly one data race, among handovers that Qt orders: a mutex, queued calls
// and the end of a thread. Run with the annotation library preloaded, ThreadSanitizer must
// report the race and nothing else (plantedrace.cmake checks that), so the annotations neither
// hide a real race nor leave Qt's ordering unseen.
//
// Two workers, A and B, each get one queued call from the main thread. B reads the unguarded
// value, then A writes it: A waits for B's read on a relaxed atomic flag, which orders them in
// time without ordering them for ThreadSanitizer. Nothing else may order them either, in any
// interleaving: main hands A its call (and takes the mutex) before it hands B its call, because
// from then on main itself may come after B's read. Qt counts the references to B's functor,
// and when B has already run it and dropped the event's reference by the time invokeMethod
// returns on main, main drops the last one and destroys the functor: a real ordering after B's
// read, which the annotations rightly show, and which anything main handed A after that would
// pass on to A's write. The main thread ends both workers only once both have reported back.

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThread>

#include <atomic>

namespace {

struct Shared
{
    int guarded = 0;    // under the mutex, on all three threads
    int handedOver = 0; // written on A before its queued call to the main thread, read there
    int afterEnd = 0;   // written on A after that, read once A has ended
    int unguarded = 0;  // the planted race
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
    QThread a;
    QThread b;
    QObject onA;
    QObject onB;
    onA.moveToThread(&a);
    onB.moveToThread(&b);
    a.start();
    b.start();

    std::atomic<bool> readDone{false};
    int reports = 0;
    int seen = 0;
    const auto reported = [&] {
        if (++reports < 2)
            return;
        a.quit();
        b.quit();
        app.quit();
    };
    {
        QMutexLocker lock(&mutex);
        ++shared.guarded;
    }
    QMetaObject::invokeMethod(&onA, [&] {
        {
            QMutexLocker lock(&mutex);
            ++shared.guarded;
        }
        while (!readDone.load(std::memory_order_relaxed))
            QThread::yieldCurrentThread();
        plantedUnguardedWrite(shared);
        shared.handedOver = 1;
        QMetaObject::invokeMethod(&onMain, [&] {
            seen += shared.handedOver;
            reported();
        }, Qt::QueuedConnection);
        shared.afterEnd = 1;
    }, Qt::QueuedConnection);
    // Last: main may come after B's read from here on (see above).
    QMetaObject::invokeMethod(&onB, [&] {
        {
            QMutexLocker lock(&mutex);
            ++shared.guarded;
        }
        const int value = plantedUnguardedRead(shared);
        readDone.store(true, std::memory_order_relaxed);
        QMetaObject::invokeMethod(&onMain, [&, value] {
            seen += value;
            reported();
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    app.exec();
    a.wait();
    b.wait();
    return seen + shared.afterEnd + shared.guarded > 0 ? 0 : 1;
}
