#include "platform/eventthread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <QObject>
#include <QThread>

#include <utility>

namespace platform {

namespace {
// Marks the threads that deliver events. A handler must be recognised there until the very
// last event, or removing itself would wait for its own delivery to end.
thread_local bool deliversEvents = false;
constexpr int drainLimitMs = 5000;
} // namespace

EventThread::EventThread() = default;

EventThread::~EventThread()
{
    std::unique_ptr<QThread> running;
    std::unique_ptr<QObject> context;
    {
        QMutexLocker lock(&mutex);
        stopping = true;
        running = std::move(thread);
        context.reset(std::exchange(contextObject, nullptr));
        if (!running)
            return;
        // Handlers that are already queued still run: the loop ends with an event queued
        // behind them, and nothing is queued after it. Once the application object is gone Qt
        // delivers no event at all, so then the loop is ended at once.
        QThread *ending = running.get();
        if (!QCoreApplication::instance()
            || !QMetaObject::invokeMethod(context.get(), [ending] { ending->quit(); }, Qt::QueuedConnection))
            running->quit();
    }
    // Bounded: should the application object go while the queue drains, the queued end would
    // never come (nor would anything else still queued).
    if (!running->wait(QDeadlineTimer(drainLimitMs))) {
        running->quit();
        running->wait();
    }
    // The thread has ended, so its object can go from here (a deleteLater would need the
    // application object, which may be gone).
    context.reset();
}

bool EventThread::ensureStarted()
{
    QMutexLocker lock(&mutex);
    if (thread)
        return true;
    if (stopping || !QCoreApplication::instance())
        return false;
    thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("platform-events"));
    contextObject = new QObject;
    contextObject->moveToThread(thread.get());
    QObject::connect(thread.get(), &QThread::started, contextObject, [] { deliversEvents = true; },
                     Qt::DirectConnection);
    thread->start();
    return true;
}

bool EventThread::post(std::function<void()> event)
{
    if (!event || !ensureStarted())
        return false;
    QMutexLocker lock(&mutex);
    if (stopping || !contextObject)
        return false;
    // Queued calls to one receiver are delivered in the order they were posted.
    return QMetaObject::invokeMethod(contextObject, std::move(event), Qt::QueuedConnection);
}

bool EventThread::isCurrentThreadAnEventThread()
{
    return deliversEvents;
}

QObject *EventThread::context()
{
    if (!ensureStarted())
        return nullptr;
    QMutexLocker lock(&mutex);
    return contextObject;
}

} // namespace platform
