// rearm_hold.cpp: stands in for epoll_ctl in the dispatch test program; the
// library's calls resolve here and reach the real one through RTLD_NEXT.
#include "rearm_hold.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qortest {
namespace {
// Replaces epoll_ctl so that one chosen re-arm can be paused just before the real call. The thread
// that will make it calls holdRearm and is later stopped in holdIfMatching; another thread calls
// waitRearmHeld, acts, then calls releaseRearm. mu guards all the state they share.
std::mutex mu;
std::condition_variable cv;
bool armed, reached, released;
pthread_t holder;
int holdFd;
uint32_t holdEvents;

void holdIfMatching(int op, int fd, const struct epoll_event *ev) {
    std::unique_lock<std::mutex> lock(mu);
    if (!armed || op != EPOLL_CTL_MOD || fd != holdFd || ev == nullptr ||
        ev->events != holdEvents || !pthread_equal(holder, pthread_self()))
        return;
    // Disarmed before waiting, so a later identical re-arm passes straight through. The wait gives
    // up mu, without which releaseRearm could not get in.
    armed = false;
    reached = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [] { return released; });
}
}  // namespace

void holdRearm(int fd, uint32_t events) {
    std::lock_guard<std::mutex> lock(mu);
    armed = true;
    reached = released = false;
    holder = pthread_self();
    holdFd = fd;
    holdEvents = events;
}

bool waitRearmHeld() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [] { return reached; });
}

void releaseRearm() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    armed = false;
    cv.notify_all();
}
}  // namespace qortest

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev) {
    using Fn = int (*)(int, int, int, struct epoll_event *);
    // RTLD_NEXT skips this definition; a default lookup could find it again and recurse.
    static Fn real = (Fn)dlsym(RTLD_NEXT, "epoll_ctl");
    qortest::holdIfMatching(op, fd, ev);
    return real(epfd, op, fd, ev);
}
