// bench_memory.cpp: memory per idle connection at scale.
//   bench_memory lib  [--conns N]: N loopback connections, each registered
//     with a port and a read parked with a buffer supplied at completion
//     time. Reports the native heap per connection (the allocator's own
//     counters, mallinfo2) and the resident growth per connection.
//   bench_memory nio2 [--conns N]: the same N connections accepted by the
//     JDK's AsynchronousServerSocketChannel, each with a read pending on a
//     16 KiB direct buffer.
// The idle client side is echo_client --hold in a child process, started
// before the VM.
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/frame.h"
#include "support/bench_jvm.h"

namespace {

struct Sample {
    size_t heap;  // bytes in use by the allocator, all arenas
    size_t rss;   // resident bytes
};

Sample sample() {
    // A full collection first, so the Java side's garbage does not count.
    JNIEnv *e = qorbench::env();
    jclass sys = e->FindClass("java/lang/System");
    e->CallStaticVoidMethod(sys, e->GetStaticMethodID(sys, "gc", "()V"));
    usleep(200000);
    struct mallinfo2 mi = mallinfo2();
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld %ld", &pages, &resident) != 2) {
        fprintf(stderr, "bench_memory: cannot read /proc/self/statm\n");
        exit(1);
    }
    fclose(f);
    return Sample{mi.uordblks, (size_t)resident * (size_t)sysconf(_SC_PAGESIZE)};
}

void raiseFileLimit(int conns) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = (rlim_t)conns + 1024;
    if (rl.rlim_max < want) rl.rlim_max = want;  // needs privilege; checked below
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < want) {
        fprintf(stderr, "bench_memory: RLIMIT_NOFILE %llu is too low for %d connections\n",
                (unsigned long long)rl.rlim_cur, conns);
        exit(1);
    }
}

// The idle client: echo_client --hold, which reports when all are connected
// and holds them until its stdin closes.
struct Client {
    pid_t pid;
    int control;  // its stdin
    FILE *out;    // its stdout
};

Client startClient(const std::string &path, int port, int conns) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::string p = std::to_string(port), n = std::to_string(conns);
        execl(path.c_str(), path.c_str(), "--port", p.c_str(), "--conns", n.c_str(), "--hold",
              "1", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return Client{pid, in[1], fdopen(out[0], "r")};
}

void awaitClient(Client &c, int conns) {
    int got = 0;
    if (fscanf(c.out, "connected=%d", &got) != 1 || got != conns) {
        fprintf(stderr, "bench_memory: the client did not connect\n");
        exit(1);
    }
}

int listenOn(int port) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (sockaddr *)&addr, sizeof addr) != 0 || listen(ls, 4096) != 0) {
        perror("bench_memory: bind/listen");
        exit(1);
    }
    return ls;
}

void report(const char *mode, int conns, Sample before, Sample after) {
    double heap = ((double)after.heap - (double)before.heap) / conns;
    double rss = ((double)after.rss - (double)before.rss) / conns;
    printf("mode=%s conns=%d native_heap_per_conn_B=%.0f rss_per_conn_B=%.0f\n", mode, conns,
           heap, rss);
}

void runLibrary(const std::string &client, int port, int conns) {
    int ls = listenOn(port);
    qorbench::initLibrary();
    JNIEnv *e = qorbench::env();
    jlong port_ = Java_com_qor_io_async_AsyncLibrary_aio_1newCompletionPort(e, nullptr);
    Client c = startClient(client, port, conns);
    std::vector<int> fds;
    for (int i = 0; i < conns; i++) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) {
            perror("bench_memory: accept");
            exit(1);
        }
        fds.push_back(fd);
    }
    awaitClient(c, conns);
    // One request block for all: the library keeps no pointer to it after
    // the call, and the read names its buffer only when data arrives.
    IOCB *req = (IOCB *)calloc(1, sizeof(IOCB) + sizeof(IOCBBuffer));
    std::vector<jlong> chans;
    chans.reserve((size_t)conns);
    Sample before = sample();
    for (int i = 0; i < conns; i++) {
        jlong chan = Java_com_qor_io_async_AsyncLibrary_aio_1prepare2(e, nullptr, fds[(size_t)i], port_);
        req->channel = chan;
        req->callId = i + 1;
        req->buffers[0].address = 1;  // dropped when parked
        req->buffers[0].length = 16 * 1024;
        jint parked = Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(
            e, nullptr, (jlong)(intptr_t)req, 0, 1, 1, JNI_FALSE, JNI_TRUE, JNI_TRUE);
        qorbench::checkException("aio_multiIO3");
        if (parked != 1) {
            fprintf(stderr, "bench_memory: read %d was not parked\n", i);
            exit(1);
        }
        chans.push_back(chan);
    }
    Sample after = sample();
    report("library", conns, before, after);
    for (jlong chan : chans) Java_com_qor_io_async_AsyncLibrary_aio_1dispose(e, nullptr, chan);
    close(c.control);
    waitpid(c.pid, nullptr, 0);
}

void runNio2(const std::string &client, int port, int conns) {
    JNIEnv *e = qorbench::env();
    jclass mem = e->FindClass("com/qor/bench/MemNio2");
    qorbench::checkException("FindClass MemNio2");
    e->CallStaticVoidMethod(mem, e->GetStaticMethodID(mem, "start", "(II)V"), port, 1);
    qorbench::checkException("MemNio2.start");
    jmethodID pending = e->GetStaticMethodID(mem, "pending", "()I");
    Sample before = sample();
    Client c = startClient(client, port, conns);
    awaitClient(c, conns);
    while (e->CallStaticIntMethod(mem, pending) < conns) usleep(10000);
    Sample after = sample();
    report("jdk-nio2", conns, before, after);
    close(c.control);
    waitpid(c.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_memory lib|nio2 [--conns N] [--port P] [--client path]\n");
        return 2;
    }
    std::string mode = argv[1];
    int conns = 10000, port = 7400;
    std::string self = argv[0];
    std::string client = self.substr(0, self.rfind('/') + 1) + "echo_client";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--conns") conns = atoi(argv[i + 1]);
        else if (k == "--port") port = atoi(argv[i + 1]);
        else if (k == "--client") client = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit(conns);
    if (mode == "lib") runLibrary(client, port, conns);
    else if (mode == "nio2") runNio2(client, port, conns);
    else return 2;
    return 0;
}
