// batchio_test.cpp: batchIO walks vectors longer than one readv/writev takes
// in slices of at most 1024 entries, in place, and reports like one call.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "submit_fixture.h"

namespace qortest {
namespace {

// Checks batchIO by its return value, errno, trace text and effect on the vector. Each test builds
// a descriptor and an iovec array, calls mark(), makes the call, then compares traced() with text
// rebuilt from the slices it expects. The full-transfer cases take their layout and expected trace
// from one table, while the others force a stop through an empty socket, a hang-up, a full pipe or
// a bad count. mark() has to come right before the call, or trace lines from the setup would be
// compared too.
class BatchIOTest : public SubmitTest {
protected:
    // F_SETFL replaces the file status flags instead of adding to them. A failed ASSERT here
    // leaves only this helper, and the test body goes on.
    void nonBlocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0); }
    static std::string sliceLine(int fd, int n, int rc) {
        return format(" batchIO: fd=%d: batchsize=%d, rc=%d bytes\n", fd, n, rc);
    }
};

// Vectors that go through in full: `empty` leading entries of length 0, then
// `entries` entries, of which those in [gapFrom, gapTo) have length 0.
struct FullCase {
    const char *name;
    int empty;
    int entries;
    int gapFrom, gapTo;
    // Leading empty entries are skipped and not counted: 5 empty plus 1100 gives 1024 + 76, so the
    // numbers add up to `entries`.
    std::vector<int> slices;  // entries per call
};

// In the last case entries 1024 to 2047 are all empty, so the second call moves 0 bytes. That must
// not pass for end of stream, because entry 2048 still has data.
const FullCase kFullCases[] = {
    {"1025 entries", 0, 1025, 0, 0, {1024, 1}},
    {"3000 entries", 0, 3000, 0, 0, {1024, 1024, 952}},
    {"5 empty then 1100", 5, 1100, 0, 0, {1024, 76}},
    {"a slice of empty entries after the first", 0, 2049, 1024, 2048, {1024, 1024, 1}},
};

struct Layout {
    std::vector<struct iovec> vec;
    std::vector<char> storage;
    size_t total = 0;
};

// Lengths cycle through 1 to 7, so a lost or repeated entry shifts the bytes after it. The
// 3000-entry case holds 428 cycles of 28 bytes plus 1+2+3+4, which is 11994 bytes.
Layout layoutOf(const FullCase &c) {
    Layout l;
    std::vector<size_t> lengths((size_t)c.empty, 0);
    for (int i = 0; i < c.entries; i++)
        lengths.push_back(i >= c.gapFrom && i < c.gapTo ? 0 : 1 + (size_t)i % 7);
    for (size_t len : lengths) l.total += len;
    // Sized once, before any address is taken, since growing it later would leave the iovecs
    // dangling. The extra byte keeps an empty entry at the very end pointing inside the storage.
    l.storage.assign(l.total + 1, '\0');
    size_t off = 0;
    for (size_t len : lengths) {
        l.vec.push_back({l.storage.data() + off, len});
        off += len;
    }
    return l;
}

// For 1025 entries the first slice carries 4091 bytes (146 cycles of 28, plus 1 and 2), the second
// 3, and the total line says 4094.
std::string expectedTrace(int fd, const FullCase &c, const Layout &l) {
    std::string t = format(" batchIO: fd=%d: starting at index %d\n", fd, c.empty);
    size_t at = (size_t)c.empty;
    for (int n : c.slices) {
        size_t bytes = 0;
        for (int i = 0; i < n; i++) bytes += l.vec[at + (size_t)i].iov_len;
        at += (size_t)n;
        t += format(" batchIO: fd=%d: batchsize=%d, rc=%d bytes\n", fd, n, (int)bytes);
    }
    return t + format(" batchIO: fd=%d: total bytes=%d\n", fd, (int)l.total);
}

TEST_F(BatchIOTest, FullTransfersGoInSlicesOfAtMost1024InPlace) {
    for (const FullCase &c : kFullCases) {
        for (int isRead : {WRITE, READ}) {
            SCOPED_TRACE(std::string(c.name) + (isRead ? ", read" : ", write"));
            auto [local, peer] = socketPair();
            // One thread plays both ends, so the whole transfer has to fit in the socket buffers
            // before anyone drains them.
            growBuffers(local, 1 << 20);
            growBuffers(peer, 1 << 20);
            Layout l = layoutOf(c);
            std::string data = pattern(l.total);
            if (isRead) {
                ASSERT_EQ(write(peer, data.data(), data.size()), (ssize_t)data.size());
            } else {
                std::copy(data.begin(), data.end(), l.storage.begin());
            }
            std::vector<struct iovec> before = l.vec;
            mark();
            int64_t r;
            std::vector<HeapEvent> heap;
            {
                // Nothing else that allocates may stand between opening the watch and events(), or
                // it would be counted as batchIO's.
                AllocWatch watch;
                r = batchIO(local, l.vec.data(), (int)l.vec.size(), isRead);
                heap = watch.events();
            }
            EXPECT_EQ(r, (int64_t)l.total);
            EXPECT_EQ(traced(), expectedTrace(local, c, l));
            EXPECT_TRUE(heap.empty()) << heap.size() << " heap calls during batchIO";
            for (size_t i = 0; i < before.size(); i++) {
                ASSERT_EQ(l.vec[i].iov_base, before[i].iov_base) << "entry " << i;
                ASSERT_EQ(l.vec[i].iov_len, before[i].iov_len) << "entry " << i;
            }
            std::string moved = isRead ? std::string(l.storage.data(), l.total)
                                       : readUpTo(peer, l.total);
            EXPECT_TRUE(moved == data) << "bytes lost or out of order";
        }
    }
}

// No entry of nonzero length: nothing to do, no system call (the descriptor
// is invalid, so a call would set errno), errno as it was.
TEST_F(BatchIOTest, NothingToTransferMakesNoCall) {
    // 2000 is more than one slice holds, so the search for a nonempty entry has to go past index
    // 1023.
    std::vector<struct iovec> empty(2000, iovec{nullptr, 0});
    for (int count : {0, 3, 2000}) {
        SCOPED_TRACE(count);
        mark();
        errno = 4242;
        EXPECT_EQ(batchIO(-1, empty.data(), count, READ), -1);
        EXPECT_EQ(errno, 4242);
        EXPECT_EQ(traced(), " batchIO: fd=-1: all buffers are length zero\n");
    }
}

// Reads of 1025 one-byte entries against what the peer has sent.
struct ReadCase {
    const char *name;
    int sent;     // bytes the peer sends first
    bool hangUp;  // then shuts its side down
    int64_t result;
    int err;      // errno after a failed call, else 0
    std::vector<int> rcs;  // result of each call
};

const ReadCase kReadCases[] = {
    {"nothing there: the first call fails", 0, false, -1, EAGAIN, {-1}},
    {"short first call: no second call", 100, false, 100, 0, {100}},
    {"the second call fails: the first call's bytes", 1024, false, 1024, EAGAIN, {1024, -1}},
    {"end of stream on the first call", 0, true, 0, 0, {0}},
    {"end of stream on the second call", 1024, true, 1024, 0, {1024, 0}},
};

TEST_F(BatchIOTest, StopsAtTheFirstFailedOrShortCall) {
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.name);
        auto [local, peer] = socketPair();
        // Without this, a read from the empty socket would block instead of failing with EAGAIN.
        nonBlocking(local);
        std::string data = pattern((size_t)c.sent);
        if (c.sent > 0) {
            ASSERT_EQ(write(peer, data.data(), data.size()), c.sent);
        }
        if (c.hangUp) {
            ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
        }
        std::vector<char> storage(1025);
        std::vector<struct iovec> vec;
        // With one byte per entry, bytes equal entries: 1024 sent bytes fill the first slice
        // exactly and leave the second call nothing to read.
        for (char &b : storage) vec.push_back({&b, 1});
        mark();
        errno = 0;
        int64_t r = batchIO(local, vec.data(), 1025, READ);
        // Saved at once, because the checks below may change errno.
        int err = errno;
        EXPECT_EQ(r, c.result);
        if (c.err != 0) {
            EXPECT_EQ(err, c.err);
        }
        std::string want = format(" batchIO: fd=%d: starting at index 0\n", local);
        // The first call covers 1024 of the 1025 entries, so a second can only have one left.
        int entries = 1024;
        for (int rc : c.rcs) {
            want += sliceLine(local, entries, rc);
            entries = 1;
        }
        want += format(" batchIO: fd=%d: total bytes=%d\n", local, (int)c.result);
        EXPECT_EQ(traced(), want);
        EXPECT_EQ(std::string(storage.data(), (size_t)c.sent), data);
    }
}

// The second slice of a write finds the pipe full: the bytes of the first
// slice are the result, not -1.
TEST_F(BatchIOTest, WriteThatFillsThePipeReturnsTheBytesMoved) {
    auto [rd, wr] = pipePair();
    // 1024 entries of 64 bytes are exactly 65536, so the first slice fills the pipe and the last
    // entry finds no room.
    if (fcntl(wr, F_SETPIPE_SZ, 65536) != 65536) GTEST_SKIP() << "cannot size the pipe to 64 KiB";
    nonBlocking(wr);
    std::vector<char> storage(1025 * 64, 'x');
    std::vector<struct iovec> vec;
    for (int i = 0; i < 1025; i++) vec.push_back({&storage[(size_t)i * 64], 64});
    mark();
    errno = 0;
    EXPECT_EQ(batchIO(wr, vec.data(), 1025, WRITE), 65536);
    // errno still tells why the transfer stopped, although the result is positive.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(traced(), format(" batchIO: fd=%d: starting at index 0\n", wr) +
                            sliceLine(wr, 1024, 65536) + sliceLine(wr, 1, -1) +
                            format(" batchIO: fd=%d: total bytes=%d\n", wr, 65536));
    (void)rd;
}

// A negative count is not screened: the platform rejects it.
TEST_F(BatchIOTest, NegativeCountReachesThePlatformAndFails) {
    auto [local, peer] = socketPair();
    (void)peer;
    struct iovec one = {nullptr, 0};
    mark();
    errno = 0;
    EXPECT_EQ(batchIO(local, &one, -1, READ), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(traced(), format(" batchIO: fd=%d: starting at index 0\n", local) +
                            sliceLine(local, -1, -1) +
                            format(" batchIO: fd=%d: total bytes=%d\n", local, -1));
}

}  // namespace
}  // namespace qortest
