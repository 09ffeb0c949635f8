/* ports.h: what the ports subsystem offers the others beyond the public
 * header: ports and channel records from creation to release, the parked
 * requests of a record, and the retired list. */
#ifndef QOR_PORTS_H
#define QOR_PORTS_H

#include "frame/frame.h"

/* Records on the retired list before a disposal trims it, and how many a
 * trim takes off when no harvest holds it back: 64 become 32. A trim that
 * finds a backlog left by a long harvest frees it down to the same 32. */
#define RETIRE_TRIM_AT 64
#define RETIRE_TRIM_COUNT 32
#define RETIRE_TRIM_KEEP (RETIRE_TRIM_AT - RETIRE_TRIM_COUNT)

#ifdef __cplusplus
extern "C" {
#endif

/* retired.cpp: the list's length, kept by every operation that links or
 * unlinks a record, so nothing walks the list to count it. */
int64_t portCountRetired(epollType *port);
/* Takes the oldest record off the list if the list holds more than `keep`
 * and no harvest can still hold the record at epoch `now`; else null. */
EpollEvent *portTakeReclaimable(epollType *port, uint64_t now, int64_t keep);

/* reclaim.cpp: harvests count themselves in around their wait and dispatch,
 * so disposal frees no record a harvest may still hold. */
uint64_t portHarvestEnter(epollType *port);
void portHarvestLeave(epollType *port, uint64_t epoch);
void portStampRetired(epollType *port, EpollEvent *chan);
void portTrimRetired(epollType *port);

/* port.cpp: a new port with its epoll instance, or the failure to report;
 * closing frees what its retired list holds and the port. */
QorFailure portCreate(epollType **out);
void portClose(epollType *port);

/* channel.cpp: a live record for `fd` on `port`, made non-blocking, or the
 * failure to report. */
QorFailure channelPrepare(int fd, epollType *port, EpollEvent **out);
/* channel.cpp: marks a live record dead; else raises "Double Dispose" or
 * "Nuked Memory!!!" under its lock and returns 0. */
int channelMarkDead(JNIEnv *env, EpollEvent *chan);
/* channel.cpp: takes a dead record off the epoll set, frees its vectors and
 * retires it, trimming the list; or the failure to report (stranded). */
QorFailure channelRetire(EpollEvent *chan);

/* channel.cpp: destroys the record's lock, then frees it. */
void releaseEpollEvent(EpollEvent *chan);
/* channel.cpp: one direction's parked request, under the channel's lock.
 * Store fills the direction and marks it pending; ReleaseVector frees its
 * vector array (null pointer, count 0); Withdraw clears pending and
 * releases. */
void channelStore(EpollEvent *chan, int isRead, int64_t callId, int64_t tag,
                  struct iovec *vec, int64_t count);
void channelReleaseVector(EpollEvent *chan, int isRead);
void channelWithdraw(EpollEvent *chan, int isRead);

#ifdef __cplusplus
}
#endif

#endif
