#include "exchange/worker.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/clock.h"
#include "exchange/helper_process.h"
#include "exchange/worker_parts.h"

namespace velmorad::exchange {

// Sent to the share process as it is, one message each.
static_assert(std::is_trivially_copyable_v<Job>, "a job crosses the socket as its bytes");

// The share process's state, shared by its two threads and its reader of jobs.
struct WorkerShared {
  std::mutex mutex;
  std::condition_variable wake;         // jobs queued, or stopping
  std::condition_variable wake_lister;  // listing jobs queued, or stopping
  // Listings have a thread of their own: on a share a listing of a large directory
  // takes a hundred milliseconds and more, and the per-name looks (the busy check
  // before a reply) must not queue behind it.
  std::deque<JobPtr> jobs;          // everything but JOB_LISTING
  std::deque<JobPtr> listing_jobs;  // JOB_LISTING
  bool stopping = false;
  int link = -1;  // the socket to the bridge: jobs in, results out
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

// ---------------------------------------------------------------------------
// Results on the wire: each JobResult as one message, field by field. A record
// of looks.h that gains a field must gain it here too; the sizes below (as a
// 64-bit build has them) say when.

static_assert(sizeof(void*) != 8 ||
              (sizeof(BusyLook) == 48 && sizeof(AnswerSeen) == 360 && sizeof(FileLook) == 96 &&
                  sizeof(DeletedFile) == 40 && sizeof(DeleteReport) == 40 &&
                  sizeof(RequestWrite) == 56 && sizeof(JobResult) == 680),
              "a result record changed: encode and decode its fields below");
static_assert(std::is_trivially_copyable_v<FileStamp> &&
                  std::is_trivially_copyable_v<DirectoryIdentity>,
              "these cross the socket as their bytes");

// The failed step's name, kept for the life of the bridge: RequestWrite holds it
// as a pointer.
const char* kept_step(const std::string& step) {
  static std::set<std::string> steps;
  return steps.insert(step).first->c_str();
}

// Writes a result's fields; WireReader reads them back, through the same list.
struct WireWriter {
  std::string bytes;
  template <typename T>
  void field(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void field(const std::string& text) {
    field(static_cast<uint32_t>(text.size()));
    bytes.append(text);
  }
  // Not an overload of field: a char array would take it.
  void step_field(const char* step) { field(std::string(step != nullptr ? step : "")); }
  void field(const std::vector<DeletedFile>& files);
};

struct WireReader {
  const char* at;
  const char* end;
  bool ok = true;
  template <typename T>
  void field(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (static_cast<std::size_t>(end - at) < sizeof value) {
      ok = false;
      return;
    }
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
  }
  void field(std::string& text) {
    uint32_t size = 0;
    field(size);
    if (!ok || static_cast<std::size_t>(end - at) < size) {
      ok = false;
      return;
    }
    text.assign(at, size);
    at += size;
  }
  void step_field(const char*& step) {
    std::string text;
    field(text);
    step = kept_step(text);
  }
  void field(std::vector<DeletedFile>& files);
};

template <typename Wire, typename File>
void file_fields(Wire& w, File& file) {
  w.field(file.name);
  w.field(file.result);
  w.field(file.error);
}

void WireWriter::field(const std::vector<DeletedFile>& files) {
  field(static_cast<uint32_t>(files.size()));
  for (const DeletedFile& file : files) file_fields(*this, file);
}

void WireReader::field(std::vector<DeletedFile>& files) {
  uint32_t count = 0;
  field(count);
  files.clear();
  for (uint32_t i = 0; ok && i < count; ++i) {
    files.emplace_back();
    file_fields(*this, files.back());
  }
}

// Every field of a result, in the order on the wire: `Result` is const for the
// writer.
template <typename Wire, typename Result>
void result_fields(Wire& w, Result& r) {
  w.field(r.id);
  w.field(r.kind);
  w.field(r.submitted_ms);
  w.field(r.finished_ms);
  w.field(r.busy.error);
  w.field(r.busy.busy);
  w.field(r.busy.name);
  w.field(r.busy.listed);
  w.field(r.busy.calls);
  w.field(r.answer.state);
  w.field(r.answer.error);
  w.field(r.answer.name);
  w.field(r.answer.file);
  w.field(r.answer.line);
  w.field(r.answer.length);
  w.field(r.answer.calls);
  w.field(r.deleted.error);
  w.field(r.deleted.files);
  w.field(r.deleted.calls);
  w.field(r.request.error);
  w.step_field(r.request.step);
  w.field(r.request.name);
  w.field(r.request.calls);
  w.field(r.identity);
  w.field(r.file.error);
  w.field(r.file.present);
  w.field(r.file.name);
  w.field(r.file.file);
  w.field(r.file.calls);
  w.field(r.listing_error);
  w.field(r.listing_names);
}

bool decode(WireReader& w, JobResult& r) {
  result_fields(w, r);
  return w.ok && w.at == w.end && r.kind >= 0 && r.kind < JOB_KIND_COUNT &&
         r.answer.length <= ANSWER_LINE_LIMIT;
}

// The largest result: an answer line and a few names.
constexpr std::size_t RESULT_CAPACITY = 64 * 1024;

// ---------------------------------------------------------------------------
// The share process

void send_result(WorkerShared& shared, const JobResult& result) {
  WireWriter wire;
  wire.bytes.reserve(1024);
  result_fields(wire, result);
  // One message each: the two threads' results never mix. A bridge that has gone
  // takes none; the process ends on its own then.
  while (send(shared.link, wire.bytes.data(), wire.bytes.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  explicit_bzero(wire.bytes.data(), wire.bytes.size());  // an answer line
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
    send_result(*shared, result);
  }
}

// Takes jobs from the bridge until it stops or goes; then drops the queued ones,
// lets the job under way finish (for as long as the share takes) and ends.
[[noreturn]] void run_share_process(int link, pid_t bridge, const ExchangePaths& paths,
                                    mode_t request_mode, JobHook hook) {
  become_helper_process(bridge, "velmorad-share");

  auto shared = std::make_shared<WorkerShared>();
  shared->link = link;
  shared->paths = paths;
  shared->request_mode = request_mode;
  shared->hook = std::move(hook);
  std::thread jobs;
  std::thread lister;
  try {
    jobs = std::thread(worker_main, shared, false);
    lister = std::thread(worker_main, shared, true);
  } catch (const std::system_error&) {
    _exit(1);  // the bridge's submits fail from here on
  }
  for (;;) {
    JobPtr job(new Job);
    const ssize_t got = recv(link, job.get(), sizeof(Job), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(Job))) break;  // stopped, or gone
    const JobKind kind = job->kind;
    if (kind < 0 || kind >= JOB_KIND_COUNT) continue;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      (kind == JOB_LISTING ? shared->listing_jobs : shared->jobs).push_back(std::move(job));
    }
    (kind == JOB_LISTING ? shared->wake_lister : shared->wake).notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stopping = true;
    shared->jobs.clear();  // wiped by their deleter
    shared->listing_jobs.clear();
  }
  shared->wake.notify_all();
  shared->wake_lister.notify_all();
  jobs.join();
  lister.join();
  _exit(0);
}

// ---------------------------------------------------------------------------
// The bridge's side

// The share process has ended (or its socket failed): nothing more comes, and the
// loop stops polling for it. Its outstanding jobs stay outstanding, as on a share
// that never answers.
void lose_share_process(ExchangeWorker& worker) {
  if (worker.fd >= 0) close(worker.fd);
  worker.fd = -1;
  worker.lost = true;
  // Its socket closes as it ends: a moment later it can be reaped.
  const int64_t until = base::ms_clock() + WORKER_STOP_GRACE_MS;
  int status = 0;
  pid_t waited = 0;
  while (worker.process > 0 && (waited = waitpid(worker.process, &status, WNOHANG)) == 0 &&
         base::ms_clock() < until) {
    usleep(1000);
  }
  if (waited == worker.process) {
    worker.lost_status = status;
    worker.process = -1;
  }
}

}  // namespace

uint64_t queue_job(ExchangeWorker& worker, JobPtr job) {
  if (worker.fd < 0 || worker.outstanding[job->kind] != 0) return 0;
  const JobKind kind = job->kind;
  job->id = worker.next_id;
  job->submitted_ms = base::ms_clock();
  // The socket never fills: at most one job of each kind is ever on its way.
  ssize_t sent;
  while ((sent = send(worker.fd, job.get(), sizeof(Job), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 &&
         errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof(Job))) {
    if (sent < 0 && errno != EAGAIN) lose_share_process(worker);
    return 0;
  }
  ++worker.next_id;
  worker.outstanding[kind] = job->id;
  worker.submitted_ms[kind] = job->submitted_ms;
  return job->id;
}

namespace {

void note_taken(ExchangeWorker& worker, const JobResult& result) {
  if (worker.outstanding[result.kind] == result.id) worker.outstanding[result.kind] = 0;
}

}  // namespace

// One result off the socket; false when none is waiting.
bool take_result(ExchangeWorker& worker, JobResult& result) {
  if (worker.fd < 0) return false;
  static char buffer[RESULT_CAPACITY];
  for (;;) {
    const ssize_t got = recv(worker.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) {
      lose_share_process(worker);
      return false;
    }
    const std::size_t size = std::min(static_cast<std::size_t>(got), sizeof buffer);
    WireReader reader{buffer, buffer + size};
    const bool whole = static_cast<std::size_t>(got) <= sizeof buffer && decode(reader, result);
    explicit_bzero(buffer, size);
    if (whole) {
      note_taken(worker, result);
      return true;
    }
  }
}

int worker_start(ExchangeWorker& worker, const ExchangePaths& paths, mode_t request_mode,
                 JobHook hook) {
  if (worker.fd >= 0) return EBUSY;
  int link[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) return errno;
  const pid_t bridge = getpid();
  std::fflush(stdout);  // nothing buffered is written twice
  std::fflush(stderr);
  const pid_t process = fork();
  if (process < 0) {
    const int error = errno;
    close(link[0]);
    close(link[1]);
    return error;
  }
  if (process == 0) {
    close(link[0]);
    run_share_process(link[1], bridge, paths, request_mode, std::move(hook));
  }
  close(link[1]);
  worker.process = process;
  worker.fd = link[0];
  worker.lost = false;
  worker.lost_status = -1;
  worker.next_id = 1;
  for (int k = 0; k < JOB_KIND_COUNT; ++k) {
    worker.outstanding[k] = 0;
    worker.submitted_ms[k] = 0;
  }
  return 0;
}

bool worker_stop(ExchangeWorker& worker, int64_t grace_ms) {
  if (worker.process <= 0) {
    if (worker.fd >= 0) close(worker.fd);
    worker.fd = -1;
    return true;
  }
  if (worker.fd >= 0) {
    shutdown(worker.fd, SHUT_RDWR);  // the share process reads the end of its jobs
    close(worker.fd);
  }
  worker.fd = -1;
  const int64_t until = base::ms_clock() + grace_ms;
  bool ended = false;
  for (;;) {
    const pid_t waited = waitpid(worker.process, nullptr, WNOHANG);
    ended = waited == worker.process || (waited < 0 && errno == ECHILD);
    if (ended || base::ms_clock() >= until) break;
    usleep(1000);
  }
  worker.process = -1;
  for (int k = 0; k < JOB_KIND_COUNT; ++k) worker.outstanding[k] = 0;
  return ended;
}

}  // namespace velmorad::exchange
