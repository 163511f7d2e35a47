// What the worker's two ways share (worker_common.cpp): a job as the loop hands
// it over, and the two calls each platform makes its own way - the share process
// over a socket on Linux (worker.cpp), a job thread on Windows (worker_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/wipe.h"
#include "exchange/worker.h"

namespace velmorad::exchange {

struct Job {
  uint64_t id = 0;
  JobKind kind = JOB_BUSY;
  int64_t submitted_ms = 0;
  unsigned files = 0;
  int64_t max_age_ms = LISTING_MAX_AGE_MS;
  char line[JOB_LINE_CAPACITY] = {};
  std::size_t length = 0;
};

// A request line carries a card number: wiped before the memory is given back.
struct JobDeleter {
  void operator()(Job* job) const {
    base::wipe(job->line, sizeof job->line);
    delete job;
  }
};
using JobPtr = std::unique_ptr<Job, JobDeleter>;

// The platform's: the job on its way, numbered and marked outstanding (its id;
// 0 when it cannot go now); one result taken, its job no longer outstanding
// (false when none is waiting).
uint64_t queue_job(ExchangeWorker& worker, JobPtr job);
bool take_result(ExchangeWorker& worker, JobResult& result);

}  // namespace velmorad::exchange
