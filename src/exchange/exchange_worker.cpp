// The exchange done by the share process: each look and write a job, its result
// held until a pass acts on it, and the pace of the looks the bridge makes for
// itself kept here.
#include <cerrno>
#include <utility>

#include "exchange/exchange_parts.h"

namespace velmorad::exchange {

namespace {

bool holds(const Exchange& exchange, JobKind kind) { return exchange.holding[kind]; }

// A job of this kind submitted and not yet acted on.
bool waiting_for(const Exchange& exchange, JobKind kind) {
  return holds(exchange, kind) || worker_busy(exchange.worker, kind);
}

JobResult take_held(Exchange& exchange, JobKind kind) {
  exchange.holding[kind] = false;
  return std::move(exchange.held[kind]);
}

bool answer_being_deleted(const Exchange& exchange) {
  return exchange.deleting == DELETING_ANSWER || exchange.deletion_waiting == DELETING_ANSWER;
}

// The identity look: a directory replaced since the last one (a swapped link or
// mount) makes the listing stale and the reply to "RDY" "BUSY".
bool identity_moved(Exchange& exchange, const DirectoryIdentity& seen) {
  if (seen.error != 0) return false;
  if (seen.fs_type != 0) exchange.remote = !file_system_reports_changes(seen.fs_type);
  const bool moved = exchange.identity.error == 0 && exchange.identity.inode != 0 &&
                     !same_directory_identity(exchange.identity, seen);
  exchange.identity = seen;
  if (moved) worker_submit(exchange.worker, JOB_LISTING);
  return moved;
}

void busy_looked(Exchange& exchange, const JobResult& busy, const JobResult* identity) {
  bool moved = false;
  int error = busy.busy.error;
  if (identity != nullptr) {
    moved = identity_moved(exchange, identity->identity);
    if (identity->identity.error != 0) error = identity->identity.error;
  }
  if (!exchange.busy_asked) return;  // the reply went out as "BUSY" already
  exchange.busy_asked = false;
  look_state(exchange, error, true);
  const bool absent = error != 0 && directory_absent(exchange, error);
  busy_result(exchange, absent           ? LOOKED_NO_DIRECTORY
                        : error != 0     ? LOOKED_FAILED
                        : moved          ? LOOKED_MOVED
                        : busy.busy.busy ? LOOKED_BUSY
                                         : LOOKED_FREE);
}

// A deletion handed over. The time-out's must see the names there now; the
// answer's may use a recent listing.
void submit_deletion(Exchange& exchange, Deletion what) {
  const int64_t max_age = what == DELETING_TIMEOUT_FILES ? 0 : LISTING_MAX_AGE_MS;
  if (worker_submit(exchange.worker, JOB_DELETE, deletion_files(what), max_age) == 0) {
    DeleteReport report;
    report.error = EBUSY;
    deleted(exchange, what, report);
    return;
  }
  exchange.deleting = what;
}

// The delete job came back: its result is for the deletion it was out for, and the
// one waiting goes out now.
void delete_job_done(Exchange& exchange, const DeleteReport& report) {
  const Deletion what = exchange.deleting;
  exchange.deleting = DELETING_NONE;
  const Deletion waiting = exchange.deletion_waiting;
  exchange.deletion_waiting = DELETING_NONE;
  if (waiting != DELETING_NONE) submit_deletion(exchange, waiting);
  if (what != DELETING_NONE) deleted(exchange, what, report);
}

}  // namespace

// The busy look as the directory is now: its identity, then the own three names
// and the other ICVER001 names from a listing at most LISTING_MAX_AGE_MS old. On a
// share a listing of a large directory costs far more than the look-ups (150 ms
// against a few ms with 10,000 other files), so it is kept fresh in the background
// rather than made for each "RDY". A client that keeps a replaced directory's
// inode number and stale look-ups (smbnetfs does) shows the swap only in that
// listing. One look still at an earlier one means the directory does not answer.
void worker_check_busy(Exchange& exchange, int64_t now_ms) {
  ExchangeWorker& worker = exchange.worker;
  if (exchange.busy_asked || worker_busy(worker, JOB_BUSY) || worker_busy(worker, JOB_IDENTITY) ||
      holds(exchange, JOB_BUSY) || holds(exchange, JOB_IDENTITY) ||
      worker_submit(worker, JOB_IDENTITY) == 0 ||
      worker_submit(worker, JOB_BUSY, 0, LISTING_MAX_AGE_MS) == 0) {
    busy_result(exchange, LOOKED_FAILED);
    return;
  }
  exchange.busy_asked = true;
  exchange.busy_asked_ms = now_ms;
}

void worker_write_request(Exchange& exchange, const char* line, std::size_t length) {
  if (worker_submit_request(exchange.worker, line, length) != 0) return;
  ExchangeResult result;
  result.kind = RESULT_REQUEST;
  result.error = EBUSY;
  push_result(exchange, result);
}

// Nothing is looked for while the answer handed on last is being deleted: it would
// be found again.
void worker_look_for_answer(Exchange& exchange, int64_t now_ms) {
  if (answer_being_deleted(exchange) || holds(exchange, JOB_ANSWER)) return;
  if (worker_submit(exchange.worker, JOB_ANSWER) != 0) exchange.answer_looked_ms = now_ms;
}

void worker_check_deadline_files(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  if (now_ms < exchange.next_deadline_look_ms || exchange.deleting != DELETING_NONE ||
      holds(exchange, JOB_FILE)) {
    return;
  }
  if (worker_submit(exchange.worker, JOB_FILE, FILE_REQUEST) != 0) {
    exchange.next_deadline_look_ms =
        now_ms + (request_waiting ? ANSWER_LOOK_WAITING_MS : ANSWER_LOOK_IDLE_MS);
  }
}

// The share process has one delete job: a deletion of the other kind asked while
// it is out waits for it; one of the same kind is refused, as its own result.
void worker_delete(Exchange& exchange, Deletion what) {
  if (exchange.deleting != DELETING_NONE && exchange.deleting != what &&
      exchange.deletion_waiting == DELETING_NONE) {
    exchange.deletion_waiting = what;
    return;
  }
  if (exchange.deleting != DELETING_NONE || exchange.deletion_waiting == what) {
    DeleteReport report;
    report.error = EBUSY;
    deleted(exchange, what, report);
    return;
  }
  submit_deletion(exchange, what);
}

// The listing kept fresh, and the answer looked for at its pace.
void worker_pass_looks(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  if (now_ms >= exchange.next_listing_ms && worker_submit(exchange.worker, JOB_LISTING) != 0) {
    exchange.next_listing_ms = now_ms + LISTING_REFRESH_MS;
  }
  if (now_ms >= next_answer_look(exchange, request_waiting)) worker_look_for_answer(exchange, now_ms);
}

// A look still under way is not due again: its result wakes the loop.
int64_t worker_look_due(const Exchange& exchange, bool request_waiting) {
  int64_t due = base::NO_DEADLINE;
  if (!waiting_for(exchange, JOB_ANSWER) && !answer_being_deleted(exchange)) {
    due = next_answer_look(exchange, request_waiting);
  }
  if (!waiting_for(exchange, JOB_LISTING)) due = base::earliest(due, exchange.next_listing_ms);
  return due;
}

bool exchange_act_on_one(Exchange& exchange, int64_t now_ms) {
  if (holds(exchange, JOB_REQUEST)) {
    const JobResult r = take_held(exchange, JOB_REQUEST);
    if (r.request.error != 0) look_state(exchange, r.request.error);
    ExchangeResult result;
    result.kind = RESULT_REQUEST;
    result.error = r.request.error;
    push_result(exchange, result);
    return true;
  }
  // The identity look was submitted first and one thread runs both in turn; a busy
  // look's result never goes without the identity look's.
  if (holds(exchange, JOB_BUSY) && !worker_busy(exchange.worker, JOB_IDENTITY)) {
    const JobResult r = take_held(exchange, JOB_BUSY);
    if (holds(exchange, JOB_IDENTITY)) {
      const JobResult id = take_held(exchange, JOB_IDENTITY);
      busy_looked(exchange, r, &id);
    } else {
      busy_looked(exchange, r, nullptr);
    }
    return true;
  }
  if (holds(exchange, JOB_IDENTITY)) {
    identity_moved(exchange, take_held(exchange, JOB_IDENTITY).identity);
    return true;
  }
  if (holds(exchange, JOB_DELETE)) {
    const JobResult r = take_held(exchange, JOB_DELETE);
    if (r.deleted.error != 0) look_state(exchange, r.deleted.error);
    delete_job_done(exchange, r.deleted);
    return true;
  }
  if (holds(exchange, JOB_FILE)) {
    deadline_looked(exchange, take_held(exchange, JOB_FILE).file, exchange.answer_settling);
    return true;
  }
  if (holds(exchange, JOB_ANSWER)) {
    const JobResult r = take_held(exchange, JOB_ANSWER);
    answer_seen(exchange, r.answer, WRITER_UNKNOWN, now_ms);
    return true;
  }
  if (holds(exchange, JOB_LISTING)) {
    const JobResult r = take_held(exchange, JOB_LISTING);
    if (r.listing_error != 0) look_state(exchange, r.listing_error, true);
    return true;
  }
  return false;
}

}  // namespace velmorad::exchange
