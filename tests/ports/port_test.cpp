// port_test.cpp: creating and closing completion ports, and the refusals of
// the port and channel natives while the library is not initialised.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "frame/fd_limit.h"
#include "ports/port_fixture.h"

namespace qortest {
namespace {

// readlink adds no terminator, so the count it returns sets the string's length. On failure, as
// for a descriptor that is not open, the result is "", which cannot match the epoll name the tests
// compare with.
std::string linkTarget(int fd) {
    char target[64] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : "";
}

class PortLife : public JniCheckedTest {};

TEST_F(PortLife, NewPortIsAnEmptyEpollInstanceClosedWithThePort) {
    init();
    jlong port = 0;
    std::string added = traced([&] { port = newPort(); });
    ASSERT_NE(port, 0);
    // Copied out now because closing the port frees its record; the checks after closePort need
    // only the number.
    int epfd = portRecord(port)->epoll_fd;
    EXPECT_EQ(added, ">aio_newCompletionPort\n aio_newCompletionPort1: epoll_fd = " +
                         std::to_string(epfd) + "\n<aio_newCompletionPort\n");
    EXPECT_EQ(linkTarget(epfd), "anon_inode:[eventpoll]");
    EXPECT_TRUE(epollInterest(epfd).empty());
    expectList(portRecord(port), {});
    EXPECT_EQ(traced([&] { closePort(port); }), ">aio_closeport\n<aio_closeport\n");
    // F_GETFD fails with EBADF only when the number is not open, so this shows that closePort
    // closed the descriptor. errno is read before another system call can change it.
    EXPECT_EQ(fcntl(epfd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    shutdown();
}

TEST_F(PortLife, PortsAreIndependent) {
    init();
    jlong a = newPort(), b = newPort();
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(portRecord(a)->epoll_fd, portRecord(b)->epoll_fd);
    // Taken before a is closed, so the check that follows looks at the descriptor b had from the
    // start.
    int epfdB = portRecord(b)->epoll_fd;
    closePort(a);
    EXPECT_EQ(linkTarget(epfdB), "anon_inode:[eventpoll]");
    closePort(b);
    shutdown();
}

TEST_F(PortLife, EpollFailureLeavesNoPortAndNoDescriptor) {
    init();
    // Loaded before the limit: class loading itself opens files.
    findClass("java/lang/String");
    // The text so far is kept for its length: the later substr cuts it off and leaves just what
    // newPort wrote. Both readings lie outside the limit's block, where descriptors can still be
    // opened.
    std::string trace = readTrace();
    int before = openDescriptors();
    // Starts at -1 so that the 0 expected below can only have come from newPort.
    jlong port = -1;
    {
        // A limit of 0 makes each new descriptor fail with EMFILE, while those already open go on
        // working. The block confines it to newPort.
        DescriptorLimit limit(0);
        if (!limit.ok()) GTEST_SKIP() << "cannot lower RLIMIT_NOFILE";
        port = newPort();
    }
    int after = openDescriptors();
    std::string added = readTrace().substr(trace.size());
    EXPECT_EQ(port, 0);
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.className, "com.qor.io.async.AsyncException");
    EXPECT_EQ(t.message, "Problem creating epoll file descriptor");
    EXPECT_EQ(t.kind, "Platform OS error");
    EXPECT_EQ(t.code, EMFILE);
    // 24 is EMFILE on Linux, the value also expected in t.code. No exit line follows on this path.
    EXPECT_EQ(added, ">aio_newCompletionPort\n"
                     " newCompletionPort: Problem creating epoll file descriptor(system error = 24)\n");
    EXPECT_EQ(after, before);
    shutdown();
}

TEST_F(PortLife, ZeroHandlesReturnAfterTheEntryLine) {
    init();
    EXPECT_EQ(traced([] { closePort(0); }), ">aio_closeport\n");
    EXPECT_FALSE(takeException().present);
    EXPECT_EQ(traced([] { dispose(0); }), ">aio_dispose\n");
    EXPECT_FALSE(takeException().present);
    shutdown();
    // The state is tested first.
    closePort(0);
    expectReport("Library not initialized", "java.lang.Throwable");
    dispose(0);
    expectReport("Library not initialized", "java.lang.Throwable");
}

// Refusals while not initialised, each with the exact trace it writes when
// the trace is open.
struct Refusal {
    const char *name;
    // One signature serves all four natives: each lambda uses the arguments it needs and ignores
    // the rest. The lambdas capture nothing, which lets them convert to a plain function pointer.
    void (*call)(jlong port, jlong chan, int fd);
    const char *trace;
};

std::ostream &operator<<(std::ostream &os, const Refusal &r) { return os << r.name; }

// The raiseException text ends without a newline, so in the first entry the exit line runs
// straight on from it. The other three natives return without an exit line.
const Refusal kRefusals[] = {
    {"NewCompletionPort",
     [](jlong, jlong, int) { EXPECT_EQ(newPort(), 0); },
     ">aio_newCompletionPort\n"
     " aio_newCompletionPort: Library not initialized(system error = -99)\n"
     " raiseException: Exception before initialization<aio_newCompletionPort\n"},
    {"ClosePort", [](jlong port, jlong, int) { closePort(port); },
     ">aio_closeport\n"
     " aio_closeport: Library not initialized(system error = -99)\n"
     " raiseException: Exception before initialization"},
    {"Prepare",
     [](jlong port, jlong, int fd) { EXPECT_EQ(prepare(fd, port), 0); },
     ">aio_prepare2\n"
     " aio_prepare2: Library not initialized(system error = -99)\n"
     " raiseException: Exception before initialization"},
    {"Dispose", [](jlong, jlong chan, int) { dispose(chan); },
     ">aio_dispose\n"
     " aio_dispose: Library not initialized(system error = -99)\n"
     " raiseException: Exception before initialization"},
};

// Each refusal runs through both tests below, once before any init and once after a shutdown: 4 x
// 2 = 8 tests.
class Uninitialised : public JniCheckedTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Uninitialised, BeforeInitRefusesAndTouchesNothing) {
    // Handles that must not be read: bytes that no real record holds.
    EpollEvent fakeChan;
    epollType fakePort;
    memset(&fakeChan, 0xA5, sizeof fakeChan);
    memset(&fakePort, 0xA5, sizeof fakePort);
    // Both handles point at real memory on the stack, and the copies let memcmp find any bytes the
    // refused call changed.
    EpollEvent chanCopy = fakeChan;
    epollType portCopy = fakePort;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int flags = fcntl(sv[0], F_GETFL);
    GetParam().call((jlong)(intptr_t)&fakePort, (jlong)(intptr_t)&fakeChan, sv[0]);
    expectReport("Library not initialized", "java.lang.Throwable");
    EXPECT_EQ(memcmp(&fakeChan, &chanCopy, sizeof fakeChan), 0);
    EXPECT_EQ(memcmp(&fakePort, &portCopy, sizeof fakePort), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL), flags);
    EXPECT_EQ(readTrace(), "");
    close(sv[0]);
    close(sv[1]);
}

TEST_P(Uninitialised, AfterShutdownRefusesAndLeavesPortAndChannelAsTheyWere) {
    init();
    jlong port = newPort();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Disposing of this channel puts its record on the port's retired list. The port then has one
    // retired and one live record for the refused call to leave alone.
    jlong retired = prepare(sv[0], port);
    dispose(retired);
    jlong chan = prepare(sv[0], port);
    ASSERT_NE(chan, 0);
    int epfd = portRecord(port)->epoll_fd;
    shutdown();

    // F_SETFL replaces the status flags, so O_NONBLOCK is surely clear before the call, and
    // finding it set afterwards would mean that prepare had gone on to the descriptor. sv[1] is
    // used because sv[0] has already been prepared.
    fcntl(sv[1], F_SETFL, O_APPEND);
    EXPECT_EQ(traced([&] { GetParam().call(port, chan, sv[1]); }), GetParam().trace);
    expectReport("Library not initialized", "java.lang.Throwable");
    EXPECT_EQ(linkTarget(epfd), "anon_inode:[eventpoll]");
    expectList(portRecord(port), {record(retired)});
    EXPECT_EQ(record(chan)->magic, LIVE_MAGIC);
    EXPECT_EQ(fcntl(sv[1], F_GETFL) & O_NONBLOCK, 0);

    // The natives refuse to work until the library is initialised again. The port and channel made
    // before the shutdown are still valid handles then, and are released channel first.
    init();
    dispose(chan);
    closePort(port);
    shutdown();
    EXPECT_FALSE(takeException().present);
    close(sv[0]);
    close(sv[1]);
}

// The entry names become the test name suffixes, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Natives, Uninitialised, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qortest
