// after_wait.cpp: the hook the test build of the library calls after each wait.
#include "after_wait.h"

#include <utility>

namespace qortest {
static std::function<void()> pending;
void runAfterNextWait(std::function<void()> action) { pending = std::move(action); }
}  // namespace qortest

extern "C" void qorTestAfterWait(int) {
    if (!qortest::pending) return;
    auto action = std::move(qortest::pending);
    qortest::pending = nullptr;
    action();
}
