/*
 * Wraps the descriptor, file and directory calls the bench needs around its runs. Creating,
 * writing and opening a pseudo-terminal end in fail() with errno's text, while reading and
 * removing carry on quietly. write_file sends its text through write_all, which also copes with
 * the non-blocking master that open_raw_pty returns.
 */
#include "io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process.h"

namespace velmorad::bench {

void set_nonblocking_cloexec(int fd) {
  // The present flags are read first, since F_SETFL with O_NONBLOCK alone would clear others such
  // as O_APPEND.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void write_all(int fd, const char* bytes, std::size_t count, const char* what) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p {fd, POLLOUT, 0};
        // The result is not needed: after room appears or 100 ms pass, the write is simply tried
        // again.
        poll(&p, 1, 100);
        continue;
      }
      fail("writing %s: %s", what, std::strerror(errno));
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

void write_file(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
  write_all(fd, text, std::strlen(text), path.c_str());
  close(fd);
}

// Reads to the end in chunks instead of asking for a size, because files in /proc report a size of
// 0.
std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[1024];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void make_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
}

void remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir) {
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a link to a directory is unlinked and its target's
      // contents are left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

PtyPair open_raw_pty() {
  PtyPair pty;
  char name[128] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) {
    fail("openpty: %s", std::strerror(errno));
  }
  struct termios t {};
  tcgetattr(pty.slave, &t);
  // Raw mode turns off echo and line-end translation, so CR LF passes through unchanged.
  cfmakeraw(&t);
  tcsetattr(pty.slave, TCSANOW, &t);
  set_nonblocking_cloexec(pty.master);
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  pty.slave_name = name;
  return pty;
}

}  // namespace velmorad::bench
