// bench_micro.cpp: the library's calls against the bare system calls they
// wrap, in a process with a real VM (the natives are called as the VM calls
// them). Tracing is off except in the trace benchmarks.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame/frame.h"
#include "support/bench_jvm.h"

namespace {

constexpr size_t kBufLen = 64;          // bytes per buffer entry
constexpr int kSocketBuffer = 8 << 20;  // room in each direction

JNIEnv *E() { return qorbench::env(); }

jlong newPort() { return Java_com_qor_io_async_AsyncLibrary_aio_1newCompletionPort(E(), nullptr); }

// A socketpair with large buffers: side 0 is the one measured, side 1 the
// peer that feeds or drains it outside the timed region.
struct Pair {
    int fd[2];
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) abort();
        for (int s : fd) {
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
            // Non-blocking mode is what ends drain and feed, and what makes a read on an empty
            // socket return EAGAIN in the park benchmarks.
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
    // Puts `bytes` more into side 0's receive queue.
    void feed(size_t bytes) {
        static std::vector<char> chunk(1 << 20, 'x');
        while (bytes > 0) {
            ssize_t n = write(fd[1], chunk.data(), std::min(bytes, chunk.size()));
            if (n <= 0) break;
            bytes -= (size_t)n;
        }
    }
    // Reads until the queue is empty, which shows up as a failed read because the descriptor does
    // not block.
    void drain() {
        static std::vector<char> sink(1 << 20);
        while (read(fd[1], sink.data(), sink.size()) > 0) {
        }
    }
};

// Owns a zeroed IOCB with n buffer entries behind it, and the memory they point to. Entry i covers
// kBufLen bytes at i * 64, so entry 3 starts at byte 192. The entries hold raw addresses, so data
// must not be resized while the request is in use.
struct Request {
    IOCB *iocb;
    std::vector<char> data;
    Request(jlong chan, int n) : data((size_t)n * kBufLen) {
        iocb = (IOCB *)calloc(1, sizeof(IOCB) + sizeof(IOCBBuffer) * (size_t)n);
        iocb->channel = chan;
        iocb->callId = 1;
        for (int i = 0; i < n; i++) {
            iocb->buffers[i].address = (int64_t)(intptr_t)(data.data() + (size_t)i * kBufLen);
            iocb->buffers[i].length = kBufLen;
        }
    }
    ~Request() { free(iocb); }
    jlong handle() const { return (jlong)(intptr_t)iocb; }
};

// Describes the same memory as the request's own entries, so the library and the bare call work on
// identical buffers. The result is valid only as long as r lives.
std::vector<iovec> vectorOf(Request &r, int n) {
    std::vector<iovec> v((size_t)n);
    for (int i = 0; i < n; i++) v[(size_t)i] = {r.data.data() + (size_t)i * kBufLen, kBufLen};
    return v;
}

// Feeds in large steps outside the timer, so each timed read finds data.
struct Feeder {
    Pair &pair;
    size_t need, avail = 0;
    void before(benchmark::State &state) {
        // Pausing the timer has a cost of its own, so refills are large and rare. 4 MiB lasts for
        // 65536 reads of one entry, or 64 reads of 1024 entries.
        if (avail >= need) return;
        state.PauseTiming();
        pair.feed(4 << 20);
        avail += 4 << 20;
        state.ResumeTiming();
    }
};

// Times a read that finds its data waiting. Both variants build the same port, channel and
// buffers, so the system call made directly or through the library is the only difference inside
// the loop.
void immediateRead(benchmark::State &state, bool library) {
    int n = (int)state.range(0);
    Pair pair;
    jlong port = newPort();
    jlong chan = Java_com_qor_io_async_AsyncLibrary_aio_1prepare2(E(), nullptr, pair.fd[0], port);
    Request req(chan, n);
    std::vector<iovec> vec = vectorOf(req, n);
    Feeder feeder{pair, (size_t)n * kBufLen};
    for (auto _ : state) {
        feeder.before(state);
        int64_t got;
        if (library) {
            Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(E(), nullptr, req.handle(), 0, n, 1,
                                                             JNI_FALSE, JNI_TRUE, JNI_FALSE);
            // The byte count of an immediate read is taken from the request block itself, so no
            // harvest call is needed here.
            got = req.iocb->bytes;
        } else {
            // One entry is compared with plain read, several with readv.
            got = n == 1 ? read(pair.fd[0], vec[0].iov_base, vec[0].iov_len)
                         : readv(pair.fd[0], vec.data(), n);
        }
        // Only full reads count. A short one would time less work than the benchmark claims and
        // put avail out of step with the queue.
        if (got != (int64_t)feeder.need) {
            state.SkipWithError("short read");
            break;
        }
        feeder.avail -= (size_t)got;
    }
    // The channel was prepared on this port, so it is disposed before the port is closed. The
    // socket pair itself is closed later, by its destructor.
    Java_com_qor_io_async_AsyncLibrary_aio_1dispose(E(), nullptr, chan);
    Java_com_qor_io_async_AsyncLibrary_aio_1closeport2(E(), nullptr, port);
    state.SetBytesProcessed((int64_t)state.iterations() * n * (int64_t)kBufLen);
}

// The mirror of immediateRead: side 0 writes, and the peer is drained outside the timer before the
// socket can fill up.
void immediateWrite(benchmark::State &state, bool library) {
    int n = (int)state.range(0);
    Pair pair;
    jlong port = newPort();
    jlong chan = Java_com_qor_io_async_AsyncLibrary_aio_1prepare2(E(), nullptr, pair.fd[0], port);
    Request req(chan, n);
    std::vector<iovec> vec = vectorOf(req, n);
    // Drain by count of writes: each write is one socket buffer of its own
    // in the kernel, whatever its size.
    size_t queued = 0, step = (size_t)n * kBufLen;
    for (auto _ : state) {
        // Small writes reach the count first: 512 writes of 64 bytes are only 32 KiB. With 1024
        // entries a write is 64 KiB, so the 2 MiB limit applies after 32 writes.
        if (queued >= 512 || queued * step >= (2u << 20)) {
            state.PauseTiming();
            pair.drain();
            queued = 0;
            state.ResumeTiming();
        }
        int64_t put;
        if (library) {
            Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(E(), nullptr, req.handle(), 0, n, 0,
                                                             JNI_FALSE, JNI_TRUE, JNI_FALSE);
            put = req.iocb->bytes;
        } else {
            put = n == 1 ? write(pair.fd[0], vec[0].iov_base, vec[0].iov_len)
                         : writev(pair.fd[0], vec.data(), n);
        }
        if (put != (int64_t)step) {
            state.SkipWithError("short write");
            break;
        }
        queued++;
    }
    Java_com_qor_io_async_AsyncLibrary_aio_1dispose(E(), nullptr, chan);
    Java_com_qor_io_async_AsyncLibrary_aio_1closeport2(E(), nullptr, port);
}

void BM_ReadLibrary(benchmark::State &s) { immediateRead(s, true); }
void BM_ReadBare(benchmark::State &s) { immediateRead(s, false); }
void BM_WriteLibrary(benchmark::State &s) { immediateWrite(s, true); }
void BM_WriteBare(benchmark::State &s) { immediateWrite(s, false); }
// The argument is the number of buffer entries per call. 1024 is the most that Linux accepts in a
// single readv or writev.
BENCHMARK(BM_ReadLibrary)->Arg(1)->Arg(10)->Arg(11)->Arg(1024);
BENCHMARK(BM_ReadBare)->Arg(1)->Arg(10)->Arg(11)->Arg(1024);
BENCHMARK(BM_WriteLibrary)->Arg(1)->Arg(10)->Arg(11)->Arg(1024);
BENCHMARK(BM_WriteBare)->Arg(1)->Arg(10)->Arg(11)->Arg(1024);

// One cycle: a read that would block is parked, the peer sends one byte,
// the harvest waits and performs the read.
void BM_ParkHarvestLibrary(benchmark::State &state) {
    Pair pair;
    jlong port = newPort();
    jlong chan = Java_com_qor_io_async_AsyncLibrary_aio_1prepare2(E(), nullptr, pair.fd[0], port);
    Request req(chan, 1);
    // A second block, apart from the request, receives the harvested completion. Its address
    // travels in a Java long array, which is how aio_getioev3 is given its slots.
    IOCB *done = (IOCB *)calloc(1, sizeof(IOCB) + sizeof(IOCBBuffer));
    jlongArray slots = E()->NewLongArray(1);
    jlong slot = (jlong)(intptr_t)done;
    E()->SetLongArrayRegion(slots, 0, 1, &slot);
    char one = 'x';
    for (auto _ : state) {
        // This has to come before the peer's write. With a byte already waiting, the read would
        // finish at once and there would be nothing to park.
        jint parked = Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(
            E(), nullptr, req.handle(), 0, 1, 1, JNI_FALSE, JNI_TRUE, JNI_FALSE);
        if (write(pair.fd[1], &one, 1) != 1) state.SkipWithError("peer write");
        // The timeout of -1 waits for the completion. The byte was written just above, so the wait
        // should be short.
        jint got = Java_com_qor_io_async_AsyncLibrary_aio_1getioev3(E(), nullptr, slots, 1, -1,
                                                                     port);
        if (parked != 1 || got != 1 || done->bytes != 1) {
            state.SkipWithError("no completion");
            break;
        }
        // Clears the completion mark, because the next cycle hands in the same block again.
        done->complete = 0;
    }
    E()->DeleteLocalRef(slots);
    free(done);
    Java_com_qor_io_async_AsyncLibrary_aio_1dispose(E(), nullptr, chan);
    Java_com_qor_io_async_AsyncLibrary_aio_1closeport2(E(), nullptr, port);
}

// The same cycle by hand: read (EAGAIN), peer write, epoll_wait, read.
void BM_ParkHarvestBare(benchmark::State &state) {
    Pair pair;
    // Linux ignores the size given here, but it must be greater than zero.
    int epfd = epoll_create(512);
    epoll_event ev{};
    // Edge-triggered, so the descriptor stays registered for the whole run and each new byte
    // raises a fresh event without another epoll_ctl call.
    ev.events = EPOLLIN | EPOLLET;
    epoll_ctl(epfd, EPOLL_CTL_ADD, pair.fd[0], &ev);
    char buf[kBufLen], one = 'x';
    epoll_event events[32];
    for (auto _ : state) {
        bool wouldBlock = read(pair.fd[0], buf, sizeof buf) < 0 && errno == EAGAIN;
        if (write(pair.fd[1], &one, 1) != 1) state.SkipWithError("peer write");
        int n = epoll_wait(epfd, events, 32, -1);
        // The second read takes the only byte there is and leaves the socket empty, which the next
        // cycle needs for its EAGAIN.
        if (!wouldBlock || n != 1 || read(pair.fd[0], buf, sizeof buf) != 1) {
            state.SkipWithError("no event");
            break;
        }
    }
    close(epfd);
}
BENCHMARK(BM_ParkHarvestLibrary);
BENCHMARK(BM_ParkHarvestBare);

// A write over 3000 entries: batchIO against the loop of writev calls it
// stands for (1024 + 1024 + 952).
void batchWrite(benchmark::State &state, bool library) {
    constexpr int kEntries = 3000;
    Pair pair;
    std::vector<char> data((size_t)kEntries * 16, 'b');
    std::vector<iovec> vec(kEntries);
    for (int i = 0; i < kEntries; i++) vec[(size_t)i] = {data.data() + (size_t)i * 16, 16};
    size_t queued = 0;
    for (auto _ : state) {
        // Each pass writes 3000 * 16 = 48000 bytes. 21 passes make 1008000, and the 22nd would go
        // past 1 MiB, so the peer is drained before it.
        if (queued + data.size() > (1u << 20)) {
            state.PauseTiming();
            pair.drain();
            queued = 0;
            state.ResumeTiming();
        }
        int64_t put = 0;
        if (library) {
            put = batchIO(pair.fd[0], vec.data(), kEntries, 0);
        } else {
            // The steps start at 0, 1024 and 2048, and min cuts the last one to 952 entries. A
            // writev that fails adds -1, so the total no longer matches and the run is reported as
            // an error.
            for (int at = 0; at < kEntries; at += 1024)
                put += writev(pair.fd[0], vec.data() + at, std::min(1024, kEntries - at));
        }
        if (put != (int64_t)data.size()) {
            state.SkipWithError("short write");
            break;
        }
        queued += data.size();
    }
}
void BM_BatchIO3000(benchmark::State &s) { batchWrite(s, true); }
void BM_WritevLoop3000(benchmark::State &s) { batchWrite(s, false); }
BENCHMARK(BM_BatchIO3000);
BENCHMARK(BM_WritevLoop3000);

// An immediate one-buffer read with tracing on: seven trace texts, each
// formatted, written and flushed. texts_per_op counts them.
void BM_ReadLibraryTraced(benchmark::State &state) {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/qorbench-trace-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::string path = std::string(dir) + "/traceaio.txt";
    // Setting fp switches the library's tracing on, and it stays on until fp is null again below.
    fp = fopen(path.c_str(), "a+");
    long before = ftell(fp);
    immediateRead(state, true);
    fflush(fp);
    FILE *f = fp;
    // Cleared before the file is read back, so that later benchmarks run without tracing.
    fp = nullptr;
    // Besides finding the start of this run's texts, the seek is required by C between writing to
    // a stream and reading from it.
    fseek(f, before, SEEK_SET);
    long lines = 0;
    // Counts one text per newline. Anything traced while immediateRead sets up and tears down its
    // port is included, but spread over many iterations it hardly moves the average.
    for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
    fclose(f);
    unlink(path.c_str());
    rmdir(dir);
    state.counters["texts_per_op"] = (double)lines / (double)state.iterations();
}
BENCHMARK(BM_ReadLibraryTraced)->Arg(1);

}  // namespace

int main(int argc, char **argv) {
    // Must run before the benchmarks, since they fetch the JNI environment and call the natives
    // directly.
    qorbench::initLibrary();  // tracing off
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
