// The exchange done from the event-fed view of a local directory: every look
// answered at once on the loop's thread. While the view has lost the directory
// (removed, made later, no watch yet) the share process looks instead, and the view
// is tried again: one stat, and its events stand for looks again.
#include <string>
#include <vector>

#include "exchange/exchange_parts.h"

namespace velmorad::exchange {

namespace {

bool trusted(const Exchange& exchange) { return view_trusted(exchange.view); }

// A view that lost a local directory, and may have it back.
bool retries_view(const Exchange& exchange) {
  const ViewTrust trust = exchange.view.trust;
  return trust != VIEW_TRUSTED && trust != VIEW_REMOTE_FS && trust != VIEW_EVENTS_OFF &&
         !exchange.remote;
}

void request_written(Exchange& exchange, int error) {
  ExchangeResult result;
  result.kind = RESULT_REQUEST;
  result.error = error;
  push_result(exchange, result);
}

// The view's answer, read: the first of its names the reader finds a regular file.
// One it turns away (gone, or no regular file) is no answer until its next event.
AnswerSeen read_view_answer(DirectoryView& view, const ExchangePaths& paths, ViewAnswer& answer) {
  for (;;) {
    answer = view_answer_to_read(view);
    if (!answer.present) return AnswerSeen{};
    AnswerSeen seen = read_answer_named(paths, answer.name);
    if (seen.state == SEEN_NONE || seen.regular) view_answer_read(view, answer.name, seen.regular);
    if (seen.state != SEEN_NONE) return seen;
  }
}

// The view says whether an answer is there and whether its writer is done; the
// file itself is read only when it is.
void look_in_view(Exchange& exchange, int64_t now_ms) {
  DirectoryView& view = exchange.view;
  exchange.view_changes_seen = view.answer_changes;
  ViewAnswer answer;
  AnswerSeen seen = read_view_answer(view, exchange.paths, answer);
  if (!answer.present) {
    view_follow_answer(view, "");
    answer_seen(exchange, AnswerSeen{}, WRITER_UNKNOWN, now_ms);
    return;
  }
  // A line still unfinished is followed write by write; the file is read once
  // more after the watch is set, for what was written before it.
  const bool unfinished = seen.state == SEEN_PARTIAL && answer.writer != WRITER_DONE;
  if (unfinished && view.followed_name != answer.name && view_follow_answer(view, answer.name)) {
    seen = read_answer_named(exchange.paths, answer.name);
  }
  if (seen.state != SEEN_PARTIAL) view_follow_answer(view, "");
  answer_seen(exchange, seen, answer.writer, now_ms);
}

}  // namespace

void local_check_busy(Exchange& exchange, int64_t now_ms) {
  DirectoryView& view = exchange.view;
  if (retries_view(exchange)) view_check_identity(view);
  if (trusted(exchange)) {
    view_drain(view);
    view_check_identity(view);
    const ViewBusy busy = view_busy(view);
    if (busy.known) {
      busy_result(exchange, busy.busy ? LOOKED_BUSY : LOOKED_FREE);
      return;
    }
  }
  worker_check_busy(exchange, now_ms);
}

void local_write_request(Exchange& exchange, const char* line, std::size_t length) {
  if (trusted(exchange)) {
    const std::vector<std::string> names = view_names(exchange.view);
    exchange.own_events_queued = true;
    request_written(exchange,
                    write_request(exchange.paths, line, length, exchange.request_mode, &names).error);
    return;
  }
  // A local directory that is not there fails the write at once.
  if (exchange.view.trust == VIEW_NO_DIRECTORY && !exchange.remote) {
    request_written(exchange,
                    write_request(exchange.paths, line, length, exchange.request_mode, nullptr).error);
    return;
  }
  worker_write_request(exchange, line, length);
}

void local_look_for_answer(Exchange& exchange, int64_t now_ms) {
  if (trusted(exchange)) {
    look_in_view(exchange, now_ms);
  } else {
    worker_look_for_answer(exchange, now_ms);
  }
}

void local_check_deadline_files(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  if (!trusted(exchange)) {
    worker_check_deadline_files(exchange, request_waiting, now_ms);
    return;
  }
  const ViewAnswer request = view_file(exchange.view, FILE_REQUEST);
  FileLook look;
  if (request.present) {
    const std::vector<std::string> names = view_names(exchange.view);
    look = look_exchange_file(exchange.paths, FILE_REQUEST, &names);
  }
  deadline_looked(exchange, look, view_answer(exchange.view).present);
}

// The names there now, whatever their case, from the view; those it has found
// regular files are unlinked without a look of their own. What is removed leaves
// the picture at once, so that its event brings no look for nothing.
void local_delete(Exchange& exchange, Deletion what) {
  if (!trusted(exchange)) {
    worker_delete(exchange, what);
    return;
  }
  const std::vector<std::string> names = view_names(exchange.view);
  const std::vector<std::string> regular = view_regular_names(exchange.view);
  exchange.own_events_queued = true;
  const DeleteReport report =
      delete_exchange_files(exchange.paths, deletion_files(what), &names, &regular);
  for (const DeletedFile& file : report.files) {
    if (file.result == DELETE_DONE) view_forget(exchange.view, file.name);
  }
  deleted(exchange, what, report);
}

void local_check_directory(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  if (trusted(exchange)) {
    if (!request_waiting || now_ms < exchange.next_directory_check_ms) return;
    exchange.next_directory_check_ms = now_ms + DIRECTORY_CHECK_WAITING_MS;
    view_check_identity(exchange.view);
    exchange_see_directory(exchange);
    return;
  }
  // The lost directory tried again at the idle pace.
  if (now_ms >= next_answer_look(exchange, request_waiting) && retries_view(exchange) &&
      view_check_identity(exchange.view).error == 0 && trusted(exchange)) {
    exchange_see_directory(exchange);
    exchange.view_changes_seen = ~0ull;
  }
}

// Every change the view has seen, and an answer due to settle, is looked at.
void local_pass_looks(Exchange& exchange, bool request_waiting, int64_t now_ms) {
  if (!trusted(exchange)) {
    worker_pass_looks(exchange, request_waiting, now_ms);
    return;
  }
  if (exchange.view_changes_seen != exchange.view.answer_changes ||
      (base::is_deadline(exchange.settle_due_ms) && now_ms >= exchange.settle_due_ms)) {
    look_in_view(exchange, now_ms);
  }
}

int64_t local_look_due(const Exchange& exchange, bool can_act, bool can_look, bool request_waiting,
                       int64_t now_ms) {
  if (!trusted(exchange)) return can_look ? worker_look_due(exchange, request_waiting) : base::NO_DEADLINE;
  int64_t due = base::NO_DEADLINE;
  if (!can_act) return due;
  if (exchange.view_changes_seen != exchange.view.answer_changes) due = now_ms;
  if (request_waiting) due = base::earliest(due, exchange.next_directory_check_ms);
  return due;
}

}  // namespace velmorad::exchange
