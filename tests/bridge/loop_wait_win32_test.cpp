// The Windows loop's wait: every signalled handle reported in one wake, the ones
// not waited on left out, a deadline with nothing signalled, a wake from another
// thread while it waits without one, a shutdown signal's event, a failed wait.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>
#include <vector>

#include "bridge/loop_wait_win32.h"
#include "bridge/signals.h"

namespace velmorad::bridge {
namespace {

// Manual-reset events, as the port's are, for every kind.
struct Events {
  // Each event starts unsignalled, and being manual-reset it stays signalled after a wait has seen
  // it. A wake that looks at several handles in turn therefore clears none of them.
  Events() {
    for (HANDLE& event : event) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Events() {
    for (HANDLE event : event) CloseHandle(event);
  }
  // Hands out the raw handles only; the events still belong to this object, which has to outlive
  // any wait on them.
  LoopWaitHandles all() const {
    LoopWaitHandles handles;
    for (int kind = 0; kind < WAIT_KINDS; ++kind) handles.handle[kind] = reinterpret_cast<intptr_t>(event[kind]);
    return handles;
  }
  HANDLE event[WAIT_KINDS];
};

// Lists the ready kinds in ascending order of their number. The tests compare whole lists, so an
// expected list has to be written in that order too.
std::vector<int> ready_kinds(const LoopWake& wake) {
  std::vector<int> kinds;
  for (int kind = 0; kind < WAIT_KINDS; ++kind) {
    if (wake.ready[kind]) kinds.push_back(kind);
  }
  return kinds;
}

TEST(LoopWaitWin32, OneWakeReportsEverySignalledHandle) {
  struct Case {
    const char* name;
    std::vector<int> signalled;
  } cases[] = {
      {"the port's read alone", {WAIT_PORT_READ}},
      {"a key and the view", {WAIT_INPUT, WAIT_VIEW}},
      {"the write and the share's results", {WAIT_PORT_WRITE, WAIT_WORKER}},
      {"a shutdown with everything else", {WAIT_SHUTDOWN, WAIT_INPUT, WAIT_PORT_READ, WAIT_PORT_WRITE, WAIT_VIEW,
                                           WAIT_WORKER}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    for (int kind : c.signalled) SetEvent(events.event[kind]);
    // The minute is never waited out when the code works, because an event is already set. It only
    // keeps a broken wait from hanging the run.
    const LoopWake wake = loop_wait(events.all(), 60000);
    EXPECT_EQ(ready_kinds(wake), c.signalled);
    EXPECT_FALSE(wake.timed_out);
    EXPECT_EQ(wake.error, 0u);
  }
}

// Both events are set, so the write would show up in the wake if its -1 were not honoured.
TEST(LoopWaitWin32, AHandleNotWaitedOnIsNotReported) {
  Events events;
  SetEvent(events.event[WAIT_PORT_WRITE]);
  SetEvent(events.event[WAIT_VIEW]);
  LoopWaitHandles handles = events.all();
  handles.handle[WAIT_PORT_WRITE] = -1;  // no line pending
  const LoopWake wake = loop_wait(handles, 60000);
  EXPECT_EQ(ready_kinds(wake), std::vector<int>{WAIT_VIEW});
}

TEST(LoopWaitWin32, NothingSignalledByTheDeadlineTimesOut) {
  Events events;
  // Zero only looks and returns; 20 really sleeps before it gives up.
  for (int64_t wait_ms : {int64_t{0}, int64_t{20}}) {
    const LoopWake wake = loop_wait(events.all(), wait_ms);
    EXPECT_TRUE(wake.timed_out);
    EXPECT_TRUE(ready_kinds(wake).empty());
  }
  const LoopWake none = loop_wait(LoopWaitHandles{}, 1);  // nothing to wait on: only the deadline
  EXPECT_TRUE(none.timed_out);
}

TEST(LoopWaitWin32, AnEventSetWhileItWaitsWithoutADeadlineEndsTheWait) {
  Events events;
  // The pause lets the wait begin first. If the thread is early all the same, the event stays set
  // and the result is the same.
  std::thread other([&events] {
    Sleep(50);
    SetEvent(events.event[WAIT_WORKER]);
  });
  const LoopWake wake = loop_wait(events.all(), -1);
  other.join();
  EXPECT_EQ(ready_kinds(wake), std::vector<int>{WAIT_WORKER});
}

// No error together with a time-out shows that the handle is valid for a wait and not signalled
// yet; either check alone would prove less.
TEST(LoopWaitWin32, TheShutdownSignalsHandleIsOneItCanWaitOn) {
  ASSERT_TRUE(install_shutdown_signals());
  LoopWaitHandles handles;
  handles.handle[WAIT_SHUTDOWN] = shutdown_signal_handle();
  const LoopWake wake = loop_wait(handles, 0);
  EXPECT_EQ(wake.error, 0u);
  EXPECT_TRUE(wake.timed_out) << "no signal yet";
  remove_shutdown_signals();
}

// A failure must not look like a deadline or a ready handle, or the caller could not tell the
// three apart.
TEST(LoopWaitWin32, AWaitThatFailsSaysWhyAndReportsNothing) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  LoopWaitHandles handles;
  handles.handle[WAIT_VIEW] = reinterpret_cast<intptr_t>(closed);
  const LoopWake wake = loop_wait(handles, 60000);
  EXPECT_EQ(wake.error, static_cast<unsigned long>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(ready_kinds(wake).empty());
  EXPECT_FALSE(wake.timed_out);
}

}  // namespace
}  // namespace velmorad::bridge
