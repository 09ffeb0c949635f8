// retire_test.cpp: a harvester held between its wait and its dispatch, with
// the addresses of 32 channel records in hand, while 100 channels of its port
// are disposed of. No record it holds may be freed before it has dispatched:
// when one is, ASan reports the dispatch's heap-use-after-free, and a plain
// build sees a new channel handed the address of a record still held.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/jvm.h"

namespace {

// Holds the chosen harvester in qorTestAfterWait until released.
struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id target;
    bool armed = false;
    bool holding = false;
    int received = 0;
};
Stall stall;

std::atomic<long> retiredVisits{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) void qorTestRetiredVisit(void) {
    retiredVisits++;
}

extern "C" __attribute__((visibility("default"))) void qorTestAfterWait(int rc) {
    std::unique_lock<std::mutex> g(stall.mu);
    if (!stall.armed || std::this_thread::get_id() != stall.target) return;
    stall.holding = true;
    stall.received = rc;
    stall.cv.notify_all();
    stall.cv.wait(g, [] { return !stall.armed; });
    stall.holding = false;
}

namespace qortest {
namespace {

constexpr int kBatch = 32;      // events one wait delivers
constexpr int kDisposed = 100;  // more than the 64 that trigger a trim
constexpr int kFresh = 40;      // channels registered while the harvester is held

struct Pair {
    int fd[2];
    jlong chan = 0;
    char buf[8];
    Block req{1};
};

// Registers a socketpair end and parks a one-byte read on it.
void openParked(Pair &p, jlong port, jlong callId) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd), 0);
    p.chan = prepare(p.fd[0], port);
    ASSERT_NE(p.chan, 0);
    p.req->channel = p.chan;
    p.req->callId = callId;
    p.req->buffers[0] = {(int64_t)(intptr_t)p.buf, 1};
    ASSERT_EQ(multiIO(p.req.handle(), 0, 1, 1, false, true, false), 1);
}

struct Case {
    const char *name;
    bool harvestMeanwhile;  // other harvests enter and leave during the stall
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RetireUnderStall : public NativeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RetireUnderStall, NoHeldRecordIsFreedBeforeItsDispatch) {
    init();
    int fdsBefore = openDescriptors();
    jlong port = newPort();
    std::vector<std::unique_ptr<Pair>> old, fresh;
    for (int i = 0; i < kDisposed; i++) {
        old.push_back(std::make_unique<Pair>());
        openParked(*old.back(), port, 1000 + i);
    }
    // Only the first 32 become readable: exactly their events are delivered.
    for (int i = 0; i < kBatch; i++) ASSERT_EQ(write(old[(size_t)i]->fd[1], "x", 1), 1);

    std::vector<std::unique_ptr<Block>> blocks;
    jlong addrs[kBatch];
    for (int k = 0; k < kBatch; k++) {
        blocks.push_back(std::make_unique<Block>(1));
        addrs[k] = blocks.back()->handle();
    }
    jint stalledResult = -1;
    std::thread harvester([&] {
        {
            std::lock_guard<std::mutex> g(stall.mu);
            stall.target = std::this_thread::get_id();
            stall.armed = true;
        }
        JNIEnv *e = env();
        jlongArray slots = e->NewLongArray(kBatch);
        e->SetLongArrayRegion(slots, 0, kBatch, addrs);
        stalledResult = getioev(slots, kBatch, 5000, port);
        Thrown t = takeException(e);
        EXPECT_FALSE(t.present) << t.message;
        e->DeleteLocalRef(slots);
        vm()->DetachCurrentThread();
    });
    {
        std::unique_lock<std::mutex> g(stall.mu);
        ASSERT_TRUE(stall.cv.wait_for(g, std::chrono::seconds(10), [] { return stall.holding; }));
        ASSERT_EQ(stall.received, kBatch);
    }

    // Dispose of the 32 held channels first, then 68 more: the 65th disposal
    // trims the 32 oldest, which are exactly the held ones.
    std::set<jlong> held;
    for (int i = 0; i < kDisposed; i++) {
        if (i < kBatch) held.insert(old[(size_t)i]->chan);
        dispose(old[(size_t)i]->chan);
        if (GetParam().harvestMeanwhile) {
            jlongArray slots = env()->NewLongArray(kBatch);
            env()->SetLongArrayRegion(slots, 0, kBatch, addrs);
            EXPECT_EQ(getioev(slots, kBatch, 0, port), 0);
            env()->DeleteLocalRef(slots);
        }
    }
    // New records would take the place of freed ones; each gets data after
    // its read is parked, so a stale event on a reused address completes it.
    for (int i = 0; i < kFresh; i++) {
        fresh.push_back(std::make_unique<Pair>());
        openParked(*fresh.back(), port, 5000 + i);
        ASSERT_EQ(write(fresh.back()->fd[1], "y", 1), 1);
        EXPECT_EQ(held.count(fresh.back()->chan), 0u)
            << "a new channel got the address of a record the stalled harvest still holds";
    }
    {
        std::lock_guard<std::mutex> g(stall.mu);
        stall.armed = false;
        stall.cv.notify_all();
    }
    harvester.join();
    EXPECT_EQ(stalledResult, 0) << "the held events named only disposed channels";
    for (auto &p : fresh) EXPECT_EQ(record(p->chan)->readPending, 1);

    for (auto &p : fresh) {
        dispose(p->chan);
        close(p->fd[0]);
        close(p->fd[1]);
    }
    for (auto &p : old) {
        close(p->fd[0]);
        close(p->fd[1]);
    }
    closePort(port);
    EXPECT_EQ(openDescriptors(), fdsBefore);
    shutdown();
}

INSTANTIATE_TEST_SUITE_P(, RetireUnderStall,
                         ::testing::Values(Case{"Alone", false}, Case{"OthersHarvesting", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A harvest held in flight keeps every record disposed of meanwhile on the
// list. Disposal must not walk that backlog each time (the work would grow
// with the square of the disposals); it looks at a bounded number of records
// per call, and the first disposal after the harvest has left frees the
// backlog, each record once.
TEST(RetireBacklog, DisposalLooksAtFewRecordsAndFreesTheBacklogAfterTheHarvest) {
    constexpr int kBacklog = 20000;
    init();
    int fdsBefore = openDescriptors();
    jlong port = newPort();
    Pair woken;
    openParked(woken, port, 1);
    ASSERT_EQ(write(woken.fd[1], "x", 1), 1);
    int spare[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, spare), 0);

    Block slot(1);
    std::thread harvester([&] {
        {
            std::lock_guard<std::mutex> g(stall.mu);
            stall.target = std::this_thread::get_id();
            stall.armed = true;
        }
        JNIEnv *e = env();
        jlong addr = slot.handle();
        jlongArray slots = e->NewLongArray(1);
        e->SetLongArrayRegion(slots, 0, 1, &addr);
        EXPECT_EQ(getioev(slots, 1, 5000, port), 1);
        e->DeleteLocalRef(slots);
        vm()->DetachCurrentThread();
    });
    {
        std::unique_lock<std::mutex> g(stall.mu);
        ASSERT_TRUE(stall.cv.wait_for(g, std::chrono::seconds(10), [] { return stall.holding; }));
    }
    retiredVisits = 0;
    for (int i = 0; i < kBacklog; i++) dispose(prepare(spare[0], port));
    EXPECT_LE(retiredVisits.load(), 2L * kBacklog) << "disposal walks the retired list";
    {
        std::lock_guard<std::mutex> g(stall.mu);
        stall.armed = false;
        stall.cv.notify_all();
    }
    harvester.join();

    retiredVisits = 0;
    dispose(prepare(spare[0], port));
    EXPECT_LE(retiredVisits.load(), kBacklog + 2L);
    long listed = 0;
    for (EpollEvent *r = portRecord(port)->head; r != nullptr; r = r->next) listed++;
    EXPECT_LE(listed, 33) << "the backlog outlived the harvest";

    dispose(woken.chan);
    closePort(port);
    for (int fd : {woken.fd[0], woken.fd[1], spare[0], spare[1]}) close(fd);
    EXPECT_EQ(openDescriptors(), fdsBefore);
    shutdown();
    EXPECT_FALSE(takeException().present);
}

}  // namespace
}  // namespace qortest
