// One program under measurement (the real bridge, or the floor) with everything the
// bench keeps around it: the POS's pseudo-terminal, the transaction directory, the
// authorizer's watch on it and, for the bridge, the terminal it draws on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "io.h"
#include "screen_drain.h"

namespace velmorad::bench {

enum SubjectKind { SUBJECT_BRIDGE, SUBJECT_FLOOR };

// The instant authorizer's view of the current transaction.
struct Authorizer {
  int watch = -1;              // inotify on the transaction directory
  bool armed = false;          // a transaction is under way
  bool request_seen = false;   // the request's event came
  bool request_taken = false;  // read and deleted
  std::string request_text;
  int64_t answer_placed_ns = 0;
  bool answer_deleted = false;
};

struct Subject {
  const char* label = "";
  SubjectKind kind = SUBJECT_BRIDGE;
  std::string binary;           // the bridge's executable; empty for the floor
  std::string work_dir;         // its current directory, with the settings file
  std::string transaction_dir;  // with its trailing slash; where the authorizer works
  std::string bridge_dir;       // the same directory as the bridge is told it; "" = the same path
  const char* answer_text = nullptr;  // the answer file's bytes; nullptr: the usual ones
  pid_t pid = -1;
  int stat_fd = -1;             // /proc/<pid>/stat, for its scheduler state
  ScreenDrain screen;           // reads the bridge's terminal; none for the floor
  PtyPair pos;                  // the POS's line: the bench holds the master
  std::string pos_buffer;       // bytes from the subject not yet taken as lines
  int64_t pos_first_ns = 0;     // the read that made pos_buffer non-empty
  int64_t pos_last_ns = 0;      // the latest read into pos_buffer
  Authorizer authorizer;
  bool paced = false;           // wait for the subject to sleep before each step
  int pacing_timeouts = 0;      // steps where it did not go to sleep within a second
  int step_timeout_ms = 5000;
};

}  // namespace velmorad::bench
