#include <gtest/gtest.h>

#include "platform/clock.h"

TEST(Clock, TickAdvancesAcrossSleep) {
  uint64_t before = platform::TickMs();
  platform::SleepMs(20);
  EXPECT_GE(platform::TickMs() - before, 20u);
}
