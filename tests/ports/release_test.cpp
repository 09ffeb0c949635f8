// release_test.cpp: which records the library frees, and that each one's
// lock is destroyed before its memory goes. This program defines free and
// pthread_mutex_destroy itself (the library's calls bind to them), notes
// calls on watched addresses and passes every call on to the C library.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "ports/port_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define QOR_WATCH_RELEASES 0  // the sanitizer owns free
#else
#define QOR_WATCH_RELEASES 1
#endif

namespace {

// Frees and lock destructions made by the recording thread, in order.
struct Release {
    char kind;  // 'D' pthread_mutex_destroy, 'F' free
    const void *address;
};

constexpr int kMaxEvents = 512;
Release events[kMaxEvents];
std::atomic<int> eventCount{0};
std::atomic<bool> recording{false};
pthread_t recorder;

[[maybe_unused]] void note(char kind, const void *p) {
    if (!recording.load(std::memory_order_acquire) || !pthread_equal(pthread_self(), recorder))
        return;
    int i = eventCount.load(std::memory_order_relaxed);
    if (i < kMaxEvents) events[i] = {kind, p};
    eventCount.store(i + 1, std::memory_order_relaxed);
}

}  // namespace

#if QOR_WATCH_RELEASES
extern "C" void __libc_free(void *);

extern "C" void free(void *p) noexcept {
    if (p != nullptr) note('F', p);
    __libc_free(p);
}

extern "C" int pthread_mutex_destroy(pthread_mutex_t *m) noexcept {
    using Fn = int (*)(pthread_mutex_t *);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "pthread_mutex_destroy");
    note('D', m);
    return real(m);
}
#endif

namespace qortest {
namespace {

// What the calling thread freed and destroyed while `step` ran.
template <typename Step>
std::vector<Release> releasesDuring(Step step) {
    eventCount = 0;
    recorder = pthread_self();
    recording.store(true, std::memory_order_release);
    step();
    recording.store(false, std::memory_order_release);
    int n = eventCount.load();
    EXPECT_LE(n, kMaxEvents);
    return std::vector<Release>(events, events + std::min(n, kMaxEvents));
}

std::vector<const void *> freedBlocks(const std::vector<Release> &seen) {
    std::vector<const void *> out;
    for (const Release &r : seen)
        if (r.kind == 'F') out.push_back(r.address);
    return out;
}

// The block was freed, and its lock destroyed before that. The last free
// counts: the address may have been another block's before it was ours.
void expectReleased(const std::vector<Release> &seen, const void *block, const void *lock) {
    bool destroyed = false, freedOnce = false, lockFirst = false;
    for (const Release &r : seen) {
        if (r.kind == 'D' && r.address == lock) destroyed = true;
        if (r.kind == 'F' && r.address == block) {
            freedOnce = true;
            lockFirst = destroyed;
            destroyed = false;
        }
    }
    EXPECT_TRUE(freedOnce) << block << " was not freed";
    EXPECT_TRUE(lockFirst) << block << " freed with its lock still alive";
}

void expectReleased(const std::vector<Release> &seen, EpollEvent *r) {
    expectReleased(seen, r, &r->lock);
}

class ReleaseTest : public PortTest {
protected:
    void SetUp() override {
        // TearDown runs after a skip too, so set up in full first.
        PortTest::SetUp();
        if (!QOR_WATCH_RELEASES) GTEST_SKIP() << "free cannot be watched under AddressSanitizer";
    }
};

TEST_F(ReleaseTest, TrimReleasesExactlyTheThirtyTwoOldest) {
    int sv[2];
    pair(sv);
    std::vector<EpollEvent *> recs;
    for (int i = 0; i < 65; i++) recs.push_back(record(prepare(sv[0], port_)));
    std::vector<Release> seen = releasesDuring([&] {
        for (int i = 0; i < 64; i++) dispose((jlong)(intptr_t)recs[i]);
    });
    EXPECT_TRUE(freedBlocks(seen).empty()) << "a record was freed before the trim";
    seen = releasesDuring([&] { dispose((jlong)(intptr_t)recs[64]); });
    EXPECT_EQ(freedBlocks(seen), std::vector<const void *>(recs.begin(), recs.begin() + 32));
    for (int i = 0; i < 32; i++) expectReleased(seen, recs[i]);
}

TEST_F(ReleaseTest, ClosingThePortReleasesItsRetiredRecordsAndItself) {
    int sv[2];
    pair(sv);
    std::vector<EpollEvent *> recs;
    for (int i = 0; i < 3; i++) recs.push_back(record(prepare(sv[0], port_)));
    for (EpollEvent *r : recs) dispose((jlong)(intptr_t)r);
    epollType *p = port();
    std::vector<Release> seen = releasesDuring([&] { closePort(port_); });
    port_ = 0;
    std::vector<const void *> expected(recs.begin(), recs.end());
    expected.push_back(p);
    EXPECT_EQ(freedBlocks(seen), expected);
    for (EpollEvent *r : recs) expectReleased(seen, r);
    expectReleased(seen, p, &p->lock);
}

TEST_F(ReleaseTest, PrepareWithPortZeroReleasesTheRecordItMade) {
    int sv[2];
    pair(sv);
    std::vector<Release> seen;
    std::string added = traced([&] {
        seen = releasesDuring([&] { EXPECT_EQ(prepare(sv[0], 0), 0); });
    });
    expectReport("Unable to obtain epollType structure!");
    const std::string mark = "<getEpollEvent: iochan=";
    size_t at = added.find(mark);
    ASSERT_NE(at, std::string::npos);
    auto *rec = (EpollEvent *)(intptr_t)strtoull(added.c_str() + at + mark.size(), nullptr, 16);
    // Only the address is used: the record is freed memory.
    expectReleased(seen, rec, &rec->lock);
}

}  // namespace
}  // namespace qortest
