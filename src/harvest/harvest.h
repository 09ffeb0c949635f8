/* harvest.h: the per-event step of the harvest. */
#ifndef QOR_HARVEST_H
#define QOR_HARVEST_H

#include "frame/frame.h"

/* Events one wait delivers, and completion slots one call fills, at most. */
#define HARVEST_MAX_EVENTS 32

#ifdef __cplusplus
extern "C" {
#endif

/* dispatch.cpp: handles one delivered event for `chan`; returns 1 when it
 * filled `block` with a completion, else 0. `portFd` is for tracing only. */
int harvestEvent(EpollEvent *chan, uint32_t mask, int32_t portFd, IOCB *block);

#ifdef __cplusplus
}
#endif

#endif
