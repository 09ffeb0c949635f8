// getioev.cpp: aio_getioev3 waits on a port and hands finished requests back
// in the caller's completion blocks. Nothing here allocates or locks: the
// event array and the slot copy live in the call's frame, and each event is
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

JNIEXPORT jint JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1getioev3(
    JNIEnv *env, jclass, jlongArray iocbs, jint count, jint timeoutMillis, jlong handle) {
    TRACE(">aio_getioev3\n");
    if (iocbs == nullptr) {
        jclass npe = env->FindClass("java/lang/NullPointerException");
        if (npe != nullptr) env->ThrowNew(npe, "completion block array is null");
        return 0;
    }
    // Never more events than slots: one event fills at most one block.
    int slotCount = count < HARVEST_MAX_EVENTS ? count : HARVEST_MAX_EVENTS;
    if (slotCount < 1) {
        TRACE("<aio_getioev3, retval = 0\n");
        return 0;
    }
    jlong slots[HARVEST_MAX_EVENTS];
    env->GetLongArrayRegion(iocbs, 0, slotCount, slots);
    if (env->ExceptionCheck()) return 0;  // count beyond the array's length

    // Handle 0 names no port: wait on descriptor -1, so the call fails as on
    // any bad descriptor (EBADF, reported below) instead of dereferencing it.
    epollType *port = (epollType *)(intptr_t)handle;
    int32_t efd = port != nullptr ? port->epoll_fd : -1;
    TRACEF(" aio_getioev: Entering wait on sys_epoll %d timeout %i \n", efd, timeoutMillis);
    struct epoll_event events[HARVEST_MAX_EVENTS];
    int err = 0;
    // Counted in before the wait: from here on this call may hold addresses
    // of records that disposal must not free until it leaves.
    uint64_t epoch = port != nullptr ? portHarvestEnter(port) : 0;
    int rc = harvestWait(efd, events, slotCount, timeoutMillis, &err);
#ifdef QOR_TEST_HOOKS
    if (qorTestAfterWait) qorTestAfterWait(rc);
#endif
    int completed = 0;
    for (int i = 0; i < rc; i++) {
        IOCB *block = (IOCB *)(intptr_t)slots[completed];
        completed += harvestEvent((EpollEvent *)events[i].data.ptr, events[i].events, efd, block);
    }
    if (port != nullptr) portHarvestLeave(port, epoch);
    env->SetLongArrayRegion(iocbs, 0, slotCount, slots);
    if (rc < 0) raiseException(env, "aio_getioev", "Error getting IO epoll event", err);
    TRACEF("<aio_getioev3, retval = %d\n", completed);
    return completed;
}

}  // extern "C"
