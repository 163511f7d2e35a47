/*
 * Wraps the POSIX open, read and close calls around the one descriptor held in a LocalFile, where
 * -1 means not open. A caller opens, reads until 0 or -1 comes back, then closes.
 */
#include "base/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmorad::base {

bool local_file_open(LocalFile& file, const char* path, int& error_number) {
  file.fd = -1;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_number = errno;
    return false;
  }
  // A directory opens for reading on Linux but is no settings file.
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    error_number = EISDIR;
    return false;
  }
  file.fd = fd;
  error_number = 0;
  return true;
}

long local_file_read(LocalFile& file, char* buffer, std::size_t size, int& error_number) {
  if (file.fd < 0) {
    error_number = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t got = read(file.fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    error_number = errno;
    return -1;
  }
}

void local_file_close(LocalFile& file) {
  if (file.fd >= 0) close(file.fd);
  // Back to -1, so a second close does nothing and cannot hit a descriptor number the system has
  // since given to another file.
  file.fd = -1;
}

}  // namespace velmorad::base
