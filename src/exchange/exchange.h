// The transaction directory as the bridge works with it: one set of operations
// (the busy look before a reply to "RDY", the request written, the answer looked
// for, the look at the deadline, the deletions, the directory's own checks), each
// asked for the same way and each bringing its result as an ExchangeResult that
// the caller takes with exchange_take_results, whichever way the work was done.
//
// Two ways to do it, chosen once when the exchange is opened:
// - EXCHANGE_LOCAL: a directory on a local file system with inotify. The event-fed
//   view answers at once on the loop's thread; its result is there for the next
//   take. While the view has lost the directory (removed, no watch) the looks go
//   to the share process as below, and the view is tried again now and then.
// - EXCHANGE_WORKER: a share, or no events. Every look and write goes to the share
//   process as a job; its result comes back later, is held here until a pass can
//   act on it, and becomes the same results. When to look (the answer's pace, the
//   listing kept fresh, a late busy look) is kept here as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/deadline.h"
#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "exchange/paths.h"
#include "exchange/worker.h"

namespace velmorad::exchange {

// A reply to "RDY" waits at most this long for the share process's busy look; a
// directory that has not answered by then cannot be looked at.
constexpr int64_t BUSY_LOOK_WAIT_MS = 500;
// While a request waits in a watched directory, its path is looked up this often: a
// directory removed while a file in it is still open (the bridge's lock) sends no
// event, and one made anew under the same name would go unseen until the next "RDY".
constexpr int64_t DIRECTORY_CHECK_WAITING_MS = 1000;
// A job outstanding this long makes the directory "not answering".
constexpr int64_t NOT_ANSWERING_MS = 2000;

enum ExchangeKind : uint8_t { EXCHANGE_LOCAL, EXCHANGE_WORKER };

// Which files a deletion is for.
enum Deletion : uint8_t { DELETING_NONE, DELETING_ANSWER, DELETING_TIMEOUT_FILES };

enum ResultKind : uint8_t {
  RESULT_LOOK_STATE,          // `error`: how the looks went (0 fine, -1 not answering), `directory_absent`
  RESULT_DIRECTORY_REPLACED,  // the directory is another one than before
  RESULT_BUSY,                // `busy`
  RESULT_REQUEST,             // `error`: 0 when the request file is written
  RESULT_ANSWER,              // `answer_state`, `answer`, `since_ms`
  RESULT_DEADLINE_LOOK,       // `request_present`, `answer_present`; `error`, `directory_absent`
  RESULT_DELETED,             // `deletion`, `clean`, `error`, `request_removed`, `request_gone`
};

enum BusyLooked : uint8_t {
  LOOKED_FREE,          // no exchange file
  LOOKED_BUSY,          // an exchange file
  LOOKED_FAILED,        // the directory could not be looked at (an error, a look still out)
  LOOKED_LATE,          // the look did not come back in time
  LOOKED_MOVED,         // another directory since the last look: its listing is stale
  LOOKED_NO_DIRECTORY,  // a directory on a local disk that is not there
};

enum AnswerLooked : uint8_t {
  ANSWER_COMPLETE,    // its line, to be relayed
  ANSWER_UNREADABLE,  // there, but it could not be read (`error`)
  ANSWER_SETTLING,    // a line without its end, seen unchanged since `since_ms`
};

struct ExchangeResult {
  ResultKind kind = RESULT_LOOK_STATE;
  int error = 0;
  BusyLooked busy = LOOKED_FREE;
  AnswerLooked answer_state = ANSWER_COMPLETE;
  AnswerSeen answer;  // RESULT_ANSWER: the line as read (`line`, `length`)
  int64_t since_ms = -1;
  bool request_present = false;
  bool answer_present = false;
  Deletion deletion = DELETING_NONE;
  bool clean = true;             // RESULT_DELETED: nothing left behind
  bool request_removed = false;  // the deletion itself removed the request file
  bool request_gone = false;     // the request file was gone before the deletion came
  // RESULT_LOOK_STATE, RESULT_DEADLINE_LOOK: the look found no directory (ENOENT,
  // ENOTDIR) on a file system of this machine's; on a share that is the share gone
  // wrong.
  bool directory_absent = false;
};

struct Exchange {
  ExchangeKind kind = EXCHANGE_WORKER;
  bool events = true;          // set false before exchange_open: never the view
  mode_t request_mode = 0660;  // taken once at start-up, before any thread
  bool remote = false;  // the directory's file system reports only this machine's changes
  ExchangePaths paths;
  DirectoryView view;
  ExchangeWorker worker;
  std::vector<ExchangeResult> ready;  // results not yet taken, in the order they came

  // The share process's results taken from its queue, acted on by the next pass
  // that can reply; while one of a kind is held, no job of that kind is submitted.
  JobResult held[JOB_KIND_COUNT];
  bool holding[JOB_KIND_COUNT] = {};
  DirectoryIdentity identity;  // as the share process last saw it
  bool busy_asked = false;     // a "RDY" waits for the share process's busy look
  int64_t busy_asked_ms = -1;
  // The deletion the one delete job is out for, and one of the other kind asked
  // meanwhile, which goes out once that job's result is taken.
  Deletion deleting = DELETING_NONE;
  Deletion deletion_waiting = DELETING_NONE;
  int64_t answer_looked_ms = -1;  // the last answer look submitted
  int64_t next_deadline_look_ms = 0;
  int64_t next_listing_ms = 0;

  AnswerSettle settle;  // an answer without its line end
  int64_t settle_due_ms = base::NO_DEADLINE;
  bool answer_settling = false;        // the last look saw such an answer
  uint64_t view_changes_seen = ~0ull;  // the view's answer changes the last answer look saw
  FileStamp answer_sent;     // the answer whose line was handed on
  FileStamp request_looked;  // the timed-out request as looked at
  // Files acted on that could not be deleted: never acted on again.
  FileStamp answer_done;
  FileStamp request_done;
  // Own work in a watched directory (a request written, a file deleted) has left
  // events in the view's queue.
  bool own_events_queued = false;
  int problem = 0;  // errno of the look that failed last, -1 "not answering", 0 none
  // The directory the exchange files were last seen in: the view's watch (a new one
  // means another directory, even one that got the old inode number) or the share
  // process's identity. -1 / unknown until first seen.
  int directory_watch = -1;
  int64_t next_directory_check_ms = 0;
  DirectoryIdentity directory_seen;
};

// Starts the share process (see worker_start); before any thread, and before the
// port and the terminal are opened. 0, or the errno of its socket or fork.
int exchange_start(Exchange& exchange, const ExchangePaths& paths);
// Opens the view and chooses the way the work is done, once. A directory the lock's
// keeper saw on a share (`remote_seen`) gets no view: its events would tell nothing.
void exchange_open(Exchange& exchange, const ExchangePaths& paths, bool remote_seen,
                   int64_t now_ms);
void exchange_close(Exchange& exchange);

// The operations. Each brings its result(s) for exchange_take_results, now or once
// the share process has answered and a pass has acted on it.
void exchange_check_busy(Exchange& exchange, int64_t now_ms);
void exchange_write_request(Exchange& exchange, const char* line, std::size_t length);
void exchange_look_for_answer(Exchange& exchange, int64_t now_ms);
void exchange_check_deadline_files(Exchange& exchange, bool request_waiting, int64_t now_ms);
void exchange_delete(Exchange& exchange, Deletion what);
// An answer handed on that the POS did not take: it is looked for again.
void exchange_answer_not_taken(Exchange& exchange);

// The results brought so far, moved to the end of `out` in the order they came.
void exchange_take_results(Exchange& exchange, std::vector<ExchangeResult>& out);

// The directory's pending events read and the share process's finished jobs taken:
// the loop's handling of their descriptors, of those that are readable.
void exchange_take_news(Exchange& exchange, bool view_news = true, bool worker_news = true);
// A job not answered for long: "not answering", and a busy look too late.
void exchange_watch_outstanding(Exchange& exchange, int64_t now_ms);
// The directory as the view sees it now: a replaced one is said.
void exchange_see_directory(Exchange& exchange);
// One finished job acted on; false when none is held.
bool exchange_act_on_one(Exchange& exchange, int64_t now_ms);
// The checks of the directory's path a pass makes on its own, and the looks for the
// answer that are due.
void exchange_check_directory(Exchange& exchange, bool request_waiting, int64_t now_ms);
void exchange_pass_looks(Exchange& exchange, bool request_waiting, int64_t now_ms);
// After a pass: the events of its own directory work are read now.
void exchange_after_pass(Exchange& exchange);

// When the exchange next wants a pass (`can_act`: a pass could act on results now;
// `can_look`: the port carries replies), and when an answer without its line end
// completes if nothing changes (NO_DEADLINE: never).
int64_t exchange_look_due(const Exchange& exchange, bool can_act, bool can_look,
                          bool request_waiting, int64_t now_ms);
int64_t exchange_settle_due(const Exchange& exchange, bool can_act);

// What the directory's events have changed so far: the loop holds two of them
// against each other to tell whether a wake's events are worth a pass. (Only the
// view's events move them; the share process's results always are.)
struct DirectoryNews {
  uint64_t answer_changes = 0;   // a name the answer may have
  uint64_t request_changes = 0;  // a name the request file may have
  int trust = 0;                 // the view's ViewTrust: a picture made anew or lost
};
DirectoryNews exchange_news(const Exchange& exchange);

// The descriptors to poll, -1 for none; the share process ended on its own.
int exchange_view_fd(const Exchange& exchange);
int exchange_worker_fd(const Exchange& exchange);
bool exchange_lost(const Exchange& exchange);

}  // namespace velmorad::exchange
