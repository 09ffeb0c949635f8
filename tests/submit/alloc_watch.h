// alloc_watch.h: records the heap allocations and releases the calling
// thread makes while a watch is open, and can make one allocation size fail,
// so tests can see which vector arrays the library takes and gives back.
#pragma once

#include <stddef.h>

#include <vector>

namespace qortest {

struct HeapEvent {
    bool released;  // false: malloc returned ptr; true: free(ptr)
    void *ptr;
    size_t size;    // malloc only
};

// Only this thread's malloc/free calls between construction and events()
// are recorded. Not available when a sanitizer owns the allocator.
class AllocWatch {
public:
    AllocWatch();
    ~AllocWatch();
    AllocWatch(const AllocWatch &) = delete;
    AllocWatch &operator=(const AllocWatch &) = delete;
    void failSize(size_t size);  // the next malloc(size) while watched returns null
    std::vector<HeapEvent> events();  // closes the watch
    static bool available();
};

// Allocations of exactly `size` bytes, and whether each was released again.
struct Taken {
    void *ptr;
    bool released;
};
std::vector<Taken> allocationsOf(const std::vector<HeapEvent> &events, size_t size);
bool wasReleased(const std::vector<HeapEvent> &events, const void *ptr);

}  // namespace qortest
