// retired_heap_test.cpp: records disposed of while a harvest waits stay
// allocated until it has returned, however many there are, and the first
// disposal after it returns gives their memory back.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fault_support.h"
#include "lib_heap.h"

namespace qorfault {
namespace {

using namespace qortest;

constexpr int kDisposals = 100000;

bool harvestInFlight(jlong port) {
    epollType *p = portRecord(port);
    return __atomic_load_n(&p->active[0], __ATOMIC_SEQ_CST) +
               __atomic_load_n(&p->active[1], __ATOMIC_SEQ_CST) != 0;
}

class RetiredHeap : public NativeTest {};

TEST_F(RetiredHeap, BacklogOfALongWaitIsFreedOnceTheHarvestReturns) {
    if (!libHeapReady()) GTEST_SKIP() << "the allocator cannot be watched in this build";
    init();
    long base = libLive();
    jlong port = newPort();
    int sv[2], spare[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, spare), 0);
    jlong chan = prepare(sv[0], port);
    char buf[4];
    ASSERT_EQ(submitOne(chan, 1, buf, 1, 1), 1);
    long live = libLive();

    // A harvest without a time-out, woken only by the data written below.
    Block slot(1);
    jint harvested = -1;
    std::thread harvester([&] {
        harvested = harvestInto(slot, -1, port);
        vm()->DetachCurrentThread();
    });
    for (int i = 0; i < 1000 && !harvestInFlight(port); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(harvestInFlight(port));

    for (int i = 0; i < kDisposals; i++) dispose(prepare(spare[0], port));
    EXPECT_FALSE(takeException().present);
    EXPECT_GE(libLive() - live, kDisposals) << "a record the harvest may hold was freed";

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    harvester.join();
    EXPECT_EQ(harvested, 1);
    dispose(prepare(spare[0], port));
    EXPECT_LE(libLive() - live, 64) << "the backlog outlived the harvest";

    dispose(chan);
    closePort(port);
    EXPECT_EQ(libLive(), base) << "the port's closing frees the rest";
    shutdown();
    for (int fd : {sv[0], sv[1], spare[0], spare[1]}) close(fd);
}

}  // namespace
}  // namespace qorfault
