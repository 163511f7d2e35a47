// Helpers shared by the tests: temporary directories, pseudo-terminals, files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmorad::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;                                // without a trailing slash
  std::string file(const std::string& name) const;  // path + "/" + name
};

// A pseudo-terminal pair in raw mode. `device` names the far end that the code
// under test opens; the test talks through `master`.
struct Pty {
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  int slave = -1;  // kept open so the far end does not hang up; close_slave() drops it
  std::string device;
  void close_slave();
  void write(const std::string& bytes) const;
  // Bytes read from the master until `expected_total` bytes have come or
  // `timeout_ms` has passed.
  std::string read_bytes(std::size_t expected_total, int timeout_ms) const;
  // Reads until the text read so far ends with "\r\n" (one line), or time runs out.
  std::string read_line(int timeout_ms) const;
  // Everything that arrives within `quiet_ms` of silence, at most `limit_ms` in all.
  std::string drain(int quiet_ms, int limit_ms = 2000) const;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);       // lstat: the link itself counts
std::vector<std::string> list_directory(const std::string& path);  // sorted, without . and ..
void sleep_ms(int ms);

}  // namespace velmorad::testing
