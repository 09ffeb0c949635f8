// alloc_count_test.cpp: the paths that must not touch the heap: a harvest,
// and an immediate request of up to 10 buffers. Above 10 buffers an
// immediate request takes exactly one vector and gives it back.
#include <sys/socket.h>
#include <unistd.h>

#include "fault_support.h"
#include "lib_heap.h"

namespace qorfault {
namespace {

using namespace qortest;

// Each test starts with a new port and a socket pair: sv_[0] is registered with the port as chan_,
// and sv_[1] is the test's own end for feeding it. TearDown also runs after a skip or a failed
// assertion in SetUp, so a zero handle or a descriptor of -1 marks what was never made.
class HeapUse : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        if (!libHeapReady()) GTEST_SKIP() << "the allocator cannot be watched in this build";
        init();
        port_ = newPort();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        chan_ = prepare(sv_[0], port_);
        ASSERT_NE(chan_, 0);
    }
    void TearDown() override {
        if (chan_ != 0) dispose(chan_);
        if (port_ != 0) closePort(port_);
        for (int fd : sv_)
            if (fd >= 0) close(fd);
        NativeTest::TearDown();
    }
    jlong port_ = 0;
    jlong chan_ = 0;
    int sv_[2] = {-1, -1};
};

struct Immediate {
    const char *name;
    int buffers;
    int isRead;
    // One number is compared with both counters, so an allocation by any other code on the calling
    // thread fails the case even when the library itself made none.
    long allocations;  // by the library, and by the thread as a whole
};

void PrintTo(const Immediate &c, std::ostream *os) { *os << c.name; }

class ImmediateHeapUse : public HeapUse, public ::testing::WithParamInterface<Immediate> {};

TEST_P(ImmediateHeapUse, AllocatesOnlyAboveTenBuffers) {
    const Immediate &c = GetParam();
    char bytes[16] = {};
    if (c.isRead) {
        ASSERT_EQ(write(sv_[1], "0123456789ABCDEF", c.buffers), c.buffers);
    }
    Block req(c.buffers);
    req->channel = chan_;
    req->callId = 1;
    // Each buffer is one byte at the next address of `bytes`, so a case may have at most 16
    // buffers.
    for (int i = 0; i < c.buffers; i++) req->buffers[i] = {(int64_t)(intptr_t)(bytes + i), 1};

    long before = libAllocations();
    long live = libLive();
    long thread;
    jint r;
    {
        // The scope holds only the call and the reading of its count, so that what the checks
        // below allocate is not counted.
        ThreadAllocations watch;
        r = multiIO(req.handle(), 0, c.buffers, c.isRead, false, true, false);
        thread = watch.count();
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(req->bytes, c.buffers);
    EXPECT_EQ(libAllocations() - before, c.allocations);
    // With 11 buffers the allocation count rises by 1 while the live count stays put, which shows
    // that the vector was freed.
    EXPECT_EQ(libLive(), live) << "the vector is released before the call returns";
    EXPECT_EQ(thread, c.allocations) << "allocations on the calling thread";
}

INSTANTIATE_TEST_SUITE_P(Requests, ImmediateHeapUse,
                         ::testing::Values(Immediate{"Read1", 1, 1, 0},
                                           Immediate{"Read10", 10, 1, 0},
                                           Immediate{"Write1", 1, 0, 0},
                                           Immediate{"Write10", 10, 0, 0},
                                           Immediate{"Read11", 11, 1, 1},
                                           Immediate{"Write11", 11, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// One wait that completes a parked read, and one that times out.
TEST_F(HeapUse, HarvestAllocatesNothing) {
    char in[4];
    Block req(1), done(1);
    req->channel = chan_;
    req->callId = 9;
    req->buffers[0] = {(int64_t)(intptr_t)in, sizeof in};
    // Nothing has been written to sv_[1] yet, so the read parks and the call returns 1; the write
    // below then makes it ready.
    ASSERT_EQ(multiIO(req.handle(), 0, 1, 1, false, true, false), 1);
    ASSERT_EQ(write(sv_[1], "data", 4), 4);

    JNIEnv *e = env();
    jlongArray slots = e->NewLongArray(1);
    jlong addr = done.handle();
    e->SetLongArrayRegion(slots, 0, 1, &addr);
    // The order matters: the first wait takes the only completion, so the second, with a time-out
    // of 0, finds nothing and returns 0.
    for (int timeout : {2000, 0}) {
        SCOPED_TRACE(timeout ? "a completion" : "a time-out");
        long before = libAllocations();
        long thread;
        jint got;
        {
            ThreadAllocations watch;
            got = getioev(slots, 1, timeout, port_);
            thread = watch.count();
        }
        EXPECT_EQ(got, timeout ? 1 : 0);
        EXPECT_EQ(libAllocations(), before);
        EXPECT_EQ(thread, 0) << "allocations on the harvesting thread, the VM's included";
    }
    // Checked after both waits, so it also shows that the time-out left the first wait's result in
    // the block.
    EXPECT_EQ(done->bytes, 4);
    e->DeleteLocalRef(slots);
}

}  // namespace
}  // namespace qorfault
