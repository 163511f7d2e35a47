// The lock file's name, the same on every platform.
#include <cstring>

#include "exchange/lane_lock.h"

namespace velmorad::exchange {

namespace {

constexpr const char* LOCK_SUFFIX = "velmorad.lock";

}  // namespace

std::string lane_lock_path(const ExchangePaths& paths) {
  std::string prefix = path_prefix(paths.request);
  std::string name = path_name(paths.request);
  // What the prefix glues in front of ICVER001.REQ ("icv" for "/srv/icv").
  std::string glued = name.substr(0, name.size() - std::strlen("ICVER001.REQ"));
  return prefix + "." + glued + LOCK_SUFFIX;
}

}  // namespace velmorad::exchange
