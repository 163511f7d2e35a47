/*
 * Keeps a fixed table of child processes that every way out goes through: clean_up() kills and
 * reaps what is in it, and the stop signal handler kills from the same table. A child must
 * therefore be entered right after it is made and leave the table once it is reaped, or a later
 * kill could hit a process that was given the same number.
 */
#include "process.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "io.h"

namespace velmorad::bench {

namespace {

// Plain array so the signal handler may walk it.
constexpr int MAX_CHILDREN = 16;
volatile pid_t g_children[MAX_CHILDREN] = {};
std::string g_temp_root;
std::function<void()> g_clean_up_hook;

void kill_children() {
  for (auto& slot : g_children) {
    pid_t pid = slot;
    if (pid > 0) {
      kill(pid, SIGKILL);
      // SIGKILL can't be caught, so this wait ends soon; it also keeps the child from staying a
      // zombie.
      waitpid(pid, nullptr, 0);
      slot = 0;
    }
  }
}

// Uses only kill() and _exit(), which a signal handler may call; the hook and the directory
// removal allocate and do not belong here.
extern "C" void on_stop_signal(int) {
  for (auto& slot : g_children) {
    pid_t pid = slot;
    if (pid > 0) kill(pid, SIGKILL);
  }
  _exit(1);
}

}  // namespace

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double ns_to_ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void set_temp_root(const std::string& path) { g_temp_root = path; }

const std::string& temp_root() { return g_temp_root; }

void set_clean_up_hook(std::function<void()> hook) { g_clean_up_hook = std::move(hook); }

void clean_up() {
  if (g_clean_up_hook) {
    // Moved out and cleared before the call, so a hook that ends in fail() and comes back here
    // does not run twice.
    std::function<void()> hook = std::move(g_clean_up_hook);
    g_clean_up_hook = nullptr;
    hook();
  }
  kill_children();
  if (!g_temp_root.empty()) remove_tree(g_temp_root);
  g_temp_root.clear();
}

void fail(const char* format, ...) {
  char text[1536];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fflush(stdout);
  std::fprintf(stderr, "velmorad-bench: FAILED: %s\n", text);
  clean_up();
  std::exit(1);
}

void install_stop_signals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  signal(SIGHUP, on_stop_signal);
}

void add_child(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
  // The new child found no slot, so clean_up() would not know it; it is killed here first.
  kill(pid, SIGKILL);
  fail("more than %d children", MAX_CHILDREN);
}

void forget_child(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == pid) slot = 0;
  }
}

pid_t fork_child() {
  // Text still buffered would be copied into the child and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) fail("fork: %s", std::strerror(errno));
  if (pid > 0) add_child(pid);
  return pid;
}

void end_child(pid_t pid) {
  // kill() takes 0 and negative numbers as process groups, or as every process for -1.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  forget_child(pid);
}

void close_inherited_descriptors() { closefrom(3); }

int keep_only_descriptor(int keep) {
  constexpr int KEPT = 3;
  if (keep != KEPT) {
    // _exit() skips the exit handlers and stdio buffers inherited from the parent.
    if (dup2(keep, KEPT) < 0) _exit(126);
  }
  closefrom(KEPT + 1);
  return KEPT;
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

}  // namespace velmorad::bench
