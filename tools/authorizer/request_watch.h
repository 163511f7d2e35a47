// Watching the transaction directory for the request file.
// request_watch.cpp on Linux, request_watch_win32.cpp on Windows; what makes no
// system call is in request_watch_common.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace velmorad::authorizer {

// Which file a name stands for, and as it was last written: a request left in
// place is told apart from a new one written under the same name.
struct RequestIdentity {
  uint64_t file = 0;     // the inode on Linux, the file index on Windows
  int64_t written = 0;   // the modification time in the platform's finest unit
};

struct RequestWatch {
  std::string dir;
  // What wakes the wait when the directory changes: the inotify descriptor on
  // Linux, the change notification's HANDLE on Windows; -1: timed looks only.
  intptr_t notifier = -1;
  // A request left in place (silent mode) is handed out once, not at every look:
  // the file last handed out.
  bool hand_out_once = false;
  bool seen_request = false;
  RequestIdentity seen;
};

// An empty string when the directory can be used for the exchange, else the
// reason in words.
std::string directory_problem(const std::string& dir);

// Watches `dir` for changes where it can; timed looks serve where it cannot.
RequestWatch open_request_watch(const std::string& dir, bool hand_out_once);
void close_request_watch(RequestWatch& watch);

// The name under which a request waits in the directory (any case of
// ICVER001.REQ), or "" when there is none to hand out.
std::string next_request(RequestWatch& watch);

// Waits until the directory changes, a stop signal comes or a look is due.
void wait_for_change(RequestWatch& watch);

// The request line from the file at `path`: its text up to the first line end
// (the bridge stores the line without one), CR bytes dropped, a Ctrl-Z ending
// it. False when the file is gone or cannot be read.
bool read_request_line(const std::string& path, std::string& line);

// Takes the request out of the directory once it has been read.
void remove_request(const std::string& path);

}  // namespace velmorad::authorizer
