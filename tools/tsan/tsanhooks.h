#pragma once

// What every part of the annotation library shares: ThreadSanitizer's acquire and release
// (weak, so the library loads into uninstrumented processes too, where they do nothing) and
// the next definition of an interposed Qt function.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
}

namespace vxtsan {

inline bool tsanPresent()
{
    return __tsan_acquire != nullptr;
}

inline void acquire(const void *key)
{
    if (tsanPresent())
        __tsan_acquire(const_cast<void *>(key));
}

inline void release(const void *key)
{
    if (tsanPresent())
        __tsan_release(const_cast<void *>(key));
}

template<typename Function>
Function next(const char *symbol)
{
    void *found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "qtsyncannotations: %s not found\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

} // namespace vxtsan
