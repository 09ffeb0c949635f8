// fault_support.h: small helpers the fault tests share: the part of the trace
// written since a mark, the report a failure must leave, socket helpers.
#pragma once

#include <stddef.h>

#include <string>

#include "support/jvm.h"

namespace qorfault {

// The trace text appended since construction; reads only the new part.
class TraceSince {
public:
    TraceSince();
    std::string text() const;

private:
    size_t mark_;
};

// Takes the pending exception and checks it is the library's report with
// code -99, and that the trace gained the report's line for `function`.
void expectInternalReport(const TraceSince &trace, const char *function, const char *message);

// Takes the pending exception and checks it is the library's report of a
// platform error `code`, with the report's line for `function`.
void expectOsReport(const TraceSince &trace, const char *function, const char *message, int code);

void expectNoException();

// Open descriptors of the process by kind, from /proc/self/fd; the VM's own
// files (jars, modules) are left out so that class loading does not count.
struct Descriptors {
    int epoll = 0;
    int sockets = 0;
    int traceFiles = 0;  // traceaio.txt streams
};
Descriptors openByKind();

int pendingBytes(int fd);     // FIONREAD
size_t drain(int fd);         // reads without blocking until nothing is left

// A connected loopback TCP pair: `ours` is the side the library gets.
struct TcpPair {
    TcpPair();
    ~TcpPair();
    int ours = -1;
    int peer = -1;
};

// Runs the harvest until it fills one block or `rounds` waits return empty.
int harvestOne(jlong port, qortest::Block &done, int rounds = 10);

}  // namespace qorfault
