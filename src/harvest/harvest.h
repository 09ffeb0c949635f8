/* harvest.h: what the harvest offers the JNI boundary: one wait and its
 * dispatch, and the per-event step. */
#ifndef QOR_HARVEST_H
#define QOR_HARVEST_H

#include "frame/frame.h"

/* Events one wait delivers, and completion slots one call fills, at most. */
#define HARVEST_MAX_EVENTS 32

#ifdef __cplusplus
extern "C" {
#endif

/* getioev.cpp: one wait on `port` (null: fails as on a bad descriptor) for
 * at most `slotCount` events, each dispatched into the next unfilled block
 * of `slots`; returns the blocks filled. `rc` and `err` are the wait's
 * result and errno. */
int harvestCollect(epollType *port, const jlong *slots, int slotCount, jint timeoutMillis,
                   int *rc, int *err);

/* dispatch.cpp: handles one delivered event for `chan`; returns 1 when it
 * filled `block` with a completion, else 0. `portFd` is for tracing only. */
int harvestEvent(EpollEvent *chan, uint32_t mask, int32_t portFd, IOCB *block);

#ifdef __cplusplus
}
#endif

#endif
