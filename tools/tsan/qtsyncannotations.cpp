// Preloaded into the test programs of a ThreadSanitizer build. Debian's Qt is built without
// ThreadSanitizer, so the synchronisation that happens inside Qt (its futex mutexes, the posted
// event queues) is invisible to it and every handover through Qt looks like a race. This library
// interposes the Qt functions that the project's code (and Qt's other libraries) call through
// the dynamic linker and tells ThreadSanitizer what each one guarantees. Calls made inside
// libQt5Core itself are bound at link time and cannot be interposed; the event delivery hook
// below covers the queued calls Qt posts internally. QThreadPool has a file of its own
// (threadpoolannotations.cpp), and so has what QtDBus needs besides (dbusannotations.cpp).
//
// The library is not instrumented and does not link the ThreadSanitizer runtime: child
// processes (dbus-daemon) inherit the preload, and there the annotations are weak nulls.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QWaitCondition>

#include "tsanhooks.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

extern "C" {
void __tsan_mutex_create(void *addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_pre_lock(void *addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void *addr, unsigned flags, int recursion) __attribute__((weak));
int __tsan_mutex_pre_unlock(void *addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void *addr, unsigned flags) __attribute__((weak));
}

namespace {

// Flags of tsan_interface.h, repeated so the library needs no sanitizer headers.
constexpr unsigned mutexLinkerInit = 1u << 0; // no write to the mutex on creation
constexpr unsigned mutexWriteReentrant = 1u << 1;
constexpr unsigned mutexTryLock = 1u << 4;
constexpr unsigned mutexTryLockFailed = 1u << 5;

using vxtsan::acquire;
using vxtsan::next;
using vxtsan::release;
using vxtsan::tsanPresent;

// The sender of a queued call event, from Qt 5's QAbstractMetaCallEvent: it follows QEvent's
// 24 bytes (the signal index sits in QEvent's tail padding). The layout is fixed for the life
// of Qt 5's ABI.
static_assert(sizeof(QEvent) == 24, "QEvent's layout is not Qt 5's");

const void *senderOf(const QEvent *event)
{
    const void *sender = nullptr;
    std::memcpy(&sender, reinterpret_cast<const char *>(event) + sizeof(QEvent), sizeof sender);
    return sender;
}

void beforeLock(QMutex *mutex, unsigned flags)
{
    if (!tsanPresent())
        return;
    if (mutex->isRecursive())
        __tsan_mutex_create(mutex, mutexWriteReentrant | mutexLinkerInit);
    __tsan_mutex_pre_lock(mutex, flags);
}

void afterLock(QMutex *mutex, unsigned flags)
{
    if (tsanPresent())
        __tsan_mutex_post_lock(mutex, flags, 0);
}

void beforeUnlock(QMutex *mutex)
{
    if (tsanPresent())
        __tsan_mutex_pre_unlock(mutex, 0);
}

void afterUnlock(QMutex *mutex)
{
    if (tsanPresent())
        __tsan_mutex_post_unlock(mutex, 0);
}

// Runs on the receiver's thread before Qt delivers any event there. Queued calls that Qt posts
// inside libQt5Core cannot be seen where they are posted; they are ordered through what their
// poster released instead: the event itself (posted from outside libQt5Core), the receiver (a
// call invoked on it), or the sender (a signal it emitted).
bool beforeDelivery(void **data)
{
    auto *receiver = static_cast<QObject *>(data[0]);
    auto *event = static_cast<QEvent *>(data[1]);
    acquire(event);
    if (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete)
        acquire(receiver);
    if (event->type() == QEvent::MetaCall) {
        if (const void *sender = senderOf(event))
            acquire(sender);
    }
    return false;
}

// A functor or member function slot object, wrapped so that every call of it releases and its
// destruction acquires. Qt counts the references to a slot object inside libQt5Core (the
// caller's, a queued call's, a connection's): the thread that drops the last one destroys the
// functor, often after another thread has called it, ordered only by that unseen count.
class AnnotatedSlot : public QtPrivate::QSlotObjectBase
{
public:
    explicit AnnotatedSlot(QtPrivate::QSlotObjectBase *wrapped) : QSlotObjectBase(&impl), inner(wrapped) {}

    static QtPrivate::QSlotObjectBase *wrap(QtPrivate::QSlotObjectBase *slot)
    {
        if (!slot || !tsanPresent())
            return slot;
        auto *wrapper = new AnnotatedSlot(slot);
        release(wrapper); // its creation, for whichever thread destroys it
        return wrapper;
    }

private:
    static void impl(int which, QSlotObjectBase *base, QObject *receiver, void **arguments, bool *result)
    {
        auto *self = static_cast<AnnotatedSlot *>(base);
        switch (which) {
        case Destroy:
            acquire(self);
            self->inner->destroyIfLastRef();
            delete self;
            break;
        case Call:
            acquire(self);
            self->inner->call(receiver, arguments);
            release(self);
            break;
        case Compare:
            *result = self->inner->compare(arguments);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase *inner;
};

// The end of a QThread. Qt's wait() returns as soon as the thread has marked itself finished
// under its futex lock, while the thread still signals its wait condition (which the waiter may
// destroy next). The thread's last act that ThreadSanitizer can order is its thread-specific
// data destructor, after all of Qt's bookkeeping: it releases the thread object there, and
// wait() waits for that moment and acquires.
struct ThreadEnd
{
    QThread *thread = nullptr;
    std::atomic<bool> exited{true};
};

const char threadEndProperty[] = "_qtsyncannotations_end";
pthread_key_t threadEndKey;

void threadExited(void *data)
{
    auto *end = static_cast<ThreadEnd *>(data);
    release(end->thread);
    end->exited.store(true);
}

ThreadEnd *threadEndOf(const QThread *thread)
{
    return reinterpret_cast<ThreadEnd *>(thread->property(threadEndProperty).value<quintptr>());
}

// Before the thread starts. The record is kept for the life of the process: a QThread may be
// waited for from any thread until it is destroyed, and the few bytes do not matter in a test.
void prepareThreadEnd(QThread *thread)
{
    if (!tsanPresent())
        return;
    ThreadEnd *end = threadEndOf(thread);
    if (!end) {
        end = new ThreadEnd;
        end->thread = thread;
        thread->setProperty(threadEndProperty, QVariant::fromValue(reinterpret_cast<quintptr>(end)));
        QObject::connect(thread, &QThread::started, [end] { pthread_setspecific(threadEndKey, end); });
    }
    end->exited.store(false);
}

void awaitThreadEnd(QThread *thread)
{
    ThreadEnd *end = tsanPresent() ? threadEndOf(thread) : nullptr;
    if (!end)
        return;
    // Bounded: a thread whose start failed never exits.
    const QDeadlineTimer bound(5000);
    while (!end->exited.load() && !bound.hasExpired())
        sched_yield();
    acquire(thread);
}

__attribute__((constructor)) void registerDeliveryHook()
{
    if (!tsanPresent())
        return;
    pthread_key_create(&threadEndKey, threadExited);
    QInternal::registerCallback(QInternal::EventNotifyCallback, beforeDelivery);
}

} // namespace

// QMutex: locked and unlocked out of line by QMutexLocker and by the project's code.
void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto real = next<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    beforeLock(this, 0);
    real(this);
    afterLock(this, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto real = next<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    beforeLock(this, mutexTryLock);
    const bool locked = real(this, timeout);
    afterLock(this, locked ? mutexTryLock : mutexTryLock | mutexTryLockFailed);
    return locked;
}

void QMutex::unlock() noexcept
{
    static auto real = next<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    beforeUnlock(this);
    real(this);
    afterUnlock(this);
}

// QBasicMutex's inline fast path is compiled into the caller (and so instrumented); its slow
// path is not.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto real = next<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    real(this);
    acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto real = next<bool (*)(QBasicMutex *, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    static auto real = next<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    release(this);
    real(this);
}

// QWaitCondition: unlocks and relocks the mutex inside libQt5Core.
bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    static auto real = next<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    beforeUnlock(lockedMutex);
    afterUnlock(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    acquire(this);
    beforeLock(lockedMutex, 0);
    afterLock(lockedMutex, 0);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    static auto real = next<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP6QMutexm");
    beforeUnlock(lockedMutex);
    afterUnlock(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    acquire(this);
    beforeLock(lockedMutex, 0);
    afterLock(lockedMutex, 0);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock *lockedReadWriteLock, QDeadlineTimer deadline)
{
    static auto real = next<bool (*)(QWaitCondition *, QReadWriteLock *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    release(lockedReadWriteLock);
    const bool woken = real(this, lockedReadWriteLock, deadline);
    acquire(this);
    acquire(lockedReadWriteLock);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock *lockedReadWriteLock, unsigned long time)
{
    static auto real = next<bool (*)(QWaitCondition *, QReadWriteLock *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    release(lockedReadWriteLock);
    const bool woken = real(this, lockedReadWriteLock, time);
    acquire(this);
    acquire(lockedReadWriteLock);
    return woken;
}

void QWaitCondition::wakeOne()
{
    static auto real = next<void (*)(QWaitCondition *)>("_ZN14QWaitCondition7wakeOneEv");
    release(this);
    real(this);
}

void QWaitCondition::wakeAll()
{
    static auto real = next<void (*)(QWaitCondition *)>("_ZN14QWaitCondition7wakeAllEv");
    release(this);
    real(this);
}

// QReadWriteLock: ordered as one lock; readers are ordered among themselves too, which hides
// nothing that a reader may legally do.
void QReadWriteLock::lockForRead()
{
    static auto real = next<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock11lockForReadEv");
    real(this);
    acquire(this);
}

void QReadWriteLock::lockForWrite()
{
    static auto real = next<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock12lockForWriteEv");
    real(this);
    acquire(this);
}

bool QReadWriteLock::tryLockForRead()
{
    static auto real = next<bool (*)(QReadWriteLock *)>("_ZN14QReadWriteLock14tryLockForReadEv");
    const bool locked = real(this);
    if (locked)
        acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    static auto real = next<bool (*)(QReadWriteLock *, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite()
{
    static auto real = next<bool (*)(QReadWriteLock *)>("_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool locked = real(this);
    if (locked)
        acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    static auto real = next<bool (*)(QReadWriteLock *, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QReadWriteLock::unlock()
{
    static auto real = next<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock6unlockEv");
    release(this);
    real(this);
}

// QSemaphore
void QSemaphore::acquire(int n)
{
    static auto real = next<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    real(this, n);
    ::acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static auto real = next<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = real(this, n);
    if (acquired)
        ::acquire(this);
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static auto real = next<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = real(this, n, timeout);
    if (acquired)
        ::acquire(this);
    return acquired;
}

void QSemaphore::release(int n)
{
    static auto real = next<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    ::release(this);
    real(this, n);
}

// QThread: pthread_create (seen by ThreadSanitizer) orders start() before the thread's run;
// its end is ordered before wait() returns as described at ThreadEnd.
void QThread::start(Priority priority)
{
    static auto real = next<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    prepareThreadEnd(this);
    real(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static auto real = next<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        awaitThreadEnd(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    static auto real = next<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        awaitThreadEnd(this);
    return ended;
}

// Queued calls and posted events.
void QCoreApplication::postEvent(QObject *receiver, QEvent *event, int priority)
{
    static auto real = next<void (*)(QObject *, QEvent *, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    release(event);
    real(receiver, event, priority);
}

void QObject::deleteLater()
{
    static auto real = next<void (*)(QObject *)>("_ZN7QObject11deleteLaterEv");
    release(this);
    real(this);
}

void QMetaObject::activate(QObject *sender, int signalIndex, void **arguments)
{
    static auto real = next<void (*)(QObject *, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiPPv");
    release(sender);
    real(sender, signalIndex, arguments);
}

void QMetaObject::activate(QObject *sender, const QMetaObject *metaObject, int localSignalIndex,
                           void **arguments)
{
    static auto real = next<void (*)(QObject *, const QMetaObject *, int, void **)>(
        "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    release(sender);
    real(sender, metaObject, localSignalIndex, arguments);
}

void QMetaObject::activate(QObject *sender, int signalOffset, int localSignalIndex, void **arguments)
{
    static auto real = next<void (*)(QObject *, int, int, void **)>(
        "_ZN11QMetaObject8activateEP7QObjectiiPPv");
    release(sender);
    real(sender, signalOffset, localSignalIndex, arguments);
}

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot,
                                   Qt::ConnectionType type, void *ret)
{
    static auto real = next<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    release(object);
    return real(object, AnnotatedSlot::wrap(slot), type, ret);
}

bool QMetaObject::invokeMethod(QObject *object, const char *member, Qt::ConnectionType type,
                               QGenericReturnArgument ret, QGenericArgument a0, QGenericArgument a1,
                               QGenericArgument a2, QGenericArgument a3, QGenericArgument a4,
                               QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                               QGenericArgument a8, QGenericArgument a9)
{
    using Real = bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument);
    static auto real = next<Real>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument"
        "16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    release(object);
    return real(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

QMetaObject::Connection QObject::connectImpl(const QObject *sender, void **signal, const QObject *receiver,
                                            void **slotPointer, QtPrivate::QSlotObjectBase *slot,
                                            Qt::ConnectionType type, const int *types,
                                            const QMetaObject *senderMetaObject)
{
    using Real = QMetaObject::Connection (*)(const QObject *, void **, const QObject *, void **,
                                             QtPrivate::QSlotObjectBase *, Qt::ConnectionType, const int *,
                                             const QMetaObject *);
    static auto real = next<Real>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    return real(sender, signal, receiver, slotPointer, AnnotatedSlot::wrap(slot), type, types, senderMetaObject);
}

void QTimer::singleShotImpl(int msec, Qt::TimerType timerType, const QObject *receiver,
                            QtPrivate::QSlotObjectBase *slot)
{
    static auto real = next<void (*)(int, Qt::TimerType, const QObject *, QtPrivate::QSlotObjectBase *)>(
        "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
    real(msec, timerType, receiver, AnnotatedSlot::wrap(slot));
}
