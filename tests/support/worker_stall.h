// A hook for the exchange worker that blocks it in a real system call - a read from
// a pipe that nobody writes until the test says so - as a stat on a hung share would.
// The hook runs in the share process: it counts in memory both processes share, and
// it is let go by bytes, since that process holds the pipe's write end as well.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "exchange/worker.h"
#include "support/support.h"

namespace velmorad::testing {

struct WorkerStall {
  // Only a guard against a hang: a stalled job resumes long before.
  static constexpr int RESUME_LIMIT_MS = 10000;
  struct Counts {
    std::atomic<int> stalled{0};
    std::atomic<int> resumed{0};
  };
  int pipe_fds[2] = {-1, -1};
  exchange::JobKind kind;
  Counts* counts = new (mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                             -1, 0)) Counts;
  std::atomic<int>& stalled = counts->stalled;
  std::atomic<int>& resumed = counts->resumed;
  explicit WorkerStall(exchange::JobKind k) : kind(k) { EXPECT_EQ(pipe(pipe_fds), 0); }
  ~WorkerStall() {
    release();
    // A worker left behind may still be on its way out of the read: the pipe stays
    // open until it is.
    for (int i = 0; i < RESUME_LIMIT_MS && resumed.load() < stalled.load(); ++i) sleep_ms(1);
    close(pipe_fds[0]);
    munmap(counts, sizeof(Counts));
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
  // Enough bytes for this stall and every later one.
  void release() {
    if (pipe_fds[1] < 0) return;
    const std::string bytes(4096, 'x');
    (void)!write(pipe_fds[1], bytes.data(), bytes.size());
    close(pipe_fds[1]);
    pipe_fds[1] = -1;
  }
};

}  // namespace velmorad::testing
