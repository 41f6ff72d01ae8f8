// QtDBus for ThreadSanitizer. libQt5DBus calls QMutex, QWaitCondition, QReadWriteLock,
// QCoreApplication::postEvent and QMetaObject::activate through the dynamic linker, so the
// annotations in qtsyncannotations.cpp already order its handovers between the caller and the
// connection thread. A blocking call (QDBusConnection::call) waits for its reply on the pending
// call's mutex and wait condition, which the connection thread takes and wakes once the reply
// is in; when the reply is already there the caller reads it without the mutex, but that read
// is QtDBus's own, of memory no project code has touched. Signals and the replies of
// asynchronous calls reach the receiver's thread as posted events.
//
// What remains is the end of a pending call, here.

#include "tsanhooks.h"

extern "C" {
void __tsan_ignore_thread_begin() __attribute__((weak));
void __tsan_ignore_thread_end() __attribute__((weak));
}

// QDBusPendingCall's destructor frees the pending call with a tail call to operator delete, so
// ThreadSanitizer takes the free for the destructor's caller's (project code) instead of
// libQt5DBus's, which qt.supp tells it to ignore, and checks it against the connection thread's
// unlock of the call's mutex: ordered by the call's reference count, inside libQt5DBus. The
// destructor runs nothing but QtDBus's code; here it counts as inside libQt5DBus.
extern "C" void vxtsanPendingCallDestructor(void *call) __asm__("_ZN16QDBusPendingCallD2Ev");
extern "C" void vxtsanPendingCallDestructor(void *call)
{
    static auto real = vxtsan::next<void (*)(void *)>("_ZN16QDBusPendingCallD2Ev");
    if (!vxtsan::tsanPresent()) {
        real(call);
        return;
    }
    __tsan_ignore_thread_begin();
    real(call);
    __tsan_ignore_thread_end();
}
extern "C" void vxtsanPendingCallCompleteDestructor(void *call)
    __asm__("_ZN16QDBusPendingCallD1Ev") __attribute__((alias("_ZN16QDBusPendingCallD2Ev")));
