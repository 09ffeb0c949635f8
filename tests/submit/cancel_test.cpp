// cancel_test.cpp: aio_cancel2 withdraws a parked request by its call id and
// says whether it did; the control-block hooks do nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "submit_fixture.h"

namespace qortest {
namespace {

const uint32_t SHOWN_READ = 0x80000019u;
const uint32_t SHOWN_READWRITE = 0x8000001du;

class CancelTest : public SubmitTest {
protected:
    // Parks a read (or, on a full socket, a write) of `count` buffers.
    void park(jlong chan, int isRead, int64_t callId, int count = 3) {
        Block req(count);
        req->channel = chan;
        req->callId = callId;
        for (int i = 0; i < count; i++) req->buffers[i] = {(int64_t)(intptr_t)buf_, 4};
        ASSERT_EQ(multiIO(req.handle(), 9, count, isRead, false, true, false), 1);
    }
    char buf_[16] = {};
};

TEST_F(CancelTest, WithdrawsAParkedReadAndKeepsTheRegistration) {
    auto [local, peer] = socketPair();
    (void)peer;
    jlong chan = channel(local);
    park(chan, READ, 21);
    EpollEvent *rec = record(chan);
    void *vec = rec->preadvec;
    mark();
    EXPECT_EQ(cancel(chan, 21), 0);
    EXPECT_EQ(traced(), format(">aio_1cancel2\n>aio_1cancel2 pIOChan = %p\n", (void *)rec) +
                            ">aio_1cancel2 pIOChan->readvecount = 3\n" +
                            format(">aio_1cancel2: Cancelling a read for fd %d preadvec = %p\n",
                                   local, vec) +
                            "<aio_1cancel2\n");
    EXPECT_EQ(rec->readPending, 0);
    EXPECT_EQ(rec->preadvec, nullptr);
    EXPECT_EQ(rec->readveccount, 3) << "the vector is released, its count kept";
    EXPECT_EQ(rec->readCallId, 21);
    EXPECT_EQ(rec->registered, 1);
    auto interest = epollInterest(epfd_);
    ASSERT_EQ(interest.count(local), 1u);
    EXPECT_EQ(interest[local].mask, SHOWN_READ);
}

TEST_F(CancelTest, WithdrawsAParkedWriteWhenTheReadSideDiffers) {
    int local;
    jlong chan = parkingChannel(&local);
    park(chan, WRITE, 8);
    EpollEvent *rec = record(chan);
    mark();
    EXPECT_EQ(cancel(chan, 8), 0);
    EXPECT_EQ(traced(), format(">aio_1cancel2\n>aio_1cancel2 pIOChan = %p\n", (void *)rec) +
                            format(">aio_1cancel2: Cancelling a write for fd %d\n", local) +
                            "<aio_1cancel2\n");
    EXPECT_EQ(rec->writePending, 0);
    EXPECT_EQ(rec->pwritevec, nullptr);
    EXPECT_EQ(rec->writeveccount, 3) << "the vector is released, its count kept";
    EXPECT_EQ(epollInterest(epfd_)[local].mask, SHOWN_READWRITE);
}

// The count a withdrawal keeps is what the next write's trace line shows, and
// a disposal afterwards frees nothing twice.
TEST_F(CancelTest, NextWriteTracesTheWithdrawnWritesCount) {
    int local;
    jlong chan = parkingChannel(&local);
    park(chan, WRITE, 8, 5);
    ASSERT_EQ(cancel(chan, 8), 0);
    Block req(1);
    req->channel = chan;
    req->callId = 9;
    req->buffers[0] = {(int64_t)(intptr_t)buf_, 4};
    mark();
    ASSERT_EQ(multiIO(req.handle(), 9, 1, WRITE, false, true, false), 1);
    EXPECT_NE(traced().find(format(" aio_multiIO3: writev fd %i pwritevec ", local)), std::string::npos);
    EXPECT_NE(traced().find(" writeveccount 5 \n"), std::string::npos) << traced();
    EXPECT_EQ(record(chan)->writeveccount, 1);
}

// 1 whenever nothing was withdrawn, and then the channel is as it was.
TEST_F(CancelTest, ReturnsOneAndChangesNothingWhenNothingIsWithdrawn) {
    struct Case {
        const char *name;
        bool readParked, writeParked;  // with call ids 5 and 6
        bool readEndedWithId6;         // a read with id 6 was parked and withdrawn
        int64_t cancelId;
    };
    const Case cases[] = {
        {"never parked, call id 0", false, false, false, 0},
        {"id of neither side", true, true, false, 7},
        {"same low 32 bits only", true, false, false, 5 + (1LL << 32)},
        {"read side matches but is not parked", false, true, true, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jlong chan = parkingChannel();
        EpollEvent *rec = record(chan);
        if (c.readEndedWithId6) {
            park(chan, READ, 6);
            ASSERT_EQ(cancel(chan, 6), 0);
        }
        if (c.readParked) park(chan, READ, 5);
        if (c.writeParked) park(chan, WRITE, 6);
        EpollEvent before = *rec;
        EXPECT_EQ(cancel(chan, c.cancelId), 1);
        expectSameParked(before, *rec);
    }
}

TEST_F(CancelTest, SecondCancelOfTheSameRequestReturnsOne) {
    jlong chan = parkingChannel();
    for (int isRead : {READ, WRITE}) {
        SCOPED_TRACE(isRead ? "read" : "write");
        park(chan, isRead, 30 + isRead);
        EXPECT_EQ(cancel(chan, 30 + isRead), 0);
        EXPECT_EQ(cancel(chan, 30 + isRead), 1);
    }
}

// After a withdrawal the readiness finds nothing parked: no completion, and
// the channel remembers it was readable.
TEST_F(CancelTest, HarvestCompletesNothingAfterAWithdrawal) {
    auto [local, peer] = socketPair();
    jlong chan = channel(local);
    park(chan, READ, 40);
    ASSERT_EQ(cancel(chan, 40), 0);
    ASSERT_EQ(write(peer, "data", 4), 4);
    Block done(1);
    EXPECT_EQ(harvestInto(done, 2000, port_), 0);
    EXPECT_EQ(done->complete, 0);
    EXPECT_EQ(record(chan)->unrequested & UNREQ_READABLE, UNREQ_READABLE);
}

// A harvester and a cancellation race for the same parked read: exactly one
// of them ends it, and the cancellation says which.
TEST_F(CancelTest, EitherTheHarvestOrTheCancellationEndsARequest) {
    auto [local, peer] = socketPair();
    jlong chan = channel(local);
    int withdrawn = 0, harvested = 0;
    for (int64_t id = 1; id <= 200; id++) {
        park(chan, READ, id, 1);
        ASSERT_EQ(write(peer, "x", 1), 1);
        Block done(1);
        std::atomic<int> completed{-1};
        std::atomic<bool> started{false};
        std::thread harvester([&] {
            env();  // attached before the main thread is told to go on
            started = true;
            completed = harvestInto(done, 2000, port_);
            vm()->DetachCurrentThread();
        });
        while (!started) std::this_thread::yield();
        if (id % 2 == 0) std::this_thread::yield();  // vary who is first
        int r = cancel(chan, id);
        harvester.join();
        ASSERT_TRUE((r == 0) != (completed == 1))
            << "call id " << id << ": cancel " << r << ", completions " << completed;
        if (r == 0) {
            withdrawn++;
            char c;
            ASSERT_EQ(read(local, &c, 1), 1);  // the byte nobody took
        } else {
            harvested++;
            EXPECT_EQ(done->callId, id);
            EXPECT_EQ(done->bytes, 1);
        }
        EXPECT_EQ(record(chan)->readPending, 0);
        EXPECT_EQ(record(chan)->preadvec, nullptr);
    }
    RecordProperty("withdrawn", withdrawn);
    RecordProperty("harvested", harvested);
}

TEST_F(CancelTest, BlockHooksDoNothing) {
    mark();
    Java_com_qor_io_async_AsyncLibrary_aio_1initIOCB(env(), nullptr);
    Java_com_qor_io_async_AsyncLibrary_aio_1termIOCB(env(), nullptr);
    EXPECT_EQ(traced(), "");
    EXPECT_FALSE(takeException().present);
}

}  // namespace
}  // namespace qortest
