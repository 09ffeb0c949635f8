// jvm.cpp: the embedded VM and the shared test helpers.
#include "support/jvm.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qortest {

// Starts a single Java VM on demand and lets tests call the AsyncLibrary natives as plain
// functions. Most helpers get their JNIEnv from env(), which goes through vm() and so creates the
// VM on the first call; theVm is the state they share. Other helpers build the inputs a test
// needs, such as control blocks, full pipes and connected sockets, or read results back from Java
// exceptions, the trace file and /proc. NativeTest brackets each test: SetUp moves into a fresh
// directory and readies the VM, and TearDown checks for a leftover exception and removes the
// directory.
static JavaVM *theVm;

static void createVm() {
    // Static, so the characters options[0] points at outlive this call.
    static std::string classPath = std::string("-Djava.class.path=") + QOR_TEST_CLASSPATH;
    JavaVMOption options[] = {
        {const_cast<char *>(classPath.c_str()), nullptr},
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        {const_cast<char *>("-Xss2m"), nullptr},
        // A crashing test leaves its VM error log here, not in its work dir.
        {const_cast<char *>("-XX:ErrorFile=/tmp/qortest-hs_err_%p.log"), nullptr},
    };
    JavaVMInitArgs args;
    args.version = JNI_VERSION_10;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    // An option the VM does not recognize makes creation fail instead of being skipped.
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv *e;
    if (JNI_CreateJavaVM(&theVm, (void **)&e, &args) != JNI_OK) {
        fprintf(stderr, "JNI_CreateJavaVM failed\n");
        abort();
    }
}

JavaVM *vm() {
    if (theVm == nullptr) createVm();
    return theVm;
}

JNIEnv *env() {
    JNIEnv *e = nullptr;
    // A thread the VM does not know yet gets JNI_EDETACHED and is attached here; one already
    // attached keeps the env GetEnv stored.
    if (vm()->GetEnv((void **)&e, JNI_VERSION_10) == JNI_EDETACHED)
        vm()->AttachCurrentThread((void **)&e, nullptr);
    return e;
}

jclass findClass(const char *name) {
    jclass c = env()->FindClass(name);
    if (c == nullptr) {
        env()->ExceptionDescribe();
        fprintf(stderr, "test class %s not found\n", name);
        abort();
    }
    return c;
}

static std::string javaString(JNIEnv *e, jstring s) {
    // A null string and an empty one look alike to the caller.
    if (s == nullptr) return "";
    const char *c = e->GetStringUTFChars(s, nullptr);
    std::string out(c);
    e->ReleaseStringUTFChars(s, c);
    return out;
}

// Calls a no-argument method returning String. If it throws, the exception is cleared and a marker
// such as "<getMessage threw>" is returned, so the caller can go on making JNI calls.
static std::string callString(JNIEnv *e, jobject o, const char *method) {
    jclass c = e->GetObjectClass(o);
    jmethodID m = e->GetMethodID(c, method, "()Ljava/lang/String;");
    jstring s = (jstring)e->CallObjectMethod(o, m);
    if (e->ExceptionCheck()) {
        e->ExceptionClear();
        return "<" + std::string(method) + " threw>";
    }
    return javaString(e, s);
}

Thrown takeException(JNIEnv *e) {
    Thrown t;
    jthrowable ex = e->ExceptionOccurred();
    if (ex == nullptr) return t;
    // Must come before the calls below: JNI allows very few functions while an exception is
    // pending. ex stays valid as a local reference.
    e->ExceptionClear();
    t.present = true;
    jclass cls = e->GetObjectClass(ex);
    // cls is itself a java.lang.Class object, so getName runs on it and gives the dotted class
    // name.
    t.className = callString(e, cls, "getName");
    t.message = callString(e, ex, "getMessage");
    jclass asyncEx = e->FindClass("com/qor/io/async/AsyncException");
    if (asyncEx != nullptr && e->IsInstanceOf(ex, asyncEx)) {
        t.kind = callString(e, ex, "getKind");
        t.code = e->CallIntMethod(ex, e->GetMethodID(asyncEx, "getCode", "()I"));
        if (e->ExceptionCheck()) e->ExceptionClear();
    }
    // A failed FindClass above leaves its own error pending; dropping it keeps the promise that
    // nothing is pending on return.
    e->ExceptionClear();
    return t;
}

// Text beyond 511 characters is cut off, since the buffer also holds the terminator.
std::string format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string readTrace() {
    // The path is relative, so this reads the trace of the directory SetUp moved into.
    std::ifstream in("traceaio.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<int, Interest> epollInterest(int epfd) {
    std::map<int, Interest> out;
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    while (std::getline(in, line)) {
        int fd;
        unsigned mask;
        unsigned long long data;
        // Lines that do not yield all three values, such as "pos:" or "flags:", are skipped. For
        // example, "tfd: 8 events: 19 data: 1f" becomes out[8] = {0x19, 0x1f}, as the last two are
        // hexadecimal.
        if (sscanf(line.c_str(), "tfd: %d events: %x data: %llx", &fd, &mask, &data) == 3)
            out[fd] = Interest{mask, (uint64_t)data};
    }
    return out;
}

Block::Block(int buffers) {
    // A count below 1 still gets room for one entry.
    size_t size = sizeof(IOCB) + sizeof(IOCBBuffer) * (size_t)(buffers < 1 ? 1 : buffers);
    iocb = (IOCB *)calloc(1, size);
}

Block::~Block() { free(iocb); }

jint initWith(const char *exceptionClass) {
    // "_1" is JNI's escape for an underscore, so this is the native aio_init.
    return Java_com_qor_io_async_AsyncLibrary_aio_1init(env(), nullptr, 0,
                                                          findClass(exceptionClass));
}

jint init() {
    jint r = initWith("com/qor/io/async/AsyncException");
    Thrown t = takeException();
    EXPECT_FALSE(t.present) << t.className << ": " << t.message;
    return r;
}

void shutdown() { Java_com_qor_io_async_AsyncLibrary_aio_1shutdown(env(), nullptr); }
jlong newPort() { return Java_com_qor_io_async_AsyncLibrary_aio_1newCompletionPort(env(), nullptr); }
void closePort(jlong port) { Java_com_qor_io_async_AsyncLibrary_aio_1closeport2(env(), nullptr, port); }
jlong prepare(int fd, jlong port) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1prepare2(env(), nullptr, fd, port);
}
void dispose(jlong chan) { Java_com_qor_io_async_AsyncLibrary_aio_1dispose(env(), nullptr, chan); }
jint multiIO(jlong iocb, jlong tag, jint count, jint isRead, bool anyError, bool ifNotReady,
             bool jit) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3(env(), nullptr, iocb, tag, count,
                                                              isRead, anyError, ifNotReady, jit);
}
jint cancel(jlong chan, jlong callId) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1cancel2(env(), nullptr, chan, callId);
}
jint getioev(jlongArray arr, jint count, jint timeout, jlong port) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1getioev3(env(), nullptr, arr, count, timeout,
                                                              port);
}

jint submitOne(jlong chan, jlong callId, void *buf, int64_t len, jint isRead, jlong tag,
               bool anyError, bool jit) {
    Block req(1);
    req->channel = chan;
    req->callId = callId;
    req->buffers[0] = {(int64_t)(intptr_t)buf, len};
    return multiIO(req.handle(), tag, 1, isRead, anyError, true, jit);
}

jint harvestInto(Block &slot, jint timeout, jlong port) {
    JNIEnv *e = env();
    jlong addr = slot.handle();
    jlongArray slots = e->NewLongArray(1);
    // The native receives block addresses as longs in a Java array; this one holds just the
    // slot's.
    e->SetLongArrayRegion(slots, 0, 1, &addr);
    jint got = getioev(slots, 1, timeout, port);
    // A native thread has no returning Java frame to free local references, so repeated harvests
    // would pile them up.
    e->DeleteLocalRef(slots);
    return got;
}

void growBuffers(int fd, int bytes) {
    // Succeeds only on a pipe; for a socket it fails and the two socket options are set instead.
    if (fcntl(fd, F_SETPIPE_SZ, bytes) >= 0) return;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

size_t fillUntilBlocked(int fd) {
    int flags = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK the last write would hang instead of ending the loop.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static char chunk[65536];
    size_t total = 0;
    for (;;) {
        ssize_t n = write(fd, chunk, sizeof chunk);
        // A full buffer ends the loop, and so does any other write error. A partial write is
        // counted and the loop tries again.
        if (n <= 0) break;
        total += (size_t)n;
    }
    fcntl(fd, F_SETFL, flags);
    return total;
}

bool loopbackPair(int *client, int *server) {
    *client = *server = -1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left 0, so bind picks a free one, and getsockname writes it back into addr for
    // the connect below.
    if (listener < 0 || bind(listener, (sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (sockaddr *)&addr, &len) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // This completes before accept is called, because the listen backlog holds the connection; one
    // thread can therefore play both ends.
    int ok = c >= 0 ? connect(c, (sockaddr *)&addr, sizeof addr) : -1;
    int s = ok == 0 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    // Covers a failure of socket, connect or accept; only c can still be open here.
    if (s < 0) {
        if (c >= 0) close(c);
        return false;
    }
    *client = c;
    *server = s;
    return true;
}

void NativeTest::SetUp() {
    char cwd[4096];
    oldDir_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    char tmpl[] = "/tmp/qortest-XXXXXX";
    // mkdtemp replaces the X's in tmpl in place, so dir_ is copied from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    env();
}

void NativeTest::TearDown() {
    // Taken first, so a leftover exception fails this test and does not leak into the next one.
    Thrown t = takeException();
    EXPECT_FALSE(t.present) << "exception left pending: " << t.className << ": " << t.message;
    // The process leaves the directory before it is deleted.
    if (chdir(oldDir_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir_ << " failed";
}

}  // namespace qortest
