// multiio.cpp: aio_multiIO3 tries a read or write at once under the channel
// lock and, when the descriptor is not ready, parks it on the channel and
// arms the port's epoll set edge-triggered.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include "ports/ports.h"
#include "submit/submit.h"

#define ENOTCONN_CODE 107

extern "C" {

static struct iovec *vectorAlloc(jint count) {
    if (count <= 0) return nullptr;
    return (struct iovec *)malloc((size_t)count * sizeof(struct iovec));
}

static void vectorFill(struct iovec *vec, const IOCB *iocb, jint count) {
    for (jint i = 0; i < count; i++) {
        vec[i].iov_base = (void *)(intptr_t)iocb->buffers[i].address;
        vec[i].iov_len = (size_t)iocb->buffers[i].length;
    }
}

// Error code for an attempt that failed with `err` and is not parked.
// "Not ready" comes back as 0 bytes and no error unless epoll has reported
// the descriptor failed or hung up; a real failure always carries its errno,
// whatever the flags, so a reset is never reported as success.
static int64_t submitFailureCode(const EpollEvent *chan, int err) {
    if (err != EAGAIN) return err;
    return (chan->lastEvents & (EPOLLERR | EPOLLHUP)) ? err : 0;
}

// Arms epoll for a request just parked; returns 0 or the errno.
static int submitArm(EpollEvent *chan, int isRead) {
    // Every mask the library arms includes EPOLLIN, so a registered
    // descriptor needs nothing more for a read.
    if (isRead && chan->registered == 1) return 0;
    uint32_t interest = isRead ? INTEREST_READ : INTEREST_READWRITE;
    if (isRead) TRACEF(" aio_multiIO3: setting up epoll for events: %X \n", interest);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = interest;
    ev.data.ptr = chan;
    int op = chan->registered == 1 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl((int)chan->epollFd, op, chan->fd, &ev) == 0) {
        chan->registered = 1;
        return 0;
    }
    return errno;
}

// Stores the request in the channel and arms epoll; on an arming failure
// withdraws it again and returns the errno, else 0. Runs under the lock.
static int submitPark(EpollEvent *chan, IOCB *iocb, struct iovec *vec, jint count,
                      int isRead, jlong tag) {
    if (!isRead) TRACEF("aio_multiIO3:  Requesting async write on fd %d \n", chan->fd);
    channelStore(chan, isRead, iocb->callId, tag, vec, count);
    if (isRead)
        TRACEF("aio_multiIO3:  Requesting async read on fd %d preadvec = %p\n", chan->fd,
               (void *)vec);
    int err = submitArm(chan, isRead);
    if (err != 0) channelWithdraw(chan, isRead);
    return err;
}

static int64_t submitAttempt(EpollEvent *chan, struct iovec *vec, jint count, jint isRead) {
    if (isRead == 1) {
        TRACEF(" aio_multiIO3: read for fd %i\n", chan->fd);
        TRACEF(" aio_multiIO3: readveccount = %d preadvec->iov_base %x  \n", count,
               count > 0 ? (unsigned)(uintptr_t)vec[0].iov_base : 0u);
        chan->unrequested &= (uint16_t)~UNREQ_READABLE;
    } else {
        TRACEF(" aio_multiIO3: writev for fd %i\n", chan->fd);
        TRACEF(" aio_multiIO3: writev fd %i pwritevec %p writeveccount %i \n", chan->fd,
               (void *)vec, (int)chan->writeveccount);
        chan->unrequested &= (uint16_t)~UNREQ_WRITABLE;
    }
    return submitTransfer(chan->fd, vec, count, isRead == 1);
}

JNIEXPORT jint JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(
    JNIEnv *env, jclass, jlong piocb, jlong tag, jint count, jint isRead,
    jboolean asyncOnAnyError, jboolean asyncIfNotReady, jboolean useJITBuffer) {
    IOCB *iocb = (IOCB *)(intptr_t)piocb;
    TRACE(">aio_multiIO3\n");
    if (iocb == nullptr) {
        raiseException(env, "aio_multiIO3", "Invalid control block", AIO_INTERNAL);
        return 0;
    }
    EpollEvent *chan = (EpollEvent *)(intptr_t)iocb->channel;
    if (chan == nullptr) {
        raiseException(env, "aio_multiIO3", "Invalid channel handle", AIO_INTERNAL);
        return 0;
    }
    TRACEF(" aio_multiIO3: piocb = %p, fd %i, call id = %X \n", (void *)iocb, chan->fd,
           (unsigned)iocb->callId);

    pthread_mutex_lock(&chan->lock);
    // A disposed record keeps its descriptor number, which may already name
    // another connection: nothing may reach it.
    if (chan->magic != LIVE_MAGIC) {
        pthread_mutex_unlock(&chan->lock);
        raiseException(env, "aio_multiIO3", "Channel is disposed", AIO_INTERNAL);
        return 0;
    }
    // One request per direction may be parked. A second is refused untried:
    // a transfer past the parked one would reorder the stream.
    if ((isRead == 1 ? chan->readPending : chan->writePending) == 1) {
        iocb->errorCode = EALREADY;
        iocb->bytes = 0;
        pthread_mutex_unlock(&chan->lock);
        TRACE("<aio_multiIO3\n");
        return 0;
    }
    struct iovec fixed[FIXED_VECTOR_ENTRIES];
    struct iovec *vec = fixed;
    if (count > FIXED_VECTOR_ENTRIES && (vec = vectorAlloc(count)) == nullptr) {
        pthread_mutex_unlock(&chan->lock);
        raiseException(env, "aio_multiIO3", "Unable to obtain iovec array", AIO_INTERNAL);
        return 0;
    }
    TRACEF(" aio_multiIO3: unrequested %X for fd %i \n", chan->unrequested, chan->fd);
    vectorFill(vec, iocb, count);
    int64_t r = submitAttempt(chan, vec, count, isRead);
    int err = errno;
    TRACEF(", return(%d) for fd %d \n", (int)r, chan->fd);

    int64_t errorCode = 0;
    int64_t bytes = 0;
    if (r > 0) {
        bytes = r;
    } else if (r == 0) {
        TRACEF("O byte read/write on fd %d \n", chan->fd);
        errorCode = ENOTCONN_CODE;
    } else {
        TRACEF(", errno = (%d)\n", err);
        if (asyncOnAnyError || (asyncIfNotReady && err == EAGAIN)) goto park;
        errorCode = submitFailureCode(chan, err);
    }
    iocb->errorCode = errorCode;
    iocb->bytes = bytes;
    if (vec != fixed) free(vec);
    pthread_mutex_unlock(&chan->lock);
    TRACE("<aio_multiIO3\n");
    return 0;

park:
    if (vec == fixed && (vec = vectorAlloc(count)) == nullptr) {
        pthread_mutex_unlock(&chan->lock);
        raiseException(env, "aio_multiIO3", "Unable to obtain iovec array", AIO_INTERNAL);
        return 0;
    }
    vectorFill(vec, iocb, count);
    if (useJITBuffer) {
        // The buffer is named only when the data is there (read side of the
        // harvest), so an idle request pins none.
        TRACEF(" aio_multiIO3: useJITBuffer true count = %d \n", count);
        for (jint i = 0; i < count; i++) {
            vec[i].iov_base = nullptr;
            iocb->buffers[i].address = 0;
        }
    }
    int armErr = submitPark(chan, iocb, vec, count, isRead == 1, tag);
    if (armErr != 0) {
        raiseException(env, "aio_multiIO3",
                       isRead == 1 ? "Unable to add fd for Reads to epoll file set"
                                   : "Unable to add fd to epoll file set",
                       AIO_INTERNAL);
        iocb->errorCode = armErr;
        iocb->bytes = 0;
        pthread_mutex_unlock(&chan->lock);
        return 0;
    }
    pthread_mutex_unlock(&chan->lock);
    TRACE("<aio_multiIO3\n");
    return 1;
}

}  // extern "C"
