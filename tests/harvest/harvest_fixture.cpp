// harvest_fixture.cpp: the shared harvest fixture and the trace texts.
#include "harvest_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qortest {

// Sets up a port with channels on real descriptors, parks requests on them, runs harvests and
// releases everything afterwards. SetUp counts the open descriptors before making the port;
// descriptors given to track and channels made by channel are remembered, so TearDown can release
// them and compare the count. A test calls mark, harvests, and compares what eventLines cuts out
// of the trace with texts built by the functions at the end.
void HarvestTest::SetUp() {
    NativeTest::SetUp();
    init();
    // The VM opens a few files of its own the first time an exception is
    // taken apart; let it do so before the count that TearDown checks.
    env()->ThrowNew(findClass("java/lang/IllegalStateException"), "warm-up");
    takeException();
    fdsBefore_ = openDescriptors();
    port_ = newPort();
    ASSERT_NE(port_, 0);
}

void HarvestTest::TearDown() {
    // Channels go first, while their port and descriptors are still open, then the port, then the
    // descriptors. The count is taken after all three.
    for (jlong chan : chans_) dispose(chan);
    // port_ is still 0 when newPort failed; the fatal check in SetUp skips the test body but not
    // TearDown.
    if (port_ != 0) closePort(port_);
    for (int fd : fds_) close(fd);
    EXPECT_EQ(openDescriptors(), fdsBefore_) << "descriptors left open";
    NativeTest::TearDown();
}

int HarvestTest::track(int fd) {
    fds_.push_back(fd);
    return fd;
}

// The number is forgotten as well as closed: the kernel may hand it to a later descriptor, which
// the loop in TearDown would then close twice.
void HarvestTest::closeNow(int fd) {
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    close(fd);
}

Ends HarvestTest::socketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {track(sv[0]), track(sv[1])};
}

Ends HarvestTest::pipePair() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    return {track(p[0]), track(p[1])};
}

Ends HarvestTest::tcpPair() {
    int client, server;
    EXPECT_TRUE(loopbackPair(&client, &server));
    return {track(server), track(client)};
}

jlong HarvestTest::channel(int fd) {
    jlong chan = prepare(fd, port_);
    EXPECT_NE(chan, 0);
    chans_.push_back(chan);
    return chan;
}

void HarvestTest::disposeNow(jlong chan) {
    chans_.erase(std::remove(chans_.begin(), chans_.end(), chan), chans_.end());
    dispose(chan);
}

jint HarvestTest::submit(jlong chan, jlong callId, int isRead, std::vector<std::string> *buffers,
                         bool jit, bool anyError) {
    Block req((int)buffers->size());
    req->channel = chan;
    req->callId = callId;
    // Each entry points into a string's own storage, so the strings must not be moved or resized
    // while the request is parked.
    for (size_t i = 0; i < buffers->size(); i++)
        req->buffers[i] = {(int64_t)(intptr_t)(*buffers)[i].data(),
                           (int64_t)(*buffers)[i].size()};
    return multiIO(req.handle(), 0, (jint)buffers->size(), isRead, anyError, true, jit);
}

jint HarvestTest::parkRead(jlong chan, jlong callId, std::string *buffer, bool jit,
                           bool anyError) {
    return submitOne(chan, callId, &(*buffer)[0], (int64_t)buffer->size(), 1, 0, anyError, jit);
}

jint HarvestTest::parkWrite(jlong chan, jlong callId, std::string *buffer, bool anyError) {
    return submitOne(chan, callId, &(*buffer)[0], (int64_t)buffer->size(), 0, 0, anyError);
}

// The ASSERTs here return only from this helper, so a caller that must stop on failure wraps the
// call in ASSERT_NO_FATAL_FAILURE.
void HarvestTest::parkTwoReadsWithData(TwoReads *r) {
    r->a = socketPair();
    r->b = socketPair();
    r->chanA = channel(r->a.local);
    r->chanB = channel(r->b.local);
    // Both reads are submitted while the sockets are empty, hence the 1 for parked; sending first
    // could let them finish at once and leave nothing to harvest.
    ASSERT_EQ(parkRead(r->chanA, 1, &r->bufA), 1);
    ASSERT_EQ(parkRead(r->chanB, 2, &r->bufB), 1);
    ASSERT_EQ(write(r->a.peer, "aaaa", 4), 4);
    ASSERT_EQ(write(r->b.peer, "bbbb", 4), 4);
}

Harvested HarvestTest::harvest(int slots, int timeout, std::string *jitBuffer) {
    Harvested h;
    for (int i = 0; i < slots; i++) {
        h.blocks.push_back(std::make_unique<Block>(1));
        // All blocks name the same buffer, so two reads taking it in one call would write over
        // each other.
        if (jitBuffer != nullptr)
            h.blocks.back()->iocb->buffers[0] = {(int64_t)(intptr_t)jitBuffer->data(),
                                                 (int64_t)jitBuffer->size()};
        h.before.push_back(h.blocks.back()->handle());
    }
    // Fetched on each call because a JNIEnv belongs to one thread, and the interrupted-wait test
    // harvests on a second one.
    JNIEnv *e = env();
    jlongArray arr = e->NewLongArray(slots);
    e->SetLongArrayRegion(arr, 0, slots, h.before.data());
    h.result = getioev(arr, slots, timeout, port_);
    // Taken before the array is read back, since JNI does not allow GetLongArrayRegion while an
    // exception is pending.
    Thrown t = takeException();
    EXPECT_FALSE(t.present) << t.className << ": " << t.message;
    h.after.resize(slots);
    e->GetLongArrayRegion(arr, 0, slots, h.after.data());
    e->DeleteLocalRef(arr);
    return h;
}

uint32_t HarvestTest::interest(int fd) {
    auto all = epollInterest(epfd());
    auto it = all.find(fd);
    // An absent descriptor and one registered with an empty mask both give 0.
    return it == all.end() ? 0 : it->second.mask;
}

void HarvestTest::drain(int fd) {
    char buf[65536];
    // Ends when read returns 0 at end of stream or fails with EAGAIN on an empty socket; a
    // blocking descriptor would hang here instead.
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

std::string HarvestTest::eventLines() {
    std::string t = traceSinceMark();
    std::string from = " aio_getioev: Return from wait on sys_epoll ";
    // The last such line is wanted: a wait retried after a signal writes one per attempt, for
    // example rc = -1 and then rc = 1.
    size_t start = t.rfind(from);
    if (start == std::string::npos) return "<no return-from-wait line>";
    start = t.find('\n', start) + 1;
    size_t end = t.find("<aio_getioev3, retval = ", start);
    return t.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Tests compare these texts exactly, so uneven spacing counts: this one has two blanks after the
// colon and one before the newline, successLine has none before the newline, and freeingLine has
// no leading blank.
std::string eventLine(int portFd, int fd, uint32_t mask) {
    return format(" aio_getioev:  Event received for sys_epoll %d fd %d,events mask=%X \n",
                  portFd, fd, mask);
}

std::string decisionLine(bool doRead, bool doWrite) {
    return format(" doRead == %s && doWrite == %s\n", doRead ? "TRUE" : "FALSE",
                  doWrite ? "TRUE" : "FALSE");
}

std::string storedLine(int fd) { return format(" aio_getioev: Stored 2nd event for fd %d \n", fd); }
std::string resetLine(int fd) {
    return format(" aio_getioev: Resetting events to read for fd %d \n", fd);
}
std::string errorLine(int fd) { return format(" aio_getioev: EPOLLERR | EPOLLHUP for fd %d \n", fd); }
std::string discardLine(int fd) { return format(" aio_getioev: Discarding2 event for fd %d \n", fd); }
// Only the low 32 bits of the handle are printed: 0x7F1234567890 appears as 34567890.
std::string channelLine(jlong chan) {
    return format(" aio_getioev: Line 944 pIOChan = %X\n", (unsigned)(uint32_t)(uintptr_t)chan);
}
std::string readvLine(int fd, const void *base, int count) {
    return format(" aio_getioev: readv fd %d iov_base %p readveccount %i \n", fd, base, count);
}
std::string writevLine(int fd, const void *vec, int count) {
    return format(" aio_getioev: writev fd %i pwritevec %p writeveccount %i \n", fd, vec, count);
}
std::string successLine(int fd) {
    return format(" aio_getioev: successful IO operation for fd %d\n", fd);
}
std::string retryLine() { return " aio_getioev: try again! || 0 byte read/write\n"; }
std::string failureLine() { return " aio_getioev: dequeued a failed IO operation\n"; }
std::string freeingLine(const void *vec, int fd) {
    return format("aio_getioev:  freeing preadvec = %p for fd %d\n", vec, fd);
}
// The casts match %d, which reads an int, so only the low 32 bits of a jlong show: call id 0x1234
// prints as 4660, and 0x100000001 as 1.
std::string returningLine(int fd, jlong callId, jlong errorCode, jlong bytes) {
    return format(" aio_getioev: Returning data: fd=%d, call id=%d, errorcode=%d, ", fd,
                  (int)callId, (int)errorCode) +
           format("bytes=%d \n", (int)bytes);
}

}  // namespace qortest
