// retired.cpp: the per-port FIFO of disposed channel records, threaded
// through their `next` links and guarded by the port's lock. Records wait
// here, still allocated, until a later disposal or the port's closing frees
// them, because a harvester may hold their address from the kernel.
#include "ports/ports.h"

extern "C" {

#ifdef QOR_TEST_HOOKS
// Test builds only: counts the records disposal looks at on the list.
void qorTestRetiredVisit(void) __attribute__((weak));
#define RETIRED_VISIT() (qorTestRetiredVisit ? qorTestRetiredVisit() : (void)0)
#else
#define RETIRED_VISIT() ((void)0)
#endif

// Takes the head off a non-empty list. Runs under the port's lock.
static void portUnlinkHead(epollType *port) {
    EpollEvent *chan = port->head;
    port->head = chan->next;
    if (port->head == nullptr) port->tail = nullptr;
    chan->next = nullptr;
    port->retiredCount--;
}

QOR_API void putEvent(EpollEvent *chan, epollType *port) {
    pthread_mutex_lock(&port->lock);
    // Catches a record that is on the list with a successor; disposal's
    // single live-to-dead transition guarantees each record comes once.
    if (chan->next == nullptr) {
        if (port->tail != nullptr)
            port->tail->next = chan;
        else
            port->head = chan;
        port->tail = chan;
        chan->next = nullptr;
        port->retiredCount++;
    }
    pthread_mutex_unlock(&port->lock);
}

QOR_API EpollEvent *getEvent(epollType *port) {
    pthread_mutex_lock(&port->lock);
    EpollEvent *chan = port->head;
    if (chan != nullptr) portUnlinkHead(port);
    pthread_mutex_unlock(&port->lock);
    return chan;
}

QOR_API void removeEvent(EpollEvent *chan, epollType *port) {
    pthread_mutex_lock(&port->lock);
    if (port->head == chan) {
        portUnlinkHead(port);
    } else if (port->head != nullptr) {
        EpollEvent *prev = port->head;
        while (prev->next != nullptr && prev->next != chan) prev = prev->next;
        if (prev->next == chan) {
            prev->next = chan->next;
            if (port->tail == chan) port->tail = prev;
            chan->next = nullptr;
            port->retiredCount--;
        }
    }
    pthread_mutex_unlock(&port->lock);
}

EpollEvent *portTakeReclaimable(epollType *port, uint64_t now, int64_t keep) {
    pthread_mutex_lock(&port->lock);
    EpollEvent *chan = port->head;
    if (chan != nullptr) RETIRED_VISIT();
    if (chan != nullptr && port->retiredCount > keep && chan->retiredEpoch + 2 <= now)
        portUnlinkHead(port);
    else
        chan = nullptr;
    pthread_mutex_unlock(&port->lock);
    return chan;
}

int64_t portCountRetired(epollType *port) {
    pthread_mutex_lock(&port->lock);
    int64_t n = port->retiredCount;
    pthread_mutex_unlock(&port->lock);
    return n;
}

}  // extern "C"
