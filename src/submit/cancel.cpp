// cancel.cpp: aio_cancel2 withdraws a parked request by its call id, and the
// two control-block hooks, which have nothing to do: control blocks are the
// caller's memory.
#include <stdlib.h>
#include <string.h>

#include "submit/submit.h"

extern "C" {

// The read side decides whenever its call id matches, parked or not.
static jint cancelRead(EpollEvent *chan) {
    if (chan->readPending != 1) return 1;
    chan->readPending = 0;
    if (chan->preadvec != nullptr) {
        TRACEF(">aio_1cancel2 pIOChan->readvecount = %d\n", (int)chan->readveccount);
        if (chan->readveccount > 0)
            memset(chan->preadvec, 0, (size_t)chan->readveccount * sizeof(struct iovec));
    }
    TRACEF(">aio_1cancel2: Cancelling a read for fd %d preadvec = %p\n", chan->fd,
           (void *)chan->preadvec);
    free(chan->preadvec);
    chan->preadvec = nullptr;
    return 0;
}

static jint cancelWrite(EpollEvent *chan) {
    chan->writePending = 0;
    if (chan->pwritevec != nullptr && chan->writeveccount > 0)
        memset(chan->pwritevec, 0, (size_t)chan->writeveccount * sizeof(struct iovec));
    TRACEF(">aio_1cancel2: Cancelling a write for fd %d\n", chan->fd);
    free(chan->pwritevec);
    chan->pwritevec = nullptr;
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
    else if (chan->readCallId == callId)
        result = cancelRead(chan);
    else if (chan->writeCallId == callId && chan->writePending == 1)
        result = cancelWrite(chan);
    pthread_mutex_unlock(&chan->lock);
    TRACE("<aio_1cancel2\n");
    return result;
}

JNIEXPORT void JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1initIOCB(JNIEnv *, jclass) {}

JNIEXPORT void JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1termIOCB(JNIEnv *, jclass) {}

}  // extern "C"
