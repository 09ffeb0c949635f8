// lib_heap.h: the test program's own malloc family. It tells allocations made
// directly by libqorasync (the caller's return address lies in the library's
// text) from everybody else's, keeps count of them and of those still live,
// and can make the n-th library allocation fail. The VM's allocations are
// never failed. Not available when a sanitizer owns the allocator.
#pragma once

namespace qorfault {

// Finds libqorasync's text once; false when the allocator cannot be watched.
bool libHeapReady();

// Library allocations (malloc, calloc, realloc) since the program started,
// and how many of them are not yet freed.
long libAllocations();
long libLive();

// From the next library allocation on, the n-th (counted from 1) returns null
// with errno ENOMEM; 0 turns failing off. `faultsInjected` counts the nulls
// returned so far.
void failNthLibAllocation(long n);
long faultsInjected();

// Every allocation of the calling thread, whoever makes it, while counting.
class ThreadAllocations {
public:
    ThreadAllocations();
    ~ThreadAllocations();
    ThreadAllocations(const ThreadAllocations &) = delete;
    ThreadAllocations &operator=(const ThreadAllocations &) = delete;
    long count() const;
};

}  // namespace qorfault
