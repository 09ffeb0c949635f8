// submit_fixture.cpp: the submission tests' fixture and helpers.
#include "submit_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>

namespace qortest {

// Makes the descriptors, channels and byte patterns the submission tests run on, and takes them
// down again. SetUp opens a port and then records which descriptors exist; the helpers list the
// descriptors and channels they hand out. TearDown disposes the listed channels, closes the listed
// descriptors and looks for leftovers against that record before it closes the port. A Buffers
// object describes the same memory in two forms, as a request block's entries and as iovecs, so a
// test can compare them.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 7 and 26 share no factor, so 26 bytes in a row use every letter once, and i / 26 shifts the
    // next run by one: byte 0 is 'a', byte 1 'h', byte 26 'b'.
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 26) % 26);
    return s;
}

std::string readUpTo(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, &out[got], n - got);
        // An error ends the loop just as the end of the stream does; the caller sees either as a
        // short string.
        if (r <= 0) break;
        got += (size_t)r;
    }
    out.resize(got);
    return out;
}

void expectSameParked(const EpollEvent &before, const EpollEvent &now) {
    EXPECT_EQ(now.readPending, before.readPending);
    EXPECT_EQ(now.readCallId, before.readCallId);
    EXPECT_EQ(now.preadvec, before.preadvec);
    EXPECT_EQ(now.readveccount, before.readveccount);
    EXPECT_EQ(now.writePending, before.writePending);
    EXPECT_EQ(now.writeCallId, before.writeCallId);
    EXPECT_EQ(now.pwritevec, before.pwritevec);
    EXPECT_EQ(now.writeveccount, before.writeveccount);
}

Buffers::Buffers(int count) {
    size_t sum = 0;
    for (int i = 0; i < count; i++) {
        lengths.push_back(1 + (size_t)i % 7);
        sum += lengths.back();
    }
    std::string p = pattern(sum);
    bytes.assign(p.begin(), p.end());
}

void Buffers::fill(IOCB *iocb) const {
    size_t off = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        // The block gets pointers into bytes, so this object must outlive the request and bytes
        // must not be resized meanwhile.
        iocb->buffers[i].address = (int64_t)(intptr_t)(bytes.data() + off);
        iocb->buffers[i].length = (int64_t)lengths[i];
        off += lengths[i];
    }
}

std::vector<struct iovec> Buffers::vector() const {
    std::vector<struct iovec> v;
    size_t off = 0;
    for (size_t len : lengths) {
        v.push_back({(void *)(bytes.data() + off), len});
        off += len;
    }
    return v;
}

// Open descriptors of the kinds these tests make (sockets, pipes, epoll
// sets, files in the working directory) and what they name. The VM opens
// shared objects of its own, for example to print native frames.
static std::map<int, std::string> descriptors(const std::string &dir) {
    std::map<int, std::string> out;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *ent = readdir(d)) {
        if (ent->d_name[0] == '.' || atoi(ent->d_name) == dirfd(d)) continue;
        char target[512] = {};
        std::string link = std::string("/proc/self/fd/") + ent->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        std::string name = n > 0 ? target : "?";
        bool ours = name.rfind("socket:", 0) == 0 || name.rfind("pipe:", 0) == 0 ||
                    name.rfind("anon_inode:", 0) == 0 || name.rfind(dir, 0) == 0;
        if (ours) out[atoi(ent->d_name)] = name;
    }
    closedir(d);
    return out;
}

void SubmitTest::SetUp() {
    NativeTest::SetUp();
    ASSERT_EQ(init(), 12);
    port_ = newPort();
    ASSERT_NE(port_, 0);
    epfd_ = portRecord(port_)->epoll_fd;
    // Taken after the port is made, so the port's own descriptors count as known. TearDown must
    // therefore compare while the port is still open.
    descriptorsAtStart_ = descriptors(dir_);
}

void SubmitTest::TearDown() {
    for (jlong chan : chans_) dispose(chan);
    for (int fd : fds_) close(fd);
    for (auto &[fd, name] : descriptors(dir_))
        if (descriptorsAtStart_.count(fd) == 0) ADD_FAILURE() << "left open: " << fd << " " << name;
    if (port_ != 0) closePort(port_);
    NativeTest::TearDown();
}

int SubmitTest::own(int fd) {
    EXPECT_GE(fd, 0);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
}

std::pair<int, int> SubmitTest::socketPair() {
    int sv[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {own(sv[0]), own(sv[1])};
}

std::pair<int, int> SubmitTest::pipePair() {
    int p[2] = {-1, -1};
    EXPECT_EQ(pipe(p), 0);
    return {own(p[0]), own(p[1])};
}

int SubmitTest::resetSocket() {
    int client, server;
    if (!loopbackPair(&client, &server)) return -1;
    // Lingering on with a time of zero makes close drop the connection instead of ending it in
    // order.
    linger off = {1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(server);  // sends RST
    pollfd p = {client, POLLIN, 0};
    poll(&p, 1, 5000);  // the reset is there once the socket reports it
    return own(client);
}

jlong SubmitTest::channel(int fd) {
    jlong chan = prepare(fd, port_);
    EXPECT_NE(chan, 0);
    if (chan != 0) chans_.push_back(chan);
    return chan;
}

jlong SubmitTest::parkingChannel(int *fd) {
    int local = socketPair().first;
    // The other end stays open and unread in fds_, so the send buffer stays full and a read finds
    // no end of stream.
    fillUntilBlocked(local);
    if (fd != nullptr) *fd = local;
    return channel(local);
}

void SubmitTest::disposeChannel(jlong chan) {
    // Taken off the list first, or TearDown would dispose the channel a second time.
    chans_.erase(std::remove(chans_.begin(), chans_.end(), chan), chans_.end());
    dispose(chan);
}

}  // namespace qortest
