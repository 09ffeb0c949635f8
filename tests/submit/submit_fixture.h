// submit_fixture.h: a port, real descriptors and channels for the submission
// tests, all released and checked in TearDown; trace and buffer helpers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/jvm.h"

namespace qortest {

enum { READ = 1, WRITE = 0 };

// Buffers for a request block: `count` buffers of lengths 1..7 cycling, over
// one byte pattern, so a transfer that drops or reorders bytes shows.
struct Buffers {
    explicit Buffers(int count);
    std::vector<char> bytes;
    std::vector<size_t> lengths;
    size_t total() const { return bytes.size(); }
    void fill(IOCB *iocb) const;  // address and length of each buffer
    std::vector<struct iovec> vector() const;
};
std::string pattern(size_t n);
// Reads a blocking descriptor until n bytes have come or the stream ends.
std::string readUpTo(int fd, size_t n);
// Both directions' parked requests are as `before` held them: flags, call
// ids, vectors and their counts.
void expectSameParked(const EpollEvent &before, const EpollEvent &now);

class SubmitTest : public NativeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Descriptors are closed, channels disposed by TearDown.
    int own(int fd);
    std::pair<int, int> socketPair();
    std::pair<int, int> pipePair();  // read end, write end
    // A loopback TCP socket whose peer has closed with SO_LINGER 0: its next
    // read fails with ECONNRESET. Skips the test when loopback is missing.
    int resetSocket();
    jlong channel(int fd);
    // A channel on a socket pair's end with nothing to read and a full send
    // buffer, so that reads and writes both park; *fd, when given, gets the end.
    jlong parkingChannel(int *fd = nullptr);
    void disposeChannel(jlong chan);  // for tests that dispose themselves

    // Trace text written since mark(); the file is opened by init().
    void mark() { traceMark_ = readTrace().size(); }
    std::string traced() { return readTrace().substr(traceMark_); }

    jlong port_ = 0;
    int epfd_ = -1;

private:
    std::vector<int> fds_;
    std::vector<jlong> chans_;
    size_t traceMark_ = 0;
    std::map<int, std::string> descriptorsAtStart_;
};

}  // namespace qortest
