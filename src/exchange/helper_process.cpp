/*
 * Ties a forked child's life to its parent's, then cuts off its signals and standard streams.
 */
#include "exchange/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmorad::exchange {

void become_helper_process(pid_t bridge, const char* name) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after the prctl: a parent that ended before it triggers no signal.
  if (getppid() != bridge) _exit(0);
  prctl(PR_SET_NAME, name);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);  // the threads it starts inherit it
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  // If open returned 0 to 2, null is itself a standard stream and stays open.
  if (null > 2) close(null);
}

}  // namespace velmorad::exchange
