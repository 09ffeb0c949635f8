// fault_support.cpp: helpers shared by the fault tests.
#include "fault_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorfault {

using namespace qortest;

// A trace file that does not exist yet counts as empty, so a mark taken then covers the whole file
// once it appears.
static size_t traceSize() {
    struct stat st;
    return stat("traceaio.txt", &st) == 0 ? (size_t)st.st_size : 0;
}

TraceSince::TraceSince() : mark_(traceSize()) {}

std::string TraceSince::text() const {
    std::string out;
    FILE *f = fopen("traceaio.txt", "rb");
    if (f == nullptr) return out;
    // The file is opened anew and read from the mark on each call, so a later call also returns
    // what was written in between.
    if (fseek(f, (long)mark_, SEEK_SET) == 0) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    }
    fclose(f);
    return out;
}

static void expectReport(const TraceSince &trace, const char *function, const char *message,
                         int code, const char *kind) {
    // The exception is taken first, so it is no longer pending for the steps that follow, even
    // when a check below fails.
    Thrown t = takeException();
    ASSERT_TRUE(t.present) << "no exception for \"" << message << "\"";
    EXPECT_EQ(t.className, "com.qor.io.async.AsyncException");
    EXPECT_EQ(t.message, message);
    EXPECT_EQ(t.kind, kind);
    EXPECT_EQ(t.code, code);
    // For aio_multiIO3 the line reads " aio_multiIO3: Unable to obtain iovec array(system error =
    // -99)", with no space before the bracket, and ends in a newline.
    std::string line = std::string(" ") + function + ": " + message +
                       "(system error = " + std::to_string(code) + ")\n";
    EXPECT_NE(trace.text().find(line), std::string::npos) << "trace lacks: " << line;
}

void expectInternalReport(const TraceSince &trace, const char *function, const char *message) {
    expectReport(trace, function, message, -99, "AIO_INTERNAL_ERROR");
}

void expectOsReport(const TraceSince &trace, const char *function, const char *message,
                    int code) {
    expectReport(trace, function, message, code, "Platform OS error");
}

void expectNoException() {
    Thrown t = takeException();
    EXPECT_FALSE(t.present) << t.className << ": " << t.message;
}

Descriptors openByKind() {
    static const std::string trace = "/traceaio.txt";
    Descriptors d;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.') continue;
        char link[4096];
        std::string path = std::string("/proc/self/fd/") + ent->d_name;
        // readlink adds no terminating zero, so the target is built from the returned length.
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        // A descriptor that another thread closed since the directory was read has no link any
        // more and is skipped.
        if (n < 0) continue;
        std::string target(link, (size_t)n);
        if (target == "anon_inode:[eventpoll]") d.epoll++;
        else if (target.compare(0, 7, "socket:") == 0) d.sockets++;
        else if (target.size() >= trace.size() &&
                 target.compare(target.size() - trace.size(), trace.size(), trace) == 0)
            d.traceFiles++;
    }
    closedir(dir);
    return d;
}

int pendingBytes(int fd) {
    // Stays -1 when the ioctl fails, which no expected byte count can match.
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Ends at 0, when the peer has closed, as well as at an error such as EAGAIN. The data is thrown
// away and only its length kept.
size_t drain(int fd) {
    static char chunk[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) total += (size_t)n;
    return total;
}

TcpPair::TcpPair() {
    if (!loopbackPair(&ours, &peer)) ADD_FAILURE() << "loopback TCP pair";
}

TcpPair::~TcpPair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
}

int harvestOne(jlong port, Block &done, int rounds) {
    int got = 0;
    // Any nonzero result ends the loop, an error included. With the default of 10 rounds of 2000
    // ms an empty port is given up after about 20 seconds.
    for (int i = 0; i < rounds && got == 0; i++) got = harvestInto(done, 2000, port);
    return got;
}

}  // namespace qorfault
