#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "bridge/run_bridge_platform.h"

namespace velmorad::bridge {

void ignore_terminal_stop() {
  // A bridge stopped from outside answers no POS; and with the stop ignored,
  // curses leaves its stop handler out and no update costs two sigactions.
  // SIGSTOP still stops it for a debugger.
  std::signal(SIGTSTP, SIG_IGN);
}

std::string share_end_text(const exchange::ExchangeWorker& worker) {
  const int status = worker.lost_status;
  char text[128];
  if (status >= 0 && WIFSIGNALED(status)) {
    std::snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
    return text;
  }
  if (status >= 0 && WIFEXITED(status)) {
    std::snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    return text;
  }
  return "how is not known";
}

}  // namespace velmorad::bridge
