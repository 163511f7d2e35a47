// The directory's looks, deletions and writes, made off the loop's thread and out
// of the bridge's process: in a process of their own (the share process), with one
// thread for the jobs in turn and one for listings.
//
// On a share that hangs rather than fails (a hard NFS mount, an SMB server that
// stopped answering) a single stat can wait for tens of seconds. The loop hands
// such work over as a job and goes on with keys, the screen and the POS; the
// result comes back over a socket the loop polls. At most one job of each kind is
// outstanding - from its submission until the loop takes its result - so a hung
// share never piles up work, and worker_busy(kind) tells the loop that the
// directory has not answered yet (the reply to "RDY" is then "BUSY").
//
// Why a process rather than threads of the bridge's: a call that a FUSE client has
// taken up cannot be interrupted, not even by the kernel's own end of the process.
// A thread stuck in one would keep the whole bridge from ending until the share
// answers. The share process is left behind instead and ends once its call
// returns; the bridge's stop never waits for it.
//
// On Windows (worker_win32.cpp) the jobs are a thread's of the bridge's own: the
// process's end takes a thread stuck in a network call with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "exchange/looks.h"
#include "exchange/paths.h"

namespace velmorad::exchange {

enum JobKind {
  JOB_BUSY = 0,      // look_busy with the worker's listing (never a second while one is made)
  JOB_ANSWER = 1,    // look_answer with the worker's listing
  JOB_DELETE = 2,    // delete_exchange_files, names from a listing of at most max_age_ms
  JOB_REQUEST = 3,   // write_request (case-variant names from the worker's listing)
  JOB_IDENTITY = 4,  // look_directory_identity with the file system's type
  JOB_LISTING = 5,   // list anew: keeps the busy check's listing fresh
  JOB_FILE = 6,      // look_exchange_file for one file (`files`: one ExchangeFile bit)
  JOB_KIND_COUNT = 7,
};

constexpr std::size_t JOB_LINE_CAPACITY = 256;  // a request line, as the line buffer holds
// How long worker_stop waits for a job under way before it leaves the process be.
constexpr int64_t WORKER_STOP_GRACE_MS = 200;

struct JobResult {
  uint64_t id = 0;
  JobKind kind = JOB_BUSY;
  int64_t submitted_ms = 0;  // ms_clock
  int64_t finished_ms = 0;
  BusyLook busy;                // JOB_BUSY
  AnswerSeen answer;            // JOB_ANSWER
  DeleteReport deleted;         // JOB_DELETE
  RequestWrite request;         // JOB_REQUEST
  DirectoryIdentity identity;   // JOB_IDENTITY
  FileLook file;                // JOB_FILE
  int listing_error = 0;        // JOB_LISTING (and the listing behind JOB_BUSY)
  std::size_t listing_names = 0;
};

struct WorkerThread;

struct ExchangeWorker {
  pid_t process = -1;  // the share process, -1 when not started
  int fd = -1;         // the socket to it: readable while results wait
  // On Windows the job thread's side instead of a process (worker_win32.cpp), and
  // `fd` its results' event as HandleToLong gives it. Empty on Linux.
  std::shared_ptr<WorkerThread> thread;
  uint64_t next_id = 1;
  uint64_t outstanding[JOB_KIND_COUNT] = {};    // id not yet taken, 0 for none
  int64_t submitted_ms[JOB_KIND_COUNT] = {};
  bool lost = false;     // the share process ended on its own
  int lost_status = -1;  // how, as waitpid tells it; -1 when not known
};

// Test use only: runs on the share process's thread before each job. A hook that
// blocks stands for a share that does not answer.
using JobHook = std::function<void(JobKind)>;

// Starts the share process for `paths`; request files get `request_mode`. 0, or the
// errno of the socket or the fork. Call it while the process has no threads, and
// before it opens what the share process must not hold (the POS port, the
// terminal): the share process is forked, and keeps only standard input and
// output, which it points at /dev/null. It ends with the bridge (the parent-death
// signal) and takes no signals otherwise.
int worker_start(ExchangeWorker& worker, const ExchangePaths& paths, mode_t request_mode,
                 JobHook hook = {});
// Ends the share process: queued jobs are dropped (request lines wiped), a job
// under way is waited for up to `grace_ms`. A job stuck on a hung share is then
// left to end on its own: the share process ends once it has, or with the bridge.
// True when the process ended in time.
bool worker_stop(ExchangeWorker& worker, int64_t grace_ms = WORKER_STOP_GRACE_MS);

// The share process ended while the worker ran (it crashed, or was killed): its
// jobs never come back. Seen when a result is taken or a job submitted.
bool worker_lost(const ExchangeWorker& worker);

// The descriptor to poll (on Windows the event handle to wait on), -1 when not
// started.
int worker_fd(const ExchangeWorker& worker);
// Hands a job over and returns its id; 0 when one of that kind is outstanding or
// the share process is not running (and for JOB_REQUEST: see worker_submit_request).
// Never waits for the share process. `files` is for JOB_DELETE (ExchangeFile bits) and
// JOB_FILE (one bit); `max_age_ms` for JOB_BUSY and JOB_DELETE: the
// oldest listing they may use before they list themselves (0 for the time-out's
// deletions, which must see the names there now).
uint64_t worker_submit(ExchangeWorker& worker, JobKind kind, unsigned files = 0,
                       int64_t max_age_ms = LISTING_MAX_AGE_MS);
// The request line goes straight into the job's own buffer, which is wiped once
// the file is written (or the job dropped). 0 also for a line that does not fit.
uint64_t worker_submit_request(ExchangeWorker& worker, const char* line, std::size_t length);
// A job of this kind is outstanding (submitted, result not yet taken).
bool worker_busy(const ExchangeWorker& worker, JobKind kind);
// A job of any kind is outstanding: only then can worker_fd become readable.
bool worker_has_jobs(const ExchangeWorker& worker);
// When the outstanding job of this kind was submitted, -1 when none is.
int64_t worker_waiting_since(const ExchangeWorker& worker, JobKind kind);
// Takes one result; false when none is waiting. Call until false when worker_fd
// is readable.
bool worker_take(ExchangeWorker& worker, JobResult& result);
// Takes every result waiting, in order, with one read of worker_fd: the loop's
// call when it is readable. Returns how many were appended to `results`.
std::size_t worker_take_all(ExchangeWorker& worker, std::vector<JobResult>& results);

}  // namespace velmorad::exchange
