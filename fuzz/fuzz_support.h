// Shared by the fuzz targets: a checked abort, a temporary transaction directory
// and a pseudo-terminal standing in for the POS, each made once per process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmorad::fuzz {

// A violated invariant: say which, then abort so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::fputs("INVARIANT VIOLATED: ", stderr);
  std::vfprintf(stderr, format, values);
  std::fputc('\n', stderr);
  va_end(values);
  std::abort();
}

#define FUZZ_CHECK(condition, ...)                       \
  do {                                                   \
    if (!(condition)) velmorad::fuzz::fail(__VA_ARGS__); \
  } while (0)

// A finding already reported can be set aside while it waits for its fix, so that
// the fuzzer gets past it: VELMORAD_FUZZ_KNOWN="name other-name" names the checks.
inline bool known_finding(const char* name) {
  const char* list = std::getenv("VELMORAD_FUZZ_KNOWN");
  if (list == nullptr) return false;
  const std::size_t length = std::strlen(name);
  for (const char* p = std::strstr(list, name); p != nullptr; p = std::strstr(p + 1, name)) {
    const bool starts = p == list || p[-1] == ' ' || p[-1] == ',';
    const bool ends = p[length] == '\0' || p[length] == ' ' || p[length] == ',';
    if (starts && ends) return true;
  }
  return false;
}

// Bytes shown so that a report stays readable: printable as is, the rest as \xNN.
inline std::string escaped(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

inline std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

inline void empty_directory(const std::string& path) {
  for (const std::string& name : list_directory(path)) unlink((path + "/" + name).c_str());
}

inline bool read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

inline void write_whole_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// The transaction directory of this process, with its trailing slash; short enough
// for the 58 characters that the settings allow. Removed when the process ends.
inline std::string& temp_directory_storage() {
  static std::string path;
  return path;
}

inline void remove_temp_directory() {
  const std::string& path = temp_directory_storage();
  if (path.empty()) return;
  empty_directory(path);
  rmdir(path.c_str());
}

inline const std::string& temp_directory() {
  std::string& path = temp_directory_storage();
  if (!path.empty()) return path;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmorad-fuzz-XXXXXX";
  if (pattern.size() + 1 > 58) pattern = "/tmp/velmorad-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) fail("mkdtemp failed: %s", std::strerror(errno));
  path = buffer.data();
  std::atexit(remove_temp_directory);
  return path;
}

inline std::string temp_directory_prefix() { return temp_directory() + "/"; }

// The POS end of a pseudo-terminal. The bridge opens `device`; the fuzz target reads
// what the bridge sent from `master`. `slave` stays open so that the line never
// hangs up, and it lets the target put a marker behind the bridge's bytes.
struct PosTerminal {
  int master = -1;
  int slave = -1;
  std::string device;
};

inline PosTerminal& pos_terminal() {
  static PosTerminal terminal;
  if (terminal.master >= 0) return terminal;
  char name[256] = {};
  if (openpty(&terminal.master, &terminal.slave, name, nullptr, nullptr) != 0) {
    fail("openpty failed: %s", std::strerror(errno));
  }
  terminal.device = name;
  struct termios tio {};
  for (int fd : {terminal.master, terminal.slave}) {
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  int flags = fcntl(terminal.master, F_GETFL);
  fcntl(terminal.master, F_SETFL, flags | O_NONBLOCK);
  return terminal;
}

// Everything the bridge has sent since the last call. A marker written behind the
// bridge's bytes on the same line comes out of the master after them, so reading
// up to the marker collects exactly what was sent, with nothing left in flight.
inline std::string collect_sent(PosTerminal& terminal) {
  static const char MARKER[] = "\x01\x02#velmorad-fuzz-marker#\x03\x04";
  const std::size_t marker_length = sizeof MARKER - 1;
  std::size_t done = 0;
  while (done < marker_length) {
    ssize_t n = write(terminal.slave, MARKER + done, marker_length - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) fail("marker write failed: %s", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  std::string got;
  char chunk[4096];
  for (;;) {
    if (got.size() >= marker_length &&
        got.compare(got.size() - marker_length, marker_length, MARKER) == 0) {
      got.resize(got.size() - marker_length);
      return got;
    }
    pollfd pfd{terminal.master, POLLIN, 0};
    int ready = poll(&pfd, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) fail("the pseudo-terminal gave no marker within 5 s (got %zu bytes)", got.size());
    ssize_t n = read(terminal.master, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) fail("reading the pseudo-terminal failed: %s", std::strerror(errno));
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace velmorad::fuzz
