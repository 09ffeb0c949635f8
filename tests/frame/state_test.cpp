// state_test.cpp: start-up, shutdown and the trace log, seen from outside:
// results, pending exceptions, the trace file and what the other natives
// accept in each state of the library.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "frame/fd_limit.h"
#include "frame/jni_checked.h"

namespace qortest {
namespace {

constexpr const char *kAsync = "com.qor.io.async.AsyncException";
constexpr const char *kThrowable = "java.lang.Throwable";
constexpr const char *kInitTrace =
    ">aio_init\n"
    " aio_init: Initialized the exception class\n"
    " aio_init: Initialized the completion port!.\n"
    "<aio_init\n";
constexpr const char *kFallback = " raiseException: Exception before initialization";

void expectThrown(const char *cls, const char *message, const char *kind = "", int code = 0) {
    Thrown t = takeException();
    ASSERT_TRUE(t.present) << "expected " << cls << ": " << message;
    EXPECT_EQ(t.className, cls);
    EXPECT_EQ(t.message, message);
    if (std::string(cls) == kAsync) {
        EXPECT_EQ(t.kind, kind);
        EXPECT_EQ(t.code, code);
    }
}

void expectNothingPending() {
    Thrown t = takeException();
    EXPECT_FALSE(t.present) << t.className << ": " << t.message;
}

jint errorString(jint errnum, jbyteArray buf) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1getErrorString(env(), nullptr, errnum, buf);
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

std::string fileText(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The port natives are the observable face of the private `inited` flag.
void expectPortRefused(const char *cls) {
    EXPECT_EQ(newPort(), 0);
    expectThrown(cls, "Library not initialized", "AIO_INTERNAL_ERROR", -99);
}

void expectPortAccepted() {
    jlong port = newPort();
    expectNothingPending();
    ASSERT_NE(port, 0);
    closePort(port);
    expectNothingPending();
}

class StateTest : public JniCheckedTest {};

TEST_F(StateTest, InitAppendsItsStepsAndReturns12) {
    { std::ofstream("traceaio.txt") << "earlier run\n"; }
    EXPECT_EQ(init(), 12);
    EXPECT_NE(fp, nullptr);
    EXPECT_EQ(readTrace(), std::string("earlier run\n") + kInitTrace);
    expectPortAccepted();
    shutdown();
    expectNothingPending();
}

TEST_F(StateTest, SecondInitReportsAlreadyInitializedWithTheFirstClass) {
    init();
    // The second class would throw from its constructor; the report must
    // still be made with the first call's class.
    EXPECT_EQ(initWith("testclasses/ThrowingCtorException"), 12);
    expectThrown(kAsync, "Library already initialized!", "AIO_INTERNAL_ERROR", -99);
    EXPECT_EQ(readTrace(), std::string(kInitTrace) +
                               ">aio_init\n"
                               " aio_init: Library already initialized!(system error = -99)\n");
    expectPortAccepted();
    shutdown();
    expectNothingPending();
}

struct RejectedClass {
    const char *className;
    const char *message;
};

std::ostream &operator<<(std::ostream &os, const RejectedClass &c) { return os << c.className; }

class InitRejects : public StateTest, public ::testing::WithParamInterface<RejectedClass> {};

TEST_P(InitRejects, ClassWithThrowableAndStaysUninitialised) {
    EXPECT_EQ(initWith(GetParam().className), 12);
    expectThrown(kThrowable, GetParam().message);
    EXPECT_EQ(readTrace(), ">aio_init\n");
    // Without a usable constructor every report falls back to Throwable.
    expectPortRefused(kThrowable);
    shutdown();
    expectThrown(kThrowable, "Library not initialized");
    std::string before = readTrace();
    EXPECT_EQ(init(), 12);
    EXPECT_EQ(readTrace(), before + kInitTrace);
    expectPortAccepted();
    shutdown();
    expectNothingPending();
}

INSTANTIATE_TEST_SUITE_P(
    Classes, InitRejects,
    ::testing::Values(
        RejectedClass{"testclasses/NotThrowable", "Exception class is not throwable."},
        RejectedClass{"testclasses/NoCtorThrowable",
                      "Cannot find (Ljava/lang/String;Ljava/lang/String;I)V constructor on "
                      "exception class"}),
    [](const auto &info) {
        return std::string(info.param.className).substr(sizeof "testclasses/" - 1);
    });

TEST_F(StateTest, ShutdownBeforeAnyInitRaisesAndWritesNothing) {
    shutdown();
    expectThrown(kThrowable, "Library not initialized");
    EXPECT_EQ(fp, nullptr);
    EXPECT_FALSE(exists("traceaio.txt"));
}

TEST_F(StateTest, InitShutdownInitKeepsTheLogAndRefusesPortsInBetween) {
    init();
    shutdown();
    expectNothingPending();
    expectPortRefused(kThrowable);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(prepare(sv[0], 0), 0);
    expectThrown(kThrowable, "Library not initialized");
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(errorString(ENOENT, env()->NewByteArray(256)), 25);
    expectNothingPending();
    shutdown();
    expectThrown(kThrowable, "Library not initialized");
    init();
    jlong port = newPort();
    ASSERT_NE(port, 0);
    int epfd = portRecord(port)->epoll_fd;
    closePort(port);
    shutdown();
    expectNothingPending();

    // A fallback report leaves its last text without a line end, so the
    // next text goes on on the same line.
    EXPECT_EQ(readTrace(),
              std::string(kInitTrace) + ">aio_shutdown\n<aio_shutdown\n" +
                  ">aio_newCompletionPort\n"
                  " aio_newCompletionPort: Library not initialized(system error = -99)\n" +
                  kFallback + "<aio_newCompletionPort\n" +
                  ">aio_prepare2\n"
                  " aio_prepare2: Library not initialized(system error = -99)\n" +
                  kFallback + "getErrorString msgLen = 25\n" +
                  ">aio_shutdown\n"
                  " aio_shutdown: Library not initialized(system error = -99)\n" +
                  kFallback + kInitTrace + ">aio_newCompletionPort\n" +
                  " aio_newCompletionPort1: epoll_fd = " + std::to_string(epfd) + "\n" +
                  "<aio_newCompletionPort\n>aio_closeport\n<aio_closeport\n"
                  ">aio_shutdown\n<aio_shutdown\n");
}

TEST_F(StateTest, EpollFailureInInitLeavesTheLibraryPartlyInitialised) {
    // Loaded before the limit: class loading itself opens files.
    jclass cls = findClass("com/qor/io/async/AsyncException");
    {
        // One descriptor for the trace file, none for the epoll instance.
        DescriptorLimit limit(1);
        if (!limit.ok()) GTEST_SKIP() << "cannot lower RLIMIT_NOFILE";
        EXPECT_EQ(Java_com_qor_io_async_AsyncLibrary_aio_1init(env(), nullptr, 0, cls), 12);
    }
    expectThrown(kAsync, "Problem creating epoll file descriptor", "Platform OS error", EMFILE);
    EXPECT_EQ(readTrace(), ">aio_init\n"
                           " aio_init: Initialized the exception class\n"
                           " aio_init: Problem creating epoll file descriptor(system error = 24)\n");
    // Class and constructor are known, so refusals use the caller's class.
    expectPortRefused(kAsync);
    shutdown();
    expectThrown(kAsync, "Library not initialized", "AIO_INTERNAL_ERROR", -99);
    init();
    expectPortAccepted();
    shutdown();
    expectNothingPending();
}

TEST_F(StateTest, EverythingWorksUntracedWhenTheLogCannotBeCreated) {
    ASSERT_EQ(mkdir("traceaio.txt", 0700), 0);
    EXPECT_EQ(init(), 12);
    EXPECT_EQ(fp, nullptr);
    jlong port = newPort();
    ASSERT_NE(port, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    jlong chan = prepare(sv[0], port);
    ASSERT_NE(chan, 0);
    dispose(chan);
    dispose(chan);
    expectThrown(kAsync, "Double Dispose", "AIO_INTERNAL_ERROR", -99);
    closePort(port);
    EXPECT_EQ(errorString(ENOENT, env()->NewByteArray(256)), 25);
    shutdown();
    shutdown();
    expectThrown(kThrowable, "Library not initialized");
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(system("test -z \"$(ls -A traceaio.txt)\""), 0) << "something was written";
}

// A name that is not a regular file leaves tracing off and is left alone: a
// symbolic link's target gains nothing, and a FIFO blocks neither the open
// nor any operation (a reader-less FIFO would hold the first trace write).
TEST_F(StateTest, TraceLogIsOnlyEverARegularFile) {
    struct Case {
        const char *name;
        int (*make)();
    };
    const Case cases[] = {
        {"symbolic link to a file", [] { return symlink("target.txt", "traceaio.txt"); }},
        {"dangling symbolic link", [] { return symlink("missing.txt", "traceaio.txt"); }},
        {"FIFO", [] { return mkfifo("traceaio.txt", 0600); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream("target.txt") << "precious\n"; }
        unlink("missing.txt");
        ASSERT_EQ(c.make(), 0);
        EXPECT_EQ(init(), 12);
        EXPECT_EQ(fp, nullptr);
        expectPortAccepted();
        shutdown();
        expectNothingPending();
        EXPECT_EQ(fileText("target.txt"), "precious\n");
        EXPECT_FALSE(exists("missing.txt")) << "the link was followed";
        ASSERT_EQ(unlink("traceaio.txt"), 0);
    }
}

TEST_F(StateTest, LaterInitWhoseOpenFailsTurnsTracingOff) {
    init();
    shutdown();
    // The first stream stays open on the renamed file; nothing may reach it.
    ASSERT_EQ(rename("traceaio.txt", "first.txt"), 0);
    ASSERT_EQ(mkdir("traceaio.txt", 0700), 0);
    init();
    EXPECT_EQ(fp, nullptr);
    expectPortAccepted();
    shutdown();
    shutdown();
    expectThrown(kThrowable, "Library not initialized");
    EXPECT_EQ(fileText("first.txt"), std::string(kInitTrace) + ">aio_shutdown\n<aio_shutdown\n");
}

}  // namespace
}  // namespace qortest
