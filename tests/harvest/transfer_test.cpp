// transfer_test.cpp: the transfer the harvest performs for a parked request:
// each kind of result, buffers supplied by the completion block, the vector
// sizes that pick read, readv or the batched transfer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "after_wait.h"
#include "harvest_fixture.h"

namespace qortest {
namespace {

// Checks what a harvest does with a parked request once epoll reports its descriptor: complete it
// with data, complete it with an error, or leave it parked. The result tests prepare the peer,
// harvest once, and compare the block, the channel's record and the trace; the vector tests vary
// the number of buffers to see which transfer is used. For a would-block result, a callback given
// to runAfterNextWait empties the socket after the wait, so the event is reported but the read
// finds nothing.
enum ReadOutcome { DATA, END_OF_STREAM, RESET, WOULD_BLOCK };

struct ResultCase {
    const char *name;
    ReadOutcome outcome;
    bool jit;  // parked without a buffer; the completion block supplies one
};

void PrintTo(const ResultCase &c, std::ostream *os) { *os << c.name; }

const ResultCase kResults[] = {
    {"Data", DATA, false},
    {"DataIntoCompletionBuffer", DATA, true},
    {"EndOfStream", END_OF_STREAM, false},
    {"EndOfStreamWithdrawsCompletionBuffer", END_OF_STREAM, true},
    {"Reset", RESET, false},
    {"ResetWithdrawsCompletionBuffer", RESET, true},
    {"WouldBlock", WOULD_BLOCK, false},
    {"WouldBlockWithdrawsCompletionBuffer", WOULD_BLOCK, true},
};

class HarvestReadResult : public HarvestTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(HarvestReadResult, FillsTheBlockAndReleasesOrReparksTheRead) {
    const ResultCase &c = GetParam();
    // A reset needs TCP, because the abortive close below acts through SO_LINGER, which has no
    // such effect on a Unix socket pair.
    Ends ends = c.outcome == RESET ? tcpPair() : socketPair();
    jlong chan = channel(ends.local);
    std::string parked(6, '\0'), supplied(16, '\0');
    ASSERT_EQ(parkRead(chan, 0x1234, &parked, c.jit), 1);
    // Kept for comparison: a would-block result must leave this same vector in place, while the
    // others free it. After those, the pointer may be printed but not followed.
    struct iovec *vec = record(chan)->preadvec;
    void *parkedBase = vec[0].iov_base;
    EXPECT_EQ(parkedBase, c.jit ? nullptr : parked.data());
    switch (c.outcome) {
        case DATA:
        case WOULD_BLOCK:
            // Ten bytes against a parked length of 6: the read must stop at 6 even when the
            // supplied buffer has room for 16.
            ASSERT_EQ(write(ends.peer, "0123456789", 10), 10);
            break;
        case END_OF_STREAM:
            ASSERT_EQ(shutdown(ends.peer, SHUT_WR), 0);
            break;
        case RESET: {
            // Linger switched on with a time of zero makes close send a reset instead of an
            // orderly end of stream.
            struct linger abortive = {1, 0};
            ASSERT_EQ(setsockopt(ends.peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
            closeNow(ends.peer);
            break;
        }
    }
    if (c.outcome == WOULD_BLOCK) runAfterNextWait([&] { drain(ends.local); });

    mark();
    Harvested h = harvest(1, 2000, &supplied);
    IOCB *b = h[0];
    int fd = ends.local;
    std::string expected = channelLine(chan) +
                           readvLine(fd, c.jit ? supplied.data() : parked.data(), 1);
    std::string lines = eventLines();
    ASSERT_NE(lines.find(decisionLine(true, false)), std::string::npos) << lines;
    // Drops the lines up to and including the decision, leaving those of the transfer itself.
    lines = lines.substr(lines.find(decisionLine(true, false)) + decisionLine(true, false).size());
    EpollEvent *r = record(chan);

    if (c.outcome == WOULD_BLOCK) {
        // Partly written, not filled, and the request parked as before.
        EXPECT_EQ(lines, expected + retryLine());
        EXPECT_EQ(h.result, 0);
        EXPECT_EQ(b->channel, chan);
        EXPECT_EQ(b->callId, 0x1234);
        // The supplied buffer belongs to this block, so it must not stay with the parked read: the
        // flag is 0 and, below, the vector's base is null again, leaving a later block free to
        // supply its own.
        EXPECT_EQ(b->jitBufferUsed, 0);
        EXPECT_EQ(b->complete, 0);
        EXPECT_EQ(r->readPending, 1);
        EXPECT_EQ(r->readCallId, 0x1234);
        EXPECT_EQ(r->preadvec, vec);
        EXPECT_EQ(r->readveccount, 1);
        EXPECT_EQ(vec[0].iov_base, parkedBase);
        EXPECT_EQ(vec[0].iov_len, 6u);
        return;
    }
    // End of stream is reported as error 107 with no bytes, although its trace has neither the
    // success line nor the failure line.
    jlong errorCode = c.outcome == DATA ? 0 : c.outcome == END_OF_STREAM ? 107 : 104;
    jlong bytes = c.outcome == DATA ? 6 : 0;
    if (c.outcome == DATA) expected += successLine(fd);
    if (c.outcome == RESET) expected += failureLine();
    expected += freeingLine(vec, fd) + returningLine(fd, 0x1234, errorCode, bytes);
    EXPECT_EQ(lines, expected);
    ASSERT_EQ(h.result, 1);
    EXPECT_EQ(b->channel, chan);
    EXPECT_EQ(b->callId, 0x1234);
    EXPECT_EQ(b->errorCode, errorCode);
    EXPECT_EQ(b->bytes, bytes);
    EXPECT_EQ(b->jitBufferUsed, c.jit && c.outcome == DATA ? 1 : 0);
    EXPECT_EQ(b->complete, 1);
    if (c.outcome == DATA) {  // no more than the parked length, into the right buffer
        std::string filled = c.jit ? supplied : parked;
        // With a supplied buffer, the first 6 of its 16 bytes are filled and the other 10 stay
        // zero.
        EXPECT_EQ(filled, std::string("012345") + std::string(c.jit ? 10 : 0, '\0'));
    }
    EXPECT_EQ(r->readPending, 0);
    EXPECT_EQ(r->preadvec, nullptr);
    EXPECT_EQ(r->readveccount, 0);
}

INSTANTIATE_TEST_SUITE_P(Results, HarvestReadResult, ::testing::ValuesIn(kResults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HarvestTest, WriteToClosedPeerCompletesWithItsErrno) {
    Ends ends = socketPair();
    // With the socket already full, the write cannot finish at once and is parked.
    fillUntilBlocked(ends.local);
    jlong chan = channel(ends.local);
    std::string data(64, 'w');
    ASSERT_EQ(parkWrite(chan, 8, &data), 1);
    closeNow(ends.peer);
    mark();
    Harvested h = harvest(1);
    std::string lines = eventLines();
    ASSERT_EQ(h.result, 1) << lines;
    EXPECT_EQ(h[0]->channel, chan);
    EXPECT_EQ(h[0]->callId, 8);
    EXPECT_EQ(h[0]->errorCode, EPIPE);
    EXPECT_EQ(h[0]->bytes, 0);
    EXPECT_EQ(h[0]->complete, 1);
    // The two lines must be adjacent: unlike the read cases, no freeing line comes between them,
    // though pwritevec is null afterwards.
    EXPECT_NE(lines.find(failureLine() + returningLine(ends.local, 8, EPIPE, 0)), std::string::npos)
        << lines;
    EXPECT_EQ(record(chan)->writePending, 0);
    EXPECT_EQ(record(chan)->pwritevec, nullptr);
}

// A read that finds no data leaves its block unfilled; the next completion
// of the same call goes into that block.
TEST_F(HarvestTest, BlockOfAReparkedReadReceivesTheNextCompletion) {
    TwoReads r;
    ASSERT_NO_FATAL_FAILURE(parkTwoReadsWithData(&r));
    // Only a is drained, so both events are reported but just the read on b finds data.
    runAfterNextWait([&] { drain(r.a.local); });
    Harvested h = harvest(2);
    ASSERT_EQ(h.result, 1);
    // A read that would block still writes its channel and call id into the block, as the
    // WouldBlock cases show, so the next completion has to overwrite both.
    EXPECT_EQ(h[0]->channel, r.chanB);
    EXPECT_EQ(h[0]->callId, 2);
    EXPECT_EQ(h[0]->bytes, 4);
    EXPECT_EQ(h[0]->complete, 1);
    EXPECT_EQ(h[1]->complete, 0);
    EXPECT_EQ(h[1]->channel, 0);
    EXPECT_EQ(r.bufB.substr(0, 4), "bbbb");
    EXPECT_EQ(record(r.chanA)->readPending, 1);

    ASSERT_EQ(write(r.a.peer, "AAAA", 4), 4);  // the re-parked read still works
    Harvested again = harvest(1);
    ASSERT_EQ(again.result, 1);
    EXPECT_EQ(again[0]->callId, 1);
    EXPECT_EQ(r.bufA.substr(0, 4), "AAAA");
}

// One call up to 1024 entries, the batched transfer above that.
struct VectorCase {
    int buffers;
    bool batched;
};

void PrintTo(const VectorCase &c, std::ostream *os) { *os << c.buffers << " buffers"; }

class HarvestVector : public HarvestTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(HarvestVector, ParkedReadFillsEveryBufferInOrder) {
    const VectorCase c = GetParam();
    Ends ends = socketPair();
    // The largest case sends 1025 * 4 = 4100 bytes in one write, which must fit in the socket
    // before anything reads it.
    growBuffers(ends.peer, 1 << 16);
    jlong chan = channel(ends.local);
    // Strings this short usually keep their characters inside the object, so the vector must not
    // grow while the read is parked.
    std::vector<std::string> buffers(c.buffers, std::string(4, '\0'));
    ASSERT_EQ(submit(chan, 3, 1, &buffers), 1);
    std::string data;
    // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating only after 26 bytes,
    // so neighbouring buffers differ and a swap or shift shows up.
    for (int i = 0; i < c.buffers * 4; i++) data += (char)('a' + (i * 7) % 26);
    ASSERT_EQ(write(ends.peer, data.data(), data.size()), (ssize_t)data.size());
    mark();
    Harvested h = harvest(1);
    ASSERT_EQ(h.result, 1);
    EXPECT_EQ(h[0]->errorCode, 0);
    EXPECT_EQ(h[0]->bytes, (jlong)data.size());
    std::string got;
    for (auto &b : buffers) got += b;
    EXPECT_EQ(got, data);
    std::string t = eventLines();
    EXPECT_NE(t.find(readvLine(ends.local, buffers[0].data(), c.buffers)), std::string::npos) << t;
    bool batchLines = t.find(" batchIO: fd=") != std::string::npos;
    EXPECT_EQ(batchLines, c.batched) << t;
    if (c.batched) {
        // The last slice holds what is left after the first 1024 entries: for 1025 buffers that is
        // batchsize=1, rc=4.
        std::string lastSlice = format(" batchIO: fd=%d: batchsize=%d, rc=%d bytes\n", ends.local,
                                       c.buffers - 1024, (c.buffers - 1024) * 4);
        EXPECT_NE(t.find(lastSlice), std::string::npos) << t;
    }
    EXPECT_EQ(record(chan)->preadvec, nullptr);
}

// 1024 and 1025 sit on either side of the limit, so a limit off by one fails one of them.
INSTANTIATE_TEST_SUITE_P(Sizes, HarvestVector,
                         ::testing::Values(VectorCase{1, false}, VectorCase{3, false},
                                           VectorCase{1024, false}, VectorCase{1025, true}),
                         [](const auto &info) { return std::to_string(info.param.buffers); });

}  // namespace
}  // namespace qortest
