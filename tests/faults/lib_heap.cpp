// lib_heap.cpp: malloc, calloc, realloc and free of the test program,
// forwarding to the C library's own entry points. Nothing here allocates:
// the table of live library blocks is static and the counters are plain
// atomics or thread-locals of the executable.
#include "lib_heap.h"

#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers bring their own malloc, so the replacements below are left out and libHeapReady
// answers false, which makes the tests skip.
#define QOR_HEAP_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define QOR_HEAP_OFF 1
#endif
#endif

extern "C" {
// glibc's own entry points; calling malloc by its usual name from the replacement would recurse
// into it.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace qorfault {

// The library's code as a half-open address range. While textHi is 0 no address lies inside it, so
// nothing is counted as the library's.
static std::atomic<uintptr_t> textLo{0}, textHi{0};
// `allocations` counts attempts, failed ones included; `failBase` is its value when a failure was
// last armed.
static std::atomic<long> allocations{0}, faults{0}, failAt{0}, failBase{0};
static __thread bool threadCounting;
static __thread long threadCount;

// Live library blocks: open addressing, 0 = empty, 1 = removed.
// Room for the backlog test's 100,000 retired records and then some.
enum { TABLE = 1 << 18 };
static uintptr_t table[TABLE];
static std::atomic<long> live{0};
static std::atomic_flag tableLock = ATOMIC_FLAG_INIT;

// A spin lock held for one scope. Nothing under it may allocate or free a library block, because
// the replacements would then wait for the lock this thread already holds.
struct Guard {
    Guard() {
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { tableLock.clear(std::memory_order_release); }
};

// The shift drops the low four bits, which are zero in blocks aligned to 16 bytes; the mask keeps
// the slot within 0 to 262143.
static size_t slotOf(uintptr_t p) { return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull) & (TABLE - 1); }

[[maybe_unused]] static void remember(void *ptr) {
    Guard g;
    uintptr_t p = (uintptr_t)ptr;
    for (size_t i = slotOf(p), n = 0; n < TABLE; i = (i + 1) & (TABLE - 1), n++) {
        // Takes an empty or a removed slot, whichever comes first. The search wraps, so slot
        // 262143 is followed by slot 0.
        if (table[i] <= 1) {
            table[i] = p;
            live++;
            return;
        }
    }
}

[[maybe_unused]] static void forget(void *ptr) {
    // Spares frees the lock while no library block is live. A block is recorded before malloc
    // returns it, so its own free cannot see 0 here.
    if (live.load(std::memory_order_relaxed) == 0) return;
    Guard g;
    uintptr_t p = (uintptr_t)ptr;
    for (size_t i = slotOf(p), n = 0; n < TABLE && table[i] != 0; i = (i + 1) & (TABLE - 1), n++) {
        if (table[i] == p) {
            // The slot is marked removed, not empty, to keep later entries reachable. If A and B
            // both hash to slot 5 and B sits in 6, emptying 5 when A is freed would end the search
            // for B there.
            table[i] = 1;
            live--;
            return;
        }
    }
}

// Judges by the direct caller, so memory that the C library allocates for itself during a library
// call is not counted.
[[maybe_unused]] static bool fromLibrary(void *ret) {
    uintptr_t r = (uintptr_t)ret;
    return r >= textLo.load(std::memory_order_relaxed) && r < textHi.load(std::memory_order_relaxed);
}

// One library allocation is about to be made: true when it is the one to fail.
[[maybe_unused]] static bool nextLibraryAllocationFails() {
    long k = ++allocations;
    long n = failAt.load();
    // With a base of 40 and n = 3, attempt 43 fails and 44 succeeds again, so an armed failure
    // strikes once at most.
    if (n > 0 && k - failBase.load() == n) {
        faults++;
        return true;
    }
    return false;
}

[[maybe_unused]] static int findText(struct dl_phdr_info *info, size_t, void *) {
    // The library is mapped under its soname's file, libqorasync.so.<major>[.<minor>...].
    const char *slash = strrchr(info->dlpi_name, '/');
    static const char wanted[] = "libqorasync.so";
    if (slash == nullptr || strncmp(slash + 1, wanted, sizeof wanted - 1) != 0) return 0;
    // sizeof counts the terminating zero, which makes up for the slash, so `rest` points just past
    // the name. "libqorasync.so.1" is accepted and "libqorasync.sox" is not.
    const char *rest = slash + sizeof wanted;
    if (*rest != '\0' && *rest != '.') return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            textLo = info->dlpi_addr + ph.p_vaddr;
            textHi = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
            // A nonzero result stops dl_iterate_phdr, so the first executable segment of the first
            // match is used.
            return 1;
        }
    }
    return 0;
}

bool libHeapReady() {
#ifdef QOR_HEAP_OFF
    return false;
#else
    // Searches again on each call until the range is found, so a call made before the library is
    // loaded does no harm to a later one.
    if (textHi.load() == 0) dl_iterate_phdr(findText, nullptr);
    return textHi.load() != 0;
#endif
}

long libAllocations() { return allocations.load(); }
long libLive() { return live.load(); }
long faultsInjected() { return faults.load(); }

void failNthLibAllocation(long n) {
    // The base is set before the number, so the new number is not measured against the old base.
    // An n of 0 disarms.
    failBase = allocations.load();
    failAt = n;
}

// Flag and count belong to the thread, not the object, so a second watch on the same thread would
// restart the first one's count.
ThreadAllocations::ThreadAllocations() {
    threadCount = 0;
    threadCounting = true;
}
ThreadAllocations::~ThreadAllocations() { threadCounting = false; }
long ThreadAllocations::count() const { return threadCount; }

}  // namespace qorfault

#ifndef QOR_HEAP_OFF
using namespace qorfault;

extern "C" {

// Must not be inlined, or the return address would no longer be that of the code that called
// malloc.
__attribute__((noinline)) void *malloc(size_t size) {
    if (threadCounting) threadCount++;
    if (!fromLibrary(__builtin_return_address(0))) return __libc_malloc(size);
    if (nextLibraryAllocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    if (p != nullptr) remember(p);
    return p;
}

__attribute__((noinline)) void *calloc(size_t n, size_t size) {
    if (threadCounting) threadCount++;
    if (!fromLibrary(__builtin_return_address(0))) return __libc_calloc(n, size);
    if (nextLibraryAllocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(n, size);
    if (p != nullptr) remember(p);
    return p;
}

__attribute__((noinline)) void *realloc(void *old, size_t size) {
    if (threadCounting) threadCount++;
    bool lib = fromLibrary(__builtin_return_address(0));
    if (lib && nextLibraryAllocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_realloc(old, size);
    // When realloc fails for a nonzero size the old block is still valid and stays in the table.
    // With size 0 glibc frees it and returns null, so it has to be forgotten.
    if (p != nullptr || size == 0) {
        if (old != nullptr) forget(old);
        if (lib && p != nullptr) remember(p);
    }
    return p;
}

__attribute__((noinline)) void free(void *ptr) {
    if (ptr == nullptr) return;
    // Forgotten before it is released: afterwards another thread could be given the same address
    // and record it, and this call would remove the new entry. It applies to any caller, so a
    // library block freed elsewhere also leaves the table.
    forget(ptr);
    __libc_free(ptr);
}

}  // extern "C"
#endif
