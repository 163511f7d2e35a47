// The worker's calls that are the same whichever way its jobs go: the job made,
// the bookkeeping of what is outstanding, and the results handed over.
#include <cstring>
#include <utility>
#include <vector>

#include "exchange/worker.h"
#include "exchange/worker_parts.h"

namespace velmorad::exchange {

// Builds jobs for the platform's queue_job and draws results through take_result. Between the two,
// a nonzero id in `outstanding` marks a kind as busy, and the queries here read only that
// bookkeeping, without a lock.
bool worker_lost(const ExchangeWorker& worker) { return worker.lost; }

int worker_fd(const ExchangeWorker& worker) { return worker.fd; }

bool worker_has_jobs(const ExchangeWorker& worker) {
  for (uint64_t id : worker.outstanding) {
    if (id != 0) return true;
  }
  return false;
}

uint64_t worker_submit(ExchangeWorker& worker, JobKind kind, unsigned files, int64_t max_age_ms) {
  // The kind indexes `outstanding` in queue_job, so its range is checked first.
  if (kind < 0 || kind >= JOB_KIND_COUNT || kind == JOB_REQUEST) return 0;
  JobPtr job(new Job);
  job->kind = kind;
  job->files = files;
  job->max_age_ms = max_age_ms;
  return queue_job(worker, std::move(job));
}

uint64_t worker_submit_request(ExchangeWorker& worker, const char* line, std::size_t length) {
  // A 255-byte line is the longest taken: the zeroed buffer then still ends in a NUL.
  if (length >= JOB_LINE_CAPACITY) return 0;
  JobPtr job(new Job);
  job->kind = JOB_REQUEST;
  std::memcpy(job->line, line, length);
  job->length = length;
  return queue_job(worker, std::move(job));
}

bool worker_busy(const ExchangeWorker& worker, JobKind kind) {
  return kind >= 0 && kind < JOB_KIND_COUNT && worker.outstanding[kind] != 0;
}

int64_t worker_waiting_since(const ExchangeWorker& worker, JobKind kind) {
  // submitted_ms keeps its old value once a result is taken, so `outstanding` decides.
  return worker_busy(worker, kind) ? worker.submitted_ms[kind] : -1;
}

bool worker_take(ExchangeWorker& worker, JobResult& result) { return take_result(worker, result); }

std::size_t worker_take_all(ExchangeWorker& worker, std::vector<JobResult>& results) {
  std::size_t taken = 0;
  JobResult result;
  // False can also mean the share process was just lost, so 0 taken is not proof of a live worker.
  while (take_result(worker, result)) {
    results.push_back(result);
    base::wipe(result.answer.line, sizeof result.answer.line);  // the copy kept here
    result = JobResult{};
    ++taken;
  }
  return taken;
}

}  // namespace velmorad::exchange
