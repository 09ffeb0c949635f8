// peer.cpp: the far end of every connection, in threads of the program's own
// with their own epoll sets. Each peer sends framed messages (length, sequence
// number, checksum, 1 B to 64 KiB of payload) and checks that what returns is
// the same stream: every frame whole, in order, with its checksum.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "stress.h"

namespace stress {
namespace {

constexpr size_t kHeader = 12;          // length, sequence, checksum
constexpr uint32_t kMaxPayload = 65536;
// Counts header and payload bytes, and is tested only before a new frame. The peak can therefore
// pass it: with 262143 bytes out, one more frame of up to 65548 may still start.
constexpr uint64_t kInFlight = 256 * 1024;  // sent but not yet verified

// Stream state of one slot, which outlives its sockets: peerInstall resets it for each new one.
// While the peer threads run, the plain members belong to the one thread that serves the slot; the
// atomics are also used by peerReplacing and peerSettled on other threads.
struct PeerConn {
    int fd = -1;
    // A count rather than a flag, since a second replacement can be announced before the first is
    // installed.
    std::atomic<int> replacing{0};  // replacements announced, not yet installed
    bool closed = false;  // seen the end while retiring
    bool writing = false; // EPOLLOUT in the interest
    bool lockstep = false;  // the next message waits until all came back
    std::mt19937_64 rng;
    std::vector<uint8_t> out;
    size_t outOff = 0;
    uint32_t sendSeq = 0;
    std::vector<uint8_t> in;
    size_t inOff = 0;
    uint32_t recvSeq = 0;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> verified{0};
};

struct PeerThread {
    int epfd = -1;
    int wake = -1;  // eventfd: commands waiting
    std::mutex mu;
    std::vector<std::pair<int, int>> adopt;  // (slot, fd), guarded by mu
    std::thread thread;
};

std::vector<std::unique_ptr<PeerConn>> conns;
std::vector<std::unique_ptr<PeerThread>> threads;
std::atomic<bool> draining{false};
std::atomic<bool> stopping{false};
std::atomic<uint32_t> generations{0};

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Order-sensitive checksum over the length, the sequence and the payload.
uint32_t checksum(uint32_t length, uint32_t seq, const uint8_t *p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ ((uint64_t)length << 32 | seq);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    // The tail goes in byte by byte: 13 bytes make one 8-byte word above and five rounds here.
    for (; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    h ^= h >> 33;
    return (uint32_t)h ^ (uint32_t)(h >> 32);
}

void makeMessage(PeerConn &c) {
    // One draw picks a shift of 0 to 16, the other a value below that power of two, which favours
    // small frames: shift 3 gives 1 to 8 bytes, shift 16 up to 1 + 65535, exactly kMaxPayload.
    uint32_t length = 1 + (uint32_t)(c.rng() % (1u << (c.rng() % 17)));
    length = std::min(length, kMaxPayload);
    c.out.resize(kHeader + length);
    // The generator below would stay at zero if it started there, so the low bit is forced on.
    uint64_t x = c.rng() | 1;
    for (uint32_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c.out[kHeader + i] = (uint8_t)x;
    }
    put32(&c.out[0], length);
    put32(&c.out[4], c.sendSeq);
    put32(&c.out[8], checksum(length, c.sendSeq, &c.out[kHeader], length));
    c.sendSeq++;
    c.outOff = 0;
}

// Polling is level-triggered, so EPOLLOUT left on with nothing to send would wake the thread again
// and again. The writing flag mirrors the registered interest and saves the system call when
// nothing changes.
void setWriting(PeerThread &t, int slot, PeerConn &c, bool on) {
    if (c.writing == on) return;
    struct epoll_event ev = {};
    ev.events = on ? (uint32_t)(EPOLLIN | EPOLLOUT) : (uint32_t)EPOLLIN;
    ev.data.u64 = (uint64_t)slot;
    epoll_ctl(t.epfd, EPOLL_CTL_MOD, c.fd, &ev);
    c.writing = on;
}

// The end of a connection: fine once its library side is being replaced.
void peerEnded(PeerThread &t, int slot, PeerConn &c, int err) {
    if (c.replacing.load() == 0) {
        fail("peer %d: connection ended unexpectedly (%s)", slot, err ? strerror(err) : "EOF");
    }
    // A level-triggered end would be reported on each wait, so the socket leaves the set. The
    // descriptor stays open until peerInstall or peerStop closes it.
    epoll_ctl(t.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.closed = true;
}

void peerSend(PeerThread &t, int slot, PeerConn &c) {
    for (;;) {
        // Equal means the last frame is fully written, or none exists yet. Draining and the window
        // are tested only at this boundary, so neither cuts a frame short; half a frame could not
        // be verified and its bytes would stay owed.
        if (c.outOff == c.out.size()) {
            uint64_t inFlight = c.sent.load() - c.verified.load();
            // Now and then wait for the echo: the library side's reads then
            // park and the harvest has to complete them.
            bool room = c.lockstep ? inFlight == 0 : inFlight < kInFlight;
            if (draining.load() || !room) {
                // With EPOLLOUT off, sending resumes from peerReceive, once returning bytes have
                // been checked.
                setWriting(t, slot, c, false);
                return;
            }
            makeMessage(c);
            // Applies to the message after this one: about one time in four it waits until
            // verified has caught up with sent.
            c.lockstep = c.rng() % 4 == 0;
        }
        ssize_t n = write(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff);
        int err = errno;
        if (n < 0) {
            if (err == EAGAIN) {
                setWriting(t, slot, c, true);
            } else if (err != EINTR) {
                peerEnded(t, slot, c, err);
            }
            return;
        }
        c.outOff += (size_t)n;
        c.sent.fetch_add((uint64_t)n);
    }
}

// Checks every whole frame that has come back; false on a bad one.
bool peerVerify(int slot, PeerConn &c) {
    while (c.in.size() - c.inOff >= kHeader) {
        const uint8_t *p = c.in.data() + c.inOff;
        uint32_t length = get32(p);
        uint32_t seq = get32(p + 4);
        // Must come before the wait for the rest of the frame: a corrupt, huge length would
        // otherwise pass for an incomplete frame and stall the stream without a report.
        if (length == 0 || length > kMaxPayload) {
            fail("peer %d: frame %u has a corrupt length %u", slot, c.recvSeq, length);
            return false;
        }
        if (c.in.size() - c.inOff < kHeader + length) break;
        if (seq != c.recvSeq) {
            fail("peer %d: frame %u came back where %u was due", slot, seq, c.recvSeq);
            return false;
        }
        if (checksum(length, seq, p + kHeader, length) != get32(p + 8)) {
            fail("peer %d: frame %u (%u bytes) came back corrupted", slot, seq, length);
            return false;
        }
        c.recvSeq++;
        c.inOff += kHeader + length;
        c.verified.fetch_add(kHeader + length);
        figures.bytesVerified.fetch_add(kHeader + length, std::memory_order_relaxed);
        figures.messagesVerified.fetch_add(1, std::memory_order_relaxed);
    }
    // Moving the remainder only when at least half the buffer is consumed keeps the bytes copied
    // no greater than the bytes verified: 60 of 100 used means 40 are moved.
    if (c.inOff > 0 && c.inOff * 2 >= c.in.size()) {
        c.in.erase(c.in.begin(), c.in.begin() + (ptrdiff_t)c.inOff);
        c.inOff = 0;
    }
    return true;
}

void peerReceive(PeerThread &t, int slot, PeerConn &c) {
    for (;;) {
        size_t have = c.in.size();
        c.in.resize(have + 128 * 1024);
        ssize_t n = read(c.fd, c.in.data() + have, 128 * 1024);
        int err = errno;
        c.in.resize(have + (n > 0 ? (size_t)n : 0));
        if (n == 0 || (n < 0 && err != EAGAIN && err != EINTR)) {
            peerEnded(t, slot, c, n == 0 ? 0 : err);
            return;
        }
        // Only EAGAIN or EINTR gets here; data still unread is reported by the next wait.
        if (n < 0) break;
        if (!peerVerify(slot, c)) {
            epoll_ctl(t.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
            c.closed = true;
            return;
        }
    }
    peerSend(t, slot, c);  // verified bytes make room for more
}

void peerInstall(PeerThread &t, int slot, int fd) {
    PeerConn &c = *conns[(size_t)slot];
    if (c.fd >= 0) {
        epoll_ctl(t.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
    }
    c.fd = fd;
    // Each install takes back one announcement, so peerReplacing and peerAdopt calls for a slot
    // must balance for the count to return to 0.
    c.replacing.fetch_sub(1);
    c.closed = false;
    // The generation number gives a replacement on the same slot a different stream from its
    // predecessor's.
    c.rng.seed(options.seed * 0x9E3779B97F4A7C15ull + (uint64_t)slot * 1000003u +
               generations.fetch_add(1));
    c.out.clear();
    c.outOff = 0;
    c.sendSeq = 0;
    c.in.clear();
    c.inOff = 0;
    c.recvSeq = 0;
    c.sent.store(0);
    c.verified.store(0);
    struct epoll_event ev = {};
    // A fresh socket is writable at once, so EPOLLOUT is what gets the first frame sent.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = (uint64_t)slot;
    epoll_ctl(t.epfd, EPOLL_CTL_ADD, fd, &ev);
    c.writing = true;
}

void peerLoop(PeerThread &t) {
    struct epoll_event evs[64];
    while (!stopping.load()) {
        // The timeout bounds how long peerStop waits, because it sets stopping without signalling
        // the eventfd.
        int n = epoll_wait(t.epfd, evs, 64, 100);
        for (int i = 0; i < n; i++) {
            if (evs[i].data.u64 == UINT64_MAX) {
                uint64_t v;
                // Resets the eventfd before the list is taken. In the other order, an adoption
                // queued between the two steps would lose its wake-up and sit in the list.
                if (read(t.wake, &v, sizeof v) < 0) {}
                std::vector<std::pair<int, int>> adopt;
                {
                    std::lock_guard<std::mutex> g(t.mu);
                    adopt.swap(t.adopt);
                }
                for (auto &a : adopt) peerInstall(t, a.first, a.second);
                continue;
            }
            int slot = (int)evs[i].data.u64;
            // If the slot was reinstalled earlier in this batch, the event may belong to the old
            // socket. The new one is nonblocking, so a needless read just gives EAGAIN.
            PeerConn &c = *conns[(size_t)slot];
            if (c.closed) continue;
            if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) peerReceive(t, slot, c);
            // Tested again because peerReceive may have ended the connection.
            if (!c.closed && (evs[i].events & EPOLLOUT)) peerSend(t, slot, c);
        }
    }
}

}  // namespace

// Half the harvesters, within 1 to 4: 1 gives 1, 4 gives 2, 20 gives 4.
int peerThreads() { return std::clamp(options.threads / 2, 1, 4); }

// The port is left at 0 so that the kernel picks a free one; peerConnect reads it back with
// getsockname. The caller owns the descriptor.
int peerListen() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
        fail("loopback listener: %s", strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Returns a nonblocking client end and stores a blocking server end. The accept takes whichever
// connection is first in the queue, so the two ends match only if one caller at a time uses the
// listener.
int peerConnect(int listenFd, int *serverFd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(listenFd, (struct sockaddr *)&a, &len);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("socket: %s", strerror(errno));
        return -1;
    }
    // Loopback: the connection is made by the listener's backlog at once,
    // or EINPROGRESS resolves before accept returns.
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        fail("connect: %s", strerror(errno));
        close(fd);
        return -1;
    }
    *serverFd = accept(listenFd, nullptr, nullptr);
    if (*serverFd < 0) {
        fail("accept: %s", strerror(errno));
        close(fd);
        return -1;
    }
    // Echoes of small frames must not wait for delayed acknowledgements.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(*serverFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void peerStart(int connections) {
    // Filled completely before a thread starts and cleared after the joins, so the threads index
    // it without a lock.
    for (int i = 0; i < connections; i++) conns.push_back(std::make_unique<PeerConn>());
    for (int i = 0; i < peerThreads(); i++) {
        auto t = std::make_unique<PeerThread>();
        t->epfd = epoll_create1(0);
        t->wake = eventfd(0, EFD_NONBLOCK);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = UINT64_MAX;
        epoll_ctl(t->epfd, EPOLL_CTL_ADD, t->wake, &ev);
        threads.push_back(std::move(t));
    }
    for (auto &t : threads) t->thread = std::thread(peerLoop, std::ref(*t));
}

void peerAdopt(int slot, int clientFd) {
    // The fixed mapping gives a slot the same thread for every replacement. Needs peerStart first,
    // as an empty list would divide by zero.
    PeerThread &t = *threads[(size_t)slot % threads.size()];
    {
        std::lock_guard<std::mutex> g(t.mu);
        t.adopt.emplace_back(slot, clientFd);
    }
    uint64_t one = 1;
    if (write(t.wake, &one, sizeof one) < 0) fail("eventfd: %s", strerror(errno));
}

void peerReplacing(int slot) { conns[(size_t)slot]->replacing.fetch_add(1); }

void peerDrain() { draining.store(true); }

bool peerSettled(uint64_t *owed, std::vector<int> *stalled) {
    *owed = 0;
    stalled->clear();
    for (size_t i = 0; i < conns.size(); i++) {
        PeerConn &c = *conns[i];
        // A connection being replaced owes nothing, since its old server side may close with bytes
        // still unechoed.
        uint64_t due = c.replacing.load() == 0 ? c.sent.load() - c.verified.load() : 0;
        *owed += due;
        if (due > 0 && stalled->size() < 5) stalled->push_back((int)i);
    }
    return *owed == 0;
}

void peerStop() {
    stopping.store(true);
    for (auto &t : threads) {
        t->thread.join();
        // Client sockets queued but not yet installed have no other owner; after the join the list
        // needs no lock.
        for (auto &a : t->adopt) close(a.second);
        close(t->wake);
        close(t->epfd);
    }
    for (auto &c : conns)
        if (c->fd >= 0) close(c->fd);
    threads.clear();
    conns.clear();
}

}  // namespace stress
