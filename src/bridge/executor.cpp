#include "bridge/executor.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "bridge/bridge.h"
#include "bridge/journal.h"
#include "bridge/status_texts.h"

namespace velmorad::bridge {

namespace {

using console::CURRENT_COLUMN;
using console::LAST_COLUMN;
using exchange::JobKind;
using exchange::JobResult;
constexpr int RESULT_ROW = 10;
constexpr int RESULT_COLUMN = 40;

Event event_at(EventKind kind, int64_t now_ms) {
  Event event;
  event.kind = kind;
  event.now_ms = now_ms;
  return event;
}

void draw_current(Bridge& bridge) {
  console::draw_record(bridge.screen, bridge.current_record, CURRENT_COLUMN, console::ROLE_TEXT);
}

void draw_both(Bridge& bridge) {
  draw_current(bridge);
  console::draw_record(bridge.screen, bridge.last_record, LAST_COLUMN, console::ROLE_TEXT);
}

// The view answers from its events; everything else goes to the worker.
bool looks_local(const Bridge& bridge) { return exchange::view_trusted(bridge.view); }

// An untrusted view that may become trusted: not one on a share or without events.
bool retries_view(const Bridge& bridge) {
  const exchange::ViewTrust trust = bridge.view.trust;
  return trust != exchange::VIEW_TRUSTED && trust != exchange::VIEW_REMOTE_FS &&
         trust != exchange::VIEW_EVENTS_OFF && !bridge.exchange.remote;
}

bool request_waits(const Bridge& bridge) { return bridge.transaction.link_state == LINK_PENDING; }

// ---- the directory itself ----

// The transaction hears of a directory that is another one than before (removed and
// made anew, or swapped): a request file in the old one went with it.
void directory_seen(Bridge& bridge, int watch, const exchange::DirectoryIdentity& identity,
                    int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  bool replaced = false;
  if (watch >= 0) {
    replaced = run.directory_watch >= 0 && watch != run.directory_watch;
    run.directory_watch = watch;
  }
  if (identity.error == 0 && identity.inode != 0) {
    replaced = replaced || (run.directory_seen.error == 0 && run.directory_seen.inode != 0 &&
                            !exchange::same_directory_identity(run.directory_seen, identity));
    run.directory_seen = identity;
  }
  if (!replaced) return;
  Event event;
  event.kind = EVENT_DIRECTORY_REPLACED;
  event.now_ms = now_ms;
  queue_event(bridge, event);
}

void view_seen(Bridge& bridge, int64_t now_ms) {
  if (bridge.view.trust != exchange::VIEW_TRUSTED) return;
  directory_seen(bridge, bridge.view.watch, bridge.view.identity, now_ms);
}

// ---- what the status line says about the directory ----

// How the directory's looks went: the transaction hears of a change, and says it.
void note_look(Bridge& bridge, int error, int64_t now_ms) {
  bridge.exchange.problem = error;
  // While the queue drains, a change already queued has not reached the
  // transaction yet: the step itself lets through only what changes its word.
  if (!bridge.events.draining && error == bridge.transaction.directory_fault) return;
  Event event = event_at(EVENT_DIRECTORY_STATE, now_ms);
  event.error = error;
  queue_event(bridge, event);
}

// A directory that is not there holds no exchange files where its file system is
// local (the request write then fails); on a share it is a share gone wrong.
bool directory_absent(const Bridge& bridge, int error) {
  return (error == ENOENT || error == ENOTDIR) && !bridge.exchange.remote;
}

// ---- the answer ----

bool already_done(const exchange::FileStamp& done, const exchange::FileStamp& file) {
  return done.known && exchange::same_file_stamp(done, file);
}

void answer_seen(Bridge& bridge, const exchange::AnswerSeen& seen, exchange::WriterState writer,
                 int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  run.answer_settling = false;
  switch (seen.state) {
    case exchange::SEEN_NONE:
      run.settle = {};
      run.settle_due_ms = base::NO_DEADLINE;
      note_look(bridge, 0, now_ms);
      return;
    case exchange::SEEN_FAILED:
      if (directory_absent(bridge, seen.error)) {
        note_look(bridge, 0, now_ms);
      } else {
        note_look(bridge, seen.error, now_ms);
      }
      return;
    default:
      break;
  }
  note_look(bridge, 0, now_ms);
  if (already_done(run.answer_done, seen.file)) return;
  Event event = event_at(EVENT_ANSWER_COMPLETE, now_ms);
  if (seen.state == exchange::SEEN_UNREADABLE) {
    event.kind = EVENT_ANSWER_UNREADABLE;
    event.error = seen.error;
  } else if (seen.state == exchange::SEEN_PARTIAL) {
    const exchange::SettleVerdict verdict = exchange::answer_settle(run.settle, seen, now_ms, writer);
    if (!verdict.complete) {
      run.answer_settling = true;
      run.settle_due_ms = verdict.due_ms;
      event.kind = EVENT_ANSWER_SETTLING;
      event.since_ms = verdict.since_ms;
      queue_event(bridge, event);
      return;
    }
  }
  run.settle = {};
  run.settle_due_ms = base::NO_DEADLINE;
  run.answer_sent = seen.file;
  event.line = seen.line;
  event.line_length = static_cast<int64_t>(seen.length);
  queue_event(bridge, event);
}

// The view says whether an answer is there and whether its writer is done; the
// file itself is read only when it is.
void look_for_answer_locally(Bridge& bridge, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  run.view_changes_seen = bridge.view.answer_changes;
  const exchange::ViewAnswer answer = exchange::view_answer(bridge.view);
  if (!answer.present) {
    exchange::view_follow_answer(bridge.view, "");
    exchange::AnswerSeen none;
    answer_seen(bridge, none, exchange::WRITER_UNKNOWN, now_ms);
    return;
  }
  exchange::AnswerSeen seen = exchange::read_answer_named(bridge.paths, answer.name);
  // A line still unfinished is followed write by write; the file is read once
  // more after the watch is set, for what was written before it.
  const bool unfinished = seen.state == exchange::SEEN_PARTIAL && answer.writer != exchange::WRITER_DONE;
  if (unfinished && bridge.view.followed_name != answer.name &&
      exchange::view_follow_answer(bridge.view, answer.name)) {
    seen = exchange::read_answer_named(bridge.paths, answer.name);
  }
  if (seen.state != exchange::SEEN_PARTIAL) exchange::view_follow_answer(bridge.view, "");
  answer_seen(bridge, seen, answer.writer, now_ms);
}

// Where the bridge looks for itself: the next answer look at most
// ANSWER_LOOK_WAITING_MS after the last while a request waits, ANSWER_LOOK_IDLE_MS
// otherwise, and no later than an answer without its line end would settle.
int64_t next_answer_look(const Bridge& bridge) {
  const ExchangeRun& run = bridge.exchange;
  if (run.answer_looked_ms < 0) return 0;
  const int64_t pace =
      request_waits(bridge) ? exchange::ANSWER_LOOK_WAITING_MS : exchange::ANSWER_LOOK_IDLE_MS;
  const int64_t due = run.answer_looked_ms + pace;
  return run.answer_settling ? base::earliest(due, run.settle_due_ms) : due;
}

void look_for_answer(Bridge& bridge, int64_t now_ms) {
  if (looks_local(bridge)) {
    look_for_answer_locally(bridge, now_ms);
    return;
  }
  ExchangeRun& run = bridge.exchange;
  // Nothing is looked for while the answer relayed last is being deleted: it
  // would be found again.
  if (run.deleting == DELETING_ANSWER || run.deletion_waiting == DELETING_ANSWER ||
      run.holding[exchange::JOB_ANSWER]) {
    return;
  }
  if (exchange::worker_submit(bridge.worker, exchange::JOB_ANSWER) != 0) run.answer_looked_ms = now_ms;
}

// ---- the busy test ----

void busy_result(Bridge& bridge, BusyResult busy, int64_t now_ms) {
  Event event = event_at(EVENT_BUSY_RESULT, now_ms);
  event.busy = busy;
  queue_event(bridge, event);
}

// The busy look: the authorizer's own three names looked up as they are now, the
// other ICVER001 names from a listing at most LISTING_MAX_AGE_MS old. On a share a
// listing of a large directory costs far more than the look-ups (150 ms against a
// few ms with 10,000 other files), so it is kept fresh in the background rather
// than made for each "RDY". A client that keeps a replaced directory's inode
// number and stale look-ups (smbnetfs does) shows the swap only in that listing.
void check_busy(Bridge& bridge, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  exchange::DirectoryView& view = bridge.view;
  // A local directory the view lost (removed, no watch) is tried again here: one stat.
  if (retries_view(bridge)) exchange::view_check_identity(view);
  if (looks_local(bridge)) {
    exchange::view_drain(view);
    exchange::view_check_identity(view);
    const exchange::ViewBusy busy = exchange::view_busy(view);
    if (busy.known) {
      busy_result(bridge, busy.busy ? BUSY_YES : BUSY_NO, now_ms);
      return;
    }
  }
  // The worker looks at the directory as it is now: its identity, then the own
  // three names and the listing's others. One still at an earlier look means the
  // directory does not answer.
  if (run.busy_asked || exchange::worker_busy(bridge.worker, exchange::JOB_BUSY) ||
      exchange::worker_busy(bridge.worker, exchange::JOB_IDENTITY) ||
      run.holding[exchange::JOB_BUSY] || run.holding[exchange::JOB_IDENTITY] ||
      exchange::worker_submit(bridge.worker, exchange::JOB_IDENTITY) == 0 ||
      exchange::worker_submit(bridge.worker, exchange::JOB_BUSY, 0, exchange::LISTING_MAX_AGE_MS) == 0) {
    busy_result(bridge, BUSY_UNKNOWN, now_ms);
    return;
  }
  run.busy_asked = true;
  run.busy_asked_ms = now_ms;
}

// The worker's identity look: a directory replaced since the last one (a swapped
// link or mount) makes the listing stale and the reply to "RDY" "BUSY".
bool identity_moved(Bridge& bridge, const exchange::DirectoryIdentity& seen) {
  ExchangeRun& run = bridge.exchange;
  if (seen.error != 0) return false;
  if (seen.fs_type != 0) run.remote = !exchange::file_system_reports_changes(seen.fs_type);
  const bool moved = run.identity.error == 0 && run.identity.inode != 0 &&
                     !exchange::same_directory_identity(run.identity, seen);
  run.identity = seen;
  if (moved) exchange::worker_submit(bridge.worker, exchange::JOB_LISTING);
  return moved;
}

void busy_looked(Bridge& bridge, const JobResult& busy, const JobResult* identity, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  bool moved = false;
  int error = busy.busy.error;
  if (identity != nullptr) {
    moved = identity_moved(bridge, identity->identity);
    if (identity->identity.error != 0) error = identity->identity.error;
  }
  if (!run.busy_asked) return;  // the reply went out as "BUSY" already
  run.busy_asked = false;
  if (error != 0 && directory_absent(bridge, error)) {
    note_look(bridge, 0, now_ms);
    busy_result(bridge, BUSY_NO_DIRECTORY, now_ms);
    return;
  }
  note_look(bridge, error, now_ms);
  busy_result(bridge, error != 0 ? BUSY_UNKNOWN
                      : moved    ? BUSY_MOVED
                                 : busy.busy.busy ? BUSY_YES : BUSY_NO,
              now_ms);
}

// ---- the request file ----

// The journal names the file and the system's reason when it could not be written.
void request_written(Bridge& bridge, int error, int64_t now_ms) {
  Event event = event_at(error == 0 ? EVENT_REQUEST_WRITTEN : EVENT_REQUEST_FAILED, now_ms);
  event.error = error;
  event.path = bridge.paths.request;
  queue_event(bridge, event);
}

void write_request(Bridge& bridge, const char* line, int64_t now_ms) {
  const std::size_t length = std::strlen(line);
  if (looks_local(bridge)) {
    const std::vector<std::string> names = exchange::view_names(bridge.view);
    bridge.exchange.own_events_queued = true;
    const int error =
        exchange::write_request(bridge.paths, line, length, bridge.exchange.request_mode, &names).error;
    request_written(bridge, error, now_ms);
    return;
  }
  // A local directory that is not there fails the write at once, as specified.
  if (bridge.view.trust == exchange::VIEW_NO_DIRECTORY && !bridge.exchange.remote) {
    request_written(bridge, exchange::write_request(bridge.paths, line, length,
                                                    bridge.exchange.request_mode, nullptr).error,
                    now_ms);
    return;
  }
  if (exchange::worker_submit_request(bridge.worker, line, length) == 0) {
    request_written(bridge, EBUSY, now_ms);
  }
}

// ---- the deadline ----

void deadline_looked(Bridge& bridge, const exchange::FileLook& request, bool answer_present,
                     int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  if (request.error != 0 && !directory_absent(bridge, request.error)) {
    note_look(bridge, request.error, now_ms);
    return;
  }
  Event event = event_at(EVENT_DEADLINE, now_ms);
  event.request_present = request.present && !already_done(run.request_done, request.file);
  event.answer_present = event.request_present && answer_present;
  run.request_looked = request.file;
  queue_event(bridge, event);
}

void check_deadline_files(Bridge& bridge, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  if (looks_local(bridge)) {
    const exchange::ViewAnswer request = exchange::view_file(bridge.view, exchange::FILE_REQUEST);
    exchange::FileLook look;
    if (request.present) {
      const std::vector<std::string> names = exchange::view_names(bridge.view);
      look = exchange::look_exchange_file(bridge.paths, exchange::FILE_REQUEST, &names);
    }
    const exchange::ViewAnswer answer = exchange::view_answer(bridge.view);
    deadline_looked(bridge, look, answer.present, now_ms);
    return;
  }
  if (now_ms < run.next_deadline_look_ms || run.deleting != DELETING_NONE ||
      run.holding[exchange::JOB_FILE]) {
    return;
  }
  if (exchange::worker_submit(bridge.worker, exchange::JOB_FILE, exchange::FILE_REQUEST) != 0) {
    run.next_deadline_look_ms =
        now_ms + (request_waits(bridge) ? exchange::ANSWER_LOOK_WAITING_MS
                                        : exchange::ANSWER_LOOK_IDLE_MS);
  }
}

// ---- deletions ----

// The reason a deletion left something behind: the first file that stayed, or the
// listing that could not be made. The transaction journals it, once while it stays.
int deletion_error(const exchange::DeleteReport& report) {
  for (const exchange::DeletedFile& file : report.files) {
    if (file.result == exchange::DELETE_FAILED) return file.error;
  }
  return report.error;
}

// Whether the deletion itself removed a request file: one that was gone before it
// came was taken by the authorizer, not withdrawn.
bool request_removed(const Bridge& bridge, const exchange::DeleteReport& report, bool& gone) {
  const std::string own = exchange::path_name(bridge.paths.request);
  bool removed = false;
  gone = false;
  for (const exchange::DeletedFile& file : report.files) {
    if (!exchange::exchange_name_matches(own.c_str(), file.name.c_str())) continue;
    removed = removed || file.result == exchange::DELETE_DONE;
    gone = gone || file.result == exchange::DELETE_GONE;
  }
  return removed;
}

// The result of one deletion, as the event of its own kind.
void deleted(Bridge& bridge, DeletionFor what, const exchange::DeleteReport& report,
             int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  const bool clean = exchange::delete_report_clean(report);
  Event event;
  if (what == DELETING_ANSWER) {
    if (!clean) run.answer_done = run.answer_sent;
    event = event_at(clean ? EVENT_ANSWER_DELETED : EVENT_ANSWER_NOT_DELETED, now_ms);
    event.path = bridge.paths.answer;
  } else {
    if (!clean) run.request_done = run.request_looked;
    bool gone = false;
    const bool removed = request_removed(bridge, report, gone);
    event = event_at(!clean             ? EVENT_TIMEOUT_FILES_NOT_DELETED
                     : !removed && gone ? EVENT_TIMEOUT_REQUEST_GONE
                                        : EVENT_TIMEOUT_FILES_DELETED,
                     now_ms);
    event.path = bridge.paths.request;
  }
  if (!clean) event.error = deletion_error(report);
  queue_event(bridge, event);
}

unsigned deletion_files(DeletionFor what) {
  return what == DELETING_ANSWER ? exchange::FILE_ANSWER
                                 : exchange::FILE_REQUEST | exchange::FILE_HOLD;
}

// A deletion handed to the worker. The time-out's must see the names there now;
// the answer's may use a recent listing.
void submit_deletion(Bridge& bridge, DeletionFor what, int64_t now_ms) {
  const int64_t max_age = what == DELETING_TIMEOUT_FILES ? 0 : exchange::LISTING_MAX_AGE_MS;
  if (exchange::worker_submit(bridge.worker, exchange::JOB_DELETE, deletion_files(what), max_age) ==
      0) {
    exchange::DeleteReport report;
    report.error = EBUSY;
    deleted(bridge, what, report, now_ms);
    return;
  }
  bridge.exchange.deleting = what;
}

// The names there now, whatever their case: the view's where it is trusted, else
// the worker's listing made for it (a deletion at the time-out must see the names
// made on the server since the last listing). The worker has one delete job: a
// deletion of the other kind asked while it is out waits for it; one of the same
// kind is refused, as its own result.
void delete_files(Bridge& bridge, DeletionFor what, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  if (looks_local(bridge)) {
    const std::vector<std::string> names = exchange::view_names(bridge.view);
    run.own_events_queued = true;
    deleted(bridge, what,
            exchange::delete_exchange_files(bridge.paths, deletion_files(what), &names), now_ms);
    return;
  }
  if (run.deleting != DELETING_NONE && run.deleting != what &&
      run.deletion_waiting == DELETING_NONE) {
    run.deletion_waiting = what;
    return;
  }
  if (run.deleting != DELETING_NONE || run.deletion_waiting == what) {
    exchange::DeleteReport report;
    report.error = EBUSY;
    deleted(bridge, what, report, now_ms);
    return;
  }
  submit_deletion(bridge, what, now_ms);
}

// The worker's delete job came back: its result is for the deletion it was out
// for, and the one waiting goes out now.
void delete_job_done(Bridge& bridge, const exchange::DeleteReport& report, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  const DeletionFor what = run.deleting;
  run.deleting = DELETING_NONE;
  const DeletionFor waiting = run.deletion_waiting;
  run.deletion_waiting = DELETING_NONE;
  if (waiting != DELETING_NONE) submit_deletion(bridge, waiting, now_ms);
  if (what != DELETING_NONE) deleted(bridge, what, report, now_ms);
}

// A reply still being written is heard of once it is finished or given up.
void reply_result(Bridge& bridge, int16_t written, int64_t now_ms) {
  if (written == link::PORT_WRITE_PENDING) return;
  // An answer the line did not take waits in its file: the next pass looks again.
  if (written != link::PORT_SUCCESS) bridge.exchange.view_changes_seen = ~0ull;
  queue_event(bridge, event_at(written == link::PORT_SUCCESS ? EVENT_REPLY_DELIVERED
                                                          : EVENT_REPLY_NOT_DELIVERED,
                            now_ms));
}

void perform(Bridge& bridge, const Action& action, int64_t now_ms) {
  switch (action.kind) {
    case ACTION_STATUS:
      console::show_status(bridge.screen, action.text.c_str(), console::ROLE_STATUS);
      service_status(bridge.service, action.text);
      break;
    case ACTION_REPLY:
      reply_result(bridge, link::port_write_begin(bridge.port, action.text.c_str(), now_ms), now_ms);
      break;
    case ACTION_CHECK_BUSY:
      check_busy(bridge, now_ms);
      break;
    case ACTION_WRITE_REQUEST:
      write_request(bridge, action.line, now_ms);
      break;
    case ACTION_ACCEPT_RECORDS:
      bridge.last_record = bridge.current_record;
      bridge.current_record = action.record;
      draw_current(bridge);
      break;
    case ACTION_LOOK_FOR_ANSWER:
      look_for_answer(bridge, now_ms);
      break;
    case ACTION_CHECK_DEADLINE_FILES:
      check_deadline_files(bridge, now_ms);
      break;
    case ACTION_DELETE_TIMEOUT_FILES:
      delete_files(bridge, DELETING_TIMEOUT_FILES, now_ms);
      break;
    case ACTION_DELETE_ANSWER:
      delete_files(bridge, DELETING_ANSWER, now_ms);
      break;
    case ACTION_FINISH_TRANSACTION:
      finish_transaction(bridge);
      break;
    case ACTION_SHOW_RESULT: {
      char result[64];
      format_result_line(action.text.c_str(), result, sizeof result);
      console::print_at(bridge.screen, RESULT_ROW, RESULT_COLUMN, console::ROLE_TEXT, "%s", result);
      break;
    }
    case ACTION_LOG:
      journal_with(action.priority, action.fields, "%s", action.text.c_str());
      break;
  }
}

// ---- the worker's results ----

bool holds(const Bridge& bridge, JobKind kind) { return bridge.exchange.holding[kind]; }

// A job of this kind submitted and not yet acted on.
bool waiting_for(const Bridge& bridge, JobKind kind) {
  return holds(bridge, kind) || exchange::worker_busy(bridge.worker, kind);
}

JobResult take_held(Bridge& bridge, JobKind kind) {
  bridge.exchange.holding[kind] = false;
  return std::move(bridge.exchange.held[kind]);
}

// One held result acted on; false when none could be (or none is held).
bool act_on_one_result(Bridge& bridge, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  if (holds(bridge, exchange::JOB_REQUEST)) {
    const JobResult r = take_held(bridge, exchange::JOB_REQUEST);
    if (r.request.error != 0) note_look(bridge, r.request.error, now_ms);
    request_written(bridge, r.request.error, now_ms);
    return true;
  }
  // The identity look was submitted first and one thread runs both in turn; a busy
  // look's result never goes without the identity look's.
  if (holds(bridge, exchange::JOB_BUSY) && !exchange::worker_busy(bridge.worker, exchange::JOB_IDENTITY)) {
    const JobResult r = take_held(bridge, exchange::JOB_BUSY);
    if (holds(bridge, exchange::JOB_IDENTITY)) {
      const JobResult id = take_held(bridge, exchange::JOB_IDENTITY);
      busy_looked(bridge, r, &id, now_ms);
    } else {
      busy_looked(bridge, r, nullptr, now_ms);
    }
    return true;
  }
  if (holds(bridge, exchange::JOB_IDENTITY)) {
    identity_moved(bridge, take_held(bridge, exchange::JOB_IDENTITY).identity);
    return true;
  }
  if (holds(bridge, exchange::JOB_DELETE)) {
    const JobResult r = take_held(bridge, exchange::JOB_DELETE);
    if (r.deleted.error != 0) note_look(bridge, r.deleted.error, now_ms);
    delete_job_done(bridge, r.deleted, now_ms);
    return true;
  }
  if (holds(bridge, exchange::JOB_FILE)) {
    deadline_looked(bridge, take_held(bridge, exchange::JOB_FILE).file, run.answer_settling, now_ms);
    return true;
  }
  if (holds(bridge, exchange::JOB_ANSWER)) {
    const JobResult r = take_held(bridge, exchange::JOB_ANSWER);
    answer_seen(bridge, r.answer, exchange::WRITER_UNKNOWN, now_ms);
    return true;
  }
  if (holds(bridge, exchange::JOB_LISTING)) {
    const JobResult r = take_held(bridge, exchange::JOB_LISTING);
    if (r.listing_error != 0 && !directory_absent(bridge, r.listing_error)) {
      note_look(bridge, r.listing_error, now_ms);
    }
    return true;
  }
  return false;
}

// A job the directory has not answered for long is said on the status line; a
// "RDY" waiting for one gets "BUSY".
void watch_outstanding(Bridge& bridge, int64_t now_ms) {
  ExchangeRun& run = bridge.exchange;
  if (run.busy_asked && now_ms - run.busy_asked_ms >= BUSY_LOOK_WAIT_MS) {
    run.busy_asked = false;
    busy_result(bridge, BUSY_LATE, now_ms);
  }
  for (int kind = 0; kind < exchange::JOB_KIND_COUNT; ++kind) {
    const int64_t since = exchange::worker_waiting_since(bridge.worker, static_cast<JobKind>(kind));
    if (since >= 0 && now_ms - since >= NOT_ANSWERING_MS) {
      note_look(bridge, -1, now_ms);
      return;
    }
  }
  if (run.problem < 0) note_look(bridge, 0, now_ms);
}

}  // namespace

void format_result_line(const char* answer_line, char* out, std::size_t out_size) {
  constexpr std::size_t LINE_MAX = exchange::ANSWER_LINE_LIMIT;
  std::size_t length = std::strlen(answer_line);
  char text[LINE_MAX + 1] = {};
  if (length >= 4) {
    std::size_t count = length - 4;  // from the third character to the third-last
    if (count > LINE_MAX) count = LINE_MAX;
    std::memcpy(text, answer_line + 2, count);
  }
  bool declined = length >= 2 && answer_line[1] == 'N';
  if (declined) {
    std::snprintf(out, out_size, "    Result: %-20.20s", text);
  } else {
    std::snprintf(out, out_size, "    Result: APPROVED %-15.15s", text);
  }
}

void finish_transaction(Bridge& bridge) {
  bridge.last_record = bridge.current_record;
  std::memset(&bridge.current_record, 0, sizeof bridge.current_record);
  draw_both(bridge);
}

bool port_usable(const Bridge& bridge) { return link::port_usable(bridge.port); }

void queue_event(Bridge& bridge, const Event& event) {
  EventQueue& queue = bridge.events;
  assert(event.kind != EVENT_POS_LINE || !queue.draining);
  queue.waiting.emplace_back();
  QueuedEvent& queued = queue.waiting.back();
  queued.event = event;
  if (event.kind == EVENT_ANSWER_COMPLETE && event.line != nullptr) {
    // All the bytes read, a NUL among them included.
    const std::size_t length = event.line_length >= 0 ? static_cast<std::size_t>(event.line_length)
                                                      : std::strlen(event.line);
    queued.line.assign(event.line, length);
    queued.owns_line = true;
  }
  drain_events(bridge);
}

void drain_events(Bridge& bridge) {
  EventQueue& queue = bridge.events;
  if (queue.draining) return;  // an action's event: its turn comes after this outcome
  queue.draining = true;
  while (queue.head < queue.waiting.size()) {
    // Taken out first: the actions below add to the queue, which may move it.
    QueuedEvent& next = queue.waiting[queue.head++];
    Event event = next.event;
    const std::string line = std::move(next.line);
    if (next.owns_line) event.line = line.c_str();
    const Outcome outcome = transaction_step(bridge.transaction, event);
    for (std::size_t i = 0; i < outcome.count; ++i) perform(bridge, outcome.actions[i], event.now_ms);
  }
  queue.waiting.clear();
  queue.head = 0;
  queue.draining = false;
}

void pos_line_step(Bridge& bridge, const char* line, int64_t now_ms) {
  Event event = event_at(EVENT_POS_LINE, now_ms);
  event.line = line;
  queue_event(bridge, event);
}

void take_exchange_news(Bridge& bridge, bool view_news, bool worker_news) {
  if (view_news && exchange::view_fd(bridge.view) >= 0) exchange::view_drain(bridge.view);
  if (!worker_news || exchange::worker_fd(bridge.worker) < 0) return;
  ExchangeRun& run = bridge.exchange;
  std::vector<JobResult> results;
  exchange::worker_take_all(bridge.worker, results);
  for (JobResult& result : results) {
    const JobKind kind = result.kind;
    run.held[kind] = std::move(result);
    run.holding[kind] = true;
  }
}

void answer_step(Bridge& bridge, int64_t now_ms) {
  if (!port_usable(bridge)) return;
  ExchangeRun& run = bridge.exchange;
  watch_outstanding(bridge, now_ms);
  view_seen(bridge, now_ms);
  while (!link::port_write_pending(bridge.port) && act_on_one_result(bridge, now_ms)) {
  }
  if (link::port_write_pending(bridge.port)) return;
  if (looks_local(bridge) && request_waits(bridge) && now_ms >= run.next_directory_check_ms) {
    run.next_directory_check_ms = now_ms + DIRECTORY_CHECK_WAITING_MS;
    exchange::view_check_identity(bridge.view);
    view_seen(bridge, now_ms);
  }
  if (looks_local(bridge)) {
    // Every change the view has seen, and an answer due to settle, is looked at.
    if (run.view_changes_seen != bridge.view.answer_changes ||
        (base::is_deadline(run.settle_due_ms) && now_ms >= run.settle_due_ms)) {
      look_for_answer_locally(bridge, now_ms);
    }
    return;
  }
  // A local directory the view lost (removed, made later, no watch yet) is tried
  // again at the idle pace: one stat, and its events stand for looks again.
  if (now_ms >= next_answer_look(bridge) && retries_view(bridge) &&
      exchange::view_check_identity(bridge.view).error == 0 && looks_local(bridge)) {
    view_seen(bridge, now_ms);
    run.view_changes_seen = ~0ull;
    look_for_answer_locally(bridge, now_ms);
    return;
  }
  if (now_ms >= run.next_listing_ms &&
      exchange::worker_submit(bridge.worker, exchange::JOB_LISTING) != 0) {
    run.next_listing_ms = now_ms + exchange::LISTING_REFRESH_MS;
  }
  if (now_ms >= next_answer_look(bridge)) look_for_answer(bridge, now_ms);
}

void deadline_step(Bridge& bridge, int64_t now_ms) {
  if (!port_usable(bridge)) return;
  queue_event(bridge, event_at(EVENT_PASS, now_ms));
}

void continue_reply(Bridge& bridge, int64_t now_ms) {
  if (!link::port_write_pending(bridge.port)) return;
  reply_result(bridge, link::port_write_more(bridge.port, now_ms), now_ms);
}

int64_t exchange_look_due(const Bridge& bridge, int64_t now_ms) {
  const ExchangeRun& run = bridge.exchange;
  int64_t due = base::NO_DEADLINE;
  auto fold = [&due](int64_t at) { due = base::earliest(due, at); };
  // What a pass would act on now, only when it can: a port that carries replies
  // and no reply unfinished.
  const bool can_act = port_usable(bridge) && !link::port_write_pending(bridge.port);
  for (bool held : run.holding) {
    if (held && can_act) fold(now_ms);
  }
  if (run.busy_asked) fold(run.busy_asked_ms + BUSY_LOOK_WAIT_MS);
  for (int kind = 0; kind < exchange::JOB_KIND_COUNT; ++kind) {
    const int64_t since = exchange::worker_waiting_since(bridge.worker, static_cast<JobKind>(kind));
    if (since >= 0 && run.problem >= 0) fold(since + NOT_ANSWERING_MS);
  }
  if (looks_local(bridge)) {
    if (run.view_changes_seen != bridge.view.answer_changes && can_act) fold(now_ms);
    if (request_waits(bridge) && can_act) fold(run.next_directory_check_ms);
  } else if (port_usable(bridge)) {
    // A look still under way is not due again: its result wakes the loop.
    if (!waiting_for(bridge, exchange::JOB_ANSWER) && run.deleting != DELETING_ANSWER &&
        run.deletion_waiting != DELETING_ANSWER) {
      fold(next_answer_look(bridge));
    }
    if (!waiting_for(bridge, exchange::JOB_LISTING)) fold(run.next_listing_ms);
  }
  return due;
}

int64_t exchange_settle_due(const Bridge& bridge) {
  // Only the view's answer looks wait for it; the bridge's own come at their pace
  // (brought forward to it), and a pass that cannot reply does not look.
  if (!looks_local(bridge) || !port_usable(bridge) || link::port_write_pending(bridge.port)) {
    return base::NO_DEADLINE;
  }
  return bridge.exchange.settle_due_ms;
}

void handle_pos_line(Bridge& bridge, const char* line, int64_t now_ms) {
  take_exchange_news(bridge);
  pos_line_step(bridge, line, now_ms);
}

void poll_answer_file(Bridge& bridge, int64_t now_ms) {
  take_exchange_news(bridge);
  answer_step(bridge, now_ms);
}

void check_request_deadline(Bridge& bridge, int64_t now_ms) {
  take_exchange_news(bridge);
  deadline_step(bridge, now_ms);
}

}  // namespace velmorad::bridge
