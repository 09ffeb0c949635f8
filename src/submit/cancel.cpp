// cancel.cpp: aio_cancel2 withdraws a parked request by its call id, and the
// two control-block hooks, which have nothing to do: control blocks are the
// caller's memory.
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

JNIEXPORT jint JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1cancel2(
    JNIEnv *, jclass, jlong handle, jlong callId) {
    EpollEvent *chan = (EpollEvent *)(intptr_t)handle;
    TRACE(">aio_1cancel2\n");
    TRACEF(">aio_1cancel2 pIOChan = %p\n", (void *)chan);
    jint result = 1;
    if (chan == nullptr) {  // no channel, so nothing parked to withdraw
        TRACE("<aio_1cancel2\n");
        return result;
    }
    pthread_mutex_lock(&chan->lock);
    if (chan->magic != LIVE_MAGIC)  // disposal already took everything back
        result = 1;
    // The read side decides whenever its call id matches, parked or not.
    else if (chan->readCallId == callId)
        result = chan->readPending == 1 ? cancelSide(chan, 1) : 1;
    else if (chan->writeCallId == callId && chan->writePending == 1)
        result = cancelSide(chan, 0);
    pthread_mutex_unlock(&chan->lock);
    TRACE("<aio_1cancel2\n");
    return result;
}

JNIEXPORT void JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1initIOCB(JNIEnv *, jclass) {}

JNIEXPORT void JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1termIOCB(JNIEnv *, jclass) {}

}  // extern "C"
