/*
 * Gives tests temporary directories, raw pseudo-terminals, small file helpers and control of a
 * child process running the program under test. A Pty holds both ends of a terminal: the test
 * writes and reads on the master, while the code under test opens the slave by its device name.
 * Waits on a terminal or a child run against a deadline taken from now_ms. A child from
 * fork_bridge should end in wait_child or kill_child, which reap it and set the caller's pid to
 * -1, so that a later call does not touch a reused number.
 */
#include "support/support.h"

#include "base/clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velmorad::testing {

namespace {

// Uses lstat, so a symbolic link is removed itself and what it points at stays untouched.
void remove_tree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // a test may have taken away the write right
    // The lane lock must be listed here too: left behind, it would make the rmdir below fail.
    for (const auto& name : list_directory(path, true)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmorad-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path = buffer.data();
}

TempDir::~TempDir() { remove_tree(path); }

std::string TempDir::file(const std::string& name) const { return path + "/" + name; }

Pty::Pty() {
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  device = name;
  // A program under test must not inherit the test's ends: closing the master
  // would then not look like a hang-up to it.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Raw mode turns off echo and newline translation, so both sides see exactly the bytes the other
  // wrote.
  struct termios tio {};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
}

Pty::~Pty() {
  if (master >= 0) close(master);
  close_slave();
}

// Setting the descriptor to -1 lets a test hang up early without the destructor closing it a
// second time.
void Pty::close_slave() {
  if (slave >= 0) close(slave);
  slave = -1;
}

void Pty::write(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(std::string("pty write failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Returns fewer bytes than asked when time runs out or the read fails. It never takes more than
// expected_total, so later bytes wait for the next call.
std::string Pty::read_bytes(std::size_t expected_total, int timeout_ms) const {
  std::string out;
  int64_t deadline = now_ms() + timeout_ms;
  while (out.size() < expected_total) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, std::min(sizeof buffer, expected_total - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one byte at a time so that nothing after the line end is consumed. The result keeps its
// "\r\n"; a result without it means the line was cut short.
std::string Pty::read_line(int timeout_ms) const {
  std::string out;
  int64_t deadline = now_ms() + timeout_ms;
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    if (::read(master, &c, 1) != 1) break;
    out.push_back(c);
  }
  return out;
}

std::string Pty::drain(int quiet_ms, int limit_ms) const {
  std::string out;
  int64_t deadline = now_ms() + limit_ms;
  for (;;) {
    // Each wait is the quiet time or what is left of the limit, whichever is shorter. With
    // quiet_ms 100, limit_ms 250 and a byte every 60 ms, the waits start at 100 and shrink to 70
    // at 180 ms and 10 at 240 ms, so steady output cannot hold the caller past the limit.
    int64_t left = std::min<int64_t>(quiet_ms, deadline - now_ms());
    if (left <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// lstat makes a dangling symbolic link count as existing.
bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> described_terminal_types(const std::vector<std::string>& wanted) {
  std::vector<std::string> described;
  const bool in_ci = std::getenv("CI") != nullptr;
  for (const std::string& term : wanted) {
    // In CI a type is kept without asking infocmp, so a missing description shows up in the tests
    // instead of as a skip.
    if (in_ci || std::system(("infocmp " + term + " >/dev/null 2>&1").c_str()) == 0) {
      described.push_back(term);
    } else {
      std::printf("skipped TERM=%s: no terminal description (apt-get install ncurses-term)\n", term.c_str());
    }
  }
  return described;
}

// A directory that cannot be opened gives the same empty list as an empty one. Names are sorted
// because readdir promises no order.
std::vector<std::string> list_directory(const std::string& path, bool with_lane_lock) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!with_lane_lock && name == LANE_LOCK_NAME) continue;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void write_settings(const std::string& directory, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  write_file(directory + "/VELMORAD.SET", text);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t now_ms() { return base::ms_clock(); }

// Counts matches that do not overlap: "aa" occurs once in "aaa", as the search resumes after the
// whole match.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

pid_t fork_bridge(const std::string& working_directory, int& terminal,
                  const std::function<void()>& in_child) {
  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    if (chdir(working_directory.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    // Runs after the directory and TERM are set, so the hook can override either before the
    // program starts.
    if (in_child) in_child();
    execl(VELMORAD_BIN, VELMORAD_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Returns the exit status, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137),
// -1 on time-out with the child still running, or -2 when there is no child to wait for. The child
// is looked at before the clock, so even a zero time-out notices one that has already ended.
int wait_child(pid_t& pid, int timeout_ms, const std::function<void()>& pass_time) {
  if (pid <= 0) return -2;
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0) return -2;
    if (now_ms() > deadline) return -1;
    pass_time();
  }
}

// Still returns -1 after killing the child, so the caller can tell a time-out from an exit. The
// pid is a copy: the caller's own variable keeps its old value.
int wait_child_or_kill(pid_t pid, int timeout_ms) {
  const int status = wait_child(pid, timeout_ms, [] { sleep_ms(10); });
  if (status == -1) kill_child(pid);
  return status;
}

void kill_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // This wait has no time limit; it relies on SIGKILL, which a process cannot catch or ignore.
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace velmorad::testing
