// echo.cpp: the library side of the stress program. Every connection echoes
// what it reads through the library: one read and one write at most in
// flight, reads of one buffer, of a few, of more than 1024, or with the buffer
// supplied at harvest time; writes of the oldest unwritten bytes. Harvesters
// check every completion against the request it must belong to; a canceller
// withdraws parked requests while they race the harvest; a churner disposes
// of connections and replaces them, with -R at once on the same descriptor
// number, preferring channels with both directions parked.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "stress.h"

namespace stress {
namespace {

constexpr size_t kQueueLimit = 512 * 1024;  // echoed bytes waiting to be written
constexpr size_t kMaxRead = 65536;
constexpr int kMaxBuffers = 1300;           // request block capacity
constexpr int kSlots = 32;                  // completion blocks per harvest
constexpr int kHarvestWaitMs = 50;

// Idle: nothing in flight. Parked: submission returned 1. Owed: a cancel
// returned 1, so the harvest has performed it and its completion must come.
enum class State { Idle, Parked, Owed };

struct Side {
    State state = State::Idle;
    int64_t id = 0;
    int64_t length = 0;
    bool jit = false;
};

// A request left in flight by a disposal; at most one completion may still
// come for it (and must, if a cancel returned 1).
struct Orphan {
    int64_t id;
    jlong chan;
    bool owed;
};

struct Conn {
    std::mutex mu;  // guards everything below
    int slot = 0;
    int fd = -1;
    jlong chan = 0;
    uint32_t counter = 0;  // call ids, never reused across generations
    std::mt19937_64 rng;
    Side rd, wr;
    std::unique_ptr<uint8_t[]> rbuf{new uint8_t[kMaxRead]};
    std::deque<std::vector<uint8_t>> outq;
    size_t outOff = 0;
    size_t queued = 0;  // bytes read and not yet written back
    std::vector<Orphan> orphans;
};

jlong port;
int listenFd = -1;
std::vector<std::unique_ptr<Conn>> conns;
std::atomic<bool> churnStop{false};
std::atomic<bool> harvestStop{false};

IOCB *requestBlock() {
    thread_local std::unique_ptr<uint8_t[]> mem(
        new uint8_t[sizeof(IOCB) + sizeof(IOCBBuffer) * kMaxBuffers]);
    return (IOCB *)mem.get();
}

int64_t nextId(Conn &c) { return ((int64_t)(c.slot + 1) << 32) | c.counter++; }

size_t randomLength(std::mt19937_64 &rng) {
    size_t n = 1 + (size_t)(rng() % (1u << (rng() % 17)));
    return n < kMaxRead ? n : kMaxRead;
}

// Splits [p, p + len) into `count` consecutive buffers of the block.
void fillBuffers(IOCB *b, uint8_t *p, size_t len, int count) {
    for (int i = 0; i < count; i++) {
        size_t from = len * (size_t)i / (size_t)count;
        size_t to = len * (size_t)(i + 1) / (size_t)count;
        b->buffers[i].address = (int64_t)(intptr_t)(p + from);
        b->buffers[i].length = (int64_t)(to - from);
    }
}

int pickCount(std::mt19937_64 &rng, size_t len, bool *wide) {
    *wide = false;
    int form = (int)(rng() % 16);
    if (form == 0 && len >= 1025) {
        *wide = true;
        return (int)std::min<size_t>(len, 1025 + rng() % 200);
    }
    if (form < 5) return (int)std::min<size_t>(len, 2 + rng() % 15);
    return 1;
}

void queueEcho(Conn &c, const uint8_t *p, size_t n) {
    c.outq.emplace_back(p, p + n);
    c.queued += n;
    figures.bytesEchoed.fetch_add(n, std::memory_order_relaxed);
}

void advanceWritten(Conn &c, size_t n) {
    c.queued -= n;
    c.outOff += n;
    while (!c.outq.empty() && c.outOff >= c.outq.front().size()) {
        c.outOff -= c.outq.front().size();
        c.outq.pop_front();
    }
}

// One submission; true when it finished at once (progress), false when it
// parked. Both flags clear now and then: "not ready" comes back as 0 bytes.
bool submit(JNIEnv *e, Conn &c, bool isRead) {
    Side &s = isRead ? c.rd : c.wr;
    IOCB *b = requestBlock();
    size_t len;
    uint8_t *p;
    if (isRead) {
        len = randomLength(c.rng);
        p = c.rbuf.get();
    } else {
        len = c.outq.front().size() - c.outOff;
        p = c.outq.front().data() + c.outOff;
    }
    bool wide;
    int count = pickCount(c.rng, len, &wide);
    bool jit = isRead && count == 1 && c.rng() % 4 == 0;
    int flags = (int)(c.rng() % 32);
    bool probe = flags == 0;
    bool anyError = flags >= 1 && flags <= 4;
    bool ifNotReady = flags > 4;
    int64_t id = nextId(c);
    b->channel = c.chan;
    b->callId = id;
    b->errorCode = -1;
    b->bytes = -1;
    fillBuffers(b, p, len, count);
    jint r = Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(
        e, nullptr, (jlong)(intptr_t)b, id ^ 0x5A5A, count, isRead ? 1 : 0, anyError, ifNotReady,
        jit);
    if (exceptionPending(e, "aio_multiIO3")) return false;
    if (wide) figures.wideVectors.fetch_add(1, std::memory_order_relaxed);
    if (r == 1) {
        s = Side{State::Parked, id, (int64_t)len, jit};
        figures.parked.fetch_add(1, std::memory_order_relaxed);
        if (jit && b->buffers[0].address != 0) fail("slot %d: parked JIT read kept its buffer", c.slot);
        return false;
    }
    if (r != 0) {
        fail("slot %d: aio_multiIO3 returned %d", c.slot, r);
        return false;
    }
    if (probe && b->errorCode == 0 && b->bytes == 0) return true;  // not ready
    if (b->errorCode != 0 || b->bytes <= 0 || b->bytes > (int64_t)len) {
        fail("slot %d: immediate %s of %zu bytes (%d buffers): errorCode %lld bytes %lld", c.slot,
             isRead ? "read" : "write", len, count, (long long)b->errorCode, (long long)b->bytes);
        return false;
    }
    figures.immediate.fetch_add(1, std::memory_order_relaxed);
    if (isRead)
        queueEcho(c, p, (size_t)b->bytes);
    else
        advanceWritten(c, (size_t)b->bytes);
    return true;
}

// Keeps a read in flight while the echo queue has room and a write while it
// holds bytes; returns once every direction is parked or has nothing to do.
void pump(JNIEnv *e, Conn &c) {
    for (;;) {
        bool progress = false;
        if (c.rd.state == State::Idle && c.queued < kQueueLimit) progress |= submit(e, c, true);
        if (c.wr.state == State::Idle && !c.outq.empty()) progress |= submit(e, c, false);
        if (!progress || failed()) return;
    }
}

// Cancels the parked request of one direction; runs under c.mu.
void cancelSide(JNIEnv *e, Conn &c, Side &s) {
    jint r = Java_com_qor_io_async_AsyncLibrary_aio_1cancel2(e, nullptr, c.chan, s.id);
    if (exceptionPending(e, "aio_cancel2")) return;
    if (r == 0) {
        s.state = State::Idle;
        figures.cancelWon.fetch_add(1, std::memory_order_relaxed);
    } else if (r == 1) {
        s.state = State::Owed;
    } else {
        fail("slot %d: aio_cancel2 returned %d", c.slot, r);
    }
}

void checkCompletion(JNIEnv *e, IOCB *b, const uint8_t *slotBuffer) {
    int64_t id = b->callId;
    int64_t slot = (id >> 32) - 1;
    if (b->complete != 1 || slot < 0 || slot >= (int64_t)conns.size()) {
        fail("completion with complete %lld names call id %llx of no request",
             (long long)b->complete, (unsigned long long)id);
        return;
    }
    Conn &c = *conns[(size_t)slot];
    std::lock_guard<std::mutex> g(c.mu);
    bool isRead = c.rd.state != State::Idle && c.rd.id == id;
    bool isWrite = c.wr.state != State::Idle && c.wr.id == id;
    if ((!isRead && !isWrite) || b->channel != c.chan) {
        for (size_t i = 0; i < c.orphans.size(); i++) {
            if (c.orphans[i].id == id && c.orphans[i].chan == b->channel) {
                if (c.orphans[i].owed) figures.cancelLost.fetch_add(1, std::memory_order_relaxed);
                c.orphans.erase(c.orphans.begin() + (ptrdiff_t)i);
                figures.lateCompletions.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        fail("slot %lld: completion for channel %llx call id %llx matches no parked request "
             "(channel %llx, read %d/%llx, write %d/%llx): lost cancel, duplicate or stray",
             (long long)slot, (unsigned long long)b->channel, (unsigned long long)id,
             (unsigned long long)c.chan, (int)c.rd.state, (unsigned long long)c.rd.id,
             (int)c.wr.state, (unsigned long long)c.wr.id);
        return;
    }
    Side &s = isRead ? c.rd : c.wr;
    if (b->errorCode != 0 || b->bytes <= 0 || b->bytes > s.length ||
        b->jitBufferUsed != (s.jit ? 1 : 0)) {
        fail("slot %lld: %s completion of %lld bytes asked: errorCode %lld bytes %lld jit %lld",
             (long long)slot, isRead ? "read" : "write", (long long)s.length,
             (long long)b->errorCode, (long long)b->bytes, (long long)b->jitBufferUsed);
        return;
    }
    if (isRead) {
        if (s.jit) figures.jitReads.fetch_add(1, std::memory_order_relaxed);
        queueEcho(c, s.jit ? slotBuffer : c.rbuf.get(), (size_t)b->bytes);
    } else {
        advanceWritten(c, (size_t)b->bytes);
    }
    if (s.state == State::Owed) figures.cancelLost.fetch_add(1, std::memory_order_relaxed);
    s.state = State::Idle;
    figures.completions.fetch_add(1, std::memory_order_relaxed);
    pump(e, c);
}

// Installs a new connection's server side as the slot's channel.
void adopt(JNIEnv *e, Conn &c, int client, int serverFd) {
    c.fd = serverFd;
    c.chan = Java_com_qor_io_async_AsyncLibrary_aio_1prepare2(e, nullptr, serverFd, port);
    if (exceptionPending(e, "aio_prepare2") || c.chan == 0) {
        fail("slot %d: aio_prepare2 gave no channel", c.slot);
        close(client);
        return;
    }
    c.rd = Side{};
    c.wr = Side{};
    c.outq.clear();
    c.outOff = 0;
    c.queued = 0;
    peerAdopt(c.slot, client);
    pump(e, c);
}

void connect(JNIEnv *e, Conn &c) {
    int serverFd;
    int client = peerConnect(listenFd, &serverFd);
    if (client >= 0) adopt(e, c, client, serverFd);
}

// The replacement of a disposed channel that takes its descriptor number:
// the new socket is ready first, so that dispose, dup2 (which closes the old
// socket), prepare and the first requests follow each other closely, while
// harvesters may still be dispatching the old channel's events.
struct Reuse {
    int client = -1;
    int serverFd = -1;
};

Reuse reuseOpen() {
    Reuse r;
    r.client = peerConnect(listenFd, &r.serverFd);
    if (r.client < 0) return r;
    // Small buffers make echo writes park, so that channels with both
    // directions parked are common.
    int small = 4096;
    setsockopt(r.serverFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(r.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return r;
}

void reuseInstall(JNIEnv *e, Conn &c, Reuse r, int oldFd) {
    if (r.client < 0) {
        close(oldFd);
        return;
    }
    if (dup2(r.serverFd, oldFd) != oldFd) fail("dup2: %s", strerror(errno));
    close(r.serverFd);
    figures.reused.fetch_add(1, std::memory_order_relaxed);
    adopt(e, c, r.client, oldFd);
}

// Disposes of the channel with whatever is parked and connects afresh; with
// `bothParked`, only a channel with a read and a write parked (else false).
bool replace(JNIEnv *e, Conn &c, bool bothParked) {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.chan == 0) return false;
    bool both = c.rd.state == State::Parked && c.wr.state == State::Parked;
    if (bothParked && !both) return false;
    if (!options.reuse && c.rng() % 2 && c.rd.state == State::Parked) cancelSide(e, c, c.rd);
    peerReplacing(c.slot);
    Reuse fresh;
    if (options.reuse) fresh = reuseOpen();
    Java_com_qor_io_async_AsyncLibrary_aio_1dispose(e, nullptr, c.chan);
    if (exceptionPending(e, "aio_dispose")) return false;
    figures.disposals.fetch_add(1, std::memory_order_relaxed);
    for (Side *s : {&c.rd, &c.wr})
        if (s->state != State::Idle) c.orphans.push_back({s->id, c.chan, s->state == State::Owed});
    struct linger hard = {1, 0};  // reset, so no TIME_WAIT piles up
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    int old = c.fd;
    c.fd = -1;
    c.chan = 0;
    if (options.reuse) {
        if (both) figures.reusedBothParked.fetch_add(1, std::memory_order_relaxed);
        reuseInstall(e, c, fresh, old);
    } else {
        close(old);
        connect(e, c);
    }
    return true;
}

}  // namespace

bool echoInit() {
    JNIEnv *e = threadEnv();
    jint v = Java_com_qor_io_async_AsyncLibrary_aio_1init(e, nullptr, 0, exceptionClass());
    if (exceptionPending(e, "aio_init") || v != 12) {
        fail("aio_init returned %d", v);
        return false;
    }
    return true;
}

bool echoStart(int listener) {
    listenFd = listener;
    JNIEnv *e = threadEnv();
    port = Java_com_qor_io_async_AsyncLibrary_aio_1newCompletionPort(e, nullptr);
    if (exceptionPending(e, "aio_newCompletionPort") || port == 0) return false;
    for (int i = 0; i < options.connections && !failed(); i++) {
        conns.push_back(std::make_unique<Conn>());
        Conn &c = *conns.back();
        c.slot = i;
        c.rng.seed(options.seed ^ (0xC0FFEEull * (uint64_t)(i + 1)));
        std::lock_guard<std::mutex> g(c.mu);
        peerReplacing(i);
        connect(e, c);
    }
    return !failed();
}

void harvester(int index) {
    JNIEnv *e = threadEnv();
    std::vector<std::unique_ptr<uint8_t[]>> blocks, buffers;
    jlong addresses[kSlots];
    for (int k = 0; k < kSlots; k++) {
        blocks.emplace_back(new uint8_t[sizeof(IOCB) + sizeof(IOCBBuffer)]);
        buffers.emplace_back(new uint8_t[kMaxRead]);
        addresses[k] = (jlong)(intptr_t)blocks[(size_t)k].get();
    }
    jlongArray slots = newSlotArray(e, kSlots, addresses);
    while (!harvestStop.load() && !failed()) {
        for (int k = 0; k < kSlots; k++) {
            IOCB *b = (IOCB *)blocks[(size_t)k].get();
            memset(b, 0, sizeof(IOCB));
            b->buffers[0] = {(int64_t)(intptr_t)buffers[(size_t)k].get(), (int64_t)kMaxRead};
        }
        jint n = Java_com_qor_io_async_AsyncLibrary_aio_1getioev3(e, nullptr, slots, kSlots,
                                                                   kHarvestWaitMs, port);
        if (exceptionPending(e, "aio_getioev3")) break;
        if (n < 0 || n > kSlots) {
            fail("harvester %d: aio_getioev3 returned %d", index, n);
            break;
        }
        for (int k = 0; k < kSlots; k++) {
            IOCB *b = (IOCB *)blocks[(size_t)k].get();
            if (k < n)
                checkCompletion(e, b, buffers[(size_t)k].get());
            else if (b->complete != 0)
                fail("harvester %d: block %d holds a completion the result %d leaves out", index,
                     k, n);
        }
    }
    freeSlotArray(e, slots);
    threadDone();
}

void canceller() {
    JNIEnv *e = threadEnv();
    std::mt19937_64 rng(options.seed ^ 0xCA9CE1ull);
    while (!churnStop.load() && !failed()) {
        Conn &c = *conns[rng() % conns.size()];
        {
            std::lock_guard<std::mutex> g(c.mu);
            int pick = (int)(rng() % 8);
            if (c.chan == 0) {
            } else if (pick == 7) {
                // A call id this channel has not issued yet: nothing to withdraw.
                int64_t unused = ((int64_t)(c.slot + 1) << 32) | (c.counter + 1000u);
                jint r = Java_com_qor_io_async_AsyncLibrary_aio_1cancel2(e, nullptr, c.chan, unused);
                if (!exceptionPending(e, "aio_cancel2") && r != 1)
                    fail("slot %d: cancel of an unissued call id returned %d", c.slot, r);
                figures.cancelMiss.fetch_add(1, std::memory_order_relaxed);
            } else {
                Side &s = pick < 6 ? c.rd : c.wr;
                if (s.state == State::Parked) {
                    cancelSide(e, c, s);
                    pump(e, c);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    threadDone();
}

void churner() {
    JNIEnv *e = threadEnv();
    std::mt19937_64 rng(options.seed ^ 0xD15905Eull);
    while (!churnStop.load() && !failed()) {
        std::this_thread::sleep_for(std::chrono::microseconds(options.reuse ? 200 : 5000));
        // Descriptor reuse is sought where it can do most harm: a channel
        // with both directions parked, whose harvest re-arms the write.
        bool done = false;
        for (int tries = 0; options.reuse && tries < 16 && !done; tries++)
            done = replace(e, *conns[rng() % conns.size()], true);
        if (!done) replace(e, *conns[rng() % conns.size()], false);
    }
    threadDone();
}

void echoStopChurn() { churnStop.store(true); }
void echoStop() { harvestStop.store(true); }

std::string echoDescribe(int slot) {
    Conn &c = *conns[(size_t)slot];
    std::lock_guard<std::mutex> g(c.mu);
    char text[200];
    snprintf(text, sizeof text, "slot %d: read %d/%llx, write %d/%llx, %zu bytes queued", slot,
             (int)c.rd.state, (unsigned long long)c.rd.id, (int)c.wr.state,
             (unsigned long long)c.wr.id, c.queued);
    return text;
}

// The kernel's view of the port: each registered descriptor and the record
// address its events carry. A registration that names anything but the
// descriptor's live channel loses that channel's completions.
void auditRegistrations() {
    if (port == 0) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", ((epollType *)(intptr_t)port)->epoll_fd);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fail("%s: %s", path, strerror(errno));
        return;
    }
    std::map<int, unsigned long long> data;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        int fd;
        unsigned mask;
        unsigned long long d;
        if (sscanf(line, "tfd: %d events: %x data: %llx", &fd, &mask, &d) == 3) data[fd] = d;
    }
    fclose(f);
    size_t seen = 0;
    for (auto &cp : conns) {
        Conn &c = *cp;
        std::lock_guard<std::mutex> g(c.mu);
        auto it = data.find(c.fd);
        if (c.chan == 0 || it == data.end()) continue;
        seen++;
        if (it->second != (unsigned long long)c.chan)
            fail("slot %d: fd %d registered for record %llx, its channel is %llx", c.slot, c.fd,
                 it->second, (unsigned long long)c.chan);
    }
    // Every live channel keeps a read parked, so this only fails on a
    // misread of the kernel's format.
    if (!conns.empty() && seen == 0) fail("%s: no registration of any channel found", path);
}

// After the harvesters have stopped: nothing owed may be missing, every
// parked read must still be withdrawable, and everything is torn down.
bool echoFinish() {
    JNIEnv *e = threadEnv();
    auditRegistrations();
    for (auto &cp : conns) {
        Conn &c = *cp;
        std::lock_guard<std::mutex> g(c.mu);
        for (Side *s : {&c.rd, &c.wr})
            if (s->state == State::Owed)
                fail("slot %d: cancel of %llx returned 1 but no completion came", c.slot,
                     (unsigned long long)s->id);
        for (const Orphan &o : c.orphans)
            if (o.owed)
                fail("slot %d: cancel of %llx returned 1 before its disposal, no completion came",
                     c.slot, (unsigned long long)o.id);
        if (c.chan == 0) continue;
        if (c.rd.state == State::Parked) {
            jint r = Java_com_qor_io_async_AsyncLibrary_aio_1cancel2(e, nullptr, c.chan, c.rd.id);
            if (r != 0) fail("slot %d: idle parked read not withdrawn (%d)", c.slot, r);
        }
        if (c.wr.state != State::Idle || c.queued != 0)
            fail("slot %d: %zu echoed bytes never written back", c.slot, c.queued);
        Java_com_qor_io_async_AsyncLibrary_aio_1dispose(e, nullptr, c.chan);
        exceptionPending(e, "aio_dispose");
        close(c.fd);
    }
    conns.clear();
    Java_com_qor_io_async_AsyncLibrary_aio_1closeport2(e, nullptr, port);
    exceptionPending(e, "aio_closeport2");
    Java_com_qor_io_async_AsyncLibrary_aio_1shutdown(e, nullptr);
    exceptionPending(e, "aio_shutdown");
    return !failed();
}

}  // namespace stress
