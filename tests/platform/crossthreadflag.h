#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <QtGlobal>

#include <cstdlib>

// A flag that one thread raises and another waits for, always with a bound.
class CrossThreadFlag
{
public:
    void raise()
    {
        QMutexLocker lock(&mutex);
        raised = true;
        changed.wakeAll();
    }

    bool wait(int timeoutMs)
    {
        QMutexLocker lock(&mutex);
        QDeadlineTimer bound(timeoutMs);
        while (!raised) {
            if (!changed.wait(&mutex, bound))
                return raised;
        }
        return true;
    }

    bool isRaised() const
    {
        QMutexLocker lock(&mutex);
        return raised;
    }

private:
    mutable QMutex mutex;
    QWaitCondition changed;
    bool raised = false;
};

// For a thread that a test started and that may still use the test's state: returning from the
// test would leave it running into freed memory, so the whole process ends here, saying why.
[[noreturn]] inline void abandonTest(const char *reason)
{
    qFatal("%s", reason);
    std::abort(); // qFatal does not say that it never returns
}
