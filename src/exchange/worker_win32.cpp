// The worker on Windows: one thread of the bridge's own that makes the jobs in
// turn, rather than a process of its own. Windows has no fork, and a call stuck
// on a network drive that stopped answering does not keep the bridge's process
// from ending: its end takes the thread with it. The loop waits on a manual-reset
// event that is set while results wait (worker_fd gives it as HandleToLong does).
//
// The listings are the job thread's too: a busy look behind a listing on a
// network drive waits for it, where the Linux share process has a thread for
// them. The busy look makes no listing of its own while a fresh one is kept.
#include "exchange/worker.h"

#include <windows.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/wipe.h"
#include "exchange/worker_parts.h"

namespace velmorad::exchange {

// Shared by the loop's thread and the job thread; the last of the two to let go
// of it closes the event. A thread left behind by worker_stop keeps it alive.
struct WorkerThread {
  std::mutex mutex;
  std::condition_variable wake;  // jobs queued, or stopping
  std::deque<JobPtr> jobs;
  std::deque<JobResult> results;
  bool stopping = false;
  bool ended = false;      // the job thread has returned
  HANDLE ready = nullptr;  // manual-reset: set while `results` holds any
  ExchangePaths paths;
  mode_t request_mode = 0600;
  JobHook hook;
  // The job thread's only, never touched by the loop's.
  ExchangeListing listing;
  DirectoryIdentity identity;

  ~WorkerThread() {
    if (ready != nullptr) CloseHandle(ready);
    for (JobResult& result : results) base::wipe(result.answer.line, sizeof result.answer.line);
  }
};

namespace {

// The directory at the path now; the file system's type is asked again only when
// another directory is there (on a network drive each look is a round trip).
DirectoryIdentity look_identity(WorkerThread& shared) {
  DirectoryIdentity seen = look_directory_identity(shared.paths, false);
  if (seen.error != 0) return seen;
  if (same_directory_identity(shared.identity, seen)) {
    seen.fs_type = shared.identity.fs_type;
    return seen;
  }
  DirectoryIdentity typed = look_directory_identity(shared.paths, true);
  shared.identity = typed.error == 0 ? typed : DirectoryIdentity{};
  return typed;
}

void run_job(WorkerThread& shared, Job& job, JobResult& result) {
  const int64_t now = base::ms_clock();
  ExchangeListing& listing = shared.listing;
  const std::vector<std::string>* known = listing.taken ? &listing.names : nullptr;
  switch (job.kind) {
    case JOB_BUSY:
      result.busy = look_busy(shared.paths, listing, now, job.max_age_ms);
      if (result.busy.listed) result.listing_error = listing.error;
      break;
    case JOB_ANSWER:
      result.answer = look_answer(shared.paths, known);
      break;
    case JOB_DELETE:
      // The names that are there: a listing no older than asked for, made anew if
      // need be (the time-out asks for 0). With none to be had the own names are
      // still tried.
      if (!listing_fresh(listing, now, job.max_age_ms)) {
        result.listing_error = list_exchange_names(shared.paths, listing, now);
      }
      result.deleted = delete_exchange_files(shared.paths, job.files, &listing.names);
      if (result.listing_error != 0) result.deleted.error = result.listing_error;
      break;
    case JOB_REQUEST:
      result.request = write_request(shared.paths, job.line, job.length, shared.request_mode,
                                     known);
      base::wipe(job.line, sizeof job.line);
      break;
    case JOB_IDENTITY:
      result.identity = look_identity(shared);
      break;
    case JOB_FILE:
      result.file = look_exchange_file(shared.paths, static_cast<ExchangeFile>(job.files), known);
      break;
    case JOB_LISTING:
      result.listing_error = list_exchange_names(shared.paths, listing, now);
      break;
    case JOB_KIND_COUNT:
      break;
  }
  result.listing_names = listing.names.size();
}

void job_thread(std::shared_ptr<WorkerThread> shared) {
  for (;;) {
    JobPtr job;
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
      if (shared->stopping) break;
      job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    if (shared->hook) shared->hook(job->kind);
    JobResult result;
    result.id = job->id;
    result.kind = job->kind;
    result.submitted_ms = job->submitted_ms;
    run_job(*shared, *job, result);
    job.reset();
    result.finished_ms = base::ms_clock();
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->stopping) {
      base::wipe(result.answer.line, sizeof result.answer.line);
      break;
    }
    shared->results.push_back(result);
    base::wipe(result.answer.line, sizeof result.answer.line);
    SetEvent(shared->ready);
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->ended = true;
  shared->wake.notify_all();
}

}  // namespace

uint64_t queue_job(ExchangeWorker& worker, JobPtr job) {
  if (!worker.thread || worker.outstanding[job->kind] != 0) return 0;
  const JobKind kind = job->kind;
  const int64_t submitted_ms = base::ms_clock();
  job->id = worker.next_id;
  job->submitted_ms = submitted_ms;
  {
    std::lock_guard<std::mutex> lock(worker.thread->mutex);
    worker.thread->jobs.push_back(std::move(job));
  }
  worker.thread->wake.notify_all();
  worker.outstanding[kind] = worker.next_id;
  worker.submitted_ms[kind] = submitted_ms;
  return worker.next_id++;
}

bool take_result(ExchangeWorker& worker, JobResult& result) {
  if (!worker.thread) return false;
  WorkerThread& shared = *worker.thread;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.results.empty()) return false;
    result = shared.results.front();
    base::wipe(shared.results.front().answer.line, sizeof shared.results.front().answer.line);
    shared.results.pop_front();
    if (shared.results.empty()) ResetEvent(shared.ready);
  }
  if (worker.outstanding[result.kind] == result.id) worker.outstanding[result.kind] = 0;
  return true;
}

int worker_start(ExchangeWorker& worker, const ExchangePaths& paths, mode_t request_mode,
                 JobHook hook) {
  if (worker.thread) return EBUSY;
  auto shared = std::make_shared<WorkerThread>();
  shared->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shared->ready == nullptr) return ENOMEM;
  shared->paths = paths;
  shared->request_mode = request_mode;
  shared->hook = std::move(hook);
  try {
    std::thread(job_thread, shared).detach();
  } catch (const std::system_error&) {
    return EAGAIN;  // no thread to be had now
  }
  worker = ExchangeWorker{};
  worker.fd = static_cast<int>(HandleToLong(shared->ready));
  worker.thread = std::move(shared);
  return 0;
}

bool worker_stop(ExchangeWorker& worker, int64_t grace_ms) {
  bool ended = true;
  if (worker.thread) {
    WorkerThread& shared = *worker.thread;
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.stopping = true;
    shared.jobs.clear();  // wiped by their deleter
    shared.wake.notify_all();
    // A job under way on a drive that does not answer is left to end on its own,
    // or with the process.
    ended = shared.wake.wait_for(lock, std::chrono::milliseconds(grace_ms > 0 ? grace_ms : 0),
                                 [&] { return shared.ended; });
  }
  worker = ExchangeWorker{};
  return ended;
}

}  // namespace velmorad::exchange
