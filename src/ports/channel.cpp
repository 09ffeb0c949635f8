// channel.cpp: the life of a channel record, from registration through
// disposal and retirement to being freed, and its parked requests.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include "ports/ports.h"

extern "C" {

QOR_API EpollEvent *getEpollEvent(void) {
    TRACE(">getEpollEvent\n");
    EpollEvent *chan = (EpollEvent *)malloc(sizeof *chan);
    if (chan == nullptr) {
        TRACE(" getEpollEvent: ERROR Could not allocate memory for EpollEvent structure");
        return nullptr;
    }
    memset(chan, 0, sizeof *chan);
    chan->magic = LIVE_MAGIC;
    pthread_mutex_init(&chan->lock, nullptr);
    TRACEF("<getEpollEvent: iochan=%p\n", (void *)chan);
    return chan;
}

void releaseEpollEvent(EpollEvent *chan) {
    pthread_mutex_destroy(&chan->lock);
    free(chan);
}

void channelStore(EpollEvent *chan, int isRead, int64_t callId, int64_t tag,
                  struct iovec *vec, int64_t count) {
    ChannelSide side = channelSide(chan, isRead);
    *side.vec = vec;
    *side.tag = tag;
    *side.veccount = count;
    *side.callId = callId;
    *side.pending = 1;
}

void channelReleaseVector(EpollEvent *chan, int isRead) {
    ChannelSide side = channelSide(chan, isRead);
    if (*side.veccount <= 0) return;
    free(*side.vec);
    *side.vec = nullptr;
    *side.veccount = 0;
}

void channelWithdraw(EpollEvent *chan, int isRead) {
    *channelSide(chan, isRead).pending = 0;
    channelReleaseVector(chan, isRead);
}

// Frees the vector arrays of parked requests; the pending flags and call ids
// stay, since no completion is delivered for a disposed channel anyway.
QOR_API void returnEpollEvent(EpollEvent *chan) {
    TRACE(">returnEpollEvent\n");
    pthread_mutex_lock(&chan->lock);
    channelReleaseVector(chan, 1);
    channelReleaseVector(chan, 0);
    pthread_mutex_unlock(&chan->lock);
    TRACE("<returnEpollEvent\n");
}

QorFailure channelPrepare(int fd, epollType *port, EpollEvent **out) {
    QorFailure none = {nullptr, nullptr, 0};
    *out = nullptr;
    if (port != nullptr) TRACEF(" aio_prepare2:  epoll_fd = %d \n", port->epoll_fd);
    EpollEvent *chan = getEpollEvent();
    if (chan == nullptr) {
        QorFailure f = {"aio_prepare2", "Unable to obtain epoll_event structure!", AIO_INTERNAL};
        return f;
    }
    if (port == nullptr) {
        releaseEpollEvent(chan);
        QorFailure f = {"aio_prepare2", "Unable to obtain epollType structure!", AIO_INTERNAL};
        return f;
    }
    chan->fd = fd;
    // Replaces the status flags: O_NONBLOCK alone, so no transfer made under
    // a channel lock can block.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    chan->epollFd = port->epoll_fd;
    chan->port = port;
    TRACEF(" aio_preprare2: Added fd %d to the epoll fd = %ld \n", chan->fd, (long)chan->epollFd);
    *out = chan;
    return none;
}

// The report is made while the lock is held, as the magic test it follows.
int channelMarkDead(JNIEnv *env, EpollEvent *chan) {
    int live = 0;
    pthread_mutex_lock(&chan->lock);
    if (chan->magic == DEAD_MAGIC) {
        raiseException(env, "aio_dispose", "Double Dispose", AIO_INTERNAL);
    } else if (chan->magic != LIVE_MAGIC) {
        raiseException(env, "aio_dispose", "Nuked Memory!!!", AIO_INTERNAL);
    } else {
        chan->magic = DEAD_MAGIC;
        live = 1;
    }
    pthread_mutex_unlock(&chan->lock);
    return live;
}

QorFailure channelRetire(EpollEvent *chan) {
    QorFailure none = {nullptr, nullptr, 0};
    // Nothing may be submitted once disposal has begun, so these fields are
    // stable without the lock.
    if (chan->registered == 1) {
        struct epoll_event unused;
        memset(&unused, 0, sizeof unused);
        if (epoll_ctl((int)chan->epollFd, EPOLL_CTL_DEL, chan->fd, &unused) < 0) {
            // The record is stranded: dead, off the list, never freed.
            QorFailure f = {"aio_dispose", "Unable to remove fd from epoll file set", AIO_INTERNAL};
            return f;
        }
    }
    TRACEF(" aio_dispose: Removed fd %i from epoll fd %i \n", chan->fd, (int)chan->epollFd);
    returnEpollEvent(chan);
    epollType *port = chan->port;
    portStampRetired(port, chan);
    portTrimRetired(port);
    putEvent(chan, port);
    return none;
}

}  // extern "C"
