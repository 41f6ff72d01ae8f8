// QThreadPool for ThreadSanitizer. The pool hands a runnable to a worker thread, and tells
// waitForDone() that it has finished, under its own lock inside libQt5Core, which
// ThreadSanitizer does not see. Each runnable started from outside libQt5Core is wrapped: the
// starting thread releases the wrapper, the worker acquires it before the work and releases
// the pool after it, and waitForDone() acquires the pool once the pool has drained.

#include "tsanhooks.h"

#include <QRunnable>
#include <QThreadPool>

#include <functional>
#include <mutex>
#include <unordered_map>

using vxtsan::acquire;
using vxtsan::next;
using vxtsan::release;

namespace {

class AnnotatedRunnable : public QRunnable
{
public:
    AnnotatedRunnable(QRunnable *wrapped, const QThreadPool *owner) : inner(wrapped), pool(owner)
    {
        setAutoDelete(true); // the pool deletes the wrapper; the wrapper deletes what it owns
        release(this);
    }

    ~AnnotatedRunnable() override
    {
        acquire(this); // where the pool drops a runnable it never ran (clear(), a failed tryStart)
        forget(this);
        if (inner && inner->autoDelete())
            delete inner;
    }

    static QRunnable *wrap(QRunnable *runnable, const QThreadPool *pool)
    {
        if (!runnable || !vxtsan::tsanPresent())
            return runnable;
        auto *wrapper = new AnnotatedRunnable(runnable, pool);
        std::lock_guard<std::mutex> lock(queuedMutex);
        queued.emplace(runnable, wrapper);
        return wrapper;
    }

    // The wrapper of a runnable the pool still queues, for tryTake().
    static AnnotatedRunnable *queuedWrapperOf(QRunnable *runnable)
    {
        std::lock_guard<std::mutex> lock(queuedMutex);
        const auto found = queued.find(runnable);
        return found == queued.end() ? nullptr : found->second;
    }

    // Gives the runnable back to its owner: the wrapper goes without deleting it.
    void disown() { inner = nullptr; }

    void run() override
    {
        acquire(this);
        forget(this);
        inner->run();
        release(pool);
    }

private:
    static void forget(AnnotatedRunnable *wrapper)
    {
        std::lock_guard<std::mutex> lock(queuedMutex);
        for (auto it = queued.begin(); it != queued.end(); ++it) {
            if (it->second == wrapper) {
                queued.erase(it);
                return;
            }
        }
    }

    QRunnable *inner;
    const QThreadPool *const pool;
    static std::mutex queuedMutex;
    static std::unordered_multimap<QRunnable *, AnnotatedRunnable *> queued;
};

std::mutex AnnotatedRunnable::queuedMutex;
std::unordered_multimap<QRunnable *, AnnotatedRunnable *> AnnotatedRunnable::queued;

} // namespace

void QThreadPool::start(QRunnable *runnable, int priority)
{
    static auto real = next<void (*)(QThreadPool *, QRunnable *, int)>("_ZN11QThreadPool5startEP9QRunnablei");
    real(this, AnnotatedRunnable::wrap(runnable, this), priority);
}

bool QThreadPool::tryStart(QRunnable *runnable)
{
    static auto real = next<bool (*)(QThreadPool *, QRunnable *)>("_ZN11QThreadPool8tryStartEP9QRunnable");
    QRunnable *wrapped = AnnotatedRunnable::wrap(runnable, this);
    if (real(this, wrapped))
        return true;
    if (wrapped != runnable) {
        // Not started: the caller keeps its runnable.
        static_cast<AnnotatedRunnable *>(wrapped)->disown();
        delete wrapped;
    }
    return false;
}

// Qt builds these two on start(QRunnable *) inside libQt5Core, out of reach of the one above.
void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    if (functionToRun)
        start(QRunnable::create(std::move(functionToRun)), priority);
}

bool QThreadPool::tryStart(std::function<void()> functionToRun)
{
    if (!functionToRun)
        return false;
    QRunnable *runnable = QRunnable::create(std::move(functionToRun));
    if (tryStart(runnable))
        return true;
    delete runnable;
    return false;
}

bool QThreadPool::tryTake(QRunnable *runnable)
{
    static auto real = next<bool (*)(QThreadPool *, QRunnable *)>("_ZN11QThreadPool7tryTakeEP9QRunnable");
    AnnotatedRunnable *wrapper = AnnotatedRunnable::queuedWrapperOf(runnable);
    if (!wrapper)
        return real(this, runnable);
    if (!real(this, wrapper))
        return false;
    // Taken: the caller owns its runnable again, as with an unwrapped one.
    wrapper->disown();
    delete wrapper;
    return true;
}

bool QThreadPool::waitForDone(int msecs)
{
    static auto real = next<bool (*)(QThreadPool *, int)>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, msecs);
    if (done)
        acquire(this);
    return done;
}

// The pool's destructor waits for its runnables inside libQt5Core: the thread that destroys a
// pool (a member or a local, whose destructor is called through the dynamic linker) acquires
// the pool afterwards, as after waitForDone().
extern "C" void vxtsanThreadPoolDestructor(QThreadPool *pool) __asm__("_ZN11QThreadPoolD2Ev");
extern "C" void vxtsanThreadPoolDestructor(QThreadPool *pool)
{
    static auto real = next<void (*)(QThreadPool *)>("_ZN11QThreadPoolD2Ev");
    real(pool);
    acquire(pool);
}
extern "C" void vxtsanThreadPoolCompleteDestructor(QThreadPool *pool)
    __asm__("_ZN11QThreadPoolD1Ev") __attribute__((alias("_ZN11QThreadPoolD2Ev")));
