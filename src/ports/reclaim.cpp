// reclaim.cpp: when a retired channel record may be freed. A harvest that
// received a record's address from the kernel before disposal removed the
// descriptor from the epoll set may still be about to lock it, however many
// disposals come after. So each harvest counts itself in before its wait and
// out after its dispatch, by epoch; a record retired in epoch E is freed only
// once the epoch has advanced to E + 2, which needs every harvest begun in E
// or earlier to have left. With no harvest in flight every record qualifies,
// and trimming is exactly the 64 -> 32 of the retired list.
#include "ports/ports.h"

extern "C" {

uint64_t portHarvestEnter(epollType *port) {
    for (;;) {
        uint64_t e = __atomic_load_n(&port->epoch, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&port->active[e & 1], 1, __ATOMIC_SEQ_CST);
        // Counted in a parity that an advance may already have recycled:
        // back out and count again under the current epoch.
        if (__atomic_load_n(&port->epoch, __ATOMIC_SEQ_CST) == e) return e;
        __atomic_fetch_sub(&port->active[e & 1], 1, __ATOMIC_SEQ_CST);
    }
}

void portHarvestLeave(epollType *port, uint64_t epoch) {
    __atomic_fetch_sub(&port->active[epoch & 1], 1, __ATOMIC_SEQ_CST);
}

// Called after the descriptor left the epoll set: any harvest that can still
// hold the record began its wait no later than this epoch.
void portStampRetired(epollType *port, EpollEvent *chan) {
    chan->retiredEpoch = __atomic_load_n(&port->epoch, __ATOMIC_SEQ_CST);
}

// Moves from epoch e to e + 1 once no harvest of epoch e - 1 is left, so the
// parity that new harvests will count in is empty.
static void portAdvanceEpoch(epollType *port) {
    uint64_t e = __atomic_load_n(&port->epoch, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&port->active[(e + 1) & 1], __ATOMIC_SEQ_CST) == 0)
        __atomic_compare_exchange_n(&port->epoch, &e, e + 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
}

// Once the list holds RETIRE_TRIM_AT or more, counted before the new record
// is appended, frees the oldest records down to RETIRE_TRIM_KEEP: 64 become
// 32 and then 33. Records some harvest may still hold stay listed, and so do
// all after them. A backlog that built up while a harvest waited is freed by
// the first trim after it left; each record is freed once, so disposal
// stays O(1) amortised however long the list grew.
void portTrimRetired(epollType *port) {
    if (portCountRetired(port) < RETIRE_TRIM_AT) return;
    portAdvanceEpoch(port);
    portAdvanceEpoch(port);
    uint64_t now = __atomic_load_n(&port->epoch, __ATOMIC_SEQ_CST);
    EpollEvent *old;
    while ((old = portTakeReclaimable(port, now, RETIRE_TRIM_KEEP)) != nullptr)
        releaseEpollEvent(old);
}

}  // extern "C"
