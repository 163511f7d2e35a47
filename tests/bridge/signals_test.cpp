// The shutdown signals as the loop waits for them: held while it works, taken in
// its wait.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "bridge/signals.h"
#include "bridge/signals_posix.h"

namespace velmorad::bridge {
namespace {

// A stop that comes while the loop is busy must not be lost, nor wait for the next
// wake: it is held, and the next wait ends with it at once.
TEST(ShutdownSignals, OneThatComesOutsideTheWaitEndsTheNextWait) {
  ASSERT_TRUE(install_shutdown_signals());
  sigset_t wait_mask;
  ASSERT_TRUE(block_shutdown_signals(wait_mask));
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(shutdown_signal_number(), 0) << "held while the loop works";

  struct timespec long_wait {};
  long_wait.tv_sec = 600;  // ends only through the signal
  errno = 0;
  EXPECT_EQ(ppoll(nullptr, 0, &long_wait, &wait_mask), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(shutdown_signal_number(), SIGTERM);

  remove_shutdown_signals();
  sigset_t now;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "let in again once the handlers are gone";
}

}  // namespace
}  // namespace velmorad::bridge
