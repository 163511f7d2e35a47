#include "exchange/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "exchange/paths.h"
#include "exchange/watch.h"

namespace velmorad::exchange {

namespace {

bool write_all(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t done = write(fd, bytes, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
  return true;
}

constexpr int TEMPORARY_NAME_TRIES = 32;

// Opens a new hidden file beside the request, named after it with a value that
// changes on every try. O_EXCL makes it ours alone: a name someone planted
// (a file or a link) fails with EEXIST and the next value is tried. Mode 0666
// under the process's umask is what a plain create of the request would give,
// with no umask or chmod call on the way to the reply.
int open_temporary(const std::string& prefix, const std::string& name, std::string& temp) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // The process id only spreads the names of two bridges apart; it is asked once.
  static const uint64_t pid_bits = static_cast<uint64_t>(getpid()) << 40;
  uint64_t value = (static_cast<uint64_t>(now.tv_sec) << 30) ^ static_cast<uint64_t>(now.tv_nsec) ^
                   pid_bits;
  for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx",
                  static_cast<unsigned long long>(value & 0xFFFFFFFFFFFFull));
    temp = prefix + "." + name + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0 || errno != EEXIST) return fd;
    value = value * 6364136223846793005ull + 1442695040888963407ull;  // next value
  }
  return -1;
}

}  // namespace

// Once per "RDY": worth bringing the watched names up to date first, so a file made
// a moment ago already makes the bridge busy.
bool exchange_files_present(ExchangeWatch& watch, const ExchangePaths& paths, int64_t now_ms) {
  exchange_watch_sync(watch, now_ms);
  return watched_path_exists(watch, paths.wildcard);
}

bool write_request_file(ExchangeWatch& watch, const ExchangePaths& paths, const char* line,
                        int64_t now_ms) {
  const char* request = paths.request;
  const char* slash = std::strrchr(request, '/');
  std::string prefix(request, slash ? static_cast<std::size_t>(slash - request) + 1 : 0);

  // A request file another program spelled in other letters is replaced under its
  // own name, so the directory never holds two request files.
  std::string target;
  exchange_watch_sync(watch, now_ms);
  if (find_watched_entry(watch, request, target) != ENTRY_REGULAR) target = request;

  // The file is written under a hidden name and renamed into place: the authorizer
  // never sees half a request, and a planted link is replaced, not written through.
  std::string temp;
  int fd = open_temporary(prefix, path_name(request), temp);
  if (fd < 0) return false;

  std::string bytes;
  bytes.reserve(2 * std::strlen(line));
  for (const char* p = line; *p; ++p) {
    if (*p == '\n') bytes.push_back('\r');
    bytes.push_back(*p);
  }

  bool ok = write_all(fd, bytes.data(), bytes.size());
  if (close(fd) != 0) ok = false;
  // Nothing after the rename but the reply.
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace velmorad::exchange
