// alloc_failure_test.cpp: a whole life cycle of the library run once for
// every allocation the library makes, with that one allocation failing. Each
// failure must be reported as the library's failure tables say, must leave
// nothing half done (no record, no epoll descriptor, no half-parked request),
// and the same step must succeed when tried again.
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "fault_support.h"
#include "lib_heap.h"

namespace qorfault {
namespace {

using namespace qortest;

enum { EXTRA_CHANNELS = 64 };  // with the first: 65 disposals, one trim

// Runs `call`; true when an allocation was made to fail during it.
template <class Call>
bool failedOnce(Call call) {
    // The fault counter decides, not the result of `call`, so a call that fails for some other
    // reason is not mistaken for an injected failure.
    long before = faultsInjected();
    call();
    return faultsInjected() != before;
}

// Runs `call` and checks that the library allocated nothing during it.
template <class Call>
void withoutAllocation(const char *what, Call call) {
    // The counter rises for each attempt, so an allocation that was made to fail would show here
    // too.
    long before = libAllocations();
    call();
    EXPECT_EQ(libAllocations(), before) << what << " allocated";
}

// The pending flag, the vector and its count must be clear together; a flag cleared beside a
// leftover vector would be a half-parked request.
void expectReadNotParked(jlong chan) {
    EXPECT_EQ(record(chan)->readPending, 0);
    EXPECT_EQ(record(chan)->preadvec, nullptr);
    EXPECT_EQ(record(chan)->readveccount, 0);
}

void expectWriteNotParked(jlong chan) {
    EXPECT_EQ(record(chan)->writePending, 0);
    EXPECT_EQ(record(chan)->pwritevec, nullptr);
    EXPECT_EQ(record(chan)->writeveccount, 0);
}

// One life cycle. Every step that allocates is written as: try; if the
// injected failure hit it, check the failure's outcome and try once more.
class Lifecycle {
public:
    // The tally belongs to the test and outlives this object, so that hits add up over all runs
    // while sockets and handles are new in each.
    explicit Lifecycle(std::map<std::string, int> &hits) : hits_(hits) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv_);
        socketpair(AF_UNIX, SOCK_STREAM, 0, extra_);
    }
    ~Lifecycle() {
        for (int fd : {sv_[0], sv_[1], extra_[0], extra_[1]}) close(fd);
    }

    void run() {
        withoutAllocation("aio_init", [] { init(); });
        using Step = void (Lifecycle::*)();
        // Each step builds on what the earlier ones left. openPort supplies port_ and
        // registerFirst supplies chan_; parkedRead1 must be the first to park, because it expects
        // a channel not yet registered with epoll; parkedWrite expects the read interest that step
        // left; disposeAll ends the use of chan_.
        for (Step step : {&Lifecycle::openPort, &Lifecycle::registerFirst,
                          &Lifecycle::immediateRead11, &Lifecycle::parkedRead1,
                          &Lifecycle::parkedRead11ThenCancel, &Lifecycle::parkedWrite,
                          &Lifecycle::disposeAll}) {
            (this->*step)();
            // A failed ASSERT returns only from the step it is in, so without this check the later
            // steps would go on with a handle of 0.
            if (::testing::Test::HasFatalFailure()) return;
        }
        withoutAllocation("aio_closeport2", [&] { closePort(port_); });
        withoutAllocation("aio_shutdown", [] { shutdown(); });
        expectNoException();
    }

private:
    void hit(const char *site) { hits_[site]++; }

    void openPort() {
        // Taken before the attempt, so that an epoll descriptor left open by the failed port shows
        // as a higher count.
        int epolls = openByKind().epoll;
        // The mark is set before the attempt, so a report left in the trace by an earlier step
        // cannot satisfy the check.
        TraceSince trace;
        if (failedOnce([&] { port_ = newPort(); })) {
            hit("aio_newCompletionPort: port record");
            EXPECT_EQ(port_, 0);
            expectInternalReport(trace, "aio_newCompletionPort", "Unable to obtain epollType");
            EXPECT_EQ(openByKind().epoll, epolls) << "the failed port's epoll descriptor stays open";
            // Only one allocation number is chosen per run and it has been used up, so this second
            // try meets no injected failure.
            port_ = newPort();
        }
        expectNoException();
        ASSERT_NE(port_, 0);
    }

    void registerFirst() { registerChannel(sv_[0], &chan_); }

    // Serves the first channel and the 64 extra ones alike. Both count under the same site name,
    // whichever of the 65 registrations was hit.
    void registerChannel(int fd, jlong *chan) {
        TraceSince trace;
        if (failedOnce([&] { *chan = prepare(fd, port_); })) {
            hit("aio_prepare2: channel record");
            EXPECT_EQ(*chan, 0);
            expectInternalReport(trace, "aio_prepare2", "Unable to obtain epoll_event structure!");
            EXPECT_NE(trace.text().find(" getEpollEvent: ERROR Could not allocate memory for "
                                        "EpollEvent structure"),
                      std::string::npos);
            *chan = prepare(fd, port_);
        }
        expectNoException();
        ASSERT_NE(*chan, 0);
    }

    // Fills a request block with `n` one-byte buffers and sentinel results.
    static void request(Block &b, jlong chan, jlong callId, char *bytes, int n) {
        b->channel = chan;
        b->callId = callId;
        // Success overwrites these with 0 and a byte count, so finding -1 in both after a failure
        // proves that the block was not touched.
        b->errorCode = -1;
        b->bytes = -1;
        for (int i = 0; i < n; i++) b->buffers[i] = {(int64_t)(intptr_t)(bytes + i), 1};
    }

    void immediateRead11() {
        char in[11];
        // The data is there before the read, so the request completes at once, and 11 buffers are
        // one more than can be served without a vector.
        ASSERT_EQ(write(sv_[1], "0123456789A", 11), 11);
        Block req(11);
        request(req, chan_, 1, in, 11);
        TraceSince trace;
        jint r = -1;
        auto submit = [&] { r = multiIO(req.handle(), 0, 11, 1, false, true, false); };
        if (failedOnce(submit)) {
            hit("aio_multiIO3: vector of an immediate request");
            EXPECT_EQ(r, 0);
            expectInternalReport(trace, "aio_multiIO3", "Unable to obtain iovec array");
            EXPECT_EQ(req->errorCode, -1);
            EXPECT_EQ(req->bytes, -1);
            // The bytes must still be in the socket for the second try, which expects to read all
            // 11 of them.
            EXPECT_EQ(pendingBytes(sv_[0]), 11) << "no transfer may be attempted";
            expectReadNotParked(chan_);
            submit();
        }
        expectNoException();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(req->errorCode, 0);
        EXPECT_EQ(req->bytes, 11);
        EXPECT_EQ(std::string(in, 11), "0123456789A");
        expectReadNotParked(chan_);
    }

    void parkedRead1() {
        char in[1];
        Block req(1);
        request(req, chan_, 21, in, 1);
        TraceSince trace;
        jint r = -1;
        // The step before read all 11 bytes, so the socket is empty and the request has to park.
        // Parking takes a vector even for a single buffer.
        auto submit = [&] { r = multiIO(req.handle(), 5, 1, 1, false, true, false); };
        if (failedOnce(submit)) {
            hit("aio_multiIO3: vector of a parked request of 1 buffer");
            EXPECT_EQ(r, 0);
            expectInternalReport(trace, "aio_multiIO3", "Unable to obtain iovec array");
            EXPECT_EQ(req->errorCode, -1);
            EXPECT_EQ(req->bytes, -1);
            expectReadNotParked(chan_);
            // This is the channel's first parked request, so a failed vector must leave the
            // descriptor out of the port's epoll set altogether.
            EXPECT_EQ(record(chan_)->registered, 0);
            EXPECT_EQ(epollInterest(portRecord(port_)->epoll_fd).count(sv_[0]), 0u);
            submit();
        }
        expectNoException();
        ASSERT_EQ(r, 1);
        EXPECT_EQ(record(chan_)->readPending, 1);
        EXPECT_EQ(epollInterest(portRecord(port_)->epoll_fd)[sv_[0]].mask, 0x80000019u);

        // The byte makes the parked read ready; the harvest must then deliver call 21 and clear
        // the read fields without allocating.
        ASSERT_EQ(write(sv_[1], "x", 1), 1);
        Block done(1);
        withoutAllocation("aio_getioev3", [&] { ASSERT_EQ(harvestOne(port_, done), 1); });
        EXPECT_EQ(done->callId, 21);
        EXPECT_EQ(done->bytes, 1);
        EXPECT_EQ(in[0], 'x');
        expectReadNotParked(chan_);
    }

    void parkedRead11ThenCancel() {
        char in[11];
        Block req(11);
        request(req, chan_, 31, in, 11);
        TraceSince trace;
        jint r = -1;
        // No data is waiting, so the read parks. The channel has been in the epoll set since the
        // step before, which is why the failure branch checks only the parked fields.
        auto submit = [&] { r = multiIO(req.handle(), 0, 11, 1, false, true, false); };
        if (failedOnce(submit)) {
            hit("aio_multiIO3: vector of a parked request of 11 buffers");
            EXPECT_EQ(r, 0);
            expectInternalReport(trace, "aio_multiIO3", "Unable to obtain iovec array");
            EXPECT_EQ(req->errorCode, -1);
            EXPECT_EQ(req->bytes, -1);
            expectReadNotParked(chan_);
            submit();
        }
        expectNoException();
        ASSERT_EQ(r, 1);
        EXPECT_EQ(record(chan_)->readveccount, 11);
        // Cancelling must drop the vector as well as the flag. Whether its memory was really freed
        // shows in the live count that the test compares after the run.
        withoutAllocation("aio_cancel2", [&] { EXPECT_EQ(cancel(chan_, 31), 0); });
        EXPECT_EQ(record(chan_)->readPending, 0);
        EXPECT_EQ(record(chan_)->preadvec, nullptr);
    }

    void parkedWrite() {
        // With the send buffer full even one byte cannot be written, so the request parks instead
        // of completing at once.
        fillUntilBlocked(sv_[0]);
        char out[1] = {'w'};
        Block req(1);
        request(req, chan_, 41, out, 1);
        TraceSince trace;
        jint r = -1;
        auto submit = [&] { r = multiIO(req.handle(), 0, 1, 0, false, true, false); };
        if (failedOnce(submit)) {
            hit("aio_multiIO3: vector of a parked write");
            EXPECT_EQ(r, 0);
            expectInternalReport(trace, "aio_multiIO3", "Unable to obtain iovec array");
            EXPECT_EQ(req->errorCode, -1);
            EXPECT_EQ(req->bytes, -1);
            expectWriteNotParked(chan_);
            // The interest is still the one set by the parked reads, so the failed write must
            // leave it unchanged.
            EXPECT_EQ(epollInterest(portRecord(port_)->epoll_fd)[sv_[0]].mask, 0x80000019u)
                << "a write that was not parked must not arm writability";
            submit();
        }
        expectNoException();
        ASSERT_EQ(r, 1);
        // The mask differs from the one for reads by 4, the EPOLLOUT bit, so reads stay armed
        // beside the write.
        EXPECT_EQ(epollInterest(portRecord(port_)->epoll_fd)[sv_[0]].mask, 0x8000001du);

        // Emptying the peer's side makes room again, which lets the harvest complete the parked
        // write.
        drain(sv_[1]);
        Block done(1);
        withoutAllocation("aio_getioev3", [&] { ASSERT_EQ(harvestOne(port_, done), 1); });
        EXPECT_EQ(done->callId, 41);
        EXPECT_EQ(done->errorCode, 0);
        EXPECT_EQ(done->bytes, 1);
        expectWriteNotParked(chan_);
    }

    void disposeAll() {
        jlong extra[EXTRA_CHANNELS];
        for (jlong &c : extra) {
            registerChannel(extra_[0], &c);
            // The assertion in registerChannel returns only from there, so the zero handle is
            // caught here before it could reach dispose.
            if (c == 0) return;
        }
        withoutAllocation("aio_dispose", [&] {
            dispose(chan_);
            for (jlong c : extra) dispose(c);
        });
        expectNoException();
        int retired = 0;
        // The retired records are counted while the port is still open, since the list hangs from
        // its record: 65 disposals less 32 trimmed leave 33.
        for (EpollEvent *r = portRecord(port_)->head; r != nullptr; r = r->next) retired++;
        EXPECT_EQ(retired, 33) << "the 65th disposal trims the 32 oldest";
    }

    std::map<std::string, int> &hits_;
    int sv_[2] = {-1, -1};
    int extra_[2] = {-1, -1};
    jlong port_ = 0;
    jlong chan_ = 0;
};

class AllocationFailure : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        if (!libHeapReady()) GTEST_SKIP() << "the allocator cannot be watched in this build";
    }
};

// Run n makes the nth library allocation fail and expects the life cycle to recover within the
// same run. The loop ends with the first run in which no failure was injected, because n has then
// passed the last allocation, or with the first failed check.
TEST_F(AllocationFailure, EveryLibraryAllocationFailingOnceIsReportedAndRecovered) {
    std::map<std::string, int> hits;
    long n = 1;
    for (;; n++) {
        SCOPED_TRACE("library allocation " + std::to_string(n) + " fails");
        long live = libLive();
        Descriptors fds = openByKind();
        long faults = faultsInjected();
        // Numbering starts afresh from this call, so n means the nth allocation of this run
        // whatever the earlier runs made.
        failNthLibAllocation(n);
        // Every report makes local references, and this thread never
        // returns to Java to drop them: one frame per run.
        ASSERT_EQ(env()->PushLocalFrame(256), 0);
        {
            // The inner scope makes the destructor close the four sockets before the descriptors
            // are counted again.
            Lifecycle script(hits);
            script.run();
        }
        env()->PopLocalFrame(nullptr);
        // Disarms the injection, which is still waiting if the run made fewer than n allocations.
        failNthLibAllocation(0);
        EXPECT_EQ(libLive(), live) << "library allocations left live";
        // Each aio_init opens a trace stream and the library-wide epoll
        // descriptor, which the library keeps for the life of the process.
        Descriptors after = openByKind();
        EXPECT_EQ(after.epoll, fds.epoll + 1);
        EXPECT_EQ(after.traceFiles, fds.traceFiles + 1);
        EXPECT_EQ(after.sockets, fds.sockets);
        if (HasFailure() || faultsInjected() == faults) break;
        ASSERT_LT(n, 1000) << "the life cycle never ran without a failure";
    }
    int injected = 0;
    for (auto &h : hits) {
        std::cout << "[ faults   ] " << h.second << " x " << h.first << "\n";
        injected += h.second;
    }
    std::cout << "[ faults   ] " << injected << " failures injected, clean run at allocation "
              << n << "\n";
    // If a life cycle made 5 allocations, runs 1 to 5 would inject one failure each and run 6
    // would be clean, so the tally must be 6 - 1 = 5. A lower tally means that a failure struck
    // outside the steps that handle one.
    EXPECT_EQ(injected, n - 1) << "every injected failure hit a step that expects it";
    // The six are the port record, the channel record and four vectors: immediate read, parked
    // read of 1 buffer, parked read of 11, and parked write.
    EXPECT_EQ(hits.size(), 6u) << "every allocation site of the life cycle was failed";
}

}  // namespace
}  // namespace qorfault
