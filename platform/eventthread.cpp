#include "platform/eventthread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <QObject>
#include <QThread>

namespace platform {

namespace {
// Marks the threads that deliver events. A handler must be recognised there until the very
// last event, or removing itself would wait for its own delivery to end.
thread_local bool deliversEvents = false;
} // namespace

EventThread::EventThread() = default;

EventThread::~EventThread()
{
    std::unique_ptr<QThread> running;
    {
        QMutexLocker lock(&mutex);
        stopping = true;
        running = std::move(thread);
        // Handlers that are already queued still run: the loop ends with an event queued
        // behind them, and nothing is queued after it.
        if (running && contextObject) {
            QThread *ending = running.get();
            if (!QMetaObject::invokeMethod(contextObject, [ending] { ending->quit(); }, Qt::QueuedConnection))
                running->quit();
        }
    }
    if (running)
        running->wait();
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
    QObject::connect(thread.get(), &QThread::finished, contextObject, &QObject::deleteLater);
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
