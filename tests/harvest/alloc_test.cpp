// alloc_test.cpp: the harvest takes nothing from the heap, neither on a
// wait that times out nor on one that performs a parked read.
#include <unistd.h>

#include "harvest_fixture.h"
#include "submit/alloc_watch.h"

namespace qortest {
namespace {

TEST_F(HarvestTest, HarvestDoesNotAllocate) {
    if (!AllocWatch::available()) GTEST_SKIP() << "a sanitizer owns the allocator";
    Ends ends = socketPair();
    jlong chan = channel(ends.local);
    std::string buf(8, '\0');
    ASSERT_EQ(parkRead(chan, 1, &buf), 1);
    ASSERT_EQ(write(ends.peer, "data", 4), 4);
    Block block(1);
    jlong addr = block.handle();
    JNIEnv *e = env();
    jlongArray arr = e->NewLongArray(1);
    e->SetLongArrayRegion(arr, 0, 1, &addr);
    std::vector<HeapEvent> events;
    {
        AllocWatch watch;
        EXPECT_EQ(getioev(arr, 1, 1000, port_), 1);
        EXPECT_EQ(getioev(arr, 1, 0, port_), 0);
        events = watch.events();
    }
    size_t mallocs = 0;
    for (const HeapEvent &ev : events) mallocs += ev.released ? 0 : 1;
    // The parked read's vector is released here; nothing is taken.
    EXPECT_EQ(mallocs, 0u);
    e->DeleteLocalRef(arr);
}

}  // namespace
}  // namespace qortest
