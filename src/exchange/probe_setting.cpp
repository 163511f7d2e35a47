// What of the directory probe is the same on every platform.
#include <cstring>

#include "exchange/probe.h"

namespace velmorad::exchange {

std::string exchange_setting(const ExchangePaths& paths) {
  const std::string name = path_name(paths.request);
  return path_prefix(paths.request) + name.substr(0, name.size() - std::strlen("ICVER001.REQ"));
}

}  // namespace velmorad::exchange
