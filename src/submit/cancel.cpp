// cancel.cpp: cancellation (aio_cancel2) withdraws a parked request by its
// call id.
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "ports/ports.h"
#include "submit/submit.h"

extern "C" {

// Unlike the harvest and disposal, a withdrawal frees the vector but leaves
// its count in the record: the next write's trace line shows the count of the
// request that was withdrawn, and a later release frees a null array at most.
static void cancelReleaseVector(EpollEvent *chan, int isRead) {
    ChannelSide side = channelSide(chan, isRead);
    *side.pending = 0;
    if (*side.vec == nullptr) return;
    if (*side.veccount > 0) memset(*side.vec, 0, (size_t)*side.veccount * sizeof(struct iovec));
    free(*side.vec);
    *side.vec = nullptr;
}

// Withdraws the parked request of one direction.
static jint cancelSide(EpollEvent *chan, int isRead) {
    ChannelSide side = channelSide(chan, isRead);
    if (isRead) {
        if (*side.vec != nullptr)
            TRACEF(">aio_1cancel2 pIOChan->readvecount = %d\n", (int)*side.veccount);
        TRACEF(">aio_1cancel2: Cancelling a read for fd %d preadvec = %p\n", chan->fd,
               (void *)*side.vec);
    } else {
        TRACEF(">aio_1cancel2: Cancelling a write for fd %d\n", chan->fd);
    }
    cancelReleaseVector(chan, isRead);
    return 0;
}

jint submitCancel(EpollEvent *chan, int64_t callId) {
    jint result = 1;
    pthread_mutex_lock(&chan->lock);
    if (chan->magic != LIVE_MAGIC)  // disposal already took everything back
        result = 1;
    // The read side decides whenever its call id matches, parked or not.
    else if (chan->readCallId == callId)
        result = chan->readPending == 1 ? cancelSide(chan, 1) : 1;
    else if (chan->writeCallId == callId && chan->writePending == 1)
        result = cancelSide(chan, 0);
    pthread_mutex_unlock(&chan->lock);
    return result;
}

}  // extern "C"
