#include "exchange/answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "exchange/paths.h"
#include "exchange/state.h"
#include "exchange/watch.h"

namespace velmorad::exchange {

namespace {

constexpr char CTRL_Z = 0x1A;

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.known = true;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

FileIdentity identity_at(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FileIdentity{};
  return identity_of(st);
}

// Deletes an exchange file; when it is still there afterwards, `done` learns who it
// is so that the bridge does not act on it again on every pass.
DeleteResult delete_exchange_file(const std::string& path, FileIdentity& done) {
  DeleteResult result;
  done = FileIdentity{};
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return result;
  result.deleted = false;
  result.error = errno;
  done = identity_at(path);
  return result;
}

enum AnswerLook {
  ANSWER_ABSENT,   // no answer, or only one already acted on
  ANSWER_PRESENT,  // an answer to act on at `path`
};

AnswerLook look_for_answer(ExchangeState& state, const ExchangePaths& paths) {
  std::string& path = state.answer_path;
  // Only a regular file is an answer: a link, FIFO or device in its place is never
  // opened, so nobody who can write to the shared directory can make the bridge
  // send the first line of a file of their choosing.
  if (find_watched_entry(state.watch, paths.answer, path) != ENTRY_REGULAR) {
    state.answer_done = FileIdentity{};
    state.answer_tracked = false;
    return ANSWER_ABSENT;
  }
  if (state.answer_done.known) {
    if (same_file(state.answer_done, identity_at(path))) return ANSWER_ABSENT;
    state.answer_done = FileIdentity{};
  }
  return ANSWER_PRESENT;
}

// The first line of the answer as a DOS text file gives it: CR dropped, Ctrl-Z ends
// the file, the line ends after its first LF (kept), after 254 characters or at the
// end. `complete` is false when the file ended before the line did.
struct LineRead {
  char line[ANSWER_LINE_MAX + 1] = {};
  std::size_t length = 0;
  bool complete = false;  // LF met or 254 characters taken
  bool hit_end = false;   // the read reached the end of the file (not Ctrl-Z)
  int64_t bytes_read = 0;
  bool failed = false;
};

void read_answer_line(int fd, LineRead& read_out) {
  char chunk[512];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      read_out.failed = true;
      return;
    }
    if (got == 0) {
      read_out.hit_end = true;
      return;
    }
    read_out.bytes_read += got;
    for (ssize_t i = 0; i < got; ++i) {
      char c = chunk[i];
      if (c == '\r') continue;
      if (c == CTRL_Z) return;
      read_out.line[read_out.length++] = c;
      if (c == '\n' || read_out.length == ANSWER_LINE_MAX) {
        read_out.complete = true;
        return;
      }
    }
  }
}

// True once an answer without its first LF has kept one size for its stable time
// (ANSWER_STABLE_MS, or ANSWER_OPEN_STABLE_MS while its writer still has it open):
// the authorizer is taken to have finished writing it.
bool answer_stable(ExchangeState& state, const struct stat& st, int64_t size, int64_t now_ms,
                   int64_t stable_ms) {
  state.answer_stable_ms = stable_ms;
  uint64_t device = static_cast<uint64_t>(st.st_dev);
  uint64_t inode = static_cast<uint64_t>(st.st_ino);
  if (!state.answer_tracked || state.answer_device != device || state.answer_inode != inode ||
      state.answer_size != size) {
    state.answer_tracked = true;
    state.answer_device = device;
    state.answer_inode = inode;
    state.answer_size = size;
    state.answer_size_since_ms = now_ms;
    return false;
  }
  return now_ms - state.answer_size_since_ms >= stable_ms;
}

AnswerRead unreadable() {
  AnswerRead read;
  read.kind = ANSWER_UNREADABLE;
  return read;
}

}  // namespace

void format_result_line(const char* answer_line, char* out, std::size_t out_size) {
  std::size_t length = std::strlen(answer_line);
  char text[ANSWER_LINE_MAX + 1] = {};
  if (length >= 4) {
    std::size_t count = length - 4;  // from the third character to the third-last
    if (count > ANSWER_LINE_MAX) count = ANSWER_LINE_MAX;
    std::memcpy(text, answer_line + 2, count);
  }
  bool declined = length >= 2 && answer_line[1] == 'N';
  if (declined) {
    std::snprintf(out, out_size, "    Result: %-20.20s", text);
  } else {
    std::snprintf(out, out_size, "    Result: APPROVED %-15.15s", text);
  }
}

bool answer_waiting(ExchangeState& state, const ExchangePaths& paths) {
  return look_for_answer(state, paths) == ANSWER_PRESENT;
}

namespace {

// Opens the answer among the watched names: the first that is a regular file.
// O_NOFOLLOW keeps a planted link from being followed, and the fstat keeps a FIFO,
// device or directory by the answer's name from being read and sent down the line.
// Returns the descriptor, -1 when there is no answer, -2 when one cannot be opened.
int open_answer(ExchangeState& state, const ExchangePaths& paths, struct stat& st) {
  for (const std::string& candidate : watched_candidates(state.watch, paths.answer)) {
    int fd = open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // gone since the event, or a link
      state.answer_path = candidate;
      return -2;
    }
    if (fstat(fd, &st) != 0) {
      close(fd);
      state.answer_path = candidate;
      return -2;
    }
    if (S_ISREG(st.st_mode)) {
      state.answer_path = candidate;
      return fd;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

AnswerRead read_answer(ExchangeState& state, const ExchangePaths& paths, int64_t now_ms) {
  struct stat st {};
  const int fd = open_answer(state, paths, st);
  if (fd == -2) return unreadable();
  if (fd < 0) {
    state.answer_done = FileIdentity{};
    state.answer_tracked = false;
    return AnswerRead{};
  }
  const std::string& path = state.answer_path;
  // An answer already acted on that could not be deleted is not acted on again.
  if (state.answer_done.known) {
    if (same_file(state.answer_done, identity_of(st))) {
      close(fd);
      return AnswerRead{};
    }
    state.answer_done = FileIdentity{};
  }

  LineRead line;
  read_answer_line(fd, line);
  close(fd);
  if (line.failed) return unreadable();
  if (!line.complete) {
    // No LF yet: the authorizer may still be writing. The file counts as finished
    // only once it has kept its size for a while; what was read to the end is the
    // size that counts, as the file may have grown since fstat.
    int64_t size = line.hit_end ? line.bytes_read : static_cast<int64_t>(st.st_size);
    const int64_t stable_ms = watched_entry_open_for_writing(state.watch, path)
                                  ? ANSWER_OPEN_STABLE_MS
                                  : ANSWER_STABLE_MS;
    if (!answer_stable(state, st, size, now_ms, stable_ms)) {
      AnswerRead settling;
      settling.kind = ANSWER_SETTLING;
      settling.settling_since_ms = state.answer_size_since_ms;
      return settling;
    }
  }
  // Nothing to relay: an empty answer must never pass on some earlier text.
  if (line.length == 0) return unreadable();
  AnswerRead read;
  read.kind = ANSWER_COMPLETE;
  std::memcpy(read.line, line.line, line.length);
  read.line[line.length] = '\0';
  return read;
}

DeleteResult delete_answer(ExchangeState& state) {
  state.answer_tracked = false;
  return delete_exchange_file(state.answer_path, state.answer_done);
}

bool timed_out_request_present(ExchangeState& state, const ExchangePaths& paths) {
  std::string& request = state.request_path;
  if (find_watched_entry(state.watch, paths.request, request) != ENTRY_REGULAR) {
    state.request_done = FileIdentity{};
    return false;
  }
  if (state.request_done.known) {
    if (same_file(state.request_done, identity_at(request))) return false;
    state.request_done = FileIdentity{};
  }
  return true;
}

DeleteResult delete_timeout_files(ExchangeState& state, const ExchangePaths& paths) {
  DeleteResult result = delete_exchange_file(state.request_path, state.request_done);
  std::string hold;
  if (find_watched_entry(state.watch, paths.hold, hold) == ENTRY_REGULAR) {
    FileIdentity ignored;
    delete_exchange_file(hold, ignored);
  }
  return result;
}

void answer_looked(ExchangeState& state, int64_t now_ms, bool awaited) {
  // Also while the port is lost, the loop sleeps until the next look is due: soon
  // enough to catch an answer without its LF once it has settled.
  int64_t settled = state.answer_tracked ? state.answer_size_since_ms + state.answer_stable_ms : 0;
  exchange_watch_looked(state.watch, now_ms, settled);
  exchange_watch_expect_answer(state.watch, awaited, now_ms);
}

}  // namespace velmorad::exchange
