// A hook for the exchange worker that blocks it in a real system call - a read from
// a pipe that nobody writes until the test says so - as a stat on a hung share would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "exchange/worker.h"
#include "support/support.h"

namespace velmorad::testing {

struct WorkerStall {
  // Only a guard against a hang: a stalled job resumes long before.
  static constexpr int RESUME_LIMIT_MS = 10000;
  int pipe_fds[2] = {-1, -1};
  exchange::JobKind kind;
  std::atomic<int> stalled{0};
  std::atomic<int> resumed{0};
  explicit WorkerStall(exchange::JobKind k) : kind(k) { EXPECT_EQ(pipe(pipe_fds), 0); }
  ~WorkerStall() {
    release();
    // A detached worker may still be on its way out of the read: the pipe stays
    // open until it is.
    for (int i = 0; i < RESUME_LIMIT_MS && resumed.load() < stalled.load(); ++i) sleep_ms(1);
    close(pipe_fds[0]);
  }
  WorkerStall(const WorkerStall&) = delete;
  WorkerStall& operator=(const WorkerStall&) = delete;
  exchange::JobHook hook() {
    return [this](exchange::JobKind k) {
      if (k != kind) return;
      ++stalled;
      char byte;
      (void)!read(pipe_fds[0], &byte, 1);
      ++resumed;
    };
  }
  void release() {
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);  // the read returns 0
    pipe_fds[1] = -1;
  }
};

}  // namespace velmorad::testing
