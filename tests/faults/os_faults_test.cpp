// os_faults_test.cpp: failures the kernel produces for real. Descriptor
// exhaustion (RLIMIT_NOFILE lowered in this process, then restored), a
// loopback peer that resets or half-closes while requests are parked, a
// hang-up with data still buffered, a port whose epoll descriptor is gone and
// a channel whose descriptor was closed before its disposal.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "fault_support.h"
#include "frame/fd_limit.h"

namespace qorfault {
namespace {

using namespace qortest;

// Provokes real kernel errors and checks how the library reports them: the pending exception, the
// text added to the trace, and the fields of port and channel records. The descriptor tests start
// and stop the library themselves, because the lowered limit has to cover just the one call under
// test. The peer tests get a running library and a port from their fixture, park a request on a
// socket, disturb the other end or a descriptor, then harvest and inspect the completion block. A
// parked submission returns 1 and one that finishes at once returns 0, so the return values also
// show which path was taken.
constexpr const char *kNoEpoll = "Problem creating epoll file descriptor";

class DescriptorExhaustion : public NativeTest {};

TEST_F(DescriptorExhaustion, InitReportsEmfileAndSucceedsOnceDescriptorsAreBack) {
    findClass("com/qor/io/async/AsyncException");  // loaded while the jar can be read
    TraceSince trace;
    {
        // If the lowest free descriptor is 7, the soft limit becomes 8: the trace file opens as 7
        // and the epoll instance then fails with EMFILE, 24. The scope ends before the checks, so
        // that they can open files again.
        DescriptorLimit limit(1);  // room for the trace file only
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(initWith("com/qor/io/async/AsyncException"), 12);
    }
    expectOsReport(trace, "aio_init", kNoEpoll, EMFILE);
    EXPECT_EQ(trace.text(),
              ">aio_init\n"
              " aio_init: Initialized the exception class\n"
              " aio_init: Problem creating epoll file descriptor(system error = 24)\n");
    EXPECT_EQ(newPort(), 0) << "the library is not initialised after the failure";
    expectInternalReport(trace, "aio_newCompletionPort", "Library not initialized");

    // The failed call must not count as an initialisation, or this one would raise an exception
    // instead of making ports available.
    init();
    jlong port = newPort();
    expectNoException();
    ASSERT_NE(port, 0);
    closePort(port);
    shutdown();
}

TEST_F(DescriptorExhaustion, NewPortReportsEmfileAndLeavesNothing) {
    init();
    int epolls = openByKind().epoll;
    TraceSince trace;
    jlong port;
    {
        // The trace is already open here, so no spare descriptor is needed and the port's epoll
        // instance is the first to be refused.
        DescriptorLimit limit(0);
        ASSERT_TRUE(limit.ok());
        port = newPort();
    }
    EXPECT_EQ(port, 0);
    expectOsReport(trace, "newCompletionPort", kNoEpoll, EMFILE);
    // The error path is expected to return without writing the exit line.
    EXPECT_EQ(trace.text().find("<aio_newCompletionPort\n"), std::string::npos);
    // Equal counts show that the failed call left no epoll descriptor behind.
    EXPECT_EQ(openByKind().epoll, epolls);

    port = newPort();
    expectNoException();
    ASSERT_NE(port, 0);
    closePort(port);
    shutdown();
}

// A port, a channel on one end of a connection, and completion blocks.
class PeerFaults : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        init();
        port_ = newPort();
        ASSERT_NE(port_, 0);
    }
    // Order matters: the channel goes first, while its descriptor and port still exist, then the
    // sockets, the port and the library. A test that disposes of its own channel must set chan_ to
    // 0, or it would be disposed of twice.
    void TearDown() override {
        if (chan_ != 0) dispose(chan_);
        tcp_.reset();  // after the disposal: the library needs the descriptor
        closePort(port_);
        shutdown();
        NativeTest::TearDown();
    }

    // Submits one buffer on chan_, as a read when isRead is 1 and as a write when it is 0. The
    // block holds only the buffer's address, so the buffer must stay alive until the request is
    // harvested.
    jint park(Block &req, jlong callId, char *buf, int len, jint isRead) {
        req->channel = chan_;
        req->callId = callId;
        req->buffers[0] = {(int64_t)(intptr_t)buf, len};
        return multiIO(req.handle(), 0, 1, isRead, false, true, false);
    }

    // A loopback connection; the library gets `ours`, parked full.
    TcpPair &connectionWithFullSendSide() {
        tcp_ = std::make_unique<TcpPair>();
        chan_ = prepare(tcp_->ours, port_);
        // With no room left to send, even a one-byte write cannot finish at once and has to park.
        fillUntilBlocked(tcp_->ours);
        return *tcp_;
    }

    jlong port_ = 0;
    jlong chan_ = 0;
    std::unique_ptr<TcpPair> tcp_;
};

// Writes to a reset peer raise SIGPIPE; the VM normally handles it. Keeps
// the process alive should this VM have left the default in place.
class PipeSignalIgnored {
public:
    PipeSignalIgnored() {
        // A null new action only reads the current handler. The destructor puts back what was read
        // here, whether or not it was replaced.
        sigaction(SIGPIPE, nullptr, &saved_);
        if (saved_.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    }
    ~PipeSignalIgnored() { sigaction(SIGPIPE, &saved_, nullptr); }

private:
    struct sigaction saved_;
};

TEST_F(PeerFaults, ResetPeerFailsParkedReadThenParkedWrite) {
    PipeSignalIgnored pipeSignal;
    TcpPair &tcp = connectionWithFullSendSide();
    char out = 'w', in[16];
    Block wreq(1), rreq(1);
    ASSERT_EQ(park(wreq, 2, &out, 1, 0), 1);
    ASSERT_EQ(park(rreq, 1, in, sizeof in, 1), 1);

    // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
    struct linger abort = {1, 0};
    ASSERT_EQ(setsockopt(tcp.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    close(tcp.peer);
    tcp.peer = -1;

    // Readable and writable at once: the read goes first, the write follows
    // from the re-arm.
    Block done(1);
    ASSERT_EQ(harvestOne(port_, done), 1);
    EXPECT_EQ(done->callId, 1);
    EXPECT_EQ(done->errorCode, ECONNRESET);
    EXPECT_EQ(done->bytes, 0);
    EXPECT_EQ(done->complete, 1);
    Block done2(1);
    ASSERT_EQ(harvestOne(port_, done2), 1);
    EXPECT_EQ(done2->callId, 2);
    // The read has already consumed the socket's pending ECONNRESET, so the later write meets a
    // connection that is simply shut, which gives EPIPE and raises SIGPIPE.
    EXPECT_EQ(done2->errorCode, EPIPE);
    EXPECT_EQ(done2->bytes, 0);
    EXPECT_EQ(record(chan_)->readPending, 0);
    EXPECT_EQ(record(chan_)->writePending, 0);
    EXPECT_EQ(record(chan_)->preadvec, nullptr);
    EXPECT_EQ(record(chan_)->pwritevec, nullptr);
}

TEST_F(PeerFaults, HalfClosedPeerEndsParkedReadAndStillTakesParkedWrite) {
    TcpPair &tcp = connectionWithFullSendSide();
    char out = 'w', in[16];
    Block wreq(1), rreq(1);
    ASSERT_EQ(park(wreq, 2, &out, 1, 0), 1);
    ASSERT_EQ(park(rreq, 1, in, sizeof in, 1), 1);

    // The two-argument call is the socket function, not the library's shutdown. It ends only the
    // peer's sending, so the peer can still receive the parked byte.
    ASSERT_EQ(shutdown(tcp.peer, SHUT_WR), 0);
    Block done(1);
    ASSERT_EQ(harvestOne(port_, done), 1);
    EXPECT_EQ(done->callId, 1);
    EXPECT_EQ(done->errorCode, 107) << "end of stream";
    EXPECT_EQ(done->bytes, 0);
    EXPECT_EQ(record(chan_)->writePending, 1) << "the write waits for room";

    JNIEnv *e = env();
    jlongArray slots = e->NewLongArray(1);
    Block done2(1);
    jlong addr = done2.handle();
    e->SetLongArrayRegion(slots, 0, 1, &addr);
    int got = 0;
    // One drain may not free enough room for the socket to count as writable, so each round drains
    // again before harvesting. The loop stops at the first completion; after 100 empty rounds the
    // assertion below fails.
    for (int round = 0; round < 100 && got == 0; round++) {
        drain(tcp.peer);
        got = getioev(slots, 1, 100, port_);
    }
    e->DeleteLocalRef(slots);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(done2->callId, 2);
    EXPECT_EQ(done2->errorCode, 0);
    EXPECT_EQ(done2->bytes, 1);
}

TEST_F(PeerFaults, HangUpDeliversEveryBufferedByteBeforeEndOfStream) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    chan_ = prepare(sv[0], port_);
    char in[4];
    Block req(1);
    ASSERT_EQ(park(req, 1, in, sizeof in, 1), 1);
    TraceSince trace;
    // Ten bytes against a four-byte buffer: the parked read takes 0123, and six bytes are still
    // buffered when the peer has gone.
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    close(sv[1]);

    Block done(1);
    ASSERT_EQ(harvestOne(port_, done), 1);
    EXPECT_EQ(done->errorCode, 0);
    EXPECT_EQ(done->bytes, 4);
    EXPECT_EQ(std::string(in, 4), "0123");
    unsigned mask = 0;
    std::string text = trace.text();
    size_t at = text.find("events mask=");
    ASSERT_NE(at, std::string::npos);
    sscanf(text.c_str() + at, "events mask=%X", &mask);
    EXPECT_TRUE(mask & 0x10) << "the event carries EPOLLHUP: mask " << std::hex << mask;

    // The rest comes at once, parking allowed or not, and only then the end.
    std::string rest;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("read " + std::to_string(i + 2));
        // Resetting both fields keeps a result left from the previous read from passing the
        // checks.
        req->errorCode = req->bytes = -1;
        ASSERT_EQ(park(req, 10 + i, in, sizeof in, 1), 0) << "nothing is parked";
        // The first two rounds return 4567 and 89; the third finds nothing left and reports the
        // end with 0 bytes.
        if (i < 2) {
            EXPECT_EQ(req->errorCode, 0);
            rest.append(in, (size_t)req->bytes);
        } else {
            EXPECT_EQ(req->errorCode, 107);
            EXPECT_EQ(req->bytes, 0);
        }
    }
    EXPECT_EQ(rest, "456789");
    dispose(chan_);
    chan_ = 0;
    close(sv[0]);
}

TEST_F(PeerFaults, HarvestOnClosedPortDescriptorReportsEbadfAndKeepsTheArray) {
    int efd = portRecord(port_)->epoll_fd;
    // The descriptor is closed behind the library's back, so the port record still holds a number
    // that epoll_wait rejects with EBADF.
    ASSERT_EQ(close(efd), 0);
    Block a(1), b(1);
    jlong addrs[2] = {a.handle(), b.handle()};
    JNIEnv *e = env();
    jlongArray slots = e->NewLongArray(2);
    e->SetLongArrayRegion(slots, 0, 2, addrs);
    TraceSince trace;
    EXPECT_EQ(getioev(slots, 2, 0, port_), 0);
    expectOsReport(trace, "aio_getioev", "Error getting IO epoll event", EBADF);
    EXPECT_NE(trace.text().find("<aio_getioev3, retval = 0\n"), std::string::npos);
    jlong after[2] = {0, 0};
    // A failed harvest must leave both block addresses in their slots, or the caller would lose
    // track of its blocks.
    e->GetLongArrayRegion(slots, 0, 2, after);
    EXPECT_EQ(after[0], addrs[0]);
    EXPECT_EQ(after[1], addrs[1]);
    e->DeleteLocalRef(slots);
    // Closing the port closes this number again: give it a placeholder.
    int placeholder = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(placeholder, efd), efd);
    close(placeholder);
}

TEST_F(PeerFaults, DescriptorClosedBeforeDisposalStrandsTheRecord) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Kept in a local variable, not chan_, because TearDown would otherwise dispose of the channel
    // once more.
    jlong chan = prepare(sv[0], port_);
    char in[4];
    // Parking a read gets the descriptor registered with epoll; without that, the disposal would
    // have nothing to remove.
    ASSERT_EQ(submitOne(chan, 1, in, sizeof in, 1), 1);
    ASSERT_EQ(record(chan)->registered, 1);
    // Closing the last reference takes the socket out of the epoll set, and the number is no
    // longer valid, so the removal during disposal fails.
    close(sv[0]);

    TraceSince trace;
    dispose(chan);
    expectInternalReport(trace, "aio_dispose", "Unable to remove fd from epoll file set");
    EXPECT_EQ(trace.text().find("<aio_dispose\n"), std::string::npos);
    // The record is marked dead although the removal failed, which is why the second disposal
    // below is recognised. Reading it here relies on the stranded record not being freed.
    EXPECT_EQ(record(chan)->magic, DEAD_MAGIC);
    EXPECT_NE(record(chan)->preadvec, nullptr) << "a stranded record keeps its vector";
    EXPECT_EQ(portRecord(port_)->head, nullptr) << "a stranded record is not retired";

    dispose(chan);
    expectInternalReport(trace, "aio_dispose", "Double Dispose");
    close(sv[1]);
}

}  // namespace
}  // namespace qorfault
