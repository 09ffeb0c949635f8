// getioev.cpp: a harvest (aio_getioev3) waits on a port and hands finished
// requests back in the caller's completion blocks. Nothing here allocates or
// locks: the event array lives in the call's frame, and each event is
// handled under its own channel's lock.
#include <errno.h>
#include <sys/epoll.h>

#include "harvest/harvest.h"
#include "ports/ports.h"

extern "C" {

#ifdef QOR_TEST_HOOKS
// Test builds only: lets a test hold a harvester between its wait and the
// dispatch of the events it received. Weak, so a test program may leave it
// out.
void qorTestAfterWait(int rc) __attribute__((weak));
#endif

static int harvestWait(int32_t efd, struct epoll_event *events, int max, jint timeout,
                       int *err) {
    for (;;) {
        int rc = epoll_wait(efd, events, max, timeout);
        *err = errno;
        TRACEF(" aio_getioev: Return from wait on sys_epoll %d with rc = %d \n", efd, rc);
        if (rc >= 0 || *err != EINTR) return rc;
        // A signal: wait again with the full time-out.
    }
}

int harvestCollect(epollType *port, const jlong *slots, int slotCount, jint timeoutMillis,
                   int *rc, int *err) {
    // Handle 0 names no port: wait on descriptor -1, so the call fails as on
    // any bad descriptor (EBADF, reported by the caller) instead of
    // dereferencing it.
    int32_t efd = port != nullptr ? port->epoll_fd : -1;
    TRACEF(" aio_getioev: Entering wait on sys_epoll %d timeout %i \n", efd, timeoutMillis);
    struct epoll_event events[HARVEST_MAX_EVENTS];
    // Counted in before the wait: from here on this call may hold addresses
    // of records that disposal must not free until it leaves.
    uint64_t epoch = port != nullptr ? portHarvestEnter(port) : 0;
    *rc = harvestWait(efd, events, slotCount, timeoutMillis, err);
#ifdef QOR_TEST_HOOKS
    if (qorTestAfterWait) qorTestAfterWait(*rc);
#endif
    int completed = 0;
    for (int i = 0; i < *rc; i++) {
        IOCB *block = (IOCB *)(intptr_t)slots[completed];
        completed += harvestEvent((EpollEvent *)events[i].data.ptr, events[i].events, efd, block);
    }
    if (port != nullptr) portHarvestLeave(port, epoch);
    return completed;
}

}  // extern "C"
