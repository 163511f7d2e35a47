// What the bridge keeps between its looks at the transaction directory: the
// policy of when to look, and the results of looks made off the loop's thread
// until a pass can act on them.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/deadline.h"
#include "exchange/looks.h"
#include "exchange/worker.h"

namespace velmorad::bridge {

// A reply to "RDY" waits at most this long for the worker's busy look; a
// directory that has not answered by then cannot be looked at: "BUSY".
constexpr int64_t BUSY_LOOK_WAIT_MS = 500;
// While a request waits in a watched directory, its path is looked up this often: a
// directory removed while a file in it is still open (the bridge's lock) sends no
// event, and one made anew under the same name would go unseen until the next "RDY".
constexpr int64_t DIRECTORY_CHECK_WAITING_MS = 1000;
// A job outstanding this long puts "not answering" on the status line.
constexpr int64_t NOT_ANSWERING_MS = 2000;

// Which deletion the worker's delete job is for.
enum DeletionFor : uint8_t { DELETING_NONE, DELETING_ANSWER, DELETING_TIMEOUT_FILES };

struct ExchangeRun {
  bool events = true;    // set false before start_exchange: the bridge looks for itself
  mode_t request_mode = 0660;  // taken once at start-up, before any thread
  bool remote = false;   // the directory's file system reports only this machine's changes
  exchange::DirectoryIdentity identity;  // as the worker last saw it
  // Results of the worker taken from its queue, acted on by the next pass that can
  // reply; while one of a kind is held, no job of that kind is submitted.
  exchange::JobResult held[exchange::JOB_KIND_COUNT];
  bool holding[exchange::JOB_KIND_COUNT] = {};
  bool busy_asked = false;  // a "RDY" waits for the worker's busy look
  int64_t busy_asked_ms = -1;
  // The deletion the worker's one delete job is out for, and one of the other kind
  // asked meanwhile, which goes out once that job's result is taken: each result
  // comes back as the event of its own deletion.
  DeletionFor deleting = DELETING_NONE;
  DeletionFor deletion_waiting = DELETING_NONE;
  exchange::AnswerSettle settle;     // an answer without its line end
  int64_t settle_due_ms = base::NO_DEADLINE;
  bool answer_settling = false;      // the last look saw such an answer
  uint64_t view_changes_seen = ~0ull;  // the view's answer changes the last answer look saw
  int64_t answer_looked_ms = -1;     // the last answer look submitted (where events are not trusted)
  int64_t next_deadline_look_ms = 0;
  int64_t next_listing_ms = 0;
  exchange::FileStamp answer_sent;   // the answer whose line went to the POS
  exchange::FileStamp request_looked;  // the timed-out request as looked at
  // Files acted on that could not be deleted: never acted on again.
  exchange::FileStamp answer_done;
  exchange::FileStamp request_done;
  // This pass's own work in a watched directory (a request written, a file deleted)
  // has left events in the view's queue.
  bool own_events_queued = false;
  int problem = 0;          // errno of the look that failed last, -1 "not answering", 0 none
  // The directory the exchange files were last seen in: the view's watch (a new
  // one means another directory, even one that got the old inode number) or the
  // worker's identity. -1 / unknown until first seen.
  int directory_watch = -1;
  int64_t next_directory_check_ms = 0;  // while a request waits in a watched directory
  exchange::DirectoryIdentity directory_seen;
};

}  // namespace velmorad::bridge
