// port_fixture.h: an initialised library with one port, socketpairs on
// demand, and the checks of a port's retired list the port tests share.
#pragma once

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/jni_checked.h"

namespace qortest {

inline constexpr const char *kFallback = " raiseException: Exception before initialization";

// Fails unless the port's list is exactly `expected`, oldest first, and is
// well formed: head and tail both null or both set, tail's next null, each
// record reached once, and the count the trim relies on equal to its length.
inline void expectList(epollType *port, const std::vector<EpollEvent *> &expected) {
    EXPECT_EQ(port->retiredCount, (int64_t)expected.size());
    if (expected.empty()) {
        EXPECT_EQ(port->head, nullptr);
        EXPECT_EQ(port->tail, nullptr);
        return;
    }
    ASSERT_NE(port->head, nullptr);
    ASSERT_NE(port->tail, nullptr);
    EXPECT_EQ(port->tail->next, nullptr);
    EXPECT_EQ(port->tail, expected.back());
    std::vector<EpollEvent *> walked;
    for (EpollEvent *e = port->head; e != nullptr && walked.size() <= expected.size(); e = e->next)
        walked.push_back(e);
    EXPECT_EQ(walked, expected);
}

inline std::string pointerText(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// Runs `step` and returns what it added to the trace file.
template <typename Step>
std::string traced(Step step) {
    size_t before = readTrace().size();
    step();
    return readTrace().substr(before);
}

inline void expectReport(const char *message, const char *cls = "com.qor.io.async.AsyncException") {
    Thrown t = takeException();
    ASSERT_TRUE(t.present) << "expected " << message;
    EXPECT_EQ(t.className, cls);
    EXPECT_EQ(t.message, message);
    if (std::string(cls) == "com.qor.io.async.AsyncException") {
        EXPECT_EQ(t.kind, "AIO_INTERNAL_ERROR");
        EXPECT_EQ(t.code, -99);
    }
}

class PortTest : public JniCheckedTest {
protected:
    void SetUp() override {
        JniCheckedTest::SetUp();
        init();
        port_ = newPort();
        ASSERT_NE(port_, 0);
        epfd_ = portRecord(port_)->epoll_fd;
    }

    void TearDown() override {
        if (port_ != 0) closePort(port_);
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        shutdown();
        JniCheckedTest::TearDown();
    }

    // A connected socketpair; TearDown closes both ends.
    void pair(int sv[2]) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
    }

    // Closes one of the pair's descriptors before TearDown would.
    void closeEarly(int fd) {
        for (int &f : fds_)
            if (f == fd) f = -1;
        close(fd);
    }

    // Parks a read of up to `size` bytes into `buf` on `chan`, which adds
    // the descriptor to the port's epoll set.
    void parkRead(jlong chan, char *buf, int64_t size) {
        ASSERT_EQ(submitOne(chan, 1, buf, size, 1), 1);
        ASSERT_EQ(record(chan)->registered, 1);
    }

    epollType *port() { return portRecord(port_); }

    jlong port_ = 0;
    int epfd_ = -1;
    std::vector<int> fds_;
};

}  // namespace qortest
