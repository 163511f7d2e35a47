#include "base/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmorad::base {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string link_target(const char* path) {
  char target[4096];
  const ssize_t length = readlink(path, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// What stands at `path` instead of a regular file, naming a link's target.
std::string describe(const char* path, mode_t mode) {
  struct stat own {};
  if (lstat(path, &own) == 0 && S_ISLNK(own.st_mode)) {
    const std::string target = link_target(path);
    if (!target.empty()) return "a link to " + target + ", " + kind_of(mode);
  }
  return kind_of(mode);
}

bool refuse(const char* path, mode_t mode, int& error_number, std::string* not_a_file) {
  error_number = S_ISDIR(mode) ? EISDIR : EINVAL;
  if (not_a_file != nullptr) *not_a_file = describe(path, mode);
  return false;
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_without_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

bool local_file_open(LocalFile& file, const char* path, int& error_number,
                     std::string* not_a_file) {
  file.fd = -1;
  if (not_a_file != nullptr) not_a_file->clear();
  // A look before the open keeps devices unopened: opening a terminal would move
  // its control lines, a FIFO's reader would wait for a writer.
  struct stat info {};
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    return refuse(path, info.st_mode, error_number, not_a_file);
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_number = errno;
    return false;
  }
  // The entry may have been replaced between the look and the open.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const mode_t mode = info.st_mode;
    close(fd);
    return refuse(path, mode, error_number, not_a_file);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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
  file.fd = -1;
}

bool local_file_find_without_case(const char* path, std::string& found) {
  found.clear();
  const char* slash = std::strrchr(path, '/');
  const std::string prefix = slash != nullptr ? std::string(path, slash + 1) : std::string();
  const char* wanted = slash != nullptr ? slash + 1 : path;
  if (*wanted == '\0') return false;
  DIR* directory = opendir(prefix.empty() ? "." : prefix.c_str());
  if (directory == nullptr) return false;
  std::string best;
  while (const struct dirent* entry = readdir(directory)) {
    if (!same_without_case(entry->d_name, wanted)) continue;
    struct stat info {};
    if (fstatat(dirfd(directory), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
  }
  closedir(directory);
  if (best.empty()) return false;
  found = prefix + best;
  return true;
}

}  // namespace velmorad::base
