// getioev_test.cpp: the harvest call: its wait, interrupted and failed waits,
// dense completion slots, the caller's array, arguments out of bounds, and
// what it must not do (allocate, take a lock).
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "harvest_fixture.h"

namespace qortest {
namespace {

std::string enteringLine(int epfd, int timeout) {
    return format(" aio_getioev: Entering wait on sys_epoll %d timeout %i \n", epfd, timeout);
}
std::string returnLine(int epfd, int rc) {
    return format(" aio_getioev: Return from wait on sys_epoll %d with rc = %d \n", epfd, rc);
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A parked read on a socketpair whose peer then sends.
struct ReadyRead {
    Ends ends;
    jlong chan;
    std::string buf = std::string(8, '\0');
};

class HarvestCall : public HarvestTest {
protected:
    ReadyRead &readyRead(jlong callId, bool send = true) {
        auto r = std::make_unique<ReadyRead>();
        r->ends = socketPair();
        r->chan = channel(r->ends.local);
        EXPECT_EQ(parkRead(r->chan, callId, &r->buf), 1);
        if (send) {
            EXPECT_EQ(write(r->ends.peer, "data", 4), 4);
        }
        reads_.push_back(std::move(r));
        return *reads_.back();
    }
    std::vector<std::unique_ptr<ReadyRead>> reads_;
};

TEST_F(HarvestCall, TimeOutWithNothingReadyReturnsZero) {
    mark();
    Harvested h = harvest(1, 0);
    EXPECT_EQ(h.result, 0);
    EXPECT_EQ(traceSinceMark(), ">aio_getioev3\n" + enteringLine(epfd(), 0) +
                                    returnLine(epfd(), 0) + "<aio_getioev3, retval = 0\n");
    EXPECT_EQ(h[0]->complete, 0);
}

// Slots are taken in order by the events that complete something; an event
// that completes nothing takes none.
TEST_F(HarvestCall, CompletionsFillSlotsDenselyAndTheArrayIsUnchanged) {
    ReadyRead &first = readyRead(1);
    ReadyRead &idle = readyRead(2, false);
    ASSERT_EQ(cancel(idle.chan, 2), 0);  // registered, nothing parked
    ASSERT_EQ(write(idle.ends.peer, "data", 4), 4);
    ReadyRead &third = readyRead(3);
    mark();
    Harvested h = harvest(3);
    ASSERT_EQ(h.result, 2);
    EXPECT_EQ(count(traceSinceMark(), " aio_getioev:  Event received"), 3u);
    EXPECT_EQ(h[0]->channel, first.chan);
    EXPECT_EQ(h[0]->callId, 1);
    EXPECT_EQ(h[1]->channel, third.chan);
    EXPECT_EQ(h[1]->callId, 3);
    EXPECT_EQ(h[2]->complete, 0);
    EXPECT_EQ(h.after, h.before);
    EXPECT_EQ(record(idle.chan)->unrequested, 1);
    EXPECT_NE(traceSinceMark().find("<aio_getioev3, retval = 2\n"), std::string::npos);
}

// One event fills at most one block, so a wait asks for no more events
// than the call has slots; the rest stay for the next call.
TEST_F(HarvestCall, WaitsForNoMoreEventsThanSlots) {
    readyRead(1);
    readyRead(2);
    readyRead(3);
    Harvested two = harvest(2);
    EXPECT_EQ(two.result, 2);
    Harvested rest = harvest(2);
    EXPECT_EQ(rest.result, 1);
    EXPECT_EQ(rest[1]->complete, 0);
}

TEST_F(HarvestCall, MoreThan32SlotsAreTreatedAs32) {
    for (int i = 1; i <= 33; i++) readyRead(i);
    Harvested h = harvest(40);
    EXPECT_EQ(h.result, 32);
    EXPECT_EQ(h[32]->complete, 0);
    EXPECT_EQ(h.after, h.before);
    EXPECT_EQ(harvest(1).result, 1);
}

void onSignal(int);
std::atomic<int> signalsSeen{0};
void onSignal(int) { signalsSeen++; }

// The thread's current system call, as the kernel shows it.
bool inEpollWait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_epoll_wait || nr == SYS_epoll_pwait;
}

void waitUntilInEpollWait(pid_t tid) {
    while (!inEpollWait(tid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(HarvestCall, InterruptedWaitIsRetriedWithoutAnException) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    ReadyRead &r = readyRead(5, false);

    std::atomic<pid_t> tid{0};
    Harvested h;
    mark();
    std::thread harvester([&] {
        tid = (pid_t)syscall(SYS_gettid);
        h = harvest(1, 10000);
        vm()->DetachCurrentThread();
    });
    while (tid == 0) std::this_thread::yield();
    waitUntilInEpollWait(tid);
    pthread_kill(harvester.native_handle(), SIGUSR1);
    while (signalsSeen == 0) std::this_thread::yield();
    waitUntilInEpollWait(tid);  // waiting again after the signal
    ASSERT_EQ(write(r.ends.peer, "late", 4), 4);
    harvester.join();
    sigaction(SIGUSR1, &old, nullptr);

    ASSERT_EQ(h.result, 1);
    EXPECT_EQ(h[0]->callId, 5);
    EXPECT_EQ(r.buf.substr(0, 4), "late");
    std::string t = traceSinceMark();
    EXPECT_EQ(t.find(">aio_getioev3\n" + enteringLine(epfd(), 10000) + returnLine(epfd(), -1) +
                     returnLine(epfd(), 1)),
              0u)
        << t;
    EXPECT_EQ(count(t, " aio_getioev: Entering wait"), 1u);
}

TEST_F(HarvestCall, FailedWaitRaisesItsErrnoAndKeepsTheArray) {
    int closed = epfd();
    ASSERT_EQ(close(closed), 0);
    Block b(1);
    jlong before[2] = {b.handle(), 0x1234};
    JNIEnv *e = env();
    jlongArray arr = e->NewLongArray(2);
    e->SetLongArrayRegion(arr, 0, 2, before);
    mark();
    jint result = getioev(arr, 2, 0, port_);
    Thrown t = takeException();
    // Give the port a descriptor of its own again, for closePort to close.
    portRecord(port_)->epoll_fd = epoll_create1(0);

    EXPECT_EQ(result, 0);
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.className, "com.qor.io.async.AsyncException");
    EXPECT_EQ(t.message, "Error getting IO epoll event");
    EXPECT_EQ(t.kind, "Platform OS error");
    EXPECT_EQ(t.code, EBADF);
    jlong after[2];
    e->GetLongArrayRegion(arr, 0, 2, after);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(b->complete, 0);
    std::string trace = traceSinceMark();
    EXPECT_NE(trace.find(returnLine(closed, -1)), std::string::npos) << trace;
    EXPECT_NE(trace.find("<aio_getioev3, retval = 0\n"), std::string::npos) << trace;
}

// Arguments the caller should never pass: nothing waits, nothing is taken
// from the port, and the VM's own exception (if any) is left pending.
struct BadArgCase {
    const char *name;
    bool nullArray;
    int length;
    int count;
    const char *exception;  // class of the pending exception, "" for none
};

void PrintTo(const BadArgCase &c, std::ostream *os) { *os << c.name; }

class HarvestBadArgs : public HarvestCall, public ::testing::WithParamInterface<BadArgCase> {};

TEST_P(HarvestBadArgs, ReturnZeroWithoutWaiting) {
    const BadArgCase &c = GetParam();
    ReadyRead &r = readyRead(9);
    Block b(1);
    JNIEnv *e = env();
    jlongArray arr = nullptr;
    if (!c.nullArray) {
        arr = e->NewLongArray(c.length);
        jlong addr = b.handle();
        e->SetLongArrayRegion(arr, 0, 1, &addr);
    }
    mark();
    EXPECT_EQ(getioev(arr, c.count, 1000, port_), 0);
    Thrown t = takeException();
    EXPECT_EQ(t.className, c.exception);
    EXPECT_EQ(traceSinceMark().find("Entering wait"), std::string::npos);
    EXPECT_EQ(b->complete, 0);
    EXPECT_EQ(record(r.chan)->readPending, 1);
    EXPECT_EQ(harvest(1).result, 1);  // the event is still there
}

INSTANTIATE_TEST_SUITE_P(
    Args, HarvestBadArgs,
    ::testing::Values(BadArgCase{"NullArray", true, 0, 1, "java.lang.NullPointerException"},
                      BadArgCase{"ZeroCount", false, 1, 0, ""},
                      BadArgCase{"NegativeCount", false, 1, -3, ""},
                      BadArgCase{"CountBeyondArray", false, 1, 2,
                                 "java.lang.ArrayIndexOutOfBoundsException"}),
    [](const auto &info) { return std::string(info.param.name); });

// A second thread holds the port's lock and an idle channel's lock for as
// long as the harvest runs; the harvest needs neither. Should it block, the
// holder gives up after a while, so the test fails instead of hanging.
TEST_F(HarvestCall, TakesNoLockButTheEventsChannel) {
    ReadyRead &idle = readyRead(1, false);
    ReadyRead &ready = readyRead(2);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false, gaveUp = false;
    std::thread holder([&] {
        pthread_mutex_lock(&portRecord(port_)->lock);
        pthread_mutex_lock(&record(idle.chan)->lock);
        std::unique_lock<std::mutex> lk(m);
        held = true;
        cv.notify_all();
        gaveUp = !cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; });
        pthread_mutex_unlock(&record(idle.chan)->lock);
        pthread_mutex_unlock(&portRecord(port_)->lock);
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return held; });
    }
    Harvested h = harvest(1);
    {
        std::lock_guard<std::mutex> lk(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_FALSE(gaveUp) << "the harvest waited for a lock it does not need";
    ASSERT_EQ(h.result, 1);
    EXPECT_EQ(h[0]->channel, ready.chan);
}

}  // namespace
}  // namespace qortest
