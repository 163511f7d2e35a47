// Looks at the transaction directory as it is at the moment of asking.
//
// Every function here makes its own system calls, returns what it found with the
// errno of a call that failed, never throws and never prints. None keeps state of
// its own: what must last from one look to the next (a listing, an answer being
// watched as it settles) is a record the caller owns and passes in.
//
// Written for a directory that may be a network share: there a look-up of a name
// is cheap (0.1 ms for a present name, a few ms for a missing one) and matches
// without case on the server's side, while a listing of a large directory costs a
// hundred milliseconds or more. So the authorizer's own three names are looked up
// directly, and other exchange names come from a listing of bounded age.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/paths.h"

namespace velmorad::exchange {

// A listing serves the busy check for extensions other than the three own ones,
// and case-variant names, for at most this long: the refresh below plus room for
// a listing of a large directory on a share (150 ms with 10,000 files), so the
// busy check never has to list on the way to the reply.
constexpr int64_t LISTING_MAX_AGE_MS = 6000;
// How often a caller that keeps a listing fresh lists again. A listing reads the
// whole directory, which on a share is the costliest look there is: once every
// 5 s, so a name other than the own three shows within 5 s.
constexpr int64_t LISTING_REFRESH_MS = 5000;
// Where no event tells of it: the answer is looked for at most this far apart
// while a request waits, and at most ANSWER_LOOK_IDLE_MS apart otherwise.
constexpr int64_t ANSWER_LOOK_WAITING_MS = 25;
constexpr int64_t ANSWER_LOOK_IDLE_MS = 1000;
// An answer without its first LF that ends as the answer's form does (a closing
// double quote) counts as complete once it has not changed for this long, where
// nothing says its writer is done with it.
constexpr int64_t ANSWER_SETTLE_MS = 200;
// ... and any other one only after this long: a writer that still has it open,
// or a line cut anywhere else (a writer pausing in the middle of its text).
constexpr int64_t ANSWER_OPEN_SETTLE_MS = 5000;
constexpr std::size_t ANSWER_LINE_LIMIT = 254;  // characters of the first line taken

// Which file a name was when it was looked at: the same name can be a new file.
struct FileStamp {
  bool known = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};
bool same_file_stamp(const FileStamp& a, const FileStamp& b);

// The transaction directory by (device, inode), as its path resolves now: a
// directory swapped behind a link or a bind mount has another identity.
struct DirectoryIdentity {
  int error = 0;  // 0, or the errno of the stat (ENOTDIR when it is no directory)
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t fs_type = 0;  // statfs f_type, 0 when not taken
};
DirectoryIdentity look_directory_identity(const ExchangePaths& paths, bool with_fs_type = false);
// A descriptor (O_PATH) of the directory the exchange names lie in, -1 with errno.
int open_directory(const ExchangePaths& paths);
// The identity and file system type of the directory `fd` was opened on.
DirectoryIdentity directory_identity_of(int fd);
// Both looks succeeded and name the same directory.
bool same_directory_identity(const DirectoryIdentity& a, const DirectoryIdentity& b);

// True for the statfs magic of a file system that reports every change through
// inotify: local ones. Network and FUSE file systems see only this machine's changes.
bool file_system_reports_changes(uint32_t fs_type);

// The exchange names (the wildcard's name, without case, hidden names left out,
// directories left out where the listing says so) of one reading of the directory.
struct ExchangeListing {
  int error = 0;        // 0, or the errno of opendir/readdir (names then as before)
  bool taken = false;   // a listing has succeeded
  int64_t taken_ms = -1;  // when the last good one started (the caller's clock)
  std::vector<std::string> names;  // as spelled in the directory
  uint64_t entries_read = 0;       // every entry of the last reading, for cost figures
};
// Reads the directory once. On failure the names stay as they were, `error` says why.
int list_exchange_names(const ExchangePaths& paths, ExchangeListing& listing, int64_t now_ms);
// A listing taken at most `max_age_ms` ago; with 0 none is (list now).
bool listing_fresh(const ExchangeListing& listing, int64_t now_ms, int64_t max_age_ms);

// The answer to "is any exchange file there?" for the reply to "RDY".
struct BusyLook {
  int error = 0;       // 0, or the errno that kept the directory from being looked at
  bool busy = false;   // a regular exchange file is there (meaningless with an error)
  std::string name;    // the first one found, as spelled
  bool listed = false; // this look made a listing
  unsigned calls = 0;  // system calls made
};
// The three own names by direct look-up first (a server that matches without case
// finds any spelling), then the listing's other names one by one; the listing is
// made anew first when older than `max_age_ms` - at most one listing per look.
// With `directory_fd` (from open_directory, of the directory the path leads to a
// moment ago) the names are looked up in it rather than through the whole path.
BusyLook look_busy(const ExchangePaths& paths, ExchangeListing& listing, int64_t now_ms,
                   int64_t max_age_ms = LISTING_MAX_AGE_MS, int directory_fd = -1);

enum AnswerSeenState {
  SEEN_NONE = 0,        // no regular file by the answer's name
  SEEN_COMPLETE = 1,    // its first line is there: an LF, a Ctrl-Z, or 254 characters
  SEEN_PARTIAL = 2,     // the file ended before the line did (see answer_settle)
  SEEN_UNREADABLE = 3,  // a regular file that cannot be read (EACCES, EPERM): for good
  SEEN_FAILED = 4,      // the directory or file could not be looked at now: nothing known
};

// The answer's first line as a DOS text file gives it: CR dropped, Ctrl-Z ends the
// file, the line ends after its first LF (kept), after 254 characters or at the end.
struct AnswerSeen {
  AnswerSeenState state = SEEN_NONE;
  int error = 0;  // errno behind SEEN_UNREADABLE or SEEN_FAILED
  std::string name;  // the answer's name as spelled in the directory
  FileStamp file;    // the file as read (size: the bytes up to where the read ended)
  char line[ANSWER_LINE_LIMIT + 1] = {};
  std::size_t length = 0;
  unsigned calls = 0;
  bool regular = false;  // the file opened was a regular file
};
// The answer by its own name first, then by a case-variant name from `names` (a
// listing's or the view's; may be null). Only a regular file is ever opened, with
// O_NOFOLLOW|O_NONBLOCK, so a link, FIFO or device in its place is never read and
// never blocks.
AnswerSeen look_answer(const ExchangePaths& paths, const std::vector<std::string>* names);
// The answer by `name`, which a trusted view holds: read without a look of its own
// first, opened as look_answer opens it and read only when the descriptor is a
// regular file (`regular`); anything else by that name is closed unread (SEEN_NONE).
AnswerSeen read_answer_named(const ExchangePaths& paths, const std::string& name);

// What events know about an answer's writer.
enum WriterState {
  WRITER_UNKNOWN = 0,  // no events (or from before they were trusted): wait ANSWER_SETTLE_MS
  WRITER_DONE = 1,     // renamed into place or closed after writing, nobody has it open
  WRITER_OPEN = 2,     // a writer still has it open: wait ANSWER_OPEN_SETTLE_MS
};

// An answer without its first LF, watched across looks.
struct AnswerSettle {
  bool tracking = false;
  FileStamp file;
  int64_t since_ms = 0;  // when it was first seen at this size
};
struct SettleVerdict {
  bool complete = false;
  int64_t since_ms = 0;  // when the size last changed
  int64_t due_ms = -1;   // when it completes if nothing changes (-1 when complete)
};
// The rule for an answer's first line that a look found without its LF: how long
// it must stay unchanged before it counts as complete. 0 when its writer closed it
// or renamed it into place (complete now); ANSWER_SETTLE_MS when nobody is known
// to have it open and it ends as the answer's form does: a double quote, a status
// letter, the text and a closing double quote; ANSWER_OPEN_SETTLE_MS otherwise. An
// LF, a Ctrl-Z or the 254th character makes a line complete at once (SEEN_COMPLETE).
int64_t answer_settle_wait_ms(const char* line, std::size_t length, WriterState writer);
// The line ends as the answer's form does: `"`, a status letter, any text, `"`.
bool answer_form_closed(const char* line, std::size_t length);

// Call for every SEEN_PARTIAL look; forget the record (settle = {}) once the
// answer is relayed or gone.
SettleVerdict answer_settle(AnswerSettle& settle, const AnswerSeen& look, int64_t now_ms,
                            WriterState writer);

// The exchange files a deletion may remove.
enum ExchangeFile : unsigned {
  FILE_REQUEST = 1u,
  FILE_ANSWER = 2u,
  FILE_HOLD = 4u,
};

// The path of one exchange file.
const char* exchange_file_path(const ExchangePaths& paths, ExchangeFile which);

// Whether one exchange file is there now (the request file when the deadline has
// passed): its own name by look-up, then case-variant names from `names`.
struct FileLook {
  int error = 0;         // 0, or the errno that kept it from being looked at
  bool present = false;  // a regular file
  std::string name;      // as spelled in the directory
  FileStamp file;
  unsigned calls = 0;
};
FileLook look_exchange_file(const ExchangePaths& paths, ExchangeFile which,
                            const std::vector<std::string>* names);

enum DeleteResult {
  DELETE_DONE = 0,    // it was there and is removed
  DELETE_GONE = 1,    // not there (any more)
  DELETE_FAILED = 2,  // there, and unlink failed with `error`
  DELETE_SKIPPED = 3,  // there but no regular file (link, FIFO, directory): left alone
};
struct DeletedFile {
  std::string name;  // as spelled in the directory
  DeleteResult result = DELETE_GONE;
  int error = 0;
};
struct DeleteReport {
  int error = 0;  // 0, or the errno of a listing that could not be made
  std::vector<DeletedFile> files;
  unsigned calls = 0;
};
// True when nothing that was meant is left: no DELETE_FAILED and no listing error.
bool delete_report_clean(const DeleteReport& report);
// Deletes the files of `which` by the names that are there, whatever their case:
// each own name first (lstat, then unlink only a regular file), then every
// case-variant name in `names` (the view's names, or a listing just made). With
// `names` null one listing is made for it. A name in `regular` (the view's names it
// has already found regular files) is unlinked without its lstat.
DeleteReport delete_exchange_files(const ExchangePaths& paths, unsigned which,
                                   const std::vector<std::string>* names,
                                   const std::vector<std::string>* regular = nullptr);

// The mode a request file gets: 0660 under the process's umask, read without
// changing it. Taken once at start-up.
mode_t request_file_mode();

struct RequestWrite {
  int error = 0;          // 0 when the request file is in place
  const char* step = "";  // the call that failed ("create", "write", ...), for the log
  std::string name;       // the name written to
  unsigned calls = 0;
};
// Writes the request line as the request file: LF stored as CR LF, nothing else
// changed, no line end added. Written under a hidden temporary name in the same
// directory and renamed into place, onto a request file of another spelling when
// `names` holds one. Any failure removes the temporary file. The stored bytes are
// wiped from this function's buffers before it returns.
RequestWrite write_request(const ExchangePaths& paths, const char* line, std::size_t length,
                           mode_t mode, const std::vector<std::string>* names);

}  // namespace velmorad::exchange
