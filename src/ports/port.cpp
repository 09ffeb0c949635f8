// port.cpp: completion ports, one epoll instance each, created for
// aio_newCompletionPort and ended for aio_closeport2.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "ports/ports.h"

extern "C" {

QorFailure portCreate(epollType **out) {
    QorFailure none = {nullptr, nullptr, 0};
    *out = nullptr;
    int efd = epoll_create(EPOLL_SIZE_HINT);
    int err = errno;
    if (efd < 0) {
        QorFailure f = {"newCompletionPort", "Problem creating epoll file descriptor", err};
        return f;
    }
    epollType *port = (epollType *)malloc(sizeof *port);
    if (port == nullptr) {
        close(efd);
        QorFailure f = {"aio_newCompletionPort", "Unable to obtain epollType", AIO_INTERNAL};
        return f;
    }
    memset(port, 0, sizeof *port);
    port->epoll_fd = efd;
    pthread_mutex_init(&port->lock, nullptr);
    TRACEF(" aio_newCompletionPort1: epoll_fd = %d\n", port->epoll_fd);
    *out = port;
    return none;
}

void portClose(epollType *port) {
    // The descriptor goes first so no new event can name a record while the
    // list is drained.
    close(port->epoll_fd);
    EpollEvent *chan;
    while ((chan = getEvent(port)) != nullptr) releaseEpollEvent(chan);
    pthread_mutex_destroy(&port->lock);
    free(port);
}

}  // extern "C"
