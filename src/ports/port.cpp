// port.cpp: completion ports, one epoll instance each, created by
// aio_newCompletionPort and ended by aio_closeport2.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "ports/ports.h"

#define EPOLL_SIZE_HINT 512

extern "C" {

JNIEXPORT jlong JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1newCompletionPort(
    JNIEnv *env, jclass) {
    TRACE(">aio_newCompletionPort\n");
    if (inited == 0) {
        raiseException(env, "aio_newCompletionPort", "Library not initialized", AIO_INTERNAL);
        TRACE("<aio_newCompletionPort\n");
        return 0;
    }
    int efd = epoll_create(EPOLL_SIZE_HINT);
    if (efd < 0) {
        int err = errno;
        raiseException(env, "newCompletionPort", "Problem creating epoll file descriptor", err);
        return 0;
    }
    epollType *port = (epollType *)malloc(sizeof *port);
    if (port == nullptr) {
        close(efd);
        raiseException(env, "aio_newCompletionPort", "Unable to obtain epollType", AIO_INTERNAL);
        return 0;
    }
    memset(port, 0, sizeof *port);
    port->epoll_fd = efd;
    pthread_mutex_init(&port->lock, nullptr);
    TRACEF(" aio_newCompletionPort1: epoll_fd = %d\n", port->epoll_fd);
    TRACE("<aio_newCompletionPort\n");
    return (jlong)(intptr_t)port;
}

JNIEXPORT void JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1closeport2(
    JNIEnv *env, jclass, jlong handle) {
    TRACE(">aio_closeport\n");
    if (inited == 0) {
        raiseException(env, "aio_closeport", "Library not initialized", AIO_INTERNAL);
        return;
    }
    epollType *port = (epollType *)(intptr_t)handle;
    if (port == nullptr) return;
    // The descriptor goes first so no new event can name a record while the
    // list is drained.
    close(port->epoll_fd);
    EpollEvent *chan;
    while ((chan = getEvent(port)) != nullptr) releaseEpollEvent(chan);
    pthread_mutex_destroy(&port->lock);
    free(port);
    TRACE("<aio_closeport\n");
}

}  // extern "C"
