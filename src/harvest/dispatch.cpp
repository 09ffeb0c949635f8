// dispatch.cpp: harvestEvent decides, for one delivered epoll event, what to
// perform on the channel, performs at most one parked transfer and fills at
// most one completion block.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include "harvest/harvest.h"
#include "submit/submit.h"

#define ENOTCONN_CODE 107

enum HarvestOutcome {
    HARVEST_NOTHING,    // no completion
    HARVEST_REPARKED,   // the transfer would block; request parked again
    HARVEST_FLAGGED,    // ERR/HUP completion; the request stays parked
    HARVEST_COMPLETED,  // a transfer finished a request
};

extern "C" {

static void harvestRearm(int64_t epollFd, int fd, EpollEvent *chan, uint32_t interest) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = interest;
    ev.data.ptr = chan;
    epoll_ctl((int)epollFd, EPOLL_CTL_MOD, fd, &ev);  // a failed re-arm is silent
}

// Writes a block's result fields and then `complete`, which the caller
// reads as "this block holds a result"; it must not be seen before them.
static void blockComplete(IOCB *block, int64_t errorCode, int64_t bytes) {
    block->errorCode = errorCode;
    block->bytes = bytes;
    __atomic_store_n(&block->complete, 1, __ATOMIC_RELEASE);
}

// A failed or hung-up descriptor with nothing to perform: report it to the
// owner of a parked request (which stays parked), or record readiness for
// which nothing was parked. Runs under the channel lock.
static int harvestIdle(EpollEvent *chan, uint32_t mask, IOCB *block) {
    if (mask & (EPOLLERR | EPOLLHUP)) {
        int outcome = HARVEST_NOTHING;
        int64_t callId = 0;
        if (chan->readPending == 1 && chan->readCallId != 0)
            callId = chan->readCallId;
        else if (chan->writePending == 1 && chan->writeCallId != 0)
            callId = chan->writeCallId;
        if (callId != 0) {
            block->callId = callId;
            block->channel = (int64_t)(intptr_t)chan;
            block->jitBufferUsed = 0;
            blockComplete(block, ENOTCONN_CODE, 0);
            outcome = HARVEST_FLAGGED;
        }
        TRACEF(" aio_getioev: EPOLLERR | EPOLLHUP for fd %d \n", chan->fd);
        return outcome;
    }
    if (mask & EPOLLIN) chan->unrequested |= UNREQ_READABLE;
    if (mask & EPOLLOUT) {
        // Writable with no write parked: narrow the interest to reading so
        // an idle writable socket stops waking harvesters.
        chan->unrequested |= UNREQ_WRITABLE;
        TRACEF(" aio_getioev: Resetting events to read for fd %d \n", chan->fd);
        harvestRearm(chan->epollFd, chan->fd, chan, INTEREST_READ);
    }
    TRACEF(" aio_getioev: Discarding2 event for fd %d \n", chan->fd);
    return HARVEST_NOTHING;
}

// Takes back a buffer supplied by the completion block, so that a read that
// is parked again, or that ends without data, holds no caller address.
static void harvestWithdrawJit(EpollEvent *chan, IOCB *block) {
    if (block->jitBufferUsed == 1) {
        chan->preadvec[0].iov_base = nullptr;
        block->jitBufferUsed = 0;
    }
}

static void harvestReleaseVector(EpollEvent *chan, int doRead) {
    if (doRead) {
        if (chan->readveccount > 0) {
            if (chan->preadvec != nullptr) {
                TRACEF("aio_getioev:  freeing preadvec = %p for fd %d\n",
                       (void *)chan->preadvec, chan->fd);
                free(chan->preadvec);
            }
            chan->preadvec = nullptr;
            chan->readveccount = 0;
        }
    } else if (chan->writeveccount > 0) {
        free(chan->pwritevec);
        chan->pwritevec = nullptr;
        chan->writeveccount = 0;
    }
}

// Performs the parked read (doRead) or write. Runs under the channel lock.
static int harvestTransfer(EpollEvent *chan, int doRead, IOCB *block) {
    block->channel = (int64_t)(intptr_t)chan;
    TRACEF(" aio_getioev: Line 944 pIOChan = %X\n", (unsigned)(uintptr_t)chan);
    struct iovec *vec;
    int64_t n;
    if (doRead) {
        vec = chan->preadvec;
        n = chan->readveccount;
        block->jitBufferUsed = 0;
        if (n > 0 && vec[0].iov_base == nullptr) {
            // Parked without a buffer: read into the one this block names.
            vec[0].iov_base = (void *)(intptr_t)block->buffers[0].address;
            block->jitBufferUsed = 1;
        }
        TRACEF(" aio_getioev: readv fd %d iov_base %p readveccount %i \n", chan->fd,
               n > 0 ? vec[0].iov_base : nullptr, (int)n);
    } else {
        vec = chan->pwritevec;
        n = chan->writeveccount;
        block->jitBufferUsed = 0;
        TRACEF(" aio_getioev: writev fd %i pwritevec %p writeveccount %i \n", chan->fd,
               (void *)vec, (int)n);
    }
    int64_t r = submitTransfer(chan->fd, vec, n, doRead);
    int err = errno;
    if (doRead) {
        block->callId = chan->readCallId;
        chan->readPending = 0;
    } else {
        block->callId = chan->writeCallId;
        chan->writePending = 0;
    }

    int64_t errorCode = 0;
    int64_t bytes = 0;
    if (r > 0) {
        TRACEF(" aio_getioev: successful IO operation for fd %d\n", chan->fd);
        bytes = r;
    } else if (r == 0) {
        if (doRead) harvestWithdrawJit(chan, block);
        errorCode = ENOTCONN_CODE;
    } else if (err == EAGAIN) {
        // Spent edge (another harvester took the data first): park again
        // exactly as before; the next completion goes into this same block.
        TRACE(" aio_getioev: try again! || 0 byte read/write\n");
        if (doRead) {
            harvestWithdrawJit(chan, block);
            chan->readPending = 1;
        } else {
            chan->writePending = 1;
        }
        return HARVEST_REPARKED;
    } else {
        TRACE(" aio_getioev: dequeued a failed IO operation\n");
        if (doRead) harvestWithdrawJit(chan, block);
        errorCode = err;
    }
    harvestReleaseVector(chan, doRead);
    blockComplete(block, errorCode, bytes);
    return HARVEST_COMPLETED;
}

int harvestEvent(EpollEvent *chan, uint32_t mask, int32_t portFd, IOCB *block) {
    pthread_mutex_lock(&chan->lock);
    // The record may have been disposed after the kernel queued the event;
    // retirement keeps it allocated, and only the magic tells.
    if (chan->magic != LIVE_MAGIC) {
        pthread_mutex_unlock(&chan->lock);
        return 0;
    }
    chan->events = mask;
    chan->lastEvents = mask;
    TRACEF(" aio_getioev:  Event received for sys_epoll %d fd %d,events mask=%X \n", portFd,
           chan->fd, mask);
    int doRead = (mask & EPOLLIN) && chan->readPending == 1;
    int doWrite = (mask & EPOLLOUT) && chan->writePending == 1;
    int outcome;
    if (doRead && !doWrite) {
        TRACE(" doRead == TRUE && doWrite == FALSE\n");
        if (mask & EPOLLOUT) {
            chan->unrequested |= UNREQ_WRITABLE;
            TRACEF(" aio_getioev: Resetting events to read for fd %d \n", chan->fd);
            harvestRearm(chan->epollFd, chan->fd, chan, INTEREST_READ);
        }
        outcome = harvestTransfer(chan, 1, block);
    } else if (doRead && doWrite) {
        TRACE(" doRead == TRUE && doWrite == TRUE\n");
        TRACEF(" aio_getioev: Stored 2nd event for fd %d \n", chan->fd);
        outcome = harvestTransfer(chan, 1, block);
    } else if (doWrite) {
        TRACE(" doRead == FALSE && doWrite == TRUE\n");
        if (mask & EPOLLIN) chan->unrequested |= UNREQ_READABLE;
        outcome = harvestTransfer(chan, 0, block);
    } else {
        TRACE(" doRead == FALSE && doWrite == FALSE\n");
        outcome = harvestIdle(chan, mask, block);
    }
    // This event performed the read and left the write parked, and its
    // writability edge is spent: MOD makes epoll re-poll the descriptor and
    // report the write again. Also after EAGAIN, or the write would hang.
    // Under the lock: once it is released the channel may be disposed and
    // its number reused, and a late MOD would aim the new socket's
    // registration at this retired record.
    if (doRead && doWrite) harvestRearm(chan->epollFd, chan->fd, chan, INTEREST_READWRITE);
    int fd = chan->fd;
    pthread_mutex_unlock(&chan->lock);

    if (outcome == HARVEST_COMPLETED) {
        TRACEF(" aio_getioev: Returning data: fd=%d, call id=%d, errorcode=%d, ", fd,
               (int)block->callId, (int)block->errorCode);
        TRACEF("bytes=%d \n", (int)block->bytes);
    }
    return outcome == HARVEST_COMPLETED || outcome == HARVEST_FLAGGED;
}

}  // extern "C"
