#include "exchange/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/clock.h"
#include "core/settings.h"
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

// The mode a plain create with 0666 would give under the process's umask.
mode_t created_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// Once per "RDY": worth bringing the watched names up to date first, so a file made
// a moment ago already makes the bridge busy.
bool exchange_files_present(core::Bridge& bridge) {
  exchange_watch_sync(bridge.exchange.watch, core::ms_clock());
  return watched_path_exists(bridge.exchange.watch, bridge.paths.wildcard);
}

bool write_request_file(core::Bridge& bridge, const char* line) {
  const char* request = bridge.paths.request;
  const char* slash = std::strrchr(request, '/');
  std::string prefix(request, slash ? static_cast<std::size_t>(slash - request) + 1 : 0);

  // A request file another program spelled in other letters is replaced under its
  // own name, so the directory never holds two request files.
  std::string target;
  exchange_watch_sync(bridge.exchange.watch, core::ms_clock());
  if (find_watched_entry(bridge.exchange.watch, request, target) != ENTRY_REGULAR) target = request;

  // The file is written under a hidden name and renamed into place: the authorizer
  // never sees half a request, and a planted link is replaced, not written through.
  std::string pattern = prefix + "." + path_name(request) + ".XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;

  std::string bytes;
  for (const char* p = line; *p; ++p) {
    if (*p == '\n') bytes.push_back('\r');
    bytes.push_back(*p);
  }

  bool ok = fchmod(fd, created_file_mode()) == 0;
  ok = ok && write_all(fd, bytes.data(), bytes.size());
  if (close(fd) != 0) ok = false;
  ok = ok && rename(temp.data(), target.c_str()) == 0;
  if (!ok) unlink(temp.data());
  return ok;
}

void arm_request_deadline(core::Bridge& bridge) {
  bridge.request_deadline = core::ms_clock() + core::request_timeout_ms(bridge.settings);
}

}  // namespace velmorad::exchange
