// The share process on Windows: not there yet. A directory on a local drive is
// the view's (exchange_local.cpp), which needs no share process; the timed looks
// off the loop's thread that a network drive needs are still to come. Until then
// no job is ever taken: every submission returns 0, as for a share process that
// is not running, and nothing comes back.
#include "exchange/worker.h"

namespace velmorad::exchange {

int worker_start(ExchangeWorker& worker, const ExchangePaths&, mode_t, JobHook) {
  worker = ExchangeWorker{};
  return 0;
}

bool worker_stop(ExchangeWorker& worker, int64_t) {
  worker = ExchangeWorker{};
  return true;
}

bool worker_lost(const ExchangeWorker& worker) { return worker.lost; }

int worker_fd(const ExchangeWorker& worker) { return worker.fd; }

uint64_t worker_submit(ExchangeWorker&, JobKind, unsigned, int64_t) {
  return 0;
}

uint64_t worker_submit_request(ExchangeWorker&, const char*, std::size_t) {
  return 0;
}

bool worker_busy(const ExchangeWorker&, JobKind) {
  return false;
}

bool worker_has_jobs(const ExchangeWorker&) {
  return false;
}

int64_t worker_waiting_since(const ExchangeWorker&, JobKind) {
  return -1;
}

bool worker_take(ExchangeWorker&, JobResult&) {
  return false;
}

std::size_t worker_take_all(ExchangeWorker&, std::vector<JobResult>&) {
  return 0;
}

}  // namespace velmorad::exchange
