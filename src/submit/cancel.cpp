// cancel.cpp: cancellation (aio_cancel2) withdraws a parked request by its
// call id.
#include "ports/ports.h"
#include "submit/submit.h"

extern "C" {

// Withdraws the parked request of one direction and releases its vector,
// pointer and count both, as every other release does.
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
    channelWithdraw(chan, isRead);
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
