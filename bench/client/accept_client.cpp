// accept_client.cpp: opens and closes loopback connections as fast as it can
// on T threads for a while and prints accepts/s (connections completed).
// A connection counts once the server has closed its end: the client reads
// the end of stream, so the figure is the server's accept-and-close rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
std::atomic<long> measured{0};
std::atomic<long> failures{0};

void connectLoop(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (phase.load(std::memory_order_relaxed) < 2) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (sockaddr*)&addr, sizeof addr) != 0) {
            failures.fetch_add(1);
            if (fd >= 0) close(fd);
            continue;
        }
        char c;
        ssize_t n = read(fd, &c, 1);  // 0 once the server accepted and closed
        close(fd);
        if (n != 0) {
            failures.fetch_add(1);
        } else if (phase.load(std::memory_order_relaxed) == 1) {
            measured.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

double arg(int argc, char** argv, const char* name, double otherwise) {
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], name) == 0) return atof(argv[i + 1]);
    }
    return otherwise;
}

}  // namespace

int main(int argc, char** argv) {
    int port = (int)arg(argc, argv, "--port", 7000);
    int threads = (int)arg(argc, argv, "--threads", 4);
    double duration = arg(argc, argv, "--duration", 2.0);
    double warmup = arg(argc, argv, "--warmup", 1.0);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(connectLoop, port);
    usleep((useconds_t)(warmup * 1e6));
    phase = 1;
    usleep((useconds_t)(duration * 1e6));
    phase = 2;
    for (auto& t : pool) t.join();
    long n = measured.load();
    printf("accepts_per_s=%.0f failures=%ld ok=%d\n", n / duration, failures.load(),
           n > 0 && failures.load() == 0 ? 1 : 0);
    return n > 0 ? 0 : 1;
}
