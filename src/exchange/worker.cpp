#include "exchange/worker.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/clock.h"

namespace velmorad::exchange {

namespace {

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
    explicit_bzero(job->line, sizeof job->line);
    delete job;
  }
};
using JobPtr = std::unique_ptr<Job, JobDeleter>;

}  // namespace

// Shared by the handle and the thread, each holding a reference: a detached thread
// still stuck in a job keeps it (and the eventfd it writes to) alive.
struct WorkerShared {
  std::mutex mutex;
  std::condition_variable wake;         // jobs queued, or stopping
  std::condition_variable wake_lister;  // listing jobs queued, or stopping
  std::condition_variable ended;    // a thread is done
  // Listings have a thread of their own: on a share a listing of a large directory
  // takes a hundred milliseconds and more, and the per-name looks (the busy check
  // before a reply) must not queue behind it.
  std::deque<JobPtr> jobs;          // everything but JOB_LISTING
  std::deque<JobPtr> listing_jobs;  // JOB_LISTING
  std::deque<JobResult> results;
  bool stopping = false;
  int threads_running = 0;
  int event_fd = -1;
  // The threads' own, never touched by the loop.
  ExchangePaths paths;
  mode_t request_mode = 0600;
  JobHook hook;
  std::mutex listing_mutex;  // held only to copy the listing in or out, never during a call
  ExchangeListing listing;
  std::atomic<bool> listing_under_way{false};  // the listing thread is reading the directory
  // The directory as the last identity look found it, and a descriptor of it (the
  // jobs thread's only): the busy look that follows the identity look finds the
  // names in it without walking the path through the share again, and the file
  // system's type is asked again only when another directory is at the path.
  DirectoryIdentity identity;
  int directory_fd = -1;

  ~WorkerShared() {
    if (event_fd >= 0) close(event_fd);
    if (directory_fd >= 0) close(directory_fd);
  }
};

namespace {

ExchangeListing copy_listing(WorkerShared& shared) {
  std::lock_guard<std::mutex> lock(shared.listing_mutex);
  return shared.listing;
}

// A listing made by either thread replaces the kept one unless a newer one is there.
void keep_listing(WorkerShared& shared, const ExchangeListing& listing) {
  std::lock_guard<std::mutex> lock(shared.listing_mutex);
  if (listing.taken && (!shared.listing.taken || listing.taken_ms >= shared.listing.taken_ms)) {
    shared.listing = listing;
  }
  shared.listing.error = listing.error;
}

// The directory at the path now. When it is another than the descriptor's (or
// there is none yet), the descriptor is opened on it anew and its file system's
// type asked: on a share each costs a round trip, and only a replaced directory
// changes them.
DirectoryIdentity look_identity(WorkerShared& shared) {
  DirectoryIdentity seen = look_directory_identity(shared.paths, false);
  if (seen.error != 0) return seen;
  if (shared.directory_fd >= 0 && same_directory_identity(shared.identity, seen)) {
    seen.fs_type = shared.identity.fs_type;
    return seen;
  }
  if (shared.directory_fd >= 0) close(shared.directory_fd);
  shared.directory_fd = open_directory(shared.paths);
  DirectoryIdentity opened = directory_identity_of(shared.directory_fd);
  if (opened.error != 0 || !same_directory_identity(opened, seen)) {
    // Replaced again between the two looks, or not to be opened: the path is
    // looked up by name until the next identity look.
    if (shared.directory_fd >= 0) close(shared.directory_fd);
    shared.directory_fd = -1;
    shared.identity = DirectoryIdentity{};
    return opened.error != 0 ? seen : opened;
  }
  shared.identity = opened;
  return opened;
}

void run_job(WorkerShared& shared, Job& job, JobResult& result) {
  const int64_t now = base::ms_clock();
  ExchangeListing listing = copy_listing(shared);
  const std::vector<std::string>* known = listing.taken ? &listing.names : nullptr;
  switch (job.kind) {
    case JOB_BUSY:
      // A fresh listing is on its way: the look does not make a second one, which
      // on a share would hold the reply for as long again.
      result.busy = look_busy(shared.paths, listing, now,
                              shared.listing_under_way ? INT64_MAX : job.max_age_ms,
                              shared.directory_fd);
      if (result.busy.listed) {
        result.listing_error = listing.error;
        keep_listing(shared, listing);
      }
      break;
    case JOB_ANSWER:
      result.answer = look_answer(shared.paths, known);
      break;
    case JOB_DELETE:
      // The names that are there: a listing no older than asked for, made anew if
      // need be (the time-out asks for 0).
      if (!listing_fresh(listing, now, job.max_age_ms)) {
        result.listing_error = list_exchange_names(shared.paths, listing, now);
        keep_listing(shared, listing);
      }
      // With no listing to be had the own names are still tried.
      result.deleted = delete_exchange_files(shared.paths, job.files, &listing.names);
      if (result.listing_error != 0) result.deleted.error = result.listing_error;
      break;
    case JOB_REQUEST:
      result.request = write_request(shared.paths, job.line, job.length, shared.request_mode,
                                     known);
      explicit_bzero(job.line, sizeof job.line);
      break;
    case JOB_IDENTITY:
      result.identity = look_identity(shared);
      break;
    case JOB_FILE:
      result.file = look_exchange_file(shared.paths, static_cast<ExchangeFile>(job.files), known);
      break;
    case JOB_LISTING:
      result.listing_error = list_exchange_names(shared.paths, listing, now);
      keep_listing(shared, listing);
      break;
    case JOB_KIND_COUNT:
      break;
  }
  result.listing_names = listing.names.size();
}

void worker_main(std::shared_ptr<WorkerShared> shared, bool lister) {
  std::deque<JobPtr>& queue = lister ? shared->listing_jobs : shared->jobs;
  std::condition_variable& wake = lister ? shared->wake_lister : shared->wake;
  for (;;) {
    JobPtr job;
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      wake.wait(lock, [&] { return shared->stopping || !queue.empty(); });
      if (shared->stopping) break;
      job = std::move(queue.front());
      queue.pop_front();
    }
    const bool listing = job->kind == JOB_LISTING;
    if (listing) shared->listing_under_way = true;
    if (shared->hook) shared->hook(job->kind);
    JobResult result;
    result.id = job->id;
    result.kind = job->kind;
    result.submitted_ms = job->submitted_ms;
    run_job(*shared, *job, result);
    if (listing) shared->listing_under_way = false;
    job.reset();
    result.finished_ms = base::ms_clock();
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->results.push_back(std::move(result));
    }
    // After the push: a loop that has just emptied the queue is woken again.
    uint64_t one = 1;
    while (write(shared->event_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  --shared->threads_running;
  shared->ended.notify_all();
}

// The threads start with the first job: a bridge whose directory events are
// trusted may never need them, and a process without threads of its own keeps the
// kernel's cheaper paths for its descriptors. Every signal is blocked on them: the
// loop's thread takes them. Returns the errno of a thread that could not start.
int start_threads(ExchangeWorker& worker) {
  if (worker.thread.joinable()) return 0;
  std::shared_ptr<WorkerShared>& shared = worker.shared;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  int error = 0;
  try {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->threads_running = 2;
    }
    worker.thread = std::thread(worker_main, shared, false);
    worker.lister = std::thread(worker_main, shared, true);
  } catch (const std::system_error& e) {
    error = e.code().value() ? e.code().value() : EAGAIN;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error == 0) return 0;
  // The thread that did start is ended again; the next job tries afresh.
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->threads_running = worker.thread.joinable() ? 1 : 0;
    shared->stopping = true;
  }
  shared->wake.notify_all();
  if (worker.thread.joinable()) worker.thread.join();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stopping = false;
    shared->threads_running = 0;
  }
  return error;
}

uint64_t queue_job(ExchangeWorker& worker, JobPtr job) {
  if (!worker.shared || worker.outstanding[job->kind] != 0) return 0;
  if (start_threads(worker) != 0) return 0;
  const JobKind kind = job->kind;
  job->id = worker.next_id++;
  job->submitted_ms = base::ms_clock();
  const uint64_t id = job->id;
  const int64_t submitted = job->submitted_ms;
  {
    // Held only for a push or a pop, never during a job: this never waits on the share.
    std::lock_guard<std::mutex> lock(worker.shared->mutex);
    if (worker.shared->stopping) return 0;
    (kind == JOB_LISTING ? worker.shared->listing_jobs : worker.shared->jobs).push_back(std::move(job));
  }
  (kind == JOB_LISTING ? worker.shared->wake_lister : worker.shared->wake).notify_one();
  worker.outstanding[kind] = id;
  worker.submitted_ms[kind] = submitted;
  return id;
}

}  // namespace

int worker_start(ExchangeWorker& worker, const ExchangePaths& paths, mode_t request_mode,
                 JobHook hook) {
  if (worker.shared) return EBUSY;
  auto shared = std::make_shared<WorkerShared>();
  shared->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->event_fd < 0) return errno;
  shared->paths = paths;
  shared->request_mode = request_mode;
  shared->hook = std::move(hook);
  worker.fd = shared->event_fd;
  worker.shared = std::move(shared);
  worker.next_id = 1;
  for (int k = 0; k < JOB_KIND_COUNT; ++k) {
    worker.outstanding[k] = 0;
    worker.submitted_ms[k] = 0;
  }
  return 0;
}

bool worker_stop(ExchangeWorker& worker, int64_t grace_ms) {
  if (!worker.shared) return true;
  std::shared_ptr<WorkerShared> shared = std::move(worker.shared);
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->stopping = true;
    shared->jobs.clear();  // wiped by their deleter
    shared->listing_jobs.clear();
    shared->wake.notify_all();
    shared->wake_lister.notify_all();
    ended = shared->ended.wait_for(lock, std::chrono::milliseconds(grace_ms),
                                   [&] { return shared->threads_running == 0; });
  }
  for (std::thread* thread : {&worker.thread, &worker.lister}) {
    if (!thread->joinable()) continue;
    if (ended) {
      thread->join();
    } else {
      thread->detach();
    }
  }
  worker.fd = -1;
  for (int k = 0; k < JOB_KIND_COUNT; ++k) worker.outstanding[k] = 0;
  return ended;
}

int worker_fd(const ExchangeWorker& worker) { return worker.fd; }

bool worker_has_jobs(const ExchangeWorker& worker) {
  for (uint64_t id : worker.outstanding) {
    if (id != 0) return true;
  }
  return false;
}

uint64_t worker_submit(ExchangeWorker& worker, JobKind kind, unsigned files, int64_t max_age_ms) {
  if (kind < 0 || kind >= JOB_KIND_COUNT || kind == JOB_REQUEST) return 0;
  JobPtr job(new Job);
  job->kind = kind;
  job->files = files;
  job->max_age_ms = max_age_ms;
  return queue_job(worker, std::move(job));
}

uint64_t worker_submit_request(ExchangeWorker& worker, const char* line, std::size_t length) {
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
  return worker_busy(worker, kind) ? worker.submitted_ms[kind] : -1;
}

namespace {

// Cleared before the queue is read: a result pushed after this read writes the
// eventfd again, so none is left without a wake-up.
void clear_wake_up(const ExchangeWorker& worker) {
  uint64_t count = 0;
  while (read(worker.fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void note_taken(ExchangeWorker& worker, const JobResult& result) {
  if (worker.outstanding[result.kind] == result.id) worker.outstanding[result.kind] = 0;
}

}  // namespace

bool worker_take(ExchangeWorker& worker, JobResult& result) {
  if (!worker.shared) return false;
  clear_wake_up(worker);
  {
    std::lock_guard<std::mutex> lock(worker.shared->mutex);
    if (worker.shared->results.empty()) return false;
    result = std::move(worker.shared->results.front());
    worker.shared->results.pop_front();
  }
  note_taken(worker, result);
  return true;
}

std::size_t worker_take_all(ExchangeWorker& worker, std::vector<JobResult>& results) {
  if (!worker.shared) return 0;
  clear_wake_up(worker);
  const std::size_t before = results.size();
  {
    std::lock_guard<std::mutex> lock(worker.shared->mutex);
    while (!worker.shared->results.empty()) {
      results.push_back(std::move(worker.shared->results.front()));
      worker.shared->results.pop_front();
    }
  }
  for (std::size_t i = before; i < results.size(); ++i) note_taken(worker, results[i]);
  return results.size() - before;
}

}  // namespace velmorad::exchange
