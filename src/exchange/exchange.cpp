/*
 * Runs the exchange operations and turns what they find into ExchangeResults. Each operation goes
 * by `kind` to its local or its worker function. What those find passes through shared functions
 * such as answer_seen, deadline_looked and deleted, which queue results in `ready` and keep the
 * stamps and due times that later looks compare against. The share process's finished jobs are
 * first parked in `held` by exchange_take_news until a pass acts on them. exchange_take_results
 * then empties `ready` for the caller, in order.
 */
#include "exchange/exchange.h"

#include <cerrno>
#include <string>
#include <utility>

#include "exchange/exchange_parts.h"

namespace velmorad::exchange {

namespace {

// A stamp that is not `known` holds nothing back. A new file under the old name has another stamp,
// so it is handled as new.
bool already_done(const FileStamp& done, const FileStamp& file) {
  return done.known && same_file_stamp(done, file);
}

// The reason a deletion left something behind: the first file that stayed, or the
// listing that could not be made.
int deletion_error(const DeleteReport& report) {
  for (const DeletedFile& file : report.files) {
    if (file.result == DELETE_FAILED) return file.error;
  }
  return report.error;
}

// Tells which way was chosen at opening, not whether the view is trusted now: the local functions
// still hand work to the share process while it is not.
bool local(const Exchange& exchange) { return exchange.kind == EXCHANGE_LOCAL; }

}  // namespace

// Room for a pass's results at once: the taker takes the whole vector with them.
constexpr std::size_t RESULTS_ROOM = 8;

void push_result(Exchange& exchange, const ExchangeResult& result) {
  // Capacity is zero at first, and again once exchange_take_results has swapped in a vector
  // without a buffer. A buffer that came back with the swap is used again.
  if (exchange.ready.capacity() == 0) exchange.ready.reserve(RESULTS_ROOM);
  exchange.ready.push_back(result);
}

// `looked_at_directory` is passed as true only when `error` comes from a look at the path; -1 for
// "not answering" comes without it.
void look_state(Exchange& exchange, int error, bool looked_at_directory) {
  ExchangeResult result;
  result.kind = RESULT_LOOK_STATE;
  result.error = error;
  result.directory_absent = looked_at_directory && directory_absent(exchange, error);
  // An absent local directory is a state, not a problem: ENOENT there is still reported in
  // `error`, but leaves `problem` at 0, while EIO would be kept in it.
  exchange.problem = result.directory_absent ? 0 : error;
  push_result(exchange, result);
}

bool directory_absent(const Exchange& exchange, int error) {
  return (error == ENOENT || error == ENOTDIR) && !exchange.remote;
}

// Either sign is enough, a new watch or a new identity, and both together still bring one result.
// The first sighting is only remembered.
void directory_seen(Exchange& exchange, int watch, const DirectoryIdentity& identity) {
  bool replaced = false;
  // A negative watch leaves the old one in place, so a loss in between hides nothing: after 1, -1,
  // 2 the 2 is compared with 1 and says replaced.
  if (watch >= 0) {
    replaced = exchange.directory_watch >= 0 && watch != exchange.directory_watch;
    exchange.directory_watch = watch;
  }
  // A failed or empty identity is neither compared nor kept; the last good one stays for the next
  // comparison.
  if (identity.error == 0 && identity.inode != 0) {
    replaced = replaced || (exchange.directory_seen.error == 0 && exchange.directory_seen.inode != 0 &&
                            !same_directory_identity(exchange.directory_seen, identity));
    exchange.directory_seen = identity;
  }
  if (!replaced) return;
  ExchangeResult result;
  result.kind = RESULT_DIRECTORY_REPLACED;
  push_result(exchange, result);
}

// Reports how the look went before the answer it found, so the caller takes the two in that order.
// The settling flag is dropped first and set again only for a line that is still waiting.
void answer_seen(Exchange& exchange, const AnswerSeen& seen, WriterState writer, int64_t now_ms) {
  exchange.answer_settling = false;
  switch (seen.state) {
    case SEEN_NONE:
      // With the file gone its settling starts from nothing. A failed look leaves the settling as
      // it is, since it tells nothing about the file.
      exchange.settle = {};
      exchange.settle_due_ms = base::NO_DEADLINE;
      look_state(exchange, 0);
      return;
    case SEEN_FAILED:
      look_state(exchange, seen.error, true);
      return;
    default:
      break;
  }
  look_state(exchange, 0);
  // An answer that was acted on but could not be deleted is still in the directory; without this
  // its line would be relayed at every look.
  if (already_done(exchange.answer_done, seen.file)) return;
  ExchangeResult result;
  result.kind = RESULT_ANSWER;
  if (seen.state == SEEN_UNREADABLE) {
    result.answer_state = ANSWER_UNREADABLE;
    result.error = seen.error;
    push_result(exchange, result);
    return;
  }
  if (seen.state == SEEN_PARTIAL) {
    // A complete verdict falls through, and the line without its end is handed on just like a
    // finished one.
    const SettleVerdict verdict = answer_settle(exchange.settle, seen, now_ms, writer);
    if (!verdict.complete) {
      exchange.answer_settling = true;
      exchange.settle_due_ms = verdict.due_ms;
      result.answer_state = ANSWER_SETTLING;
      result.since_ms = verdict.since_ms;
      push_result(exchange, result);
      return;
    }
  }
  exchange.settle = {};
  exchange.settle_due_ms = base::NO_DEADLINE;
  // Kept for deleted(), which marks this very file as done if it cannot be removed.
  exchange.answer_sent = seen.file;
  result.answer_state = ANSWER_COMPLETE;
  result.answer = seen;
  push_result(exchange, result);
}

void deadline_looked(Exchange& exchange, const FileLook& request, bool answer_present) {
  ExchangeResult result;
  result.kind = RESULT_DEADLINE_LOOK;
  result.error = request.error;
  result.directory_absent = request.error != 0 && directory_absent(exchange, request.error);
  // Only a real failure stops here, with both presence flags left false. An absent local directory
  // goes on and is reported with `directory_absent` set.
  if (request.error != 0 && !result.directory_absent) {
    exchange.problem = request.error;
    push_result(exchange, result);
    return;
  }
  // A request left over from a failed deletion counts as not there, so it does not time out twice.
  result.request_present = request.present && !already_done(exchange.request_done, request.file);
  // An answer counts only beside a live request: with the request gone, one lying in the directory
  // is reported as false.
  result.answer_present = result.request_present && answer_present;
  exchange.request_looked = request.file;
  push_result(exchange, result);
}

// A deletion that left something behind stamps the file as done, so that later looks pass over it.
// The stamp is the one saved when the file was handed on or looked at, not one taken now.
void deleted(Exchange& exchange, Deletion what, const DeleteReport& report) {
  ExchangeResult result;
  result.kind = RESULT_DELETED;
  result.deletion = what;
  result.clean = delete_report_clean(report);
  if (!result.clean) {
    result.error = deletion_error(report);
    if (what == DELETING_ANSWER) {
      exchange.answer_done = exchange.answer_sent;
    } else {
      exchange.request_done = exchange.request_looked;
    }
  }
  // Whether the deletion itself removed a request file: one that was gone before it
  // came was taken by the authorizer, not withdrawn.
  if (what == DELETING_TIMEOUT_FILES) {
    const std::string own = path_name(exchange.paths.request);
    for (const DeletedFile& file : report.files) {
      // The report may also list hold files, which say nothing about the request. Several names
      // can match, so the flags add up: one removed and another already gone sets both.
      if (!exchange_name_matches(own.c_str(), file.name.c_str())) continue;
      result.request_removed = result.request_removed || file.result == DELETE_DONE;
      result.request_gone = result.request_gone || file.result == DELETE_GONE;
    }
  }
  push_result(exchange, result);
}

// Gives a bit set of files. Whatever is not DELETING_ANSWER, DELETING_NONE included, yields the
// request and hold files, so call it only for a real deletion.
unsigned deletion_files(Deletion what) {
  return what == DELETING_ANSWER ? FILE_ANSWER : FILE_REQUEST | FILE_HOLD;
}

void busy_result(Exchange& exchange, BusyLooked busy) {
  ExchangeResult result;
  result.kind = RESULT_BUSY;
  result.busy = busy;
  push_result(exchange, result);
}

// Before the first look the result is 0, so a look is due at once. A settling answer can only
// bring the look forward: with the pace giving 6000 and the settling due at 5400, it is 5400.
int64_t next_answer_look(const Exchange& exchange, bool request_waiting) {
  if (exchange.answer_looked_ms < 0) return 0;
  const int64_t pace = request_waiting ? ANSWER_LOOK_WAITING_MS : ANSWER_LOOK_IDLE_MS;
  const int64_t due = exchange.answer_looked_ms + pace;
  return exchange.answer_settling ? base::earliest(due, exchange.settle_due_ms) : due;
}

// ---- the operations: the way chosen at the start ----

int exchange_start(Exchange& exchange, const ExchangePaths& paths) {
  exchange.paths = paths;
  // Reading the umask sets it for a moment: before any thread.
  exchange.request_mode = request_file_mode();
  // The mode must be set by now: the share process gets it here, and the local way writes its
  // requests with the same one.
  return worker_start(exchange.worker, paths, exchange.request_mode);
}

void exchange_open(Exchange& exchange, const ExchangePaths& paths, bool remote_seen,
                   int64_t now_ms) {
  exchange.paths = paths;
  const ViewTrust trust = view_open(exchange.view, paths, exchange.events && !remote_seen);
  // Stays set for the exchange's life; directory_absent and the retrying of a lost view both
  // depend on it.
  exchange.remote = trust == VIEW_REMOTE_FS || remote_seen;
  // A local directory whose view is not trusted yet (not there, no watch to be had)
  // is still a local one: its view is tried again.
  exchange.kind = trust == VIEW_REMOTE_FS || trust == VIEW_EVENTS_OFF || exchange.remote
                      ? EXCHANGE_WORKER
                      : EXCHANGE_LOCAL;
  // Where events are not trusted the busy look has a listing ready from the start.
  if (!view_trusted(exchange.view)) {
    // Also done on the local way while its view is not trusted, so exchange_start must have
    // started the share process before.
    worker_submit(exchange.worker, JOB_LISTING);
    exchange.next_listing_ms = now_ms + LISTING_REFRESH_MS;
  }
}

void exchange_close(Exchange& exchange) {
  worker_stop(exchange.worker);
  view_close(exchange.view);
}

void exchange_check_busy(Exchange& exchange, int64_t now_ms) {
  local(exchange) ? local_check_busy(exchange, now_ms) : worker_check_busy(exchange, now_ms);
}

void exchange_write_request(Exchange& exchange, const char* line, std::size_t length) {
  local(exchange) ? local_write_request(exchange, line, length)
                  : worker_write_request(exchange, line, length);
}

void exchange_look_for_answer(Exchange& exchange, int64_t now_ms) {
  local(exchange) ? local_look_for_answer(exchange, now_ms) : worker_look_for_answer(exchange, now_ms);
}

void exchange_check_deadline_files(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  local(exchange) ? local_check_deadline_files(exchange, request_waiting, now_ms)
                  : worker_check_deadline_files(exchange, request_waiting, now_ms);
}

void exchange_delete(Exchange& exchange, Deletion what) {
  local(exchange) ? local_delete(exchange, what) : worker_delete(exchange, what);
}

// No count the view reaches equals this value, so the next local pass sees a change and reads the
// answer again. `answer_done` is untouched and does not hold it back.
void exchange_answer_not_taken(Exchange& exchange) { exchange.view_changes_seen = ~0ull; }

void exchange_take_results(Exchange& exchange, std::vector<ExchangeResult>& out) {
  if (out.empty()) {
    out.swap(exchange.ready);  // no copy of results that hold a whole answer line each
    exchange.ready.clear();
    return;
  }
  // `out` still has earlier results, so these are moved in behind them to keep the order; the
  // emptied elements are then dropped.
  for (ExchangeResult& result : exchange.ready) out.push_back(std::move(result));
  exchange.ready.clear();
}

void exchange_check_directory(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  if (local(exchange)) local_check_directory(exchange, request_waiting, now_ms);
}

void exchange_pass_looks(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  local(exchange) ? local_pass_looks(exchange, request_waiting, now_ms)
                  : worker_pass_looks(exchange, request_waiting, now_ms);
}

int64_t exchange_look_due(const Exchange& exchange, bool can_act, bool can_look,
                          bool request_waiting, int64_t now_ms) {
  int64_t due = base::NO_DEADLINE;
  // What a pass would act on now, only when it can.
  for (bool held : exchange.holding) {
    if (held && can_act) due = base::earliest(due, now_ms);
  }
  if (exchange.busy_asked) due = base::earliest(due, exchange.busy_asked_ms + BUSY_LOOK_WAIT_MS);
  for (int kind = 0; kind < JOB_KIND_COUNT; ++kind) {
    const int64_t since = worker_waiting_since(exchange.worker, static_cast<JobKind>(kind));
    // Once "not answering" is said (`problem` is -1) this time lies in the past and would keep
    // waking the loop. Before that, a job out since 1000 asks for a pass at 3000.
    if (since >= 0 && exchange.problem >= 0) due = base::earliest(due, since + NOT_ANSWERING_MS);
  }
  const int64_t looks = local(exchange) ? local_look_due(exchange, can_act, can_look, request_waiting, now_ms)
                        : can_look      ? worker_look_due(exchange, request_waiting)
                                        : base::NO_DEADLINE;
  return base::earliest(due, looks);
}

int64_t exchange_settle_due(const Exchange& exchange, bool can_act) {
  // Only the view's answer looks wait for it; the share process's come at their
  // pace (brought forward to it), and a pass that cannot act does not look.
  if (!view_trusted(exchange.view) || !can_act) return base::NO_DEADLINE;
  return exchange.settle_due_ms;
}

// ---- the news and the results of the share process ----

void exchange_take_news(Exchange& exchange, bool view_news, bool worker_news) {
  if (view_news && view_fd(exchange.view) >= 0) view_drain(exchange.view);
  if (!worker_news || worker_fd(exchange.worker) < 0) return;
  std::vector<JobResult> results;
  worker_take_all(exchange.worker, results);
  for (JobResult& result : results) {
    // Read before the move, which may leave `result` without usable contents. There is one slot
    // for each kind.
    const JobKind kind = result.kind;
    exchange.held[kind] = std::move(result);
    exchange.holding[kind] = true;
  }
}

void exchange_watch_outstanding(Exchange& exchange, int64_t now_ms) {
  // The question is closed before the late result is queued, so one "RDY" gets it only once: asked
  // at 1000, it is late from 1500 on.
  if (exchange.busy_asked && now_ms - exchange.busy_asked_ms >= BUSY_LOOK_WAIT_MS) {
    exchange.busy_asked = false;
    busy_result(exchange, LOOKED_LATE);
  }
  for (int kind = 0; kind < JOB_KIND_COUNT; ++kind) {
    const int64_t since = worker_waiting_since(exchange.worker, static_cast<JobKind>(kind));
    if (since >= 0 && now_ms - since >= NOT_ANSWERING_MS) {
      // One overdue job is enough to speak for the whole directory, so the other kinds are not
      // looked at.
      look_state(exchange, -1);
      return;
    }
  }
  // No job is overdue any more, so "not answering" is taken back. A positive errno stays, since
  // only another look can tell whether it has passed.
  if (exchange.problem < 0) look_state(exchange, 0);
}

void exchange_see_directory(Exchange& exchange) {
  // What an untrusted view holds is not compared, so a directory merely lost is not taken for a
  // replaced one.
  if (exchange.view.trust != VIEW_TRUSTED) return;
  directory_seen(exchange, exchange.view.watch, exchange.view.identity);
}

void exchange_after_pass(Exchange& exchange) {
  // Left unread, these events would make the descriptor readable and wake the loop for the
  // exchange's own work.
  if (exchange.own_events_queued && view_fd(exchange.view) >= 0) view_drain(exchange.view);
  exchange.own_events_queued = false;
}

DirectoryNews exchange_news(const Exchange& exchange) {
  DirectoryNews news;
  news.answer_changes = exchange.view.answer_changes;
  news.request_changes = exchange.view.request_changes;
  news.trust = exchange.view.trust;
  return news;
}

int exchange_view_fd(const Exchange& exchange) { return view_fd(exchange.view); }

int exchange_worker_fd(const Exchange& exchange) {
  // Only while it has a job: nothing else makes it readable.
  return worker_has_jobs(exchange.worker) ? worker_fd(exchange.worker) : -1;
}

bool exchange_lost(const Exchange& exchange) { return worker_lost(exchange.worker); }

}  // namespace velmorad::exchange
