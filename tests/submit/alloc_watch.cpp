// alloc_watch.cpp: malloc and free of the test program, forwarding to the C
// library and recording the watching thread's calls without allocating.
#include "alloc_watch.h"

#include <errno.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QOR_WATCH_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QOR_WATCH_OFF 1
#endif
#endif

namespace qortest {

#ifndef QOR_WATCH_OFF
enum { WATCH_SLOTS = 512 };
static thread_local bool watching;
static thread_local size_t failing;
static thread_local HeapEvent seen[WATCH_SLOTS];
static thread_local int seenCount;

static void note(bool released, void *ptr, size_t size) {
    if (seenCount < WATCH_SLOTS) seen[seenCount] = HeapEvent{released, ptr, size};
    seenCount++;
}
#endif

AllocWatch::AllocWatch() {
#ifndef QOR_WATCH_OFF
    seenCount = 0;
    failing = 0;
    watching = true;
#endif
}

AllocWatch::~AllocWatch() {
#ifndef QOR_WATCH_OFF
    watching = false;
    failing = 0;
#endif
}

void AllocWatch::failSize(size_t size) {
#ifndef QOR_WATCH_OFF
    failing = size;
#else
    (void)size;
#endif
}

std::vector<HeapEvent> AllocWatch::events() {
#ifndef QOR_WATCH_OFF
    watching = false;
    failing = 0;
    int n = seenCount < WATCH_SLOTS ? seenCount : WATCH_SLOTS;
    EXPECT_LE(seenCount, WATCH_SLOTS) << "heap events beyond the watch's room were dropped";
    return std::vector<HeapEvent>(seen, seen + n);
#else
    return {};
#endif
}

// Probes once: under valgrind, or any tool that replaces the allocator
// everywhere, this program's malloc is never called.
bool AllocWatch::available() {
#ifndef QOR_WATCH_OFF
    static int probed = -1;
    if (probed < 0) {
        AllocWatch watch;
        void *volatile p = malloc(12345);
        free(p);
        probed = allocationsOf(watch.events(), 12345).size() == 1;
    }
    return probed == 1;
#else
    return false;
#endif
}

std::vector<Taken> allocationsOf(const std::vector<HeapEvent> &events, size_t size) {
    std::vector<Taken> out;
    for (const HeapEvent &e : events)
        if (!e.released && e.size == size) out.push_back(Taken{e.ptr, wasReleased(events, e.ptr)});
    return out;
}

bool wasReleased(const std::vector<HeapEvent> &events, const void *ptr) {
    for (const HeapEvent &e : events)
        if (e.released && e.ptr == ptr) return true;
    return false;
}

}  // namespace qortest

#ifndef QOR_WATCH_OFF
extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

// Every malloc/free of the process (the VM's too) passes here; only the
// watching thread pays for more than one test of a thread-local flag.
extern "C" void *malloc(size_t size) {
    using namespace qortest;
    if (watching && failing != 0 && size == failing) {
        failing = 0;  // once: whatever runs next (the VM raising) may allocate
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    if (watching && p != nullptr) note(false, p, size);
    return p;
}

extern "C" void free(void *ptr) {
    using namespace qortest;
    if (watching && ptr != nullptr) note(true, ptr, 0);
    __libc_free(ptr);
}
#endif
