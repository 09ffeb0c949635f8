// after_wait.h: for test programs built on the library with test hooks: code
// that runs once inside the next harvest, after its wait returned and before
// it handles the events, as another thread could run at that moment.
#pragma once

#include <functional>

namespace qortest {
void runAfterNextWait(std::function<void()> action);
}
