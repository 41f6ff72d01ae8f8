// ThreadSanitizer builds only: QSharedDataPointer's detach check as an acquire load, for the
// reason given in qrefcount.h next to this file.
#include <QtCore/qglobal.h>
#include <QtCore/qatomic.h>
#include <QtCore/qhash.h>
#include <QtCore/qhashfunctions.h>
#define loadRelaxed loadAcquire
#include_next <QtCore/qshareddata.h>
#undef loadRelaxed
