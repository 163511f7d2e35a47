/*
 * Turns a stop signal into a flag and a byte in a pipe, so that code polling that pipe wakes at
 * once. The handlers go in only after the pipe is made. Nothing here reads the byte, so the
 * descriptor stays readable for later waits.
 */
#include "common/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"

namespace velmorad::tools {

namespace {

// A signal handler can reach nothing else: these two are the whole shared state.
volatile sig_atomic_t g_stop = 0;
int g_wake_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  g_stop = 1;
  if (g_wake_pipe[1] >= 0) {
    int saved = errno;
    // The pipe is non-blocking, so a full one cannot hang the handler.
    ssize_t ignored = write(g_wake_pipe[1], "x", 1);
    (void)ignored;
    errno = saved;
  }
}

}  // namespace

bool install_stop_signals() {
  if (pipe(g_wake_pipe) != 0) return false;
  fcntl(g_wake_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool stop_requested() { return g_stop != 0; }

int stop_wake_fd() { return g_wake_pipe[0]; }

bool pause_ms(int64_t ms) {
  int64_t until = now_ms() + ms;
  while (!g_stop) {
    int64_t left = until - now_ms();
    if (left <= 0) return true;
    struct pollfd p {g_wake_pipe[0], POLLIN, 0};
    // A signal landing just after the flag test still ends this wait, since its byte is in the
    // pipe.
    poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
  }
  return false;
}

}  // namespace velmorad::tools
