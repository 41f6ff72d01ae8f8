// ThreadSanitizer builds only (on the include path before Qt's own headers): Qt's reference
// count of implicitly shared data, with its "is this shared?" checks made acquire loads instead
// of relaxed ones. A thread that drops its copy releases; the thread that then finds the data
// unshared and writes to it in place must acquire, or ThreadSanitizer reports the other
// thread's earlier reads of that copy as a race. On x86 the two loads are the same instruction.
#include <QtCore/qatomic.h>
#define loadRelaxed loadAcquire
#include_next <QtCore/qrefcount.h>
#undef loadRelaxed
