// rearm_hold.h: the dispatch tests' own epoll_ctl, which can stop one thread
// inside one exact re-arm while another thread acts, then let it proceed.
#pragma once

#include <stdint.h>

namespace qortest {
// The calling thread's next EPOLL_CTL_MOD of `fd` with `events` stops until
// releaseRearm(), or for five seconds at most.
void holdRearm(int fd, uint32_t events);
// True once the held call has been reached (waits up to five seconds).
bool waitRearmHeld();
void releaseRearm();
}  // namespace qortest
