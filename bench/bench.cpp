// velmorad-bench: runs the real bridge binary on a pseudo-terminal of its own, plays
// the POS on a second pseudo-terminal and an instant authorizer on the transaction
// directory, and measures latency, throughput, idle CPU and memory. In the same run
// it measures the floor of this machine: a minimal responder on a pseudo-terminal
// and a minimal inotify relay from a directory to a pseudo-terminal.
//
//   velmorad-bench [--bridge PATH] [--bridge-no-inotify PATH] [--transactions N]
//                  [--budget SECONDS] [--idle SECONDS] [--floor-rounds N]
//
// Exit status 0 when every measurement completed (targets met or not), 1 when the
// bridge did not start, a transaction did not complete in time, or the set-up failed.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef VELMORAD_BENCH_BRIDGE
// Fallback for builds that define no path. main passes the value through absolute(), so the bare
// name means a file in the current directory; PATH is not searched.
#define VELMORAD_BENCH_BRIDGE "velmorad"
#endif

namespace {

// ---------------------------------------------------------------------------
// Settings of one run

struct Options {
  std::string bridge = VELMORAD_BENCH_BRIDGE;
  std::string bridge_no_inotify;      // empty: that measurement is skipped
  int transactions = 10000;           // with the inotify build, after the warm-up
  // Number of paced transactions, the ones that give the latency figures. parse_options lowers it
  // when --transactions is smaller, so a run of 200 is entirely paced and leaves nothing for the
  // back-to-back phase.
  int min_latency_transactions = 1000;
  double budget_seconds = 50.0;       // the transaction phase stops early past this
  double idle_seconds = 10.0;
  int floor_rounds = 1000;
  int no_inotify_transactions = 100;
  double no_inotify_budget_seconds = 20.0;
  // Transactions run and discarded before measuring starts. The last of them also supplies the
  // byte count behind the wire-time figures.
  int warmup = 20;
  int step_timeout_ms = 5000;         // one reply or one answer; generous
  int start_timeout_ms = 10000;
};

// Held without a line end. run_transaction appends CR LF for the wire and accepts the request file
// with CR LF, LF or no line end at all.
constexpr const char* REQUEST_LINE =
    "\"C\",\"CLERK01\",\"BENCH\",\"4111111111111111\",\"1228\",\"12.34\"";
// What the authorizer writes to the file, with its LF; ANSWER_LINE below is the same text without
// it, compared after run_transaction has stripped trailing CR and LF from the relayed line.
constexpr const char* ANSWER_TEXT = "\"Y123456\"\n";
constexpr const char* ANSWER_LINE = "\"Y123456\"";
constexpr const char* REQUEST_NAME = "ICVER001.REQ";
constexpr const char* ANSWER_NAME = "ICVER001.ANS";
constexpr const char* ANSWER_TEMP_NAME = ".bench-answer.tmp";
constexpr int UNRELATED_FILES = 10000;

// ---------------------------------------------------------------------------
// Clock, failure, clean-up

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double ns_to_ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Children to end on any way out; plain array so the signal handler may use it.
constexpr int MAX_CHILDREN = 8;
// A slot of 0 is free. The signal handler reads this table, so it holds plain pids that need no
// lock or allocation. Slots are filled after a fork in the parent and zeroed once the child has
// been reaped.
volatile pid_t g_children[MAX_CHILDREN] = {};
// Root of everything the run creates on disk; empty until mkdtemp has succeeded, which is how
// clean_up knows there is nothing to remove when set-up fails earlier.
std::string g_temp_root;

void add_child(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
}

// To be called once the child has been reaped: from then on the kernel may give the pid to another
// process, and a stale slot would make kill_children or the signal handler kill that one.
void forget_child(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == pid) slot = 0;
  }
}

void kill_children() {
  for (auto& slot : g_children) {
    pid_t pid = slot;
    // The guard matters because kill() gives 0 and negative pids a wider meaning: 0 would signal
    // the bench's own process group.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      slot = 0;
    }
  }
}

void remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir) {
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st {};
      // lstat does not follow symbolic links, so a link to a directory is unlinked itself and the
      // removal never descends outside the tree.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  // Works only on an empty directory, hence after the loop and after closedir. Failures are
  // ignored here, since this is also the way out of a run that has already failed.
  rmdir(path.c_str());
}

void clean_up() {
  // Children go first, so that a bridge still running cannot create files in the tree while it is
  // being removed. A second call does nothing: the slots are zero and the root is empty by then.
  kill_children();
  if (!g_temp_root.empty()) remove_tree(g_temp_root);
  g_temp_root.clear();
}

// Common way out for fatal errors in the parent: formats the message (cut at 1023 characters),
// flushes progress output so that it precedes the error, then ends the children and removes the
// files before exiting with 1. Forked children use _exit instead, so they never run this clean-up
// against the parent's files.
[[noreturn]] void fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fflush(stdout);
  std::fprintf(stderr, "velmorad-bench: FAILED: %s\n", text);
  clean_up();
  std::exit(1);
}

// Limited to kill and _exit, which POSIX allows inside a signal handler. Walking the directory
// tree or printing would allocate memory or take stdio locks that the interrupted code may be
// holding.
extern "C" void on_stop_signal(int) {
  for (auto& slot : g_children) {
    pid_t pid = slot;
    if (pid > 0) kill(pid, SIGKILL);
  }
  _exit(1);
}

void set_nonblocking_cloexec(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void write_all(int fd, const char* bytes, std::size_t count, const char* what) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pseudo-terminal masters are non-blocking, so a full terminal buffer shows up as
      // EAGAIN. Polling for room avoids a busy loop, and the count is kept so that a partial write
      // continues where it stopped.
      if (errno == EAGAIN) {
        struct pollfd p {fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      fail("writing %s: %s", what, std::strerror(errno));
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

void write_file(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
  write_all(fd, text, std::strlen(text), path.c_str());
  close(fd);
}

std::string read_file(const std::string& path) {
  // A file that is missing or cannot be opened gives an empty string, the same as an empty file.
  // take_request relies on this to mean "nothing to take yet", and the /proc readers to keep their
  // -1 defaults.
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void make_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
}

// A raw pseudo-terminal pair; the bench keeps both ends.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_name;
};

PtyPair open_raw_pty() {
  PtyPair pty;
  char name[128] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) {
    fail("openpty: %s", std::strerror(errno));
  }
  // Raw mode is needed for the protocol to arrive unchanged. A terminal in its default mode would
  // echo RDY back to the master as if it were a reply, and translate CR and LF, so searches for
  // "\r\n" could fail.
  struct termios t {};
  tcgetattr(pty.slave, &t);
  cfmakeraw(&t);
  tcsetattr(pty.slave, TCSANOW, &t);
  // Non-blocking so that pump can read until EAGAIN; close-on-exec on both ends so that the bridge
  // does not inherit the bench's descriptors and has to open the port by name.
  set_nonblocking_cloexec(pty.master);
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  pty.slave_name = name;
  return pty;
}

// ---------------------------------------------------------------------------
// Statistics

struct Stats {
  std::size_t count = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double mean_ms = 0;
  double max_ms = 0;
};

// Takes the samples by value because sorting reorders them. An empty set returns all zeros with
// count 0, which also keeps the median and mean from indexing or dividing by nothing.
Stats stats_of(std::vector<int64_t> samples) {
  Stats s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  // With an even count the median is the mean of the two middle samples: for n = 4 it averages
  // samples[1] and samples[2].
  s.median_ms = n % 2 ? ns_to_ms(samples[n / 2])
                      : (ns_to_ms(samples[n / 2 - 1]) + ns_to_ms(samples[n / 2])) / 2;
  // Adding 99 before the division rounds up in integers. For n = 1000 this is 99099 / 100 = 990,
  // so index 989 is used; for n = 10 it is 1089 / 100 = 10, so below 100 samples the p99 is simply
  // the maximum.
  std::size_t rank = (n * 99 + 99) / 100;  // nearest rank, ceil(0.99 n)
  s.p99_ms = ns_to_ms(samples[std::min(n, std::max<std::size_t>(rank, 1)) - 1]);
  double sum = 0;
  for (int64_t v : samples) sum += ns_to_ms(v);
  s.mean_ms = sum / static_cast<double>(n);
  s.max_ms = ns_to_ms(samples.back());
  return s;
}

// ---------------------------------------------------------------------------
// Floors: what a process that does nothing but the job costs on this machine

// Reads `fd` until `buffer` holds `terminator`; `first_ns` gets the time of the
// first byte, `done_ns` the time the terminator came. False on time-out.
bool read_until(int fd, std::string& buffer, const char* terminator, int64_t deadline_ns,
                int64_t* first_ns, int64_t* done_ns) {
  for (;;) {
    // The buffer is searched before the clock is checked, so a terminator that came with the last
    // read counts even if the deadline has passed meanwhile. If it is already there on entry, the
    // time outputs stay untouched.
    std::size_t at = buffer.find(terminator);
    if (at != std::string::npos) return true;
    int64_t left = deadline_ns - now_ns();
    if (left <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    // The remaining time is cut to whole milliseconds and one is added. Without the extra one, the
    // last fraction of a millisecond would become a zero timeout and the loop would spin.
    int ready = poll(&p, 1, static_cast<int>(left / 1000000 + 1));
    if (ready < 0 && errno != EINTR) fail("poll: %s", std::strerror(errno));
    if (ready <= 0) continue;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // Taken directly after the read, before the bytes are stored, so string work does not enter
    // the measured time.
    int64_t t = now_ns();
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    // An empty buffer means these are the first bytes, so the time is recorded once, while done_ns
    // moves on with each read and ends at the one that completed the terminator.
    if (buffer.empty() && first_ns) *first_ns = t;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (done_ns) *done_ns = t;
  }
}

[[noreturn]] void responder_child(int slave) {
  std::string line;
  char chunk[256];
  for (;;) {
    struct pollfd p {slave, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    ssize_t n = read(slave, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) _exit(0);
    line.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    // Input may arrive split or merged, so bytes collect in `line` and each complete line gets its
    // own reply. "RDY\r\nRD" finds the end at 3, erases 5 bytes, answers once and keeps "RD" for
    // the next read.
    while ((end = line.find("\r\n")) != std::string::npos) {
      line.erase(0, end + 2);
      if (write(slave, "ICOK\r\n", 6) != 6) _exit(1);
    }
  }
}

[[noreturn]] void relay_child(int slave, const std::string& directory) {
  int ino = inotify_init1(IN_CLOEXEC);
  // Watches for renames into the directory and nothing else, so the parent creating and writing
  // its temporary file does not wake the relay; the floor then measures just the rename, the
  // wake-up, the file read and the write.
  if (ino < 0 || inotify_add_watch(ino, directory.c_str(), IN_MOVED_TO) < 0) _exit(1);
  if (write(slave, "+", 1) != 1) _exit(1);  // watching: the parent may start
  const std::string path = directory + "/" + ANSWER_NAME;
  // inotify returns variable-length records, and reading them in place through a struct pointer
  // requires the buffer to have the struct's alignment.
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    ssize_t n = read(ino, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    for (char* p = events; p < events + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      // Advances before any `continue` below, so a skipped event cannot stall the loop. The length
      // field covers the name with its zero padding, so header size plus len is the distance to
      // the next record.
      p += sizeof(struct inotify_event) + event->len;
      if (event->len == 0 || std::strcmp(event->name, ANSWER_NAME) != 0) continue;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      ssize_t got = read(fd, text, sizeof text);
      close(fd);
      if (got > 0 && write(slave, text, static_cast<std::size_t>(got)) != got) _exit(1);
    }
  }
}

pid_t fork_child() {
  // Flushed so the child does not start with copies of unwritten output, which could otherwise be
  // printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) fail("fork: %s", std::strerror(errno));
  // Registered in the parent alone; in the child pid is 0, which would also be indistinguishable
  // from a free slot.
  if (pid > 0) add_child(pid);
  return pid;
}

void end_child(pid_t pid) {
  kill(pid, SIGKILL);
  // Waits for the killed child so that it does not remain a zombie, and only then is the pid
  // dropped from the table.
  waitpid(pid, nullptr, 0);
  forget_child(pid);
}

struct Floors {
  Stats responder;
  Stats relay;
};

Stats measure_responder_floor(const Options& options) {
  PtyPair pty = open_raw_pty();
  pid_t pid = fork_child();
  if (pid == 0) {
    close(pty.master);
    int flags = fcntl(pty.slave, F_GETFL);
    fcntl(pty.slave, F_SETFL, flags & ~O_NONBLOCK);
    responder_child(pty.slave);
  }
  std::vector<int64_t> samples;
  const int warmup = 20;
  // The first 20 rounds run but are not recorded, so cold caches and first-use costs stay out of
  // the floor. Each round starts after the previous reply has been read, so the responder has no
  // queue of work.
  for (int i = 0; i < options.floor_rounds + warmup; ++i) {
    std::string reply;
    int64_t done = 0;
    int64_t start = now_ns();
    write_all(pty.master, "RDY\r\n", 5, "the responder floor");
    // The LL constant makes the product 64-bit: 5000 ms is 5000000000 ns, which does not fit in a
    // 32-bit int.
    if (!read_until(pty.master, reply, "\r\n", start + options.step_timeout_ms * 1000000LL,
                    nullptr, &done)) {
      fail("the minimal responder did not answer");
    }
    if (reply != "ICOK\r\n") fail("the minimal responder answered \"%s\"", reply.c_str());
    if (i >= warmup) samples.push_back(done - start);
  }
  end_child(pid);
  close(pty.master);
  close(pty.slave);
  return stats_of(samples);
}

Stats measure_relay_floor(const Options& options, const std::string& directory) {
  make_directory(directory);
  PtyPair pty = open_raw_pty();
  pid_t pid = fork_child();
  if (pid == 0) {
    close(pty.master);
    relay_child(pty.slave, directory);
  }
  std::string ready;
  // The relay writes "+" after its watch is in place. Renaming a file before that would produce no
  // event, and the first round would wait until its time-out.
  if (!read_until(pty.master, ready, "+", now_ns() + 5000000000LL, nullptr, nullptr)) {
    fail("the minimal inotify relay did not start");
  }
  const std::string temp = directory + "/" + ANSWER_TEMP_NAME;
  const std::string answer = directory + "/" + ANSWER_NAME;
  std::vector<int64_t> samples;
  const int warmup = 20;
  for (int i = 0; i < options.floor_rounds + warmup; ++i) {
    // Written outside the timed part: the clock starts after the rename, as it does in
    // place_answer, so this floor and the bridge's relay latency cover the same span.
    write_file(temp, ANSWER_TEXT);
    if (rename(temp.c_str(), answer.c_str()) != 0) fail("rename: %s", std::strerror(errno));
    int64_t placed = now_ns();
    std::string got;
    int64_t first = 0;
    // Waits for the whole answer but records the time of its first byte, matching the relay figure
    // of run_transaction. Since the parent reads after taking `placed`, the difference cannot be
    // negative.
    if (!read_until(pty.master, got, "\n", placed + options.step_timeout_ms * 1000000LL, &first,
                    nullptr)) {
      fail("the minimal inotify relay did not pass the file on");
    }
    if (got != ANSWER_TEXT) fail("the minimal inotify relay passed on \"%s\"", got.c_str());
    unlink(answer.c_str());
    if (i >= warmup) samples.push_back(first - placed);
  }
  end_child(pid);
  close(pty.master);
  close(pty.slave);
  return stats_of(samples);
}

// Not a floor of the bridge as a whole, but of the file work inside its accept
// step: a request-sized file written under a hidden name and renamed into place.
Stats measure_request_file_cost(const Options& options, const std::string& directory) {
  make_directory(directory);
  const std::string temp = directory + "/.request.tmp";
  const std::string request = directory + "/" + REQUEST_NAME;
  const std::string line = std::string(REQUEST_LINE) + "\r\n";
  std::vector<int64_t> samples;
  for (int i = 0; i < options.floor_rounds + 20; ++i) {
    int64_t start = now_ns();
    // O_EXCL requires that the hidden name is free. It is, each round, because the rename below
    // moves the file away from it. Opening, writing, closing and renaming are all timed; the
    // unlink is not.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create %s: %s", temp.c_str(), std::strerror(errno));
    write_all(fd, line.data(), line.size(), temp.c_str());
    close(fd);
    if (rename(temp.c_str(), request.c_str()) != 0) fail("rename: %s", std::strerror(errno));
    int64_t done = now_ns();
    unlink(request.c_str());
    if (i >= 20) samples.push_back(done - start);
  }
  return stats_of(samples);
}

// ---------------------------------------------------------------------------
// The bridge under test

struct Session {
  const char* label = "";
  std::string binary;
  std::string work_dir;
  std::string transaction_dir;  // with its trailing slash
  pid_t pid = -1;
  int tty = -1;                 // master of the bridge's own terminal
  bool tty_open = false;
  std::string screen_tail;      // the last bytes the bridge drew, for failure reports
  // Counts everything drawn, including what has been cut from screen_tail, so start_bridge can
  // tell new output from old by comparing this number.
  std::size_t screen_bytes = 0;
  PtyPair pos;
  std::string pos_buffer;
  int64_t pos_first_ns = 0;     // the read that made pos_buffer non-empty
  int64_t pos_last_ns = 0;      // the latest read into pos_buffer
  int ino = -1;                 // the instant authorizer's watch
  // The instant authorizer's view of the current transaction.
  bool authorizer_armed = false;
  bool request_seen = false;   // its event came (paced: taken only after ICPROCESS)
  bool request_taken = false;
  std::string request_text;
  int64_t answer_placed_ns = 0;
  bool answer_deleted = false;
  bool paced = false;           // wait for the bridge to sleep before each step
  int pacing_timeouts = 0;      // steps where it did not go to sleep within a second
  int stat_fd = -1;             // /proc/<pid>/stat of the bridge
  int step_timeout_ms = 5000;
};

std::string printable_screen(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1B) {  // skip an escape sequence
      // Leaves i on the last byte of the sequence and lets the loop step past it. For ESC [ 2 J
      // the inner loop stops on "2" because "J" lies in the final-byte range 0x40 to 0x7E, and the
      // extra increment lands on "J". A sequence without "[" is taken as ESC plus one character.
      ++i;
      if (i < bytes.size() && bytes[i] == '[') {
        while (i + 1 < bytes.size() && !(bytes[i + 1] >= 0x40 && bytes[i + 1] <= 0x7E)) ++i;
        ++i;
      }
      out += ' ';
      continue;
    }
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c >= 0x20) {
      out += static_cast<char>(c);
    }
  }
  std::string squeezed;
  // Runs of spaces become one. Cursor movements, line ends and padding all turned into spaces
  // above, so a mostly empty screen would otherwise fill the failure message with blanks.
  for (char c : out) {
    if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += c;
  }
  return squeezed;
}

std::string exit_text(int status) {
  char text[64];
  if (WIFEXITED(status)) {
    std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::snprintf(text, sizeof text, "was killed by signal %d", WTERMSIG(status));
  } else {
    std::snprintf(text, sizeof text, "stopped");
  }
  return text;
}

// Looks first whether the bridge has ended, so the message can give its exit status next to what
// the POS and the screen last received, then leaves through fail().
[[noreturn]] void session_fail(Session& s, const char* what) {
  std::string state = "is still running";
  int status = 0;
  pid_t reaped = 0;
  // One look if the terminal is still open. If it is closed, up to 20 looks 10 ms apart, about 200
  // ms, because the terminal closes slightly before the process can be reaped.
  for (int i = 0; s.pid > 0 && i < (s.tty_open ? 1 : 20); ++i) {  // a closed terminal: it is ending
    reaped = waitpid(s.pid, &status, WNOHANG);
    if (reaped == s.pid) break;
    usleep(10000);
  }
  if (s.pid > 0 && reaped == s.pid) {
    state = exit_text(status);
    // waitpid has already reaped it, so the slot must go before fail() reaches kill_children,
    // which would otherwise signal a pid that is no longer the bridge's.
    forget_child(s.pid);
    s.pid = -1;
  }
  std::string screen = printable_screen(s.screen_tail);
  if (screen.size() > 600) screen = "..." + screen.substr(screen.size() - 600);
  fail("%s (%s bridge %s %s; POS line buffer \"%s\"; its terminal showed: %s)", what, s.label,
       s.binary.c_str(), state.c_str(), s.pos_buffer.c_str(),
       screen.empty() ? "nothing" : screen.c_str());
}

void drain_screen(Session& s) {
  char chunk[8192];
  for (;;) {
    ssize_t n = read(s.tty, chunk, sizeof chunk);
    if (n > 0) {
      s.screen_bytes += static_cast<std::size_t>(n);
      s.screen_tail.append(chunk, static_cast<std::size_t>(n));
      // Trimmed in steps: past 8192 bytes the tail is cut to its last 4096, so memory stays
      // bounded over thousands of transactions without moving the string on each read.
      if (s.screen_tail.size() > 8192) s.screen_tail.erase(0, s.screen_tail.size() - 4096);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    s.tty_open = false;  // EIO: the bridge's side of its terminal is closed
    return;
  }
}

// The prepared answer goes into place in one rename, as a careful authorizer does it.
void place_answer(Session& s) {
  // The file under the temporary name was written by run_transaction before the transaction began,
  // so the rename is all that happens between the decision to answer and the timestamp. The time
  // is taken after the rename, when the answer is visible.
  const std::string temp = s.transaction_dir + ANSWER_TEMP_NAME;
  const std::string answer = s.transaction_dir + ANSWER_NAME;
  if (rename(temp.c_str(), answer.c_str()) != 0) {
    fail("rename of the answer: %s", std::strerror(errno));
  }
  s.answer_placed_ns = now_ns();
}

bool take_request(Session& s) {
  const std::string request = s.transaction_dir + REQUEST_NAME;
  std::string text = read_file(request);
  if (text.empty()) return false;  // not there any more, or not written yet
  // The text is kept for run_transaction to check later, so comparing it costs nothing inside the
  // timed span. Removing the file here is the authorizer's part of the exchange.
  s.request_text = text;
  s.request_taken = true;
  unlink(request.c_str());
  return true;
}

void authorizer_event(Session& s, const struct inotify_event* event) {
  if (event->len == 0) return;
  const char* name = event->name;
  // Both masks are accepted, so it does not matter whether the bridge renames the request into
  // place or writes it there directly. If the read finds nothing, request_taken stays false and a
  // later event tries again; once taken, further events for the name are ignored.
  if (std::strcmp(name, REQUEST_NAME) == 0 && (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) &&
      s.authorizer_armed && !s.request_taken) {
    s.request_seen = true;
    // Paced, the bench reads ICPROCESS before it does the authorizer's work.
    if (!s.paced && take_request(s)) place_answer(s);
  } else if (std::strcmp(name, ANSWER_NAME) == 0 && (event->mask & (IN_DELETE | IN_MOVED_FROM))) {
    s.answer_deleted = true;
  }
}

void drain_authorizer(Session& s) {
  alignas(struct inotify_event) char events[8192];
  for (;;) {
    // The watch is non-blocking, so the loop ends with EAGAIN once the queue is empty and pump
    // gets control back.
    ssize_t n = read(s.ino, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = events; p < events + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      authorizer_event(s, event);
    }
  }
}

// One wait for whatever comes first: a POS byte, screen output, a directory event.
// POS bytes are read first, so their times are taken before any other work.
void pump(Session& s, int64_t deadline_ns) {
  struct pollfd fds[3];
  nfds_t count = 0;
  fds[count++] = {s.pos.master, POLLIN, 0};
  // The terminal and the watch are optional, so their places in the array vary: with the terminal
  // closed the watch would be at 1 instead of 2. An index of -1 means not polled. main closes the
  // watch before the idle phase, and this is what leaves it out.
  int tty_index = -1, ino_index = -1;
  if (s.tty_open) {
    tty_index = static_cast<int>(count);
    fds[count++] = {s.tty, POLLIN, 0};
  }
  if (s.ino >= 0) {
    ino_index = static_cast<int>(count);
    fds[count++] = {s.ino, POLLIN, 0};
  }
  int64_t left = deadline_ns - now_ns();
  if (left < 0) left = 0;
  // Rounded up, so 1 ns left still waits 1 ms and callers do not spin near the deadline. A
  // deadline that has passed gives 0: a look at what is ready without waiting, which
  // wait_bridge_asleep uses.
  int ready = poll(fds, count, static_cast<int>((left + 999999) / 1000000));
  if (ready < 0) {
    if (errno == EINTR) return;
    fail("poll: %s", std::strerror(errno));
  }
  if (ready == 0) return;
  if (fds[0].revents & POLLIN) {
    char chunk[1024];
    for (;;) {
      ssize_t n = read(s.pos.master, chunk, sizeof chunk);
      if (n > 0) {
        int64_t t = now_ns();
        if (s.pos_buffer.empty()) s.pos_first_ns = t;
        s.pos_buffer.append(chunk, static_cast<std::size_t>(n));
        s.pos_last_ns = t;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  if (tty_index >= 0 && fds[tty_index].revents) drain_screen(s);
  if (ino_index >= 0 && fds[ino_index].revents) drain_authorizer(s);
  // Checked last, after POS bytes and screen output have been read, so the failure report can show
  // what the bridge sent before it went away. As a result no caller of pump has to handle a dead
  // bridge.
  if (!s.tty_open) session_fail(s, "the bridge closed its terminal");
}

// The next CR LF line from the bridge, without its CR LF; `done_ns` is the time its
// line end was read.
std::string wait_pos_line(Session& s, const char* waiting_for, int64_t* done_ns) {
  int64_t deadline = now_ns() + s.step_timeout_ms * 1000000LL;
  for (;;) {
    std::size_t end = s.pos_buffer.find("\r\n");
    if (end != std::string::npos) {
      std::string line = s.pos_buffer.substr(0, end);
      s.pos_buffer.erase(0, end + 2);
      if (done_ns) *done_ns = s.pos_last_ns;
      // Whatever follows the line arrived no later than the latest read, so that time becomes the
      // first-byte time of the rest. run_transaction depends on it when ICPROCESS and the answer
      // come in one read.
      if (!s.pos_buffer.empty()) s.pos_first_ns = s.pos_last_ns;
      return line;
    }
    if (now_ns() >= deadline) {
      char what[160];
      std::snprintf(what, sizeof what, "no %s within %d ms", waiting_for, s.step_timeout_ms);
      session_fail(s, what);
    }
    pump(s, deadline);
  }
}

// The scheduler state of the bridge: 'S' while it waits in poll().
char bridge_state(Session& s) {
  char text[512];
  // Reading at offset 0 of the same open descriptor makes the kernel produce fresh content each
  // time, without the cost of opening the file for each look.
  ssize_t n = pread(s.stat_fd, text, sizeof text - 1, 0);
  if (n <= 0) return '?';
  text[n] = '\0';
  // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // is the reliable anchor. In "42 (a) b) S 1" the state is two characters after it. Failures give
  // '?', which counts as not asleep.
  const char* paren = std::strrchr(text, ')');
  return paren && paren[1] == ' ' ? paren[2] : '?';
}

// A POS at 9600 baud takes milliseconds per line and an authorizer longer still, so
// each step reaches a bridge that has finished the work of the one before. Paced
// transactions wait for that, as the floors always do, before each step.
void wait_bridge_asleep(Session& s) {
  int64_t deadline = now_ns() + 1000000000LL;
  int asleep = 0;
  // Needs two sleeping looks in a row, at least 50 microseconds apart, because a process can sleep
  // briefly in the middle of its work. Any other state starts the count again.
  while (asleep < 2) {
    // Keeps reading the bridge's screen and the directory events while waiting; a bridge blocked
    // on a full terminal would look asleep without having finished.
    pump(s, 0);
    if (bridge_state(s) == 'S') {
      ++asleep;
    } else {
      asleep = 0;
    }
    if (now_ns() > deadline) {
      // Not fatal: the step goes ahead after a second and the count appears in the report, so
      // latencies taken against a busy bridge can be recognised.
      ++s.pacing_timeouts;
      return;
    }
    if (asleep < 2) usleep(50);
  }
}

void pos_write(Session& s, const std::string& bytes) {
  write_all(s.pos.master, bytes.data(), bytes.size(), "the POS line");
}

void write_settings(const Session& s) {
  std::string text = "SerialDevice=" + s.pos.slave_name + "\r\n" +
                     "TransactionDirectory=" + s.transaction_dir + "\r\n" +
                     "TimeoutSeconds=60\r\nEND\r\n";
  for (const std::string& value : {s.pos.slave_name, s.transaction_dir}) {
    // Limits each path to 56 characters: 56 + 22 = 78 still passes, 57 is refused. Failing here
    // names the path, rather than leaving a start-up failure to be explained.
    if (value.size() + 22 > 78) fail("path too long for a settings line: %s", value.c_str());
  }
  write_file(s.work_dir + "/VELMORAD.SET", text.c_str());
}

void start_bridge(Session& s, const Options& options) {
  // Checked before the fork because a failed execl would be visible only as exit status 127 of the
  // child, without its reason.
  if (access(s.binary.c_str(), X_OK) != 0) {
    fail("the bridge binary %s cannot be run: %s", s.binary.c_str(), std::strerror(errno));
  }
  make_directory(s.work_dir);
  // Drops the trailing slash the session stores. This directory lies inside work_dir in both
  // sessions, so work_dir has to be created first.
  make_directory(s.transaction_dir.substr(0, s.transaction_dir.size() - 1));
  // The terminal comes before the settings file because the file names its slave device, and the
  // file comes before the fork because the bridge is started in work_dir.
  s.pos = open_raw_pty();
  write_settings(s);
  s.step_timeout_ms = options.step_timeout_ms;

  s.ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.ino < 0 ||
      inotify_add_watch(s.ino, s.transaction_dir.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
    fail("inotify on %s: %s", s.transaction_dir.c_str(), std::strerror(errno));
  }

  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  std::fflush(stdout);
  std::fflush(stderr);
  // Gives the bridge a terminal of its own as controlling terminal and as standard input, output
  // and error, 25 rows by 80 columns. fork_child is not involved, hence the separate flushes above
  // and add_child below.
  pid_t pid = forkpty(&s.tty, nullptr, nullptr, &size);
  if (pid < 0) fail("forkpty: %s", std::strerror(errno));
  if (pid == 0) {
    if (chdir(s.work_dir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // main ignores SIGPIPE, and an ignored signal stays ignored across exec, unlike a handled one.
    // Without this line the bridge would run with a setting it does not have when started from a
    // shell.
    signal(SIGPIPE, SIG_DFL);
    execl(s.binary.c_str(), s.binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  add_child(pid);
  s.pid = pid;
  s.tty_open = true;
  // Opened once for the many state checks of paced transactions; stop_bridge closes it.
  s.stat_fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  set_nonblocking_cloexec(s.tty);

  // Started once it has drawn its screen: by then the port is open and set up.
  int64_t deadline = now_ns() + options.start_timeout_ms * 1000000LL;
  int64_t quiet_since = 0;
  std::size_t seen = 0;
  for (;;) {
    // Two ways to count as started: this word on the screen, or at least one byte drawn followed
    // by more than 500 ms of silence. A bridge that draws nothing never meets the second, and
    // fails at the deadline.
    if (s.screen_tail.find("Initialized") != std::string::npos) break;
    int64_t t = now_ns();
    if (s.screen_bytes != seen) {
      seen = s.screen_bytes;
      quiet_since = t;
    } else if (seen > 0 && t - quiet_since > 500000000LL) {
      break;  // drew something and went quiet: take it as started
    }
    if (t >= deadline) session_fail(s, "the bridge did not start");
    // Waits in slices of 50 ms at most, since a silent bridge wakes nothing and the test for
    // silence needs to be repeated.
    pump(s, std::min<int64_t>(deadline, t + 50000000LL));
  }
}

// SIGTERM ends the bridge; its exit status is reported when it is not 0.
void stop_bridge(Session& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    int64_t deadline = now_ns() + 3000000000LL;
    int status = 0;
    bool ended = false;
    while (now_ns() < deadline) {
      if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
        ended = true;
        break;
      }
      // The terminal is still drained during shutdown, so a bridge that restores or clears its
      // screen cannot block on a full buffer and look as if it ignored SIGTERM.
      if (s.tty_open) {
        struct pollfd p {s.tty, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) drain_screen(s);
      } else {
        usleep(20000);
      }
    }
    if (!ended) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
      std::fprintf(stderr, "velmorad-bench: note: the %s bridge did not end on SIGTERM\n", s.label);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "velmorad-bench: note: the %s bridge %s on SIGTERM\n", s.label,
                   exit_text(status).c_str());
    }
    forget_child(s.pid);
    s.pid = -1;
  }
  // Covers both ends of the POS line as well as the terminal, the watch and the state file.
  // Setting each to -1 keeps a second call, or a descriptor main has closed already, from closing
  // a number reused elsewhere.
  for (int* fd : {&s.tty, &s.pos.master, &s.pos.slave, &s.ino, &s.stat_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// One transaction's figures.
struct Transaction {
  int64_t ready_ns = 0;
  int64_t accept_ns = 0;
  int64_t relay_ns = 0;
  int64_t cleanup_ns = 0;      // answer line read -> answer file deleted
  std::size_t wire_bytes = 0;  // every byte of the transaction, both ways
};

// Runs one full exchange: RDY and ICOK, request line and ICPROCESS, answer file and answer line,
// deletion of the answer file. Unpaced, the authorizer answers from inside pump, possibly while
// ICPROCESS is still awaited; paced, this function does that work itself between waits. A wrong
// reply or a time-out ends the whole run, so a returned result is complete.
Transaction run_transaction(Session& s) {
  Transaction tx;
  s.authorizer_armed = false;
  s.request_seen = false;
  s.request_taken = false;
  s.answer_placed_ns = 0;
  s.answer_deleted = false;
  // Written while the authorizer is disarmed and under the temporary name, so the place_answer
  // that follows needs nothing but a rename.
  write_file(s.transaction_dir + ANSWER_TEMP_NAME, ANSWER_TEXT);  // the prepared answer
  s.authorizer_armed = true;

  const std::string rdy = "RDY\r\n";
  if (s.paced) wait_bridge_asleep(s);
  int64_t sent = now_ns();
  pos_write(s, rdy);
  int64_t done = 0;
  std::string reply = wait_pos_line(s, "ICOK after RDY", &done);
  if (reply != "ICOK") {
    std::string what = "RDY was answered \"" + reply + "\" instead of ICOK";
    session_fail(s, what.c_str());
  }
  tx.ready_ns = done - sent;

  const std::string request = std::string(REQUEST_LINE) + "\r\n";
  if (s.paced) wait_bridge_asleep(s);
  sent = now_ns();
  pos_write(s, request);
  reply = wait_pos_line(s, "ICPROCESS after the request line", &done);
  if (reply != "ICPROCESS") {
    std::string what = "the request line was answered \"" + reply + "\" instead of ICPROCESS";
    session_fail(s, what.c_str());
  }
  tx.accept_ns = done - sent;
  // ICPROCESS promises the request file: the authorizer has it or it is there now.
  if (!s.request_taken && !file_exists(s.transaction_dir + REQUEST_NAME)) {
    session_fail(s, "ICPROCESS came while no request file was in place");
  }

  int64_t deadline = now_ns() + s.step_timeout_ms * 1000000LL;
  if (s.paced) {
    // Waits for the directory event even though the file was just found, so the event is consumed
    // in this transaction and the authorizer acts on notification, as in the unpaced case.
    while (!s.request_seen) {
      if (now_ns() >= deadline) session_fail(s, "the request file never reached the authorizer");
      pump(s, deadline);
    }
    if (!take_request(s)) session_fail(s, "the request file could not be read");
    wait_bridge_asleep(s);
    // Tested just before the answer is placed: bytes already buffered here would be taken for the
    // start of the answer and give a meaningless relay time.
    if (!s.pos_buffer.empty()) session_fail(s, "the bridge sent something before the answer");
    place_answer(s);
  }
  // Both conditions are needed. Unpaced, the answer may not have been placed yet; in both modes
  // its first byte may still be on the way.
  while (s.pos_buffer.empty() || s.answer_placed_ns == 0) {
    if (now_ns() >= deadline) {
      session_fail(s, s.answer_placed_ns == 0 ? "the request file never reached the authorizer"
                                              : "the answer was not relayed in time");
    }
    pump(s, deadline);
  }
  if (s.pos_first_ns < s.answer_placed_ns) {
    session_fail(s, "bytes came from the bridge before the answer was in place");
  }
  tx.relay_ns = s.pos_first_ns - s.answer_placed_ns;
  int64_t answered = 0;
  std::string answer = wait_pos_line(s, "answer line", &answered);
  // Counted before trailing line ends are stripped, with 2 for the CR LF that wait_pos_line
  // removed. If the bridge also passes on the file's own LF, that byte is part of the wire time.
  std::size_t answer_wire = answer.size() + 2;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer != ANSWER_LINE) {
    std::string what = "the answer line arrived as \"" + answer + "\"";
    session_fail(s, what.c_str());
  }
  if (s.request_text != std::string(REQUEST_LINE) + "\r\n" &&
      s.request_text != std::string(REQUEST_LINE) + "\n" && s.request_text != REQUEST_LINE) {
    std::string what = "the request file held \"" + s.request_text + "\"";
    session_fail(s, what.c_str());
  }

  // The next RDY must not find the answer file: wait until the bridge deleted it.
  deadline = now_ns() + s.step_timeout_ms * 1000000LL;
  // Skipped when the deletion event was already handled while the answer line was being read;
  // cleanup_ns is then close to zero.
  while (!s.answer_deleted) {
    if (now_ns() >= deadline) session_fail(s, "the bridge did not delete the answer file");
    pump(s, deadline);
  }
  tx.cleanup_ns = now_ns() - answered;
  s.authorizer_armed = false;
  // 6 is ICOK with CR LF and 11 is ICPROCESS with CR LF. With the 55-character request and an
  // answer sent as 9 characters plus CR LF, the sum is 5 + 6 + 57 + 11 + 11 = 90 bytes.
  tx.wire_bytes = rdy.size() + 6 + request.size() + 11 + answer_wire;
  return tx;
}

struct Memory {
  long hwm_kb = -1;
  long rss_kb = -1;
};

// Must run while the bridge is alive, as its /proc entry goes away with it. A value that is not
// found stays -1; atol skips the blanks after the colon.
Memory read_memory(pid_t pid) {
  Memory m;
  std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  std::size_t at;
  if ((at = text.find("VmHWM:")) != std::string::npos) m.hwm_kb = std::atol(text.c_str() + at + 6);
  if ((at = text.find("VmRSS:")) != std::string::npos) m.rss_kb = std::atol(text.c_str() + at + 6);
  return m;
}

struct CpuTime {
  long long ticks = -1;      // utime + stime of /proc/<pid>/stat
  long long runtime_ns = -1;  // first field of /proc/<pid>/schedstat
};

CpuTime read_cpu(pid_t pid) {
  CpuTime c;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close_paren = stat.rfind(')');
  if (close_paren != std::string::npos) {
    // Fields after the command: state is field 3; utime 14, stime 15.
    std::vector<std::string> fields;
    std::size_t i = close_paren + 1;
    // Collects 13 fields after the command name. Index 0 is field 3, so fields 14 and 15 of the
    // line are at index 11 and 12. With fewer fields ticks stays -1 and measure_idle leaves the
    // percentage out.
    while (i < stat.size() && fields.size() < 13) {
      while (i < stat.size() && stat[i] == ' ') ++i;
      std::size_t j = i;
      while (j < stat.size() && stat[j] != ' ') ++j;
      if (j > i) fields.push_back(stat.substr(i, j - i));
      i = j;
    }
    if (fields.size() >= 13) c.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
  }
  std::string sched = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  if (!sched.empty()) c.runtime_ns = std::atoll(sched.c_str());
  return c;
}

struct IdleCpu {
  double seconds = 0;
  double stat_percent = -1;   // from utime+stime, clock-tick resolution
  double precise_percent = -1;  // from schedstat, nanosecond resolution
  // Prefers the nanosecond figure. At 100 ticks per second, one tick in a 10 second window is
  // already 0.1 %, as large as the idle target itself, so the tick figure is a fallback and a
  // cross-check.
  double percent() const { return precise_percent >= 0 ? precise_percent : stat_percent; }
};

void idle_for(Session& s, int64_t duration_ns) {
  int64_t end = now_ns() + duration_ns;
  while (now_ns() < end) pump(s, end);
  if (!s.pos_buffer.empty()) session_fail(s, "the idle bridge sent something to the POS");
}

IdleCpu measure_idle(Session& s, double seconds) {
  idle_for(s, 1000000000LL);  // let the last event's work settle
  CpuTime before = read_cpu(s.pid);
  int64_t start = now_ns();
  idle_for(s, static_cast<int64_t>(seconds * 1e9));
  CpuTime after = read_cpu(s.pid);
  // The measured time is used rather than the requested one, since reading /proc and waking from
  // poll add a little. 5 ms of CPU over 10 s gives 0.05 %.
  int64_t elapsed = now_ns() - start;
  IdleCpu idle;
  idle.seconds = static_cast<double>(elapsed) / 1e9;
  if (before.ticks >= 0 && after.ticks >= 0) {
    double cpu_s = static_cast<double>(after.ticks - before.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    idle.stat_percent = 100.0 * cpu_s / idle.seconds;
  }
  if (before.runtime_ns >= 0 && after.runtime_ns >= 0) {
    idle.precise_percent = 100.0 * static_cast<double>(after.runtime_ns - before.runtime_ns) /
                           static_cast<double>(elapsed);
  }
  return idle;
}

void create_unrelated_files(const std::string& directory) {
  for (int i = 0; i < UNRELATED_FILES; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "batch%05d.log", i);
    // The directory passed in already ends with a slash. Names run from batch00000.log to
    // batch09999.log and match neither the request nor the answer name.
    write_file(directory + name, "unrelated line\r\n");
  }
}

// ---------------------------------------------------------------------------
// Report

struct Figure {
  std::string name;
  double value;
  std::string unit;
  std::string label;
  std::string target;  // empty: no target
  int verdict;         // -1 none, 0 missed, 1 met
};

std::vector<Figure> g_figures;

void figure(const std::string& name, double value, const std::string& unit, const std::string& label,
            const std::string& target = "", int verdict = -1) {
  // Only collects; nothing is printed until print_report, so the order of the calls in main is the
  // order of the report. A comparison passed as the verdict converts to 1 for met and 0 for
  // missed.
  g_figures.push_back({name, value, unit, label, target, verdict});
}

std::string format_value(double value, const std::string& unit) {
  char text[64];
  if (unit == "kB" || unit == "count") {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (unit == "%") {
    std::snprintf(text, sizeof text, "%.4f", value);
  } else if (unit == "x") {
    std::snprintf(text, sizeof text, "%.2f", value);
  } else if (unit == "1/s") {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3f", value);
  }
  return text;
}

void print_report() {
  std::printf("\n%-44s %14s  %-26s %s\n", "figure", "value", "target", "");
  std::printf("%s\n", std::string(96, '-').c_str());
  for (const Figure& f : g_figures) {
    std::string value = format_value(f.value, f.unit) + " " + (f.unit == "count" ? "" : f.unit);
    const char* verdict = f.verdict < 0 ? "" : f.verdict ? "met" : "MISSED";
    std::printf("%-44s %14s  %-26s %s\n", f.label.c_str(), value.c_str(), f.target.c_str(), verdict);
  }
  std::printf("\n");
  // Repeats the figures as plain "name value unit" lines, easier for a script to read than the
  // padded table above.
  for (const Figure& f : g_figures) {
    std::printf("%s %s %s\n", f.name.c_str(), format_value(f.value, f.unit).c_str(), f.unit.c_str());
  }
  std::fflush(stdout);
}

void usage() {
  std::fprintf(stderr,
               "usage: velmorad-bench [--bridge PATH] [--bridge-no-inotify PATH] "
               "[--transactions N] [--budget SECONDS] [--idle SECONDS] [--floor-rounds N]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each option takes a value, so an argument without a successor, known or not, leads to the
    // usage text and status 2.
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (arg == "--bridge") {
      o.bridge = value;
    } else if (arg == "--bridge-no-inotify") {
      o.bridge_no_inotify = value;
    } else if (arg == "--transactions") {
      // atoi gives 0 for text that is not a number, which max turns into 1; with zero rounds there
      // would be no samples. The latency count is then lowered to fit the total.
      o.transactions = std::max(1, std::atoi(value.c_str()));
      o.min_latency_transactions = std::min(o.min_latency_transactions, o.transactions);
    } else if (arg == "--budget") {
      o.budget_seconds = std::atof(value.c_str());
    } else if (arg == "--idle") {
      o.idle_seconds = std::atof(value.c_str());
    } else if (arg == "--floor-rounds") {
      o.floor_rounds = std::max(1, std::atoi(value.c_str()));
    } else {
      usage();
    }
  }
  return o;
}

std::string absolute(const std::string& path) {
  // An empty path stays empty, because an empty bridge_no_inotify means that measurement is
  // skipped.
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // Resolved now because the child changes to its work directory before execl, where a relative
  // path would no longer lead to the binary.
  options.bridge = absolute(options.bridge);
  options.bridge_no_inotify = absolute(options.bridge_no_inotify);
  // With SIGPIPE ignored, a write to a closed descriptor returns an error that write_all reports
  // through fail(), which cleans up, instead of killing the bench.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  signal(SIGHUP, on_stop_signal);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  char root[] = "/tmp/vbench.XXXXXX";
  if (!mkdtemp(root)) fail("mkdtemp: %s", std::strerror(errno));
  g_temp_root = root;
  const int64_t run_start = now_ns();

  // Floors.
  std::printf("floors: minimal responder and minimal inotify relay, %d rounds each\n",
              options.floor_rounds);
  Floors floors;
  floors.responder = measure_responder_floor(options);
  floors.relay = measure_relay_floor(options, g_temp_root + "/f");
  const Stats file_cost = measure_request_file_cost(options, g_temp_root + "/w");

  // The bridge with its directory watch.
  Session s;
  s.label = "inotify";
  s.binary = options.bridge;
  s.work_dir = g_temp_root + "/b";
  s.transaction_dir = g_temp_root + "/b/t/";
  std::printf("bridge: %s\n", s.binary.c_str());
  start_bridge(s, options);

  std::size_t wire_bytes = 0;
  // Not paced, and the times are thrown away. The byte count is the same for each transaction with
  // the same texts, so the last one stands for all.
  for (int i = 0; i < options.warmup; ++i) wire_bytes = run_transaction(s).wire_bytes;

  // Latencies: each step reaches a bridge that sleeps, as on a real line.
  const int paced_count = std::min(options.min_latency_transactions, options.transactions);
  const int64_t budget_ns = static_cast<int64_t>(options.budget_seconds * 1e9);
  std::printf("transactions: %d paced for latency, then back to back up to %d in all\n",
              paced_count, options.transactions);
  std::vector<int64_t> ready, accept, relay;
  int done = 0;
  s.paced = true;
  int64_t phase_start = now_ns();
  while (done < paced_count) {
    Transaction tx = run_transaction(s);
    ready.push_back(tx.ready_ns);
    accept.push_back(tx.accept_ns);
    relay.push_back(tx.relay_ns);
    ++done;
    // Tested after a transaction, so at least one is measured whatever the budget. The
    // back-to-back phase restarts the clock and gets the full budget again.
    if (now_ns() - phase_start > budget_ns) break;
  }
  const int paced_done = done;
  // Taken between the phases as the baseline for the growth figure. The count is the number of
  // paced transactions done, which is below 1000 in a short or early-stopped run.
  Memory at_1000 = read_memory(s.pid);

  // Throughput and memory: back to back, as fast as the bridge answers.
  s.paced = false;
  std::vector<int64_t> ready_b, accept_b, relay_b, cleanup_b;
  // Read directly around the loop, so the bridge's CPU time per transaction excludes the warm-up
  // and the paced phase.
  const CpuTime cpu_before = read_cpu(s.pid);
  phase_start = now_ns();
  while (done < options.transactions) {
    Transaction tx = run_transaction(s);
    ready_b.push_back(tx.ready_ns);
    accept_b.push_back(tx.accept_ns);
    relay_b.push_back(tx.relay_ns);
    cleanup_b.push_back(tx.cleanup_ns);
    ++done;
    if (now_ns() - phase_start > budget_ns) break;
  }
  const int back_to_back = done - paced_done;
  const int64_t phase_ns = now_ns() - phase_start;
  const CpuTime cpu_after = read_cpu(s.pid);
  Memory at_end = read_memory(s.pid);

  std::printf("idle: %.0f s with an empty directory, %.0f s with %d unrelated files\n",
              options.idle_seconds, options.idle_seconds, UNRELATED_FILES);
  // The authorizer is done; its watch would only fill up with the files below.
  close(s.ino);
  s.ino = -1;
  IdleCpu idle_empty = measure_idle(s, options.idle_seconds);
  create_unrelated_files(s.transaction_dir);
  // Gives the bridge a second to deal with the events from 10,000 new files; measure_idle adds
  // another before it reads the CPU counters.
  idle_for(s, 1000000000LL);
  IdleCpu idle_full = measure_idle(s, options.idle_seconds);
  Memory after_idle = read_memory(s.pid);
  stop_bridge(s);

  int pacing_timeouts = s.pacing_timeouts;
  // The bridge that only looks at the directory on its timer.
  Stats relay_off;
  bool have_off = !options.bridge_no_inotify.empty();
  if (have_off) {
    Session n;
    n.label = "no-inotify";
    n.binary = options.bridge_no_inotify;
    n.work_dir = g_temp_root + "/n";
    n.transaction_dir = g_temp_root + "/n/t/";
    std::printf("bridge without inotify: %s\n", n.binary.c_str());
    start_bridge(n, options);
    n.paced = true;
    // Three unrecorded transactions as warm-up, fewer than for the first bridge because each may
    // wait for a directory timer.
    for (int i = 0; i < 3; ++i) run_transaction(n);
    std::vector<int64_t> off;
    const int64_t start = now_ns();
    const int64_t budget = static_cast<int64_t>(options.no_inotify_budget_seconds * 1e9);
    while (static_cast<int>(off.size()) < options.no_inotify_transactions) {
      off.push_back(run_transaction(n).relay_ns);
      // The budget applies once 20 samples exist, so a slow bridge still yields a usable median;
      // otherwise the loop ends at no_inotify_transactions.
      if (off.size() >= 20 && now_ns() - start > budget) break;
    }
    pacing_timeouts += n.pacing_timeouts;
    stop_bridge(n);
    relay_off = stats_of(off);
  }

  // Figures.
  Stats st_ready = stats_of(ready), st_accept = stats_of(accept), st_relay = stats_of(relay);
  const Stats& fr = floors.responder;
  const Stats& fi = floors.relay;
  // Returns 0 when the floor is 0, avoiding a division by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double tx_ms = back_to_back > 0 ? ns_to_ms(phase_ns) / back_to_back : 0;
  const double tps = tx_ms > 0 ? 1000.0 / tx_ms : 0;
  // Each byte takes 10 bit times on the line: a start bit, 8 data bits and a stop bit. For 90
  // bytes that is 900 / 9600 s = 93.75 ms. Against it, 0.2 ms per transaction is a share of about
  // 0.21 %.
  const double wire_ms = static_cast<double>(wire_bytes) * 10.0 / 9600.0 * 1000.0;
  const double share = 100.0 * tx_ms / wire_ms;

  figure("floor_responder_median", fr.median_ms, "ms", "floor: minimal responder, median");
  figure("floor_responder_p99", fr.p99_ms, "ms", "floor: minimal responder, p99");
  figure("floor_relay_median", fi.median_ms, "ms", "floor: minimal inotify relay, median");
  figure("floor_relay_p99", fi.p99_ms, "ms", "floor: minimal inotify relay, p99");
  figure("request_file_median", file_cost.median_ms, "ms", "cost: write+rename a request file, median");
  figure("request_file_p99", file_cost.p99_ms, "ms", "cost: write+rename a request file, p99");
  figure("transactions_paced", paced_done, "count", "transactions for latency (paced)");

  double r;
  figure("ready_latency_median", st_ready.median_ms, "ms", "ready latency, median");
  figure("ready_latency_p99", st_ready.p99_ms, "ms", "ready latency, p99");
  r = ratio(st_ready.median_ms, fr.median_ms);
  figure("ready_ratio_median", r, "x", "ready / responder floor, median", "< 2x", r < 2);
  r = ratio(st_ready.p99_ms, fr.p99_ms);
  figure("ready_ratio_p99", r, "x", "ready / responder floor, p99", "< 5x", r < 5);

  figure("accept_latency_median", st_accept.median_ms, "ms", "accept latency, median");
  figure("accept_latency_p99", st_accept.p99_ms, "ms", "accept latency, p99");
  r = ratio(st_accept.median_ms, fr.median_ms);
  figure("accept_ratio_median", r, "x", "accept / responder floor, median", "< 3x", r < 3);
  r = ratio(st_accept.p99_ms, fr.p99_ms);
  figure("accept_ratio_p99", r, "x", "accept / responder floor, p99", "< 5x", r < 5);

  figure("relay_latency_median", st_relay.median_ms, "ms", "relay latency, median");
  figure("relay_latency_p99", st_relay.p99_ms, "ms", "relay latency, p99");
  r = ratio(st_relay.median_ms, fi.median_ms);
  figure("relay_ratio_median", r, "x", "relay / inotify relay floor, median", "< 2x", r < 2);
  r = ratio(st_relay.p99_ms, fi.p99_ms);
  figure("relay_ratio_p99", r, "x", "relay / inotify relay floor, p99", "< 5x", r < 5);

  if (have_off) {
    figure("relay_latency_noinotify_median", relay_off.median_ms, "ms",
           "relay latency, inotify off, median", "< 100 ms", relay_off.median_ms < 100);
    figure("relay_latency_noinotify_p99", relay_off.p99_ms, "ms", "relay latency, inotify off, p99");
    figure("noinotify_transactions", static_cast<double>(relay_off.count), "count",
           "transactions measured, inotify off");
  }

  figure("transactions_back_to_back", back_to_back, "count", "transactions back to back");
  figure("transactions_per_second", tps, "1/s", "transactions per second");
  figure("transaction_time", tx_ms, "ms", "time per transaction");
  figure("wire_time_9600", wire_ms, "ms", "wire time at 9600 baud (bytes both ways)");
  figure("wire_bytes", static_cast<double>(wire_bytes), "count", "bytes of one transaction");
  figure("bridge_share", share, "%", "transaction time / wire time", "< 0.5 %", share < 0.5);
  // What of that time is the bridge's own: its CPU time, and the POS's waits on it.
  if (back_to_back > 0 && cpu_before.runtime_ns >= 0 && cpu_after.runtime_ns >= 0) {
    // Divided by the number of transactions, since the counters cover the whole phase. Unlike
    // tx_ms it leaves out the bench's own work, such as writing answer files.
    double cpu_ms = ns_to_ms(cpu_after.runtime_ns - cpu_before.runtime_ns) / back_to_back;
    figure("bridge_cpu_per_transaction", cpu_ms, "ms", "  bridge CPU time per transaction");
    figure("bridge_cpu_share", 100.0 * cpu_ms / wire_ms, "%", "  bridge CPU time / wire time");
  }
  double wait_ms = st_ready.median_ms + st_accept.median_ms + st_relay.median_ms;
  figure("pos_wait_share", 100.0 * wait_ms / wire_ms, "%",
         "  POS waits (3 medians, paced) / wire time");
  Stats b_ready = stats_of(ready_b), b_accept = stats_of(accept_b), b_relay = stats_of(relay_b);
  figure("ready_latency_b2b_median", b_ready.median_ms, "ms", "  ready latency back to back, median");
  figure("accept_latency_b2b_median", b_accept.median_ms, "ms", "  accept latency back to back, median");
  figure("relay_latency_b2b_median", b_relay.median_ms, "ms", "  relay latency back to back, median");
  figure("relay_latency_b2b_p99", b_relay.p99_ms, "ms", "  relay latency back to back, p99");
  figure("relay_latency_b2b_max", b_relay.max_ms, "ms", "  relay latency back to back, max");
  figure("cleanup_b2b_median", stats_of(cleanup_b).median_ms, "ms",
         "  answer read -> answer file deleted, median");

  figure("idle_cpu_empty", idle_empty.percent(), "%", "idle CPU, empty directory", "< 0.1 %",
         idle_empty.percent() < 0.1);
  figure("idle_cpu_empty_stat", idle_empty.stat_percent, "%", "  the same from utime+stime (ticks)");
  figure("idle_cpu_10000_files", idle_full.percent(), "%", "idle CPU, 10,000 unrelated files",
         "< 0.5 %", idle_full.percent() < 0.5);
  figure("idle_cpu_10000_files_stat", idle_full.stat_percent, "%",
         "  the same from utime+stime (ticks)");

  // VmHWM is a high-water mark that does not fall during normal running, so the latest reading
  // covers the earlier ones. The reading before the idle phase is used if the later one failed.
  Memory peak = after_idle.hwm_kb >= 0 ? after_idle : at_end;
  figure("peak_rss", static_cast<double>(peak.hwm_kb), "kB", "peak resident memory (VmHWM)",
         "< 8192 kB", peak.hwm_kb < 8192);
  char label[64];
  std::snprintf(label, sizeof label, "resident after %d (VmRSS)", paced_done);
  // The name is fixed while the label carries the real count, so scripts find the figure in a
  // shortened run too.
  figure("rss_after_1000", static_cast<double>(at_1000.rss_kb), "kB", label);
  std::snprintf(label, sizeof label, "peak resident after %d (VmHWM)", paced_done);
  figure("peak_rss_after_1000", static_cast<double>(at_1000.hwm_kb), "kB", label);
  std::snprintf(label, sizeof label, "resident after %d (VmRSS)", done);
  figure("rss_after_all", static_cast<double>(at_end.rss_kb), "kB", label, "< 8192 kB",
         at_end.rss_kb < 8192);
  std::snprintf(label, sizeof label, "peak resident after %d (VmHWM)", done);
  figure("peak_rss_after_all", static_cast<double>(at_end.hwm_kb), "kB", label);
  long growth = at_end.rss_kb - at_1000.rss_kb;
  std::snprintf(label, sizeof label, "resident growth %d -> %d", paced_done, done);
  // Judged only in a run of at least 10,000 transactions with 1,000 or more of them paced;
  // otherwise -1 prints the growth without a verdict. A bridge that shrank also counts as met.
  figure("rss_growth", static_cast<double>(growth), "kB", label, "0 kB",
         done >= 10000 && paced_done >= 1000 ? growth <= 0 : -1);
  figure("pacing_timeouts", pacing_timeouts, "count", "steps where the bridge did not sleep");
  figure("bench_seconds", ns_to_ms(now_ns() - run_start) / 1000.0, "s", "bench run time");

  print_report();
  if (done < options.transactions || paced_done < paced_count) {
    std::printf("note: stopped after %d paced and %d back-to-back transactions (time budget)\n",
                paced_done, back_to_back);
  }
  clean_up();
  return 0;
}
