// smoke_test.cpp: one read parked on a socketpair and completed by a harvest.
#include <sys/socket.h>
#include <unistd.h>

#include "support/jvm.h"

namespace qortest {
namespace {

// Follows one read from parking to completion: it is submitted on an empty socket, shows up in the
// port's epoll set, and is finished by a harvest after the peer sends five bytes.
class HarvestSmoke : public NativeTest {};

TEST_F(HarvestSmoke, ParkedReadCompletesWhenDataArrives) {
    init();
    jlong port = newPort();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    jlong chan = prepare(sv[0], port);
    char buf[16] = {};
    ASSERT_EQ(submitOne(chan, 77, buf, sizeof buf, 1, 5), 1);
    EXPECT_EQ(record(chan)->readPending, 1);
    auto interest = epollInterest(portRecord(port)->epoll_fd);
    ASSERT_EQ(interest.count(sv[0]), 1u);
    EXPECT_EQ(interest[sv[0]].mask, 0x80000019u);
    // The kernel returns this value with each event, so the channel's handle comes back without a
    // lookup by descriptor.
    EXPECT_EQ(interest[sv[0]].data, (uint64_t)chan);

    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    Block done(1);
    ASSERT_EQ(harvestInto(done, 1000, port), 1);
    EXPECT_EQ(done->complete, 1);
    EXPECT_EQ(done->channel, chan);
    EXPECT_EQ(done->callId, 77);
    EXPECT_EQ(done->errorCode, 0);
    EXPECT_EQ(done->bytes, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The vector made for the parked read must be gone once it completes.
    EXPECT_EQ(record(chan)->preadvec, nullptr);

    dispose(chan);
    closePort(port);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
}  // namespace qortest
