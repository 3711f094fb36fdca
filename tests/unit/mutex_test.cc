#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// True when another thread finds `mutex` taken.
bool HeldElsewhere(platform::Mutex& mutex) {
  bool held = true;
  std::thread probe([&] {
    if (mutex.TryLock()) {
      held = false;
      mutex.Unlock();
    }
  });
  probe.join();
  return held;
}

// A timed wait says whether it was woken, and the waiter holds the mutex
// again whichever way the wait ended.
TEST(CondVar, TimedWaitTellsATimeOutFromAWakeUpAndHoldsTheMutexAgain) {
  platform::Mutex mutex;
  platform::CondVar changed;
  bool ready = false;
  {
    platform::MutexLock hold(mutex);
    EXPECT_FALSE(changed.WaitFor(mutex, std::chrono::milliseconds(20)));
    EXPECT_TRUE(HeldElsewhere(mutex));
  }
  EXPECT_FALSE(HeldElsewhere(mutex));

  std::thread setter([&] {
    platform::MutexLock hold(mutex);
    ready = true;
    changed.NotifyAll();
  });
  {
    platform::MutexLock hold(mutex);
    while (!ready && changed.WaitFor(mutex, std::chrono::seconds(10))) {
    }
    EXPECT_TRUE(ready);
    EXPECT_TRUE(HeldElsewhere(mutex));
  }
  setter.join();
  EXPECT_FALSE(HeldElsewhere(mutex));
}

}  // namespace
