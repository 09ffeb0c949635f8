// multiio_test.cpp: aio_multiIO3's immediate attempt, its outcome for every
// result, errno and pair of parking flags, and how a parked request is armed.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "submit_fixture.h"

namespace qortest {
namespace {

const int64_t UNTOUCHED = -7;
const int64_t CALL_ID = 0x123456789abcLL;
const int64_t TAG = 0x5eed;
const uint32_t SHOWN_READ = 0x80000019u;       // 0x80000001 plus ERR|HUP
const uint32_t SHOWN_READWRITE = 0x8000001du;  // 0x80000005 plus ERR|HUP

bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What the descriptor does with the immediate attempt.
enum Kind { DATA, END, NOT_READY, RESET, BAD_FD };

struct Outcome {
    const char *name;
    int isRead;
    Kind kind;
    bool anyError, ifNotReady;
    uint32_t lastEvents;  // as the harvest would have left it
    bool parked;
    int64_t errorCode, bytes;
};

const Outcome kOutcomes[] = {
    {"ReadDataNoFlags", READ, DATA, false, false, 0, false, 0, 5},
    {"ReadDataIfNotReady", READ, DATA, false, true, 0, false, 0, 5},
    {"ReadDataAnyError", READ, DATA, true, false, 0, false, 0, 5},
    {"ReadDataBothFlags", READ, DATA, true, true, 0, false, 0, 5},
    {"ReadEndNoFlags", READ, END, false, false, 0, false, 107, 0},
    {"ReadEndIfNotReady", READ, END, false, true, 0, false, 107, 0},
    {"ReadEndAnyError", READ, END, true, false, 0, false, 107, 0},
    {"ReadEndBothFlags", READ, END, true, true, 0, false, 107, 0},
    {"ReadEagainAnyError", READ, NOT_READY, true, false, 0, true, 0, 0},
    {"ReadEagainBothFlags", READ, NOT_READY, true, true, 0, true, 0, 0},
    {"ReadEagainIfNotReady", READ, NOT_READY, false, true, 0, true, 0, 0},
    {"ReadEagainNoFlags", READ, NOT_READY, false, false, 0, false, 0, 0},
    {"ReadEagainNoFlagsAfterHup", READ, NOT_READY, false, false, EPOLLHUP, false, EAGAIN, 0},
    {"ReadEagainNoFlagsAfterErr", READ, NOT_READY, false, false, EPOLLERR, false, EAGAIN, 0},
    {"ReadEagainNoFlagsAfterInOut", READ, NOT_READY, false, false,
     EPOLLIN | EPOLLOUT | EPOLLRDHUP, false, 0, 0},
    {"ReadResetAnyError", READ, RESET, true, false, 0, true, 0, 0},
    {"ReadResetBothFlags", READ, RESET, true, true, 0, true, 0, 0},
    {"ReadResetIfNotReady", READ, RESET, false, true, 0, false, ECONNRESET, 0},
    // A real failure carries its errno even without flags, so a reset is
    // never reported as a successful empty read.
    {"ReadResetNoFlags", READ, RESET, false, false, 0, false, ECONNRESET, 0},
    {"ReadResetNoFlagsAfterHup", READ, RESET, false, false, EPOLLHUP, false, ECONNRESET, 0},
    {"WriteDataNoFlags", WRITE, DATA, false, false, 0, false, 0, 5},
    {"WriteDataBothFlags", WRITE, DATA, true, true, 0, false, 0, 5},
    {"WriteEagainIfNotReady", WRITE, NOT_READY, false, true, 0, true, 0, 0},
    {"WriteEagainAnyError", WRITE, NOT_READY, true, false, 0, true, 0, 0},
    {"WriteEagainNoFlags", WRITE, NOT_READY, false, false, 0, false, 0, 0},
    {"WriteEagainNoFlagsAfterErr", WRITE, NOT_READY, false, false, EPOLLERR, false, EAGAIN, 0},
    {"WriteBadFdIfNotReady", WRITE, BAD_FD, false, true, 0, false, EBADF, 0},
    {"WriteBadFdAnyError", WRITE, BAD_FD, true, false, 0, true, 0, 0},
    {"WriteBadFdNoFlags", WRITE, BAD_FD, false, false, 0, false, EBADF, 0},
    {"WriteBadFdNoFlagsAfterHup", WRITE, BAD_FD, false, false, EPOLLHUP, false, EBADF, 0},
};

void PrintTo(const Outcome &c, std::ostream *os) { *os << c.name; }

class OutcomeTest : public SubmitTest, public ::testing::WithParamInterface<Outcome> {
protected:
    // A descriptor on which the attempt of `c` ends as its kind says.
    int descriptorFor(const Outcome &c) {
        if (c.kind == RESET) return resetSocket();
        if (c.kind == BAD_FD) {
            auto [rd, wr] = pipePair();
            return c.isRead ? wr : rd;
        }
        auto [local, peer] = socketPair();
        if (c.kind == DATA && c.isRead) {
            EXPECT_EQ(write(peer, "hello", 5), 5);
        }
        if (c.kind == END) {
            EXPECT_EQ(shutdown(peer, SHUT_WR), 0);
        }
        if (c.kind == NOT_READY && !c.isRead) {
            EXPECT_GT(fillUntilBlocked(local), 0u);
        }
        return local;
    }
};

TEST_P(OutcomeTest, SettlesOrParksAsTheResultAndFlagsSay) {
    const Outcome &c = GetParam();
    int fd = descriptorFor(c);
    if (fd < 0) GTEST_SKIP() << "no loopback TCP to reset a connection on";
    jlong chan = channel(fd);
    EpollEvent *rec = record(chan);
    // Readiness bits and the last event mask are the harvest's to set; set
    // them here to the state a harvest would have left.
    rec->unrequested = UNREQ_READABLE | UNREQ_WRITABLE;
    rec->lastEvents = c.lastEvents;

    char buf[16] = "hello";
    Block req(1);
    req->channel = chan;
    req->callId = CALL_ID;
    req->errorCode = UNTOUCHED;
    req->bytes = UNTOUCHED;
    req->jitBufferUsed = UNTOUCHED;  // the harvest's fields: never written here
    req->complete = UNTOUCHED;
    req->buffers[0] = {(int64_t)(intptr_t)buf, c.isRead ? 16 : 5};
    mark();
    jint r = multiIO(req.handle(), TAG, 1, c.isRead, c.anyError, c.ifNotReady, false);
    std::string trace = traced();

    EXPECT_EQ(r, c.parked ? 1 : 0);
    EXPECT_EQ(req->jitBufferUsed, UNTOUCHED);
    EXPECT_EQ(req->complete, UNTOUCHED);
    EXPECT_EQ(rec->unrequested, c.isRead ? UNREQ_WRITABLE : UNREQ_READABLE)
        << "only the bit of the request's own direction is cleared";
    EXPECT_TRUE(endsWith(trace, "<aio_multiIO3\n")) << trace;
    if (c.kind == END) {
        EXPECT_NE(trace.find(format("O byte read/write on fd %d \n", fd)), trace.npos);
    }
    auto interest = epollInterest(epfd_);
    uint16_t pending = c.isRead ? rec->readPending : rec->writePending;
    struct iovec *vec = c.isRead ? rec->preadvec : rec->pwritevec;
    if (!c.parked) {
        EXPECT_EQ(req->errorCode, c.errorCode);
        EXPECT_EQ(req->bytes, c.bytes);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(vec, nullptr);
        EXPECT_EQ(rec->registered, 0);
        EXPECT_EQ(interest.count(fd), 0u) << "a settled request touched the epoll set";
        if (c.kind == DATA && c.isRead) {
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
        return;
    }
    EXPECT_EQ(req->errorCode, UNTOUCHED);
    EXPECT_EQ(req->bytes, UNTOUCHED);
    EXPECT_EQ(pending, 1);
    ASSERT_NE(vec, nullptr);
    EXPECT_EQ(vec[0].iov_base, (void *)buf);
    EXPECT_EQ(c.isRead ? rec->readCallId : rec->writeCallId, CALL_ID);
    EXPECT_EQ(c.isRead ? rec->readTag : rec->writeTag, TAG);
    EXPECT_EQ(c.isRead ? rec->readveccount : rec->writeveccount, 1);
    EXPECT_EQ(rec->registered, 1);
    ASSERT_EQ(interest.count(fd), 1u);
    EXPECT_EQ(interest[fd].mask, c.isRead ? SHOWN_READ : SHOWN_READWRITE);
    EXPECT_EQ(interest[fd].data, (uint64_t)chan);
    EXPECT_EQ(cancel(chan, CALL_ID), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome> &i) {
                             return std::string(i.param.name);
                         });

class MultiIOTest : public SubmitTest {
protected:
    // A request for `count` buffers of `buf` (16 bytes each at most).
    void request(Block &req, jlong chan, int count, int64_t callId = CALL_ID) {
        req->channel = chan;
        req->callId = callId;
        req->errorCode = UNTOUCHED;
        req->bytes = UNTOUCHED;
        for (int i = 0; i < count; i++)
            req->buffers[i] = {(int64_t)(intptr_t)(buf_ + 16 * i), 16};
    }
    char buf_[16 * 8] = {};
};

TEST_F(MultiIOTest, ParkedReadTracesEachStep) {
    auto [local, peer] = socketPair();
    (void)peer;
    jlong chan = channel(local);
    Block req(2);
    request(req, chan, 2);
    mark();
    ASSERT_EQ(multiIO(req.handle(), TAG, 2, READ, false, true, false), 1);
    std::string want =
        ">aio_multiIO3\n" +
        format(" aio_multiIO3: piocb = %p, fd %i, call id = %X \n", (void *)req.iocb, local,
               (unsigned)CALL_ID) +
        format(" aio_multiIO3: unrequested 0 for fd %i \n", local) +
        format(" aio_multiIO3: read for fd %i\n", local) +
        format(" aio_multiIO3: readveccount = 2 preadvec->iov_base %x  \n",
               (unsigned)(uintptr_t)buf_) +
        format(", return(-1) for fd %d \n", local) + ", errno = (11)\n" +
        format("aio_multiIO3:  Requesting async read on fd %d preadvec = %p\n", local,
               (void *)record(chan)->preadvec) +
        " aio_multiIO3: setting up epoll for events: 80000001 \n"
        "<aio_multiIO3\n";
    EXPECT_EQ(traced(), want);
}

// The write trace names this call's vector (stack or heap, so masked here)
// and the count the channel's write side holds before this request.
TEST_F(MultiIOTest, CompletedWriteTracesEachStep) {
    auto [local, peer] = socketPair();
    jlong chan = channel(local);
    record(chan)->writeveccount = 3;  // a value no request of this test stores
    Block req(1);
    request(req, chan, 1);
    memcpy(buf_, "hello", 5);
    req->buffers[0].length = 5;
    mark();
    ASSERT_EQ(multiIO(req.handle(), TAG, 1, WRITE, false, true, false), 0);
    std::string got = traced();
    size_t from = got.find("pwritevec ");
    size_t to = got.find(" writeveccount");
    ASSERT_TRUE(from != got.npos && to != got.npos && to > from) << got;
    got.replace(from + 10, to - from - 10, "VEC");
    std::string want =
        ">aio_multiIO3\n" +
        format(" aio_multiIO3: piocb = %p, fd %i, call id = %X \n", (void *)req.iocb, local,
               (unsigned)CALL_ID) +
        format(" aio_multiIO3: unrequested 0 for fd %i \n", local) +
        format(" aio_multiIO3: writev for fd %i\n", local) +
        format(" aio_multiIO3: writev fd %i pwritevec VEC writeveccount 3 \n", local) +
        format(", return(5) for fd %d \n", local) + "<aio_multiIO3\n";
    EXPECT_EQ(got, want);
    char in[8] = {};
    EXPECT_EQ(read(peer, in, sizeof in), 5);
    EXPECT_EQ(std::string(in, 5), "hello");
}

// Reads add the descriptor once; writes add it or widen the registration.
TEST_F(MultiIOTest, ArmingAddsOnceAndWritesWidenTheMask) {
    struct Step {
        int isRead;
        uint32_t shown;  // mask the kernel shows afterwards
        bool addsLine;   // the read's "setting up epoll" line
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"read, then read again", {{READ, SHOWN_READ, true}, {READ, SHOWN_READ, false}}},
        {"write first", {{WRITE, SHOWN_READWRITE, false}}},
        {"read, then write", {{READ, SHOWN_READ, true}, {WRITE, SHOWN_READWRITE, false}}},
        {"write, then read", {{WRITE, SHOWN_READWRITE, false}, {READ, SHOWN_READWRITE, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int local;
        jlong chan = parkingChannel(&local);
        int64_t id = 1;
        for (const Step &s : c.steps) {
            Block req(1);
            request(req, chan, 1, id);
            mark();
            ASSERT_EQ(multiIO(req.handle(), TAG, 1, s.isRead, false, true, false), 1);
            EXPECT_EQ(traced().find("setting up epoll for events: 80000001") != std::string::npos,
                      s.addsLine);
            auto interest = epollInterest(epfd_);
            ASSERT_EQ(interest.count(local), 1u);
            EXPECT_EQ(interest[local].mask, s.shown);
            EXPECT_EQ(interest[local].data, (uint64_t)chan);
            EXPECT_EQ(record(chan)->registered, 1);
            EXPECT_EQ(cancel(chan, id), 0);
            id++;
        }
    }
}

// Zero buffers move nothing, which reads like end of stream.
TEST_F(MultiIOTest, CountZeroCompletesAsNothingMoved) {
    for (int isRead : {READ, WRITE}) {
        SCOPED_TRACE(isRead ? "read" : "write");
        auto [local, peer] = socketPair();
        ASSERT_EQ(write(peer, "x", 1), 1);
        jlong chan = channel(local);
        Block req(1);
        request(req, chan, 0);
        EXPECT_EQ(multiIO(req.handle(), TAG, 0, isRead, true, true, false), 0);
        EXPECT_EQ(req->errorCode, 107);
        EXPECT_EQ(req->bytes, 0);
        EXPECT_EQ(record(chan)->readPending + record(chan)->writePending, 0);
        char c;
        EXPECT_EQ(read(local, &c, 1), 1) << "the waiting byte was consumed";
    }
}

// Buffers that are all empty move nothing, whichever call their number
// chooses: above 1024 batchIO finds nothing to do and sets no errno, which
// must not be read as a leftover EAGAIN (parking a request that can never
// move a byte) or as some other stale failure.
TEST_F(MultiIOTest, EmptyBuffersCompleteAsNothingMovedAtAnyCount) {
    for (int count : {2, 1024, 1025, 2000}) {
        for (int isRead : {READ, WRITE}) {
            SCOPED_TRACE(std::to_string(count) + (isRead ? " empty buffers read" : " written"));
            auto [local, peer] = socketPair();
            (void)peer;
            jlong chan = channel(local);
            Block req(count);
            request(req, chan, 0);
            for (int i = 0; i < count; i++) req->buffers[i] = {(int64_t)(intptr_t)buf_, 0};
            errno = EAGAIN;  // what an earlier call may have left
            EXPECT_EQ(multiIO(req.handle(), TAG, count, isRead, false, true, false), 0);
            EXPECT_EQ(req->errorCode, 107);
            EXPECT_EQ(req->bytes, 0);
            EXPECT_EQ(record(chan)->readPending + record(chan)->writePending, 0);
        }
    }
}

// A negative count fails readv with EINVAL; parked on any error it has no
// vector to park.
TEST_F(MultiIOTest, NegativeCountCannotBeParked) {
    auto [local, peer] = socketPair();
    (void)peer;
    jlong chan = channel(local);
    Block req(1);
    request(req, chan, 1);
    mark();
    EXPECT_EQ(multiIO(req.handle(), TAG, -1, READ, true, false, false), 0);
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.message, "Unable to obtain iovec array");
    EXPECT_EQ(t.code, -99);
    EXPECT_EQ(req->errorCode, UNTOUCHED);
    EXPECT_EQ(record(chan)->readPending, 0);
    EXPECT_EQ(record(chan)->preadvec, nullptr);
    EXPECT_EQ(record(chan)->registered, 0);
    EXPECT_NE(traced().find(", errno = (22)\n"), std::string::npos);
}

// A buffer supplied at completion time: only a parked request drops the
// addresses, in the block and in the parked vector, for either direction.
TEST_F(MultiIOTest, JitBufferDropsAddressesOnlyWhenParked) {
    for (int isRead : {READ, WRITE}) {
        for (bool ready : {true, false}) {
            SCOPED_TRACE(std::string(isRead ? "read" : "write") + (ready ? ", ready" : ", parked"));
            auto [local, peer] = socketPair();
            if (ready && isRead) {
                ASSERT_EQ(write(peer, "hello", 5), 5);
            }
            if (!ready && !isRead) fillUntilBlocked(local);
            jlong chan = channel(local);
            Block req(3);
            request(req, chan, 3);
            mark();
            ASSERT_EQ(multiIO(req.handle(), TAG, 3, isRead, false, true, true), ready ? 0 : 1);
            std::string jitLine = " aio_multiIO3: useJITBuffer true count = 3 \n";
            EXPECT_EQ(traced().find(jitLine) != std::string::npos, !ready);
            struct iovec *vec = isRead ? record(chan)->preadvec : record(chan)->pwritevec;
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(req->buffers[i].address, ready ? (int64_t)(intptr_t)(buf_ + 16 * i) : 0);
                EXPECT_EQ(req->buffers[i].length, 16);
                if (!ready) {
                    EXPECT_EQ(vec[i].iov_base, nullptr);
                    EXPECT_EQ(vec[i].iov_len, 16u);
                }
            }
            if (!ready) {
                EXPECT_EQ(cancel(chan, CALL_ID), 0);
            }
        }
    }
}

// An arming failure withdraws the request and reports the errno of
// epoll_ctl in the block, with an exception.
struct ArmingCase {
    const char *name;
    int isRead;
    bool removeFirst;  // a registered socket taken out of the set behind the library's back
    int err;
    const char *message;
    uint16_t registered;
};

const ArmingCase kArming[] = {
    {"read on a regular file", READ, false, EPERM, "Unable to add fd for Reads to epoll file set", 0},
    {"write on a regular file", WRITE, false, EPERM, "Unable to add fd to epoll file set", 0},
    {"write whose mask cannot change", WRITE, true, ENOENT, "Unable to add fd to epoll file set", 1},
};

TEST_F(MultiIOTest, ArmingFailureWithdrawsTheRequest) {
    for (const ArmingCase &c : kArming) {
        SCOPED_TRACE(c.name);
        int fd;
        jlong chan;
        if (!c.removeFirst) {
            // Opened for the other direction, the file fails the attempt
            // with EBADF, so asyncOnAnyError parks it.
            fd = own(open("plain.dat", O_CREAT | (c.isRead ? O_WRONLY : O_RDONLY), 0600));
            chan = channel(fd);
        } else {
            auto [local, peer] = socketPair();
            (void)peer;
            fd = local;
            fillUntilBlocked(fd);
            chan = channel(fd);
            Block parked(1);
            request(parked, chan, 1, 99);
            ASSERT_EQ(multiIO(parked.handle(), TAG, 1, READ, false, true, false), 1);
            ASSERT_EQ(epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr), 0);
        }
        Block req(2);
        request(req, chan, 2);
        mark();
        EXPECT_EQ(multiIO(req.handle(), TAG, 2, c.isRead, true, true, true), 0);
        Thrown t = takeException();
        ASSERT_TRUE(t.present);
        EXPECT_EQ(t.className, "com.qor.io.async.AsyncException");
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.kind, "AIO_INTERNAL_ERROR");
        EXPECT_EQ(t.code, -99);
        EXPECT_EQ(req->errorCode, c.err);
        EXPECT_EQ(req->bytes, 0);
        EXPECT_EQ(req->buffers[0].address, 0) << "the dropped addresses stay dropped";
        EpollEvent *rec = record(chan);
        EXPECT_EQ(c.isRead ? rec->readPending : rec->writePending, 0);
        EXPECT_EQ(c.isRead ? rec->preadvec : rec->pwritevec, nullptr);
        EXPECT_EQ(c.isRead ? rec->readveccount : rec->writeveccount, 0);
        EXPECT_EQ(rec->registered, c.registered);
        std::string trace = traced();
        EXPECT_NE(trace.find(format(" aio_multiIO3: %s(system error = -99)\n", c.message)),
                  trace.npos);
        EXPECT_EQ(trace.find("<aio_multiIO3\n"), trace.npos);
        if (c.removeFirst) {
            EXPECT_EQ(rec->readPending, 1) << "the parked read was not the one withdrawn";
            // Put it back so the disposal can take it out again.
            struct epoll_event ev = {INTEREST_READ, {chan == 0 ? nullptr : (void *)rec}};
            ASSERT_EQ(epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev), 0);
        }
    }
}

// One request per direction may be parked. A second one in the same direction
// is refused before any transfer is tried: reading (or writing) past a parked
// request would reorder the stream. It completes at once with EALREADY; the
// first stays parked and is the one the harvest completes.
class SecondRequestTest : public MultiIOTest, public ::testing::WithParamInterface<int> {};

TEST_P(SecondRequestTest, IsRefusedWithEalreadyAndLeavesTheFirstParked) {
    const int isRead = GetParam();
    auto [local, peer] = socketPair();
    fcntl(peer, F_SETFL, O_NONBLOCK);
    if (isRead == WRITE) fillUntilBlocked(local);
    jlong chan = channel(local);
    Block first(1), second(1);
    request(first, chan, 1, 1);
    request(second, chan, 1, 2);
    second->buffers[0].address = (int64_t)(intptr_t)(buf_ + 16);
    memset(buf_, 'a', 16);
    memset(buf_ + 16, 'b', 16);
    ASSERT_EQ(multiIO(first.handle(), TAG, 1, isRead, false, true, false), 1);
    EpollEvent before = *record(chan);
    uint32_t armed = epollInterest(epfd_).at(local).mask;
    if (isRead == READ) {
        ASSERT_EQ(write(peer, "ping", 4), 4);
    } else {
        char sink[65536];
        while (read(peer, sink, sizeof sink) > 0) {
        }
    }

    EXPECT_EQ(multiIO(second.handle(), TAG, 1, isRead, true, true, false), 0);
    EXPECT_FALSE(takeException().present);
    EXPECT_EQ(second->errorCode, EALREADY);
    EXPECT_EQ(second->bytes, 0);
    expectSameParked(before, *record(chan));
    EXPECT_EQ(epollInterest(epfd_).at(local).mask, armed);
    if (isRead == READ) {
        EXPECT_EQ(std::string(buf_ + 16, 4), "bbbb") << "the refused read took data";
    }

    Block slot(1);
    ASSERT_EQ(harvestInto(slot, 2000, port_), 1);
    EXPECT_EQ(slot->callId, 1);
    EXPECT_EQ(slot->errorCode, 0);
    if (isRead == READ) {
        EXPECT_EQ(slot->bytes, 4);
        EXPECT_EQ(std::string(buf_, 4), "ping");
    } else {
        EXPECT_EQ(slot->bytes, 16);
        char in[64] = {};
        EXPECT_EQ(read(peer, in, sizeof in), 16);
        EXPECT_EQ(std::string(in, 16), std::string(16, 'a')) << "the refused write was sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, SecondRequestTest, ::testing::Values(READ, WRITE),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == READ ? "Read" : "Write");
                         });

}  // namespace
}  // namespace qortest
