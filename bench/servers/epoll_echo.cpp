// epoll_echo.cpp: the two C++ reference echo servers.
//   --mode design: the system calls the library makes for an echo loop, and
//     nothing else: the next read tried at once, parked on EAGAIN in an
//     edge-triggered set (added once), a partial write parked with
//     IN|OUT|ET and narrowed back to IN|ET on writability with nothing
//     parked; one epoll set per worker thread. The floor of the design.
//   --mode lt: level-triggered epoll, one read and one write per wake-up.
//     The floor of the traffic.
// Usage: epoll_echo --mode design|lt --port P --threads T [--cpus a-b]
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBuffer = 64 * 1024;  // the Java servers use the same size
constexpr uint32_t kRead = EPOLLIN | EPOLLET;
constexpr uint32_t kReadWrite = EPOLLIN | EPOLLOUT | EPOLLET;

struct Conn {
    int fd;
    bool registered = false;
    bool readParked = false;
    bool writeParked = false;
    size_t writeOff = 0, writeLen = 0;
    char buf[kBuffer];
};

struct Worker {
    int epfd;
    int cpu = -1;
};

void pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void arm(Worker &w, Conn &c, uint32_t mask) {
    epoll_event ev{};
    ev.events = mask;
    ev.data.ptr = &c;
    epoll_ctl(w.epfd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.registered = true;
}

void finish(Conn &c) {
    close(c.fd);
    delete &c;
}

// ---- design: what the library does on behalf of an echo caller ----------

bool designWrite(Worker &w, Conn &c);

// Submits reads until one would block (then parks it) or the stream ends.
// Returns false when the connection is finished.
bool designRead(Worker &w, Conn &c) {
    ssize_t n = read(c.fd, c.buf, kBuffer);
    if (n > 0) {
        c.writeOff = 0;
        c.writeLen = (size_t)n;
        return designWrite(w, c);
    }
    if (n < 0 && errno == EAGAIN) {
        c.readParked = true;
        if (!c.registered) arm(w, c, kRead);  // a read on a registered fd needs no call
        return true;
    }
    return false;
}

// Submits the rest of the echo: a write tried at once, parked when it would
// block; the next read once all is written.
bool designWrite(Worker &w, Conn &c) {
    for (;;) {
        ssize_t n = write(c.fd, c.buf + c.writeOff, c.writeLen - c.writeOff);
        if (n > 0) {
            c.writeOff += (size_t)n;
            if (c.writeOff == c.writeLen) return designRead(w, c);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            c.writeParked = true;
            arm(w, c, kReadWrite);
            return true;
        }
        return false;
    }
}

// One harvested event: the harvest's decision, the parked transfer, and the
// caller's handling of its completion (the next submission, inline).
void designEvent(Worker &w, Conn &c, uint32_t m) {
    bool doRead = (m & EPOLLIN) && c.readParked;
    bool doWrite = (m & EPOLLOUT) && c.writeParked;
    bool alive = true;
    if (doRead) {
        if ((m & EPOLLOUT) && !doWrite) arm(w, c, kRead);  // writable, nothing parked
        ssize_t n = read(c.fd, c.buf, kBuffer);
        if (n < 0 && errno == EAGAIN) return;  // spent edge: stays parked
        c.readParked = false;
        if (n <= 0) {
            alive = false;
        } else {
            c.writeOff = 0;
            c.writeLen = (size_t)n;
            alive = designWrite(w, c);
        }
    } else if (doWrite) {
        ssize_t n = write(c.fd, c.buf + c.writeOff, c.writeLen - c.writeOff);
        if (n < 0 && errno == EAGAIN) return;
        c.writeParked = false;
        if (n <= 0) {
            alive = false;
        } else {
            c.writeOff += (size_t)n;
            alive = c.writeOff == c.writeLen ? designRead(w, c) : designWrite(w, c);
        }
    } else if (m & (EPOLLERR | EPOLLHUP)) {
        alive = false;
    } else if (m & EPOLLOUT) {
        arm(w, c, kRead);  // narrow the interest back to reading
    }
    if (!alive) finish(c);
}

void designLoop(Worker *w) {
    pin(w->cpu);
    epoll_event events[32];
    for (;;) {
        int n = epoll_wait(w->epfd, events, 32, -1);
        for (int i = 0; i < n; i++) designEvent(*w, *(Conn *)events[i].data.ptr, events[i].events);
    }
}

// ---- lt: level-triggered, the fewest calls per message -------------------

void ltEvent(Worker &w, Conn &c, uint32_t m) {
    if (c.writeLen == 0 && (m & EPOLLIN)) {
        ssize_t n = read(c.fd, c.buf, kBuffer);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return finish(c);
        c.writeOff = 0;
        c.writeLen = (size_t)n;
    } else if (!(m & EPOLLOUT)) {
        if (m & (EPOLLERR | EPOLLHUP)) finish(c);
        return;
    }
    ssize_t n = write(c.fd, c.buf + c.writeOff, c.writeLen - c.writeOff);
    if (n < 0 && errno != EAGAIN) return finish(c);
    if (n > 0) c.writeOff += (size_t)n;
    bool pending = c.writeOff < c.writeLen;
    if (!pending) c.writeLen = 0;
    if (pending != c.writeParked) {  // stop reading until the echo is out
        c.writeParked = pending;
        arm(w, c, pending ? EPOLLOUT : EPOLLIN);
    }
}

void ltLoop(Worker *w) {
    pin(w->cpu);
    epoll_event events[32];
    for (;;) {
        int n = epoll_wait(w->epfd, events, 32, -1);
        for (int i = 0; i < n; i++) ltEvent(*w, *(Conn *)events[i].data.ptr, events[i].events);
    }
}

std::vector<int> parseCpus(const std::string &s) {
    std::vector<int> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(',', i);
        std::string part = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        size_t dash = part.find('-');
        int lo = atoi(part.c_str());
        int hi = dash == std::string::npos ? lo : atoi(part.c_str() + dash + 1);
        for (int c = lo; c <= hi; c++) out.push_back(c);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = "design", cpus;
    int port = 7000, threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--mode") mode = argv[i + 1];
        else if (k == "--port") port = atoi(argv[i + 1]);
        else if (k == "--threads") threads = atoi(argv[i + 1]);
        else if (k == "--cpus") cpus = argv[i + 1];
    }
    bool design = mode == "design";
    if (!design && mode != "lt") {
        fprintf(stderr, "epoll_echo: --mode design|lt\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (sockaddr *)&addr, sizeof addr) != 0 || listen(ls, 4096) != 0) {
        perror("epoll_echo: bind/listen");
        return 1;
    }
    std::vector<int> cpuList = parseCpus(cpus);
    std::vector<Worker> workers((size_t)threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; i++) {
        workers[(size_t)i].epfd = epoll_create(512);
        workers[(size_t)i].cpu = cpuList.empty() ? -1 : cpuList[(size_t)i % cpuList.size()];
        running.emplace_back(design ? designLoop : ltLoop, &workers[(size_t)i]);
    }
    for (unsigned next = 0;; next++) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Worker &w = workers[next % (unsigned)threads];
        Conn *c = new Conn;
        c->fd = fd;
        if (design) {
            if (!designRead(w, *c)) finish(*c);
        } else {
            arm(w, *c, EPOLLIN);
        }
    }
}
