// Run-wide state of the file exchange beyond the paths and the deadline.
#pragma once

#include <cstdint>
#include <string>

#include "exchange/watch.h"

namespace velmorad::exchange {

// Which file an entry was when it was looked at: the same name can be a new file.
struct FileIdentity {
  bool known = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

// What the relay remembers between passes: the answer file seen growing, and the
// files it has already acted on but could not delete.
struct ExchangeState {
  ExchangeWatch watch;
  // An answer without its first LF yet: the file and the size it had since when.
  bool answer_tracked = false;
  uint64_t answer_device = 0;
  uint64_t answer_inode = 0;
  int64_t answer_size = 0;
  int64_t answer_size_since_ms = 0;
  int64_t answer_stable_ms = ANSWER_STABLE_MS;  // the stable time that applies to it
  // An answer already sent (or answered "POS ERROR") that could not be deleted.
  FileIdentity answer_done;
  // A request already timed out that could not be deleted.
  FileIdentity request_done;
  // The answer and the timed-out request as last found, spelled as in the directory.
  std::string answer_path;
  std::string request_path;
};

}  // namespace velmorad::exchange
