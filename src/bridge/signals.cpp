#include "bridge/signals.h"
#include "bridge/signals_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/clock.h"

namespace velmorad::bridge {

namespace {

// A signal handler can reach only what is global; these two are the whole of it.
volatile std::sig_atomic_t signal_seen = 0;  // the first shutdown signal's number
int wake_pipe[2] = {-1, -1};

const int shutdown_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void on_shutdown_signal(int signal_number) {
  int saved_errno = errno;
  if (signal_seen == 0) signal_seen = signal_number;
  if (wake_pipe[1] >= 0) {
    char byte = 1;
    // A full pipe refuses the byte without blocking, and is readable already. The failed write may
    // change errno, which the interrupted code could be about to read.
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace

bool install_shutdown_signals() {
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : shutdown_signals) sigaction(signal_number, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

int shutdown_signal_fd() { return wake_pipe[0]; }

intptr_t shutdown_signal_handle() { return wake_pipe[0]; }

bool shutdown_requested() {
  char buffer[64];
  while (wake_pipe[0] >= 0 && read(wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
  return signal_seen != 0;
}

int shutdown_signal_number() { return signal_seen; }

namespace {

sigset_t shutdown_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : shutdown_signals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

bool block_shutdown_signals(sigset_t& wait_mask) {
  const sigset_t block = shutdown_signal_set();
  if (pthread_sigmask(SIG_BLOCK, &block, &wait_mask) != 0) return false;
  // wait_mask holds the caller's previous mask here, so other signals it had blocked stay blocked
  // during the wait.
  for (int signal_number : shutdown_signals) sigdelset(&wait_mask, signal_number);
  return true;
}

void remove_shutdown_signals() {
  for (int signal_number : shutdown_signals) std::signal(signal_number, SIG_DFL);
  const sigset_t block = shutdown_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

bool wait_for_shutdown_ms(int64_t ms) {
  const int64_t until = base::ms_clock() + ms;
  while (signal_seen == 0) {
    const int64_t left = until - base::ms_clock();
    if (left <= 0) return true;
    struct pollfd p {wake_pipe[0], POLLIN, 0};
    // A signal landing just after the check has left its byte in the pipe, so poll returns at
    // once. With 2500 ms left the waits are 1000, 1000 and 500.
    poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
  }
  return false;
}

}  // namespace velmorad::bridge
