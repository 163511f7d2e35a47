// Helpers shared by the tests: temporary directories, pseudo-terminals, files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmorad::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;                                // without a trailing slash
  std::string file(const std::string& name) const;  // path + "/" + name
};

// A pseudo-terminal pair in raw mode. `device` names the far end that the code
// under test opens; the test talks through `master`.
struct Pty {
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  int slave = -1;  // kept open so the far end does not hang up; close_slave() drops it
  std::string device;
  void close_slave();
  void write(const std::string& bytes) const;
  // Bytes read from the master until `expected_total` bytes have come or
  // `timeout_ms` has passed.
  std::string read_bytes(std::size_t expected_total, int timeout_ms) const;
  // Reads until the text read so far ends with "\r\n" (one line), or time runs out.
  std::string read_line(int timeout_ms) const;
  // Everything that arrives within `quiet_ms` of silence, at most `limit_ms` in all.
  std::string drain(int quiet_ms, int limit_ms = 2000) const;
};

void write_file(const std::string& path, const std::string& bytes);
// Writes VELMORAD.SET into `directory`, one CR LF line per entry.
void write_settings(const std::string& directory, const std::vector<std::string>& lines);
std::string read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);       // lstat: the link itself counts
// The lock a bridge keeps beside its exchange files; it stays for as long as the
// directory does, so a listing of what a transaction left leaves it out.
constexpr const char* LANE_LOCK_NAME = ".velmorad.lock";
// Sorted, without . and .., and without the lane lock unless `with_lane_lock`.
std::vector<std::string> list_directory(const std::string& path, bool with_lane_lock = false);
void sleep_ms(int ms);
int64_t now_ms();  // the bridge's own clock, base::ms_clock
// The terminal types of `wanted` this machine has a description of (infocmp finds
// it), each one left out named on standard output; in CI every one of them, so that
// a missing description fails there. Debian's ncurses-term has the less common ones.
std::vector<std::string> described_terminal_types(const std::vector<std::string>& wanted);
// How often `needle` stands in `haystack`, the places not overlapping.
std::size_t count_of(const std::string& haystack, const std::string& needle);

// Forks the bridge with a new 80x25 pseudo-terminal as its controlling terminal and
// standard input and output, in `working_directory` and with TERM=xterm; `in_child`
// runs in the child just before the bridge is executed. The pid (negative when the
// fork failed); the master side goes to `terminal`.
pid_t fork_bridge(const std::string& working_directory, int& terminal,
                  const std::function<void()>& in_child = {});
// Waits up to `timeout_ms` for the child `pid` to end, calling `pass_time` between
// looks: its exit status (128 + the signal when a signal ended it), and `pid` becomes
// -1; -1 when it is still running; -2 when there is no such child.
int wait_child(pid_t& pid, int timeout_ms, const std::function<void()>& pass_time);
// As wait_child, asleep between looks; a child still running at the end is killed.
int wait_child_or_kill(pid_t pid, int timeout_ms);
// Kills the child with SIGKILL and reaps it, when there is one; `pid` becomes -1.
void kill_child(pid_t& pid);

}  // namespace velmorad::testing
