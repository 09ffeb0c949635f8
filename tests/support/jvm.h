// jvm.h: one real Java VM per test process, and the helpers every native test
// uses: a private working directory, the trace file, pending exceptions, the
// kernel's view of an epoll set, control blocks in native memory.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "support/descriptors.h"

namespace qortest {

// The VM, created on first use; the calling thread is attached.
JNIEnv *env();
JavaVM *vm();
jclass findClass(const char *name);  // aborts the test program if missing

// What a pending Java exception says; `present` false when none is pending.
// Taking it clears it.
struct Thrown {
    bool present = false;
    std::string className;  // "java.lang.Throwable", "com.qor.io.async.AsyncException"
    std::string message;
    std::string kind;       // AsyncException only
    int code = 0;           // AsyncException only
};
Thrown takeException(JNIEnv *e = env());

// Everything traceaio.txt in the current directory holds ("" if missing).
std::string readTrace();
// printf into a std::string, for expected trace texts.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The kernel's view of an epoll set: fd -> (mask, user data).
struct Interest {
    uint32_t mask;
    uint64_t data;
};
std::map<int, Interest> epollInterest(int epfd);

// A control block with room for n buffer entries, zeroed.
struct Block {
    explicit Block(int buffers = 1);
    ~Block();
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    IOCB *operator->() { return iocb; }
    jlong handle() const { return (jlong)(intptr_t)iocb; }
    IOCB *iocb;
};

// Natives called as the VM would call them.
jint init();  // aio_init with AsyncException; expects success
jint initWith(const char *exceptionClass);
void shutdown();
jlong newPort();
void closePort(jlong port);
jlong prepare(int fd, jlong port);
void dispose(jlong chan);
jint multiIO(jlong iocb, jlong tag, jint count, jint isRead, bool anyError, bool ifNotReady,
             bool jit);
jint cancel(jlong chan, jlong callId);
jint getioev(jlongArray arr, jint count, jint timeout, jlong port);

// One request with one buffer entry, submitted as the layer submits it (it
// parks when it cannot finish now); returns what aio_multiIO3 returned.
jint submitOne(jlong chan, jlong callId, void *buf, int64_t len, jint isRead, jlong tag = 0,
               bool anyError = false, bool jit = false);
// One harvest into a single completion block, from any thread (it is attached
// when it is not yet); returns what aio_getioev3 returned.
jint harvestInto(Block &slot, jint timeout, jlong port);

inline EpollEvent *record(jlong chan) { return (EpollEvent *)(intptr_t)chan; }
inline epollType *portRecord(jlong port) { return (epollType *)(intptr_t)port; }

// Grows a socket's or pipe's kernel buffers so a transfer of `bytes` fits.
void growBuffers(int fd, int bytes);
// Fills the send side until it would block; returns bytes written.
size_t fillUntilBlocked(int fd);
// A connected loopback TCP pair; false, with nothing left open, on failure.
bool loopbackPair(int *client, int *server);

// Each test in its own empty working directory, so traceaio.txt is its own.
class NativeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir_;
    std::string oldDir_;
};

}  // namespace qortest
