// A second process for the lane lock's tests on Windows, standing in for another
// bridge: takes the lock on the directory given, prints the result's number and
// holds the lock until its standard input has a byte or ends, then exits without
// letting go, as a bridge that just ends does. Killed, it does not even get there.
#include <cstdio>

#include "exchange/lane_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY/\n", argv[0]);
    return 2;
  }
  velmorad::exchange::ExchangePaths paths;
  velmorad::exchange::build_exchange_paths(paths, argv[1]);
  velmorad::exchange::LaneLock lock;
  pid_t holder = 0;
  int error_number = 0;
  const auto result = velmorad::exchange::lane_lock_take(lock, paths, holder, error_number);
  std::printf("%d\n", static_cast<int>(result));
  std::fflush(stdout);
  std::getchar();
  return 0;
}
