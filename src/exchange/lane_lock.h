// One bridge per transaction directory. Two lanes set up alike would otherwise
// share the exchange names: one lane's request replaces the other's, and the
// answer goes to whichever lane looks first.
#pragma once

#include <string>
#include <sys/types.h>

#include "exchange/paths.h"

namespace velmorad::exchange {

struct LaneLock {
  int fd = -1;
  std::string path;  // the lock file, beside the exchange files
};

enum LaneLockResult {
  LANE_LOCK_TAKEN,        // this bridge is the only one on the directory
  LANE_LOCK_HELD,         // another bridge holds it: `holder` is its PID (0 if unknown)
  LANE_LOCK_UNAVAILABLE,  // no lock could be made (directory missing, read-only, ...)
};

// The hidden lock file for the exchange names of `paths`: ".velmorad.lock" in a
// directory prefix ending in '/', else the prefix's last part glued in front, so
// two prefixes that glue different names onto one directory do not collide.
std::string lane_lock_path(const ExchangePaths& paths);

// Takes the lock without waiting and writes this process's PID into it. A lock
// that another process holds gives LANE_LOCK_HELD with its PID; a lock file left
// by a bridge that has ended is taken over (the kernel drops its lock with it).
// LANE_LOCK_UNAVAILABLE carries the errno in `error_number`: the caller runs on
// without the guard rather than refusing a directory that may appear later.
LaneLockResult lane_lock_take(LaneLock& lock, const ExchangePaths& paths, pid_t& holder,
                              int& error_number);

// Drops the lock; the file stays (removing it would let a third bridge lock a
// new file while a second still waits on the old one).
void lane_lock_release(LaneLock& lock);

}  // namespace velmorad::exchange
