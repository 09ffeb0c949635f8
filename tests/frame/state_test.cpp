// state_test.cpp: start-up, shutdown and the trace log.
#include "support/jvm.h"

namespace qortest {
namespace {

class StateTest : public NativeTest {};

TEST_F(StateTest, InitTracesItsStepsAndReturns12) {
    EXPECT_EQ(init(), 12);
    EXPECT_EQ(readTrace(),
              ">aio_init\n"
              " aio_init: Initialized the exception class\n"
              " aio_init: Initialized the completion port!.\n"
              "<aio_init\n");
}

}  // namespace
}  // namespace qortest
