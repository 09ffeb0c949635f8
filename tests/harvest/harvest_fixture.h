// harvest_fixture.h: a port with channels on real descriptors, parked
// requests, a harvest into fresh completion blocks, and the exact trace texts
// the harvest writes; everything made here is released and checked in TearDown.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "support/jvm.h"

namespace qortest {

// Two ends of a descriptor pair: the channel's and the test's.
struct Ends {
    int local;
    int peer;
};

// One harvest call: the blocks it was given, its result, the array after it.
struct Harvested {
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<jlong> before;
    std::vector<jlong> after;
    jint result = 0;
    IOCB *operator[](size_t i) { return blocks[i]->iocb; }
};

// Two socket pairs a and b whose channels each have an 8-byte read parked
// (call ids 1 and 2) and "aaaa" and "bbbb" waiting for it.
struct TwoReads {
    Ends a, b;
    jlong chanA = 0, chanB = 0;
    std::string bufA = std::string(8, '\0'), bufB = std::string(8, '\0');
};

class HarvestTest : public NativeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    Ends socketPair();
    Ends tcpPair();
    Ends pipePair();  // local = read end
    int track(int fd);   // closed in TearDown
    void closeNow(int fd);

    jlong channel(int fd);  // registered with port_, disposed in TearDown
    void disposeNow(jlong chan);

    // Parks (or tries) a request with one buffer entry per element of
    // `buffers`; returns what aio_multiIO3 returned.
    jint submit(jlong chan, jlong callId, int isRead, std::vector<std::string> *buffers,
                bool jit = false, bool anyError = false);
    jint parkRead(jlong chan, jlong callId, std::string *buffer, bool jit = false,
                  bool anyError = false);
    jint parkWrite(jlong chan, jlong callId, std::string *buffer, bool anyError = false);
    // The buffers stay where *r holds them: the parked reads point into them.
    void parkTwoReadsWithData(TwoReads *r);

    // Every block's buffers[0] names `jitBuffer` when given: the buffer a
    // read parked without one receives its data in.
    Harvested harvest(int slots, int timeout = 2000, std::string *jitBuffer = nullptr);
    int epfd() { return portRecord(port_)->epoll_fd; }
    uint32_t interest(int fd);  // as the kernel shows it, 0 when absent
    void drain(int fd);         // reads a non-blocking end until empty

    // The trace written since mark(), and the lines of the harvest's events:
    // what lies between the return-from-wait line and the exit line.
    void mark() { mark_ = readTrace().size(); }
    std::string traceSinceMark() { return readTrace().substr(mark_); }
    std::string eventLines();

    jlong port_ = 0;
    size_t mark_ = 0;

private:
    std::vector<int> fds_;
    std::vector<jlong> chans_;
    int fdsBefore_ = 0;
};

// The harvest's trace texts, exactly as written.
std::string eventLine(int portFd, int fd, uint32_t mask);
std::string decisionLine(bool doRead, bool doWrite);
std::string storedLine(int fd);
std::string resetLine(int fd);
std::string errorLine(int fd);
std::string discardLine(int fd);
std::string channelLine(jlong chan);
std::string readvLine(int fd, const void *base, int count);
std::string writevLine(int fd, const void *vec, int count);
std::string successLine(int fd);
std::string retryLine();
std::string failureLine();
std::string freeingLine(const void *vec, int fd);
std::string returningLine(int fd, jlong callId, jlong errorCode, jlong bytes);

}  // namespace qortest
