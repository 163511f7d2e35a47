// One bridge per transaction directory. Two lanes set up alike would otherwise
// share the exchange names: one lane's request replaces the other's, and the
// answer goes to whichever lane looks first.
//
// The lock file lies beside the exchange files, often on a share. A call on a
// share that stops answering can wait for as long as the share does, and a file
// of a FUSE share is flushed when it is closed, even by the kernel at a process's
// exit. So the bridge never opens the lock file itself: a small process of its
// own (the keeper) takes the lock, holds it while the bridge runs and lets go of
// it when the bridge ends, however it ends. A keeper caught on a frozen share is
// left to finish by itself; it never holds the bridge up.
//
// On Windows (lane_lock_win32.cpp) the lock is a byte-range lock on the same file,
// held by the bridge's own process through the file's handle: Windows drops it
// when the process ends however it ends, and on a share the server enforces it.
// A thread of the bridge makes the looks and takes the lock, so that the wait
// for a share stays bounded in the same way; there is no keeper process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "exchange/paths.h"
#include "exchange/probe.h"

namespace velmorad::exchange {

struct LaneLock {
  pid_t keeper = -1;  // the process that holds the lock, -1 when none (always on Windows)
  // Linux: the bridge's end of the socket to the keeper. Windows: the lock file's
  // HANDLE as HandleToLong gives it (handle values fit 32 bits by Windows' own
  // rule). -1 when none.
  int link = -1;
  std::string path;   // the lock file, beside the exchange files
  bool read_only = false;  // the file could only be opened for reading: no PID written
  DirectoryLooks looks;    // what the keeper found of the directory, just before the lock
};

enum LaneLockResult {
  LANE_LOCK_TAKEN,          // this bridge is the only one on the directory
  LANE_LOCK_HELD,           // another bridge holds it: `holder` is its PID (0 if unknown)
  LANE_LOCK_UNAVAILABLE,    // no lock could be taken: `error_number` says why
  LANE_LOCK_NOT_ANSWERING,  // the directory did not answer in time
};

// How long lane_lock_take waits for the keeper's word: a share that takes longer
// to open one file does not answer.
constexpr int64_t LANE_LOCK_ANSWER_MS = 5000;
// How long lane_lock_release waits for the keeper to end.
constexpr int64_t LANE_LOCK_RELEASE_MS = 200;

// The hidden lock file for the exchange names of `paths`: ".velmorad.lock" in a
// directory prefix ending in '/', else the prefix's last part glued in front, so
// two prefixes that glue different names onto one directory do not collide.
std::string lane_lock_path(const ExchangePaths& paths);

// Starts the keeper, which looks at the directory (`lock.looks`: start-up's looks,
// made there so that the bridge's own process need not touch a share), then takes
// the lock without waiting and writes this process's PID into it. A lock file this user may not write (one left by a run
// as root) is locked all the same, opened for reading. A lock that another
// process holds gives LANE_LOCK_HELD with its PID, when that process still runs;
// a lock file left by a bridge that has ended is taken over (the kernel drops its
// lock with it). LANE_LOCK_UNAVAILABLE carries the errno in `error_number`.
// Waits `answer_ms` at the most, in a poll, never in a call on the directory.
// Call it while the process has no threads: the keeper is forked.
LaneLockResult lane_lock_take(LaneLock& lock, const ExchangePaths& paths, pid_t& holder,
                              int& error_number, int64_t answer_ms = LANE_LOCK_ANSWER_MS);

// Tells the keeper to let go and waits up to LANE_LOCK_RELEASE_MS for it to end.
// The file stays (removing it would let a third bridge lock a new file while a
// second still waits on the old one).
void lane_lock_release(LaneLock& lock);

}  // namespace velmorad::exchange
