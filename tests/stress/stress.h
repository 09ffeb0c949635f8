// stress.h: the echo stress program. Harvester threads on one port serve M
// loopback TCP connections whose peers send framed, checksummed messages and
// verify what comes back, while other threads cancel parked requests and
// dispose and replace connections. Shared between its parts.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

namespace stress {

struct Options {
    int threads = 4;       // harvesters
    int connections = 64;
    int seconds = 5;
    uint64_t seed = 1;
    bool signals = false;  // SIGUSR1 at the harvesters, about 1000 a second
    bool reuse = false;    // churn puts each new socket at the disposed one's number
    bool trace = false;    // tracing on (into /dev/null)
};

// Figures of a run, printed at its end.
struct Figures {
    std::atomic<uint64_t> bytesVerified{0};    // by the peers, checksummed
    std::atomic<uint64_t> messagesVerified{0};
    std::atomic<uint64_t> bytesEchoed{0};      // read by the library side
    std::atomic<uint64_t> completions{0};      // harvested and checked
    std::atomic<uint64_t> immediate{0};        // requests finished at submission
    std::atomic<uint64_t> parked{0};
    std::atomic<uint64_t> jitReads{0};         // completed into a harvest-time buffer
    std::atomic<uint64_t> wideVectors{0};      // requests of more than 1024 buffers
    std::atomic<uint64_t> cancelWon{0};        // cancel returned 0
    std::atomic<uint64_t> cancelLost{0};       // cancel returned 1, completion came
    std::atomic<uint64_t> cancelMiss{0};       // wrong call id, returned 1
    std::atomic<uint64_t> disposals{0};
    std::atomic<uint64_t> lateCompletions{0};  // performed just before a disposal
    std::atomic<uint64_t> reused{0};           // new socket at the disposed one's number
    std::atomic<uint64_t> reusedBothParked{0}; // ... disposed with a read and a write parked
    std::atomic<uint64_t> signalsSent{0};
    std::atomic<uint64_t> signalsSeen{0};
};

extern Options options;
extern Figures figures;

// Records a failure (the first few are printed at the end) and makes the run
// stop early.
void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool failed();

// The JNI side, one of two builds: the embedded VM or the minimal stand-in.
JNIEnv *threadEnv();   // the calling thread's environment, attached if needed
void threadDone();     // detaches the calling thread
jclass exceptionClass();
jlongArray newSlotArray(JNIEnv *e, int n, const jlong *addresses);
void freeSlotArray(JNIEnv *e, jlongArray a);
// True, after describing it as a failure, when an exception is pending.
bool exceptionPending(JNIEnv *e, const char *after);
const char *vmName();

// The library side (echo.cpp).
bool echoInit();               // aio_init (its own epoll descriptor stays open)
bool echoStart(int listenFd);  // the port and the first M connections
void harvester(int index);     // until echoStop()
void canceller();              // until the run ends
void churner();
void echoStopChurn();
void echoStop();
bool echoFinish();             // final checks, cleanup; false on failure
std::string echoDescribe(int slot);

// The peer side (peer.cpp).
int peerListen();              // loopback listener for the library side
int peerConnect(int listenFd, int *serverFd);  // returns the client fd
void peerStart(int connections);
void peerReplacing(int slot);  // announced before the old server side closes
void peerAdopt(int slot, int clientFd);  // the replacement's client side
void peerDrain();              // stop sending new messages
// True once every byte sent came back; else the bytes owed and a few slots.
bool peerSettled(uint64_t *owed, std::vector<int> *stalled);
void peerStop();
int peerThreads();

}  // namespace stress
