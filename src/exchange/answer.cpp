#include "exchange/answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/cells.h"
#include "console/status_screen.h"
#include "bridge/bridge.h"
#include "base/clock.h"
#include "exchange/paths.h"
#include "exchange/state.h"
#include "link/port.h"

namespace velmorad::exchange {

namespace {

constexpr std::size_t ANSWER_LINE_MAX = 254;  // characters of the answer line sent
constexpr char CTRL_Z = 0x1A;
constexpr const char* POS_ERROR_TEXT = "\"POS ERROR\"";

bool port_usable(const bridge::Bridge& bridge) { return !bridge.port.lost && bridge.port.fd >= 0; }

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

// Deletes an exchange file; when it is still there afterwards, returns who it is so
// the bridge does not act on it again on every pass.
FileIdentity delete_exchange_file(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return FileIdentity{};
  return identity_at(path);
}

enum AnswerLook {
  ANSWER_ABSENT,   // no answer, or only one already acted on
  ANSWER_PRESENT,  // an answer to act on at `path`
};

AnswerLook look_for_answer(bridge::Bridge& bridge, std::string& path) {
  ExchangeState& state = bridge.exchange;
  // Only a regular file is an answer: a link, FIFO or device in its place is never
  // opened, so nobody who can write to the shared directory can make the bridge
  // send the first line of a file of their choosing.
  if (find_watched_entry(state.watch, bridge.paths.answer, path) != ENTRY_REGULAR) {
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
struct AnswerRead {
  char line[ANSWER_LINE_MAX + 1] = {};
  std::size_t length = 0;
  bool complete = false;  // LF met or 254 characters taken
  bool hit_end = false;   // the read reached the end of the file (not Ctrl-Z)
  int64_t bytes_read = 0;
  bool failed = false;
};

void read_answer_line(int fd, AnswerRead& read_out) {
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

// An answer that cannot be read: the POS still gets a final word and the
// transaction ends; the status line and the result line stay as they were.
void answer_unreadable(bridge::Bridge& bridge, const std::string& path) {
  // Not delivered (the port went away, or the line took nothing for too long): the
  // file waits, so that the POS still gets its final word later.
  if (link::port_write_line(bridge.port, POS_ERROR_TEXT, link::LINE_TERMINATOR_CRLF) !=
      link::PORT_SUCCESS) {
    return;
  }
  bridge.link_state = link::LINK_IDLE;
  bridge.exchange.answer_done = delete_exchange_file(path);
  bridge.exchange.timeout_owed = false;  // the POS has had a final word
  bridge.exchange.answer_tracked = false;
  finish_transaction(bridge);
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

void finish_transaction(bridge::Bridge& bridge) {
  bridge.last_record = bridge.current_record;
  std::memset(&bridge.current_record, 0, sizeof bridge.current_record);
  console::draw_record(bridge.screen, bridge.current_record, 1, console::ROLE_TEXT);
  console::draw_record(bridge.screen, bridge.last_record, 40, console::ROLE_TEXT);
}

bool request_timed_out(bridge::Bridge& bridge) { return base::ms_clock() >= bridge.request_deadline; }

void relay_answer_file(bridge::Bridge& bridge) {
  if (!port_usable(bridge)) return;
  std::string path;
  if (look_for_answer(bridge, path) != ANSWER_PRESENT) return;

  // O_NOFOLLOW and the check for a regular file keep a link, FIFO or device planted
  // under the answer's name from being read and sent down the line.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // gone since the look: nothing to answer
    answer_unreadable(bridge, path);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    answer_unreadable(bridge, path);
    return;
  }

  AnswerRead answer;
  read_answer_line(fd, answer);
  if (answer.failed) {
    close(fd);
    answer_unreadable(bridge, path);
    return;
  }
  if (!answer.complete) {
    // No LF yet: the authorizer may still be writing. The file counts as finished
    // only once it has kept its size for a while; what was read to the end is the
    // size that counts, as the file may have grown since fstat.
    int64_t size = answer.hit_end ? answer.bytes_read : static_cast<int64_t>(st.st_size);
    const int64_t stable_ms = watched_entry_open_for_writing(bridge.exchange.watch, path)
                                  ? ANSWER_OPEN_STABLE_MS
                                  : ANSWER_STABLE_MS;
    if (!answer_stable(bridge.exchange, st, size, base::ms_clock(), stable_ms)) {
      close(fd);
      return;
    }
  }
  if (answer.length == 0) {
    // Nothing to relay: an empty answer must never pass on some earlier text.
    close(fd);
    answer_unreadable(bridge, path);
    return;
  }

  console::show_status(bridge.screen, "Response received, completing transaction",
                       console::ROLE_STATUS);
  if (link::port_write_line(bridge.port, answer.line, link::LINE_TERMINATOR_CRLF) !=
      link::PORT_SUCCESS) {
    // Not delivered, whether the port went away or a stalled line gave up: the file
    // stays and the answer is sent again once the line takes it.
    close(fd);
    return;
  }
  bridge.link_state = link::LINK_IDLE;
  close(fd);
  bridge.exchange.answer_done = delete_exchange_file(path);
  bridge.exchange.timeout_owed = false;  // the POS has had a final word
  bridge.exchange.answer_tracked = false;
  finish_transaction(bridge);

  char result[64];
  format_result_line(answer.line, result, sizeof result);
  console::print_at(bridge.screen, 10, 40, console::ROLE_TEXT, "%s", result);
}

void poll_answer_file(bridge::Bridge& bridge) {
  exchange_watch_refresh(bridge.exchange.watch, base::ms_clock());
  if (port_usable(bridge)) relay_answer_file(bridge);
  // Also while the port is lost, the loop sleeps until the next look is due: soon enough to catch an answer
  // without its LF once it has settled.
  const ExchangeState& state = bridge.exchange;
  int64_t settled = state.answer_tracked ? state.answer_size_since_ms + state.answer_stable_ms : 0;
  int64_t now = base::ms_clock();
  exchange_watch_looked(bridge.exchange.watch, now, settled);
  exchange_watch_expect_answer(bridge.exchange.watch, bridge.link_state == link::LINK_PENDING, now);
}

namespace {

// The last time-out step: "TIMEOUT", then the link and the records. A line that
// does not take it (the port went away under the write, or a stalled line gave up)
// owes it: it goes out, and the transaction ends, on a later pass that can send it.
void send_timeout(bridge::Bridge& bridge) {
  bridge.exchange.timeout_owed =
      link::port_write_line(bridge.port, "TIMEOUT", link::LINE_TERMINATOR_CRLF) != link::PORT_SUCCESS;
  if (bridge.exchange.timeout_owed) return;
  bridge.link_state = link::LINK_IDLE;
  finish_transaction(bridge);
}

}  // namespace

void check_request_deadline(bridge::Bridge& bridge) {
  if (!port_usable(bridge)) return;
  ExchangeState& state = bridge.exchange;
  exchange_watch_refresh(state.watch, base::ms_clock());
  if (state.timeout_owed) {
    send_timeout(bridge);
    return;
  }
  // The clock first: until the deadline the request file is not worth an lstat.
  if (!request_timed_out(bridge)) return;
  std::string request;
  if (find_watched_entry(state.watch, bridge.paths.request, request) != ENTRY_REGULAR) {
    state.request_done = FileIdentity{};
    return;
  }
  if (state.request_done.known) {
    if (same_file(state.request_done, identity_at(request))) return;
    state.request_done = FileIdentity{};
  }

  std::string answer;
  if (look_for_answer(bridge, answer) == ANSWER_PRESENT) {
    relay_answer_file(bridge);
    return;
  }

  state.request_done = delete_exchange_file(request);
  std::string hold;
  if (find_watched_entry(state.watch, bridge.paths.hold, hold) == ENTRY_REGULAR) {
    delete_exchange_file(hold);
  }
  console::show_status(bridge.screen, "Device timed out", console::ROLE_STATUS);
  send_timeout(bridge);
}

}  // namespace velmorad::exchange
