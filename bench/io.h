// Descriptors, files and pseudo-terminals as the bench uses them. Every failure here
// is the bench's own set-up failing, so these end the run through fail().
#pragma once

#include <cstddef>
#include <string>

namespace velmorad::bench {

// O_NONBLOCK and FD_CLOEXEC on `fd`.
void set_nonblocking_cloexec(int fd);

// Writes all `count` bytes, waiting out EAGAIN; `what` names the target in a failure.
void write_all(int fd, const char* bytes, std::size_t count, const char* what);

// Creates or empties `path` and writes `text` into it.
void write_file(const std::string& path, const char* text);

// The whole file, or "" when it cannot be opened.
std::string read_file(const std::string& path);

// True when anything (a link included) has that name.
bool file_exists(const std::string& path);

// mkdir with mode 0755.
void make_directory(const std::string& path);

// Removes a directory and everything below it; errors are ignored.
void remove_tree(const std::string& path);

// A raw pseudo-terminal pair; the bench keeps both ends, the master non-blocking.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_name;
};

PtyPair open_raw_pty();

}  // namespace velmorad::bench
