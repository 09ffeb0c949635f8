// vector_test.cpp: which call and which vector array aio_multiIO3 uses for a
// number of buffers, who owns a parked request's array, and that every array
// taken from the heap is given back on every path.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "submit_fixture.h"

namespace qortest {
namespace {

// Runs multi-buffer requests through multiIO on real descriptors and checks where their iovec
// arrays come from and go to. Each test fills a Block from a Buffers object, makes the call inside
// an AllocWatch scope, and then picks the array out of the recorded heap events by its size, count
// * sizeof(struct iovec). The tests cover a request that completes at once, one that parks and is
// then ended, one that cannot be armed, and one whose array is refused. UNTOUCHED is put in the
// result fields beforehand, so a block that was never written can be told from one that was.
const int64_t UNTOUCHED = -7;
const int64_t CALL_ID = 0x42;

class VectorTest : public SubmitTest {
protected:
    // Without the watch (a sanitizer or valgrind owns malloc) the paths
    // still run, for that tool's own leak check, but the heap is not seen.
    void SetUp() override {
        SubmitTest::SetUp();
        watched_ = AllocWatch::available();
        if (!watched_) RecordProperty("heap", "not watched: the allocator is replaced");
    }
    bool watched_ = false;
    void request(Block &req, jlong chan, const Buffers &b) {
        req->channel = chan;
        req->callId = CALL_ID;
        req->errorCode = UNTOUCHED;
        req->bytes = UNTOUCHED;
        b.fill(req.iocb);
    }
    // Tells a fixed array in the caller's frames from a heap one. The attributes give the lowest
    // address and the size of the thread's stack, so the end of the range is exclusive.
    static bool onThisStack(const void *p) {
        pthread_attr_t attr;
        void *base;
        size_t size;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
        return p >= base && p < (const char *)base + size;
    }
    static void *tracedWriteVector(const std::string &trace) {
        size_t at = trace.find("pwritevec ");
        void *p = nullptr;
        // 10 is the length of "pwritevec " with its space, so the scan starts at the pointer.
        // Without that text the result stays null.
        if (at != trace.npos) sscanf(trace.c_str() + at + 10, "%p", &p);
        return p;
    }
};

// Up to 10 buffers from the fixed array, more from a heap array given back
// before the call returns; read/readv up to 1024 buffers, batchIO above.
TEST_F(VectorTest, BufferCountChoosesTheVectorAndTheCall) {
    // The counts sit on both sides of the two limits: 10 and 11 for the array, 1024 and 1025 for
    // the call.
    for (int count : {1, 2, 10, 11, 1024, 1025, 3000}) {
        for (int isRead : {READ, WRITE}) {
            SCOPED_TRACE(std::to_string(count) + (isRead ? " buffers read" : " buffers written"));
            auto [local, peer] = socketPair();
            // A request has to complete in one call here, or it would park. The largest, 3000
            // buffers, moves 11994 bytes: 428 rounds of 28, then 1 + 2 + 3 + 4.
            growBuffers(local, 1 << 20);
            growBuffers(peer, 1 << 20);
            Buffers b(count);
            std::string data(b.bytes.begin(), b.bytes.end());
            if (isRead) {
                ASSERT_EQ(write(peer, data.data(), data.size()), (ssize_t)data.size());
                // Cleared after the copy in data was sent, so the bytes compared later can only
                // have come from the transfer.
                std::fill(b.bytes.begin(), b.bytes.end(), '\0');
            }
            jlong chan = channel(local);
            Block req(count);
            request(req, chan, b);
            mark();
            jint r;
            std::vector<HeapEvent> heap;
            {
                // The scope holds the call alone, which keeps the test's own strings and vectors
                // out of the events.
                AllocWatch watch;
                r = multiIO(req.handle(), 1, count, isRead, false, true, false);
                heap = watch.events();
            }
            std::string trace = traced();
            EXPECT_EQ(r, 0);
            EXPECT_EQ(req->errorCode, 0);
            EXPECT_EQ(req->bytes, (int64_t)b.total());
            std::string moved = isRead ? std::string(b.bytes.begin(), b.bytes.end())
                                       : readUpTo(peer, b.total());
            EXPECT_TRUE(moved == data) << "bytes lost or out of order";
            EXPECT_EQ(trace.find(" batchIO: fd=") != trace.npos, count > 1024);

            if (!watched_) continue;
            std::vector<Taken> taken = allocationsOf(heap, (size_t)count * sizeof(struct iovec));
            if (count <= 10) {
                EXPECT_TRUE(taken.empty()) << "a request of up to 10 buffers took a heap array";
            } else {
                ASSERT_EQ(taken.size(), 1u);
                EXPECT_TRUE(taken[0].released) << "the heap array was not given back";
            }
            if (!isRead) {
                void *vec = tracedWriteVector(trace);
                if (count <= 10) {
                    EXPECT_TRUE(onThisStack(vec)) << vec;
                } else {
                    EXPECT_EQ(vec, taken[0].ptr);
                }
            }
            // A completed request leaves no array behind in the channel, in either direction.
            EXPECT_EQ(record(chan)->preadvec, nullptr);
            EXPECT_EQ(record(chan)->pwritevec, nullptr);
        }
    }
}

// A parked request's heap array, fixed-array requests included, belongs to
// the channel until something ends the request.
enum End { CANCEL, DISPOSE, HARVEST };

TEST_F(VectorTest, ParkedArrayBelongsToTheChannelUntilTheRequestEnds) {
    struct Case {
        int count;
        int isRead;
        End end;
    };
    const Case cases[] = {
        {10, READ, CANCEL},   {11, READ, CANCEL},   {10, WRITE, CANCEL}, {11, WRITE, CANCEL},
        {11, READ, DISPOSE},  {11, WRITE, DISPOSE}, {11, READ, HARVEST},
    };
    const char *ends[] = {"cancel", "dispose", "harvest"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.isRead ? " buffers read, " : " buffers written, ") +
                     ends[c.end]);
        auto [local, peer] = socketPair();
        // A write parks only when the send buffer is full; a read parks already because the peer
        // has sent nothing.
        if (!c.isRead) fillUntilBlocked(local);
        jlong chan = channel(local);
        Buffers b(c.count);
        Block req(c.count);
        request(req, chan, b);
        std::vector<HeapEvent> heap;
        {
            AllocWatch watch;
            // 1 means the request was parked, where 0 came back for a completed one.
            ASSERT_EQ(multiIO(req.handle(), 1, c.count, c.isRead, false, true, false), 1);
            heap = watch.events();
        }
        std::vector<Taken> taken = allocationsOf(heap, (size_t)c.count * sizeof(struct iovec));
        EpollEvent *rec = record(chan);
        struct iovec *owned = c.isRead ? rec->preadvec : rec->pwritevec;
        ASSERT_NE(owned, nullptr);
        if (watched_) {
            // With 10 buffers the one array is taken for parking, after an attempt from the fixed
            // array. With 11 the attempt's own array has to be kept, as a second one would make
            // the count 2.
            ASSERT_EQ(taken.size(), 1u) << "one heap array for the attempt and the parked request";
            ASSERT_FALSE(taken[0].released);
            ASSERT_EQ((void *)owned, taken[0].ptr);
        }
        // The parked entries must describe the caller's buffers, whether they were copied from the
        // fixed array or kept from the attempt.
        std::vector<struct iovec> want = b.vector();
        for (int i = 0; i < c.count; i++) {
            EXPECT_EQ(owned[i].iov_base, want[(size_t)i].iov_base) << "entry " << i;
            EXPECT_EQ(owned[i].iov_len, want[(size_t)i].iov_len) << "entry " << i;
        }

        Block done(1);
        JNIEnv *e = env();
        jlongArray slots = e->NewLongArray(1);
        jlong addr = done.handle();
        e->SetLongArrayRegion(slots, 0, 1, &addr);
        if (c.end == HARVEST) {
            ASSERT_EQ(write(peer, "hello", 5), 5);
        }
        // A second watch sees just the step that ends the request, so a release found in it was
        // caused by that step.
        AllocWatch watch;
        if (c.end == CANCEL) {
            EXPECT_EQ(cancel(chan, CALL_ID), 0);
        }
        // Goes through the fixture so that TearDown does not dispose this channel again.
        if (c.end == DISPOSE) disposeChannel(chan);
        if (c.end == HARVEST) {
            EXPECT_EQ(getioev(slots, 1, 5000, port_), 1);
        }
        heap = watch.events();
        e->DeleteLocalRef(slots);
        if (watched_) {
            // The array should be gone by now, so owned serves as an address to look up and must
            // not be read through.
            EXPECT_TRUE(wasReleased(heap, owned)) << "the parked array was not given back";
        }
    }
}

TEST_F(VectorTest, ArmingFailureGivesTheArrayBack) {
    // epoll refuses a regular file with EPERM, which makes the arming fail. A read from this
    // write-only descriptor would give EBADF instead, so the code checked below tells the two
    // apart.
    int fd = own(open("plain.dat", O_CREAT | O_WRONLY, 0600));
    jlong chan = channel(fd);
    Buffers b(11);
    Block req(11);
    request(req, chan, b);
    std::vector<HeapEvent> heap;
    {
        AllocWatch watch;
        // The result is 0 as for a completed request; the pending exception is what shows the
        // failure.
        EXPECT_EQ(multiIO(req.handle(), 1, 11, READ, true, false, false), 0);
        heap = watch.events();
    }
    EXPECT_TRUE(takeException().present);
    EXPECT_EQ(req->errorCode, EPERM);
    EXPECT_EQ(record(chan)->preadvec, nullptr);
    if (!watched_) return;
    std::vector<Taken> taken = allocationsOf(heap, 11 * sizeof(struct iovec));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].released);
}

// Without a heap array the request is refused with an exception and the
// lock is given back; the block is not written.
TEST_F(VectorTest, HeapArrayRefusedRaisesAndReleasesTheLock) {
    struct Case {
        const char *name;
        int count;
        bool dataWaiting;  // the attempt would succeed, had it been made
        // Shows how far the call got. With 11 buffers it stops before the attempt and both bits
        // stay; with 2 the attempt runs from the fixed array, finds nothing, and the readable bit
        // is cleared before parking needs the heap.
        uint16_t unrequestedAfter;
    };
    const Case cases[] = {
        {"array for the attempt", 11, true, UNREQ_READABLE | UNREQ_WRITABLE},
        {"array for parking", 2, false, UNREQ_WRITABLE},
    };
    if (!watched_) GTEST_SKIP() << "the allocator is replaced; no failure can be injected";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [local, peer] = socketPair();
        if (c.dataWaiting) {
            ASSERT_EQ(write(peer, "hello", 5), 5);
        }
        jlong chan = channel(local);
        EpollEvent *rec = record(chan);
        rec->unrequested = UNREQ_READABLE | UNREQ_WRITABLE;  // as a harvest leaves it
        Buffers b(c.count);
        Block req(c.count);
        request(req, chan, b);
        mark();
        {
            AllocWatch watch;
            // Failing by size hits the iovec array and leaves allocations of other sizes alone.
            // With 16-byte iovecs that is 176 bytes for 11 buffers and 32 for 2.
            watch.failSize((size_t)c.count * sizeof(struct iovec));
            EXPECT_EQ(multiIO(req.handle(), 1, c.count, READ, false, true, false), 0);
        }
        Thrown t = takeException();
        ASSERT_TRUE(t.present);
        EXPECT_EQ(t.message, "Unable to obtain iovec array");
        EXPECT_EQ(t.kind, "AIO_INTERNAL_ERROR");
        EXPECT_EQ(t.code, -99);
        EXPECT_EQ(req->errorCode, UNTOUCHED);
        EXPECT_EQ(req->bytes, UNTOUCHED);
        EXPECT_EQ(rec->unrequested, c.unrequestedAfter);
        // Nothing may look parked after the refusal: no pending flag, no array and no
        // registration.
        EXPECT_EQ(rec->readPending, 0);
        EXPECT_EQ(rec->preadvec, nullptr);
        EXPECT_EQ(rec->registered, 0);
        std::string trace = traced();
        EXPECT_NE(trace.find(" aio_multiIO3: Unable to obtain iovec array(system error = -99)\n"),
                  trace.npos);
        EXPECT_EQ(trace.find("<aio_multiIO3\n"), trace.npos);
        // trylock reports a lock that is still held as a failure, where a plain lock could hang
        // the test.
        ASSERT_EQ(pthread_mutex_trylock(&rec->lock), 0) << "the channel lock was kept";
        pthread_mutex_unlock(&rec->lock);
        if (c.dataWaiting) {
            char in[8];
            // All five bytes are still in the socket, so the refused call read none of them. The
            // other case has no data waiting to check.
            EXPECT_EQ(read(local, in, sizeof in), 5) << "a transfer was attempted";
        }
    }
}

}  // namespace
}  // namespace qortest
