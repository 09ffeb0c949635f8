// fd_limit.h: lowers RLIMIT_NOFILE in the test's own process so that only a
// given number of further descriptors can be opened, and restores it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qortest {

class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest = fcntl(0, F_DUPFD, 0);  // every lower number is in use
        close(lowest);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = (rlim_t)(lowest + spare);
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit saved_;
    bool ok_ = false;
};

}  // namespace qortest
