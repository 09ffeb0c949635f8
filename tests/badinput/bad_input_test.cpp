// bad_input_test.cpp: every misuse a caller can make that the library can
// detect cheaply, each with its defined outcome: a result, a pending
// exception or none, and no crash. One row per process (TEST_P), since a row
// may take the process down.
//
// Rows named NeedsCheck_* describe what a caller expects where the library
// does not check yet (today they dereference a null handle): cancelling on
// channel 0 withdraws nothing; submitting with control block 0 or channel 0
// raises AIO_INTERNAL_ERROR (-99) and returns 0 without touching the block;
// harvesting on port 0 fails like a wait on a bad descriptor, EBADF.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../faults/fault_support.h"

namespace qorfault {
namespace {

using namespace qortest;

// Class names are in dotted form, matching what the test compares with Thrown::className; initWith
// takes the same name with slashes.
constexpr const char *kAsync = "com.qor.io.async.AsyncException";
// The comparison is for the exact class name, so a row expecting Throwable fails if a subclass is
// raised.
constexpr const char *kThrowable = "java.lang.Throwable";
constexpr const char *kNpe = "java.lang.NullPointerException";
constexpr const char *kBounds = "java.lang.ArrayIndexOutOfBoundsException";

// What a row works on: an initialised library, a port, a channel on a
// socketpair with nothing to read.
struct Scene {
    jlong port = 0;
    // Zero tells TearDown there is nothing to dispose. A row that disposes the channel itself must
    // reset this to 0, or TearDown disposes it a second time.
    jlong chan = 0;
    int sv[2] = {-1, -1};
    // Set right after the shutdown, so that TearDown brings the library up again before it
    // disposes the channel and closes the port.
    bool libraryDown = false;  // the row shut the library down
    // When present, this takes precedence over whatever is still pending when the row returns.
    Thrown thrown;             // taken by a row that needs JNI after the call
};

// The pending exception a row must leave; cls null: none at all.
struct Raised {
    // With a null class the test stops after checking that nothing was raised, so message and code
    // go unread.
    const char *cls;
    const char *message;  // null: any message
    int code;             // AsyncException only
};
constexpr Raised kNone{nullptr, nullptr, 0};

// One row of the table. The call is a plain function pointer, so a row's lambda can capture
// nothing and gets all its state through the Scene.
struct Misuse {
    const char *name;
    jlong (*act)(Scene &);  // makes the call(s), checks side effects, returns the result
    jlong result;
    Raised raised;
};

// googletest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Misuse &m, std::ostream *os) { *os << m.name; }

// The array is a JNI local reference, released with the frame that the test pushes around each
// row.
jlongArray slotArray(int length, jlong fill) {
    JNIEnv *e = env();
    jlongArray a = e->NewLongArray(length);
    for (jsize i = 0; i < length; i++) e->SetLongArrayRegion(a, i, 1, &fill);
    return a;
}

// Reads through JNI, so a row whose call raised must take the exception before coming here.
void expectUnchanged(jlongArray a, int length, jlong fill) {
    for (jsize i = 0; i < length; i++) {
        jlong v = 0;
        env()->GetLongArrayRegion(a, i, 1, &v);
        EXPECT_EQ(v, fill) << "slot " << i;
    }
}

// A harvest call that must return before waiting.
jlong harvestWithoutWait(jlongArray slots, jint count, jlong port) {
    // The result cannot prove an early return: HarvestCountAboveSlots also gets 0 from a call with
    // a valid port and array. The absence of the wait's trace line is what tells them apart.
    TraceSince trace;
    jlong r = getioev(slots, count, 0, port);
    EXPECT_EQ(trace.text().find("Entering wait"), std::string::npos);
    return r;
}

// A read request of `count` buffers on `chan`, results set to -1.
struct Request {
    // The block gets at least one entry even for a count of 0, while the loop below then fills
    // none.
    Request(jlong chan, int count) : block(count < 1 ? 1 : count) {
        block->channel = chan;
        block->callId = 7;
        // Settling a request writes both fields, so a -1 still there after the call shows that the
        // block was left alone.
        block->errorCode = block->bytes = -1;
        for (int i = 0; i < count; i++) block->buffers[i] = {(int64_t)(intptr_t)buf, 4};
    }
    // This count is independent of the constructor's, which lets a row pass -1 with a block that
    // really has one entry.
    jint submit(int count, jint isRead, bool anyError, bool ifNotReady) {
        return multiIO(block.handle(), 0, count, isRead, anyError, ifNotReady, false);
    }
    Block block;
    // A parked vector keeps this address, so the request must be withdrawn or its channel disposed
    // before the Request goes out of scope.
    char buf[4] = {};
};

// Also used on disposed channels: a retired record stays allocated until its port closes or a trim
// at 64 records frees it, and a row retires far fewer.
void expectNothingParked(jlong chan) {
    EXPECT_EQ(record(chan)->readPending, 0);
    EXPECT_EQ(record(chan)->preadvec, nullptr);
    EXPECT_EQ(record(chan)->writePending, 0);
    EXPECT_EQ(record(chan)->pwritevec, nullptr);
}

// Each row either leaves its exception pending for the test to take or stores it in Scene::thrown,
// and returns the value compared with the result column.
const Misuse kRows[] = {
    // Handles 0.
    {"ClosePortNullHandle",
     [](Scene &) -> jlong {
         TraceSince trace;
         closePort(0);
         // An exact match: the entry line is the whole trace, so the call traced nothing further.
         EXPECT_EQ(trace.text(), ">aio_closeport\n");
         return 0;
     },
     0, kNone},
    {"DisposeNullHandle",
     [](Scene &) -> jlong {
         TraceSince trace;
         dispose(0);
         EXPECT_EQ(trace.text(), ">aio_dispose\n");
         return 0;
     },
     0, kNone},
    {"PrepareNullPort",
     [](Scene &s) -> jlong {
         TraceSince trace;
         // Uses the free end of the pair, since the other one already belongs to the scene's
         // channel.
         jlong r = prepare(s.sv[1], 0);
         EXPECT_EQ(trace.text().find(" aio_prepare2:  epoll_fd"), std::string::npos);
         return r;
     },
     0, {kAsync, "Unable to obtain epollType structure!", -99}},
    {"NeedsCheck_CancelNullChannel", [](Scene &) -> jlong { return cancel(0, 7); }, 1, kNone},
    {"NeedsCheck_SubmitNullBlock",
     [](Scene &) -> jlong { return multiIO(0, 0, 1, 1, false, true, false); }, 0,
     {kAsync, nullptr, -99}},
    {"NeedsCheck_SubmitNullChannel",
     [](Scene &) -> jlong {
         Request req(0, 1);
         jint r = req.submit(1, 1, false, true);
         EXPECT_EQ(req.block->errorCode, -1);
         EXPECT_EQ(req.block->bytes, -1);
         return r;
     },
     0, {kAsync, nullptr, -99}},
    {"NeedsCheck_HarvestNullPort",
     [](Scene &s) -> jlong {
         // The slot holds the handle of a real block, so a harvest that completed it would show up
         // in the block as well as in the array.
         Block done(1);
         jlongArray slots = slotArray(1, done.handle());
         jlong r = getioev(slots, 1, 0, 0);
         // Must come before expectUnchanged, because JNI does not allow array reads while an
         // exception is pending.
         s.thrown = takeException();
         expectUnchanged(slots, 1, done.handle());
         EXPECT_EQ(done->complete, 0);
         return r;
     },
     0, {kAsync, "Error getting IO epoll event", EBADF}},

    // Counts and arrays of the harvest.
    {"HarvestCountZero",
     [](Scene &s) -> jlong { return harvestWithoutWait(slotArray(1, 0), 0, s.port); }, 0, kNone},
    {"HarvestCountNegative",
     [](Scene &s) -> jlong { return harvestWithoutWait(slotArray(1, 0), -1, s.port); }, 0,
     kNone},
    {"HarvestCountBeyondArray",
     [](Scene &s) -> jlong { return harvestWithoutWait(slotArray(2, 0), 5, s.port); }, 0,
     {kBounds, nullptr, 0}},
    {"HarvestNullArray",
     [](Scene &s) -> jlong { return harvestWithoutWait(nullptr, 1, s.port); }, 0,
     {kNpe, nullptr, 0}},
    {"HarvestCountAboveSlots",
     [](Scene &s) -> jlong {
         Block done(1);
         jlongArray slots = slotArray(33, done.handle());
         jlong r = getioev(slots, 33, 0, s.port);  // taken as 32
         expectUnchanged(slots, 33, done.handle());
         return r;
     },
     0, kNone},

    // Error text buffers.
    {"ErrorStringNullBuffer",
     [](Scene &) -> jlong {
         return Java_com_qor_io_async_AsyncLibrary_aio_1getErrorString(env(), nullptr, ENOENT,
                                                                       nullptr);
     },
     0, {kNpe, nullptr, 0}},
    {"ErrorStringShortBuffer",
     [](Scene &s) -> jlong {
         // Four bytes cannot hold the 25 characters of the message, yet the call still returns the
         // full length of 25 besides raising.
         jbyteArray buf = env()->NewByteArray(4);
         jlong n = Java_com_qor_io_async_AsyncLibrary_aio_1getErrorString(env(), nullptr, ENOENT,
                                                                          buf);
         s.thrown = takeException();
         // Filled with ones so that the zeros expected below can only come from the Java array,
         // which starts zeroed, and not from a read that failed.
         jbyte bytes[4] = {1, 1, 1, 1};
         env()->GetByteArrayRegion(buf, 0, 4, bytes);
         for (jbyte b : bytes) EXPECT_EQ(b, 0) << "nothing is stored";
         return n;
     },
     (jlong)strlen("No such file or directory"), {kBounds, nullptr, 0}},

    // Buffer counts of a request.
    {"SubmitZeroBuffersRead",
     [](Scene &s) -> jlong {
         Request req(s.chan, 0);
         jint r = req.submit(0, 1, false, true);
         // readv over 0 entries returns 0, and a 0-byte result is settled as ENOTCONN, which is
         // 107 on Linux. ifNotReady does not matter, as only a negative result can park.
         EXPECT_EQ(req.block->errorCode, 107);
         EXPECT_EQ(req.block->bytes, 0);
         expectNothingParked(s.chan);
         return r;
     },
     0, kNone},
    {"SubmitZeroBuffersWrite",
     [](Scene &s) -> jlong {
         Request req(s.chan, 0);
         jint r = req.submit(0, 0, false, true);
         EXPECT_EQ(req.block->errorCode, 107);
         EXPECT_EQ(req.block->bytes, 0);
         expectNothingParked(s.chan);
         return r;
     },
     0, kNone},
    {"SubmitNegativeBuffers",
     [](Scene &s) -> jlong {
         Request req(s.chan, 0);
         jint r = req.submit(-1, 1, false, true);
         // A count of -1 stays on the stack vector, fills nothing and reaches readv, which fails
         // with EINVAL. ifNotReady parks on EAGAIN alone, so the error is settled in the block.
         EXPECT_EQ(req.block->errorCode, EINVAL);
         EXPECT_EQ(req.block->bytes, 0);
         expectNothingParked(s.chan);
         return r;
     },
     0, kNone},
    {"SubmitNegativeBuffersParkedOnAnyError",
     [](Scene &s) -> jlong {
         Request req(s.chan, 0);
         // The same EINVAL now asks to be parked because anyError is set. Parking needs a heap
         // vector, and vectorAlloc gives null for -1, so the call raises before it writes the
         // block or arms epoll.
         jint r = req.submit(-1, 1, true, false);
         EXPECT_EQ(req.block->errorCode, -1);
         EXPECT_EQ(req.block->bytes, -1);
         expectNothingParked(s.chan);
         EXPECT_EQ(record(s.chan)->registered, 0);
         return r;
     },
     0, {kAsync, "Unable to obtain iovec array", -99}},
    {"SubmitOnDescriptorNotOpen",
     [](Scene &s) -> jlong {
         jlong chan = prepare(-1, s.port);  // not checked: a record all the same
         EXPECT_NE(chan, 0);
         Request req(chan, 1);
         EXPECT_EQ(req.submit(1, 1, false, true), 0);
         EXPECT_EQ(req.block->errorCode, EBADF);
         EXPECT_FALSE(takeException().present);
         jint r = req.submit(1, 1, true, false);  // parked, but epoll refuses it
         s.thrown = takeException();
         // This EBADF comes from epoll_ctl: the failed read was parked under anyError, arming
         // failed, and the request was withdrawn with the errno put in the block.
         EXPECT_EQ(req.block->errorCode, EBADF);
         expectNothingParked(chan);
         EXPECT_EQ(record(chan)->registered, 0);
         dispose(chan);  // never registered: no epoll call, no failure
         EXPECT_FALSE(takeException().present);
         return r;
     },
     0, {kAsync, "Unable to add fd for Reads to epoll file set", -99}},

    // Records that are not live.
    {"DisposeTwice",
     [](Scene &s) -> jlong {
         dispose(s.chan);
         EXPECT_FALSE(takeException().present);
         // The first disposal only retired the record, so its memory is still there for the second
         // to lock and find marked dead.
         dispose(s.chan);
         s.chan = 0;
         return 0;
     },
     0, {kAsync, "Double Dispose", -99}},
    {"DisposeRecordNeitherLiveNorDead",
     [](Scene &s) -> jlong {
         EpollEvent fake;
         memset(&fake, 0, sizeof fake);
         // The lock has to be real, since disposal takes it before it looks at the magic.
         pthread_mutex_init(&fake.lock, nullptr);
         fake.magic = 0x12345678;
         fake.port = portRecord(s.port);
         EpollEvent copy;
         // Taken after the lock is initialised, so the comparison covers the whole record, lock
         // included.
         memcpy(&copy, &fake, sizeof fake);
         dispose((jlong)(intptr_t)&fake);
         EXPECT_EQ(memcmp(&copy, &fake, sizeof fake), 0) << "no field changes";
         // The scene's own channel is still live, so an empty list means the fake record was not
         // retired.
         EXPECT_EQ(portRecord(s.port)->head, nullptr);
         pthread_mutex_destroy(&fake.lock);
         return 0;
     },
     0, {kAsync, "Nuked Memory!!!", -99}},

    // Requests on a disposed channel reach neither its descriptor, which
    // may already belong to another connection, nor the caller's block.
    {"SubmitReadAfterDispose",
     [](Scene &s) -> jlong {
         // Sent from the peer, so the data waits on the channel's descriptor, where a read that
         // got through would consume it.
         EXPECT_EQ(write(s.sv[1], "data", 4), 4);
         dispose(s.chan);
         EXPECT_FALSE(takeException().present);
         Request req(s.chan, 1);
         // Both parking flags are set, yet neither counts: the magic is checked before any
         // attempt.
         jint r = req.submit(1, 1, true, true);
         s.thrown = takeException();
         EXPECT_EQ(req.block->errorCode, -1);
         EXPECT_EQ(req.block->bytes, -1);
         expectNothingParked(s.chan);
         char in[8];
         EXPECT_EQ(recv(s.sv[0], in, sizeof in, MSG_DONTWAIT), 4) << "the data was taken";
         s.chan = 0;
         return r;
     },
     0, {kAsync, "Channel is disposed", -99}},
    {"SubmitWriteAfterDispose",
     [](Scene &s) -> jlong {
         dispose(s.chan);
         EXPECT_FALSE(takeException().present);
         Request req(s.chan, 1);
         jint r = req.submit(1, 0, true, true);
         s.thrown = takeException();
         EXPECT_EQ(req.block->errorCode, -1);
         EXPECT_EQ(req.block->bytes, -1);
         expectNothingParked(s.chan);
         EXPECT_EQ(record(s.chan)->registered, 0);
         char in[8];
         // The channel's end is still open, so an empty stream gives -1 here and not the 0 of a
         // closed peer.
         EXPECT_EQ(recv(s.sv[1], in, sizeof in, MSG_DONTWAIT), -1) << "bytes were sent";
         s.chan = 0;
         return r;
     },
     0, {kAsync, "Channel is disposed", -99}},
    {"CancelAfterDispose",
     [](Scene &s) -> jlong {
         Request req(s.chan, 1);
         EXPECT_EQ(req.submit(1, 1, false, true), 1);
         dispose(s.chan);
         EXPECT_FALSE(takeException().present);
         // The id still matches the request parked above, but submitCancel checks the magic first
         // and answers 1, nothing withdrawn.
         jint r = cancel(s.chan, 7);
         s.chan = 0;
         return r;
     },
     1, kNone},

    // Library state.
    {"InitWithNullExceptionClass",
     [](Scene &s) -> jlong {
         // The library has to be down first, or init would stop at "Library already initialized!"
         // as in InitTwice.
         shutdown();
         s.libraryDown = true;
         jint r = Java_com_qor_io_async_AsyncLibrary_aio_1init(env(), nullptr, 0, nullptr);
         s.thrown = takeException();
         // Shows the failed init left the library down: a working one would return a record for
         // this descriptor and port.
         EXPECT_EQ(prepare(s.sv[1], s.port), 0) << "the library came up";
         EXPECT_EQ(takeException().message, "Library not initialized");
         return r;
     },
     12, {kNpe, nullptr, 0}},
    {"InitTwice",
     [](Scene &) -> jlong { return initWith("com/qor/io/async/AsyncException"); }, 12,
     {kAsync, "Library already initialized!", -99}},
    {"ShutdownTwice",
     [](Scene &s) -> jlong {
         shutdown();
         s.libraryDown = true;
         shutdown();
         return 0;
     },
     0, {kThrowable, "Library not initialized", 0}},
    {"PrepareAfterShutdown",
     [](Scene &s) -> jlong {
         shutdown();
         s.libraryDown = true;
         return prepare(s.sv[1], s.port);
     },
     0, {kThrowable, "Library not initialized", 0}},
};

class BadInput : public NativeTest, public ::testing::WithParamInterface<Misuse> {
protected:
    // googletest runs TearDown even when an assertion here fails, so the Scene defaults of 0 and
    // -1 must be values it can cope with.
    void SetUp() override {
        NativeTest::SetUp();
        init();
        s_.port = newPort();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s_.sv), 0);
        s_.chan = prepare(s_.sv[0], s_.port);
        ASSERT_NE(s_.chan, 0);
    }
    void TearDown() override {
        if (s_.libraryDown) init();
        // Channel before port: disposal puts the record on the port's retired list, which closing
        // the port then drains and frees. The descriptors are closed last because disposal may
        // still have to take one off the epoll set.
        if (s_.chan != 0) dispose(s_.chan);
        closePort(s_.port);
        shutdown();
        for (int fd : s_.sv) close(fd);
        NativeTest::TearDown();
    }
    Scene s_;
};

TEST_P(BadInput, HasItsDefinedOutcome) {
    const Misuse &row = GetParam();
    // Frees the arrays and other local references a row creates, so rows need not delete them.
    ASSERT_EQ(env()->PushLocalFrame(64), 0);
    jlong result = row.act(s_);
    Thrown t = s_.thrown.present ? s_.thrown : takeException();
    env()->PopLocalFrame(nullptr);
    EXPECT_EQ(result, row.result);
    if (row.raised.cls == nullptr) {
        EXPECT_FALSE(t.present) << t.className << ": " << t.message;
        return;
    }
    ASSERT_TRUE(t.present) << "expected " << row.raised.cls;
    EXPECT_EQ(t.className, row.raised.cls);
    if (row.raised.message != nullptr) {
        EXPECT_EQ(t.message, row.raised.message);
    }
    // Only AsyncException carries a code and kind. A code of -99 goes with AIO_INTERNAL_ERROR,
    // while an errno such as the EBADF of HarvestNullPort goes with "Platform OS error".
    if (t.className == kAsync) {
        EXPECT_EQ(t.code, row.raised.code);
        EXPECT_EQ(t.kind, row.raised.code == -99 ? "AIO_INTERNAL_ERROR" : "Platform OS error");
    }
}

// The row's name becomes the last part of the test's name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorfault
