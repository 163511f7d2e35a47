#include "bridge_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floors.h"
#include "idle_floor.h"
#include "process.h"

namespace velmorad::bench {

namespace {

constexpr int64_t QUIET_START_NS = 500000000LL;  // drew something, then nothing this long
constexpr int64_t STOP_WAIT_NS = 3000000000LL;

// The directories, the POS line and the authorizer's watch, common to both kinds.
void prepare_subject(Subject& s, const Options& options) {
  make_directory(s.work_dir);
  make_directory(s.transaction_dir.substr(0, s.transaction_dir.size() - 1));
  s.pos = open_raw_pty();
  s.step_timeout_ms = options.step_timeout_ms;
  open_authorizer(s);
}

// Kept open so that pacing reads the state with one pread().
void open_stat(Subject& s) {
  s.stat_fd = open(("/proc/" + std::to_string(s.pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
}

// VELMORAD.SET in the bridge's working directory: the POS's line and the directory.
void write_settings(const Subject& s) {
  const std::string& directory = s.bridge_dir.empty() ? s.transaction_dir : s.bridge_dir;
  for (const std::string& value : {s.pos.slave_name, directory}) {
    if (value.size() + 22 > 78) fail("path too long for a settings line: %s", value.c_str());
  }
  std::string text = "SerialDevice=" + s.pos.slave_name + "\r\n" +
                     "TransactionDirectory=" + directory + "\r\n" +
                     "TimeoutSeconds=60\r\nEND\r\n";
  write_file(s.work_dir + "/VELMORAD.SET", text.c_str());
}

// Started once it has drawn its screen: by then its port is open and set up.
void wait_bridge_drawn(Subject& s, const Options& options) {
  const ScreenShare& share = *s.screen.share;
  int64_t deadline = now_ns() + options.start_timeout_ms * 1000000LL;
  int64_t quiet_since = now_ns();
  uint64_t seen = 0;
  while (!share.initialized.load()) {
    int64_t t = now_ns();
    uint64_t bytes = share.bytes.load();
    if (bytes != seen) {
      seen = bytes;
      quiet_since = t;
    } else if (seen > 0 && t - quiet_since > QUIET_START_NS) {
      return;
    }
    if (share.closed.load()) subject_fail(s, "the bridge closed its terminal while starting");
    if (t >= deadline) subject_fail(s, "the bridge did not start");
    usleep(5000);
  }
}

// Forks `child` (which never returns) in the subject's working directory under a
// pseudo-terminal of 80 x 25, with the screen drain on the terminal, and returns once
// something has been drawn there and gone quiet.
template <typename Child>
void start_on_terminal(Subject& s, const Options& options, Child child) {
  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  std::fflush(stdout);
  std::fflush(stderr);
  int tty = -1;
  pid_t pid = forkpty(&tty, nullptr, nullptr, &size);
  if (pid < 0) fail("forkpty: %s", std::strerror(errno));
  if (pid == 0) {
    if (chdir(s.work_dir.c_str()) != 0) _exit(126);
    child(s);
  }
  add_child(pid);
  s.pid = pid;
  open_stat(s);
  set_nonblocking_cloexec(tty);
  s.screen = start_screen_drain(tty);
  close(tty);  // the drain holds the terminal from here on
  wait_bridge_drawn(s, options);
}

// Reaps the bridge after SIGTERM, or kills it after STOP_WAIT_NS; notes either on
// stderr unless it exited 0.
void wait_ended(Subject& s) {
  int64_t deadline = now_ns() + STOP_WAIT_NS;
  int status = 0;
  while (now_ns() < deadline) {
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "velmorad-bench: note: the %s bridge %s on SIGTERM\n", s.label,
                     exit_text(status).c_str());
      }
      forget_child(s.pid);
      return;
    }
    usleep(20000);
  }
  end_child(s.pid);
  std::fprintf(stderr, "velmorad-bench: note: the %s bridge did not end on SIGTERM\n", s.label);
}

}  // namespace

Subject make_subject(const char* label, SubjectKind kind, const std::string& binary, const std::string& work_dir) {
  Subject s;
  s.label = label;
  s.kind = kind;
  s.binary = binary;
  s.work_dir = work_dir;
  s.transaction_dir = work_dir + "/t/";
  return s;
}

void start_bridge(Subject& s, const Options& options) {
  if (access(s.binary.c_str(), X_OK) != 0) {
    fail("the bridge binary %s cannot be run: %s", s.binary.c_str(), std::strerror(errno));
  }
  prepare_subject(s, options);
  write_settings(s);

  start_on_terminal(s, options, [](const Subject& child) {
    setenv("TERM", "xterm", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    signal(SIGPIPE, SIG_DFL);
    execl(child.binary.c_str(), child.binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
}

void start_idle_floor(Subject& s, const std::string& directory, IdleFloorWork work, const Options& options) {
  s.transaction_dir = directory;
  prepare_subject(s, options);
  close_authorizer(s);  // nothing is asked of it
  start_on_terminal(s, options, [work](const Subject& child) {
    close_inherited_descriptors();
    run_idle_floor(child.pos.slave_name, child.transaction_dir, work);
  });
}

void start_floor(Subject& s, const Options& options) {
  prepare_subject(s, options);
  pid_t pid = fork_child();
  if (pid == 0) {
    close_inherited_descriptors();
    run_floor(s.pos.slave_name, s.transaction_dir);
  }
  s.pid = pid;
  open_stat(s);
  // It writes '+' once its watch is in place.
  char mark = 0;
  int64_t deadline = now_ns() + options.start_timeout_ms * 1000000LL;
  while (mark != '+') {
    if (now_ns() >= deadline) subject_fail(s, "the floor did not start");
    struct pollfd p {s.pos.master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && read(s.pos.master, &mark, 1) != 1) mark = 0;
  }
}

void open_authorizer(Subject& s) {
  close_authorizer(s);
  s.authorizer.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.authorizer.watch < 0 ||
      inotify_add_watch(s.authorizer.watch, s.transaction_dir.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
    fail("inotify on %s: %s", s.transaction_dir.c_str(), std::strerror(errno));
  }
}

void close_authorizer(Subject& s) {
  if (s.authorizer.watch >= 0) close(s.authorizer.watch);
  s.authorizer.watch = -1;
}

void stop_subject(Subject& s) {
  if (s.pid > 0) {
    if (s.kind == SUBJECT_BRIDGE) {
      kill(s.pid, SIGTERM);
      wait_ended(s);
    } else {
      end_child(s.pid);
    }
    s.pid = -1;
  }
  stop_screen_drain(s.screen);
  close_authorizer(s);
  for (int* fd : {&s.pos.master, &s.pos.slave, &s.stat_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

char subject_state(const Subject& s) {
  char text[512];
  ssize_t n = pread(s.stat_fd, text, sizeof text - 1, 0);
  if (n <= 0) return '?';
  text[n] = '\0';
  const char* paren = std::strrchr(text, ')');
  return paren && paren[1] == ' ' ? paren[2] : '?';
}

void subject_fail(Subject& s, const char* what) {
  std::string state = "is still running";
  int status = 0;
  bool closed = s.screen.share && s.screen.share->closed.load();
  for (int i = 0; s.pid > 0 && i < (closed ? 20 : 1); ++i) {  // a closed terminal: it is ending
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      state = exit_text(status);
      forget_child(s.pid);
      s.pid = -1;
      break;
    }
    usleep(10000);
  }
  std::string screen = screen_text(s.screen, 600);
  fail("%s (%s %s %s; POS line buffer \"%s\"; its terminal showed: %s)", what, s.label,
       s.kind == SUBJECT_FLOOR ? "(the minimal bridge)" : s.binary.c_str(), state.c_str(), s.pos_buffer.c_str(),
       s.kind == SUBJECT_FLOOR ? "(none)" : screen.empty() ? "nothing" : screen.c_str());
}

}  // namespace velmorad::bench
