// Watching the transaction directory for the request file.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

namespace velmorad::authorizer {

struct RequestWatch {
  std::string dir;
  int inotify_fd = -1;  // -1: timed looks only
  // A request left in place (silent mode) is handed out once, not at every look:
  // the file last handed out, told apart by inode and modification time.
  bool hand_out_once = false;
  bool seen_request = false;
  ino_t seen_inode = 0;
  struct timespec seen_mtime {};
};

// Watches `dir` with inotify where it can; timed looks serve where it cannot.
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

}  // namespace velmorad::authorizer
