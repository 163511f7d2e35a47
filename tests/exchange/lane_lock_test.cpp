/*
 * Checks the lock that keeps two bridges from serving one exchange directory, mostly with real
 * files in a temporary directory and once with a second process. The cases build their
 * ExchangePaths first, because both the lock's path and the attempt to take it start from them. An
 * attempt ends as taken, held or unavailable, and gives the holder's pid or an errno back through
 * its reference arguments.
 */
#include "exchange/lane_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

TEST(LaneLock, SitsBesideTheExchangeNamesOfItsPrefix) {
  // A dot goes before whatever follows the last slash and "velmorad.lock" after it. So "/srv/icv"
  // without a closing slash is a name prefix in /srv and gives "/srv/.icvvelmorad.lock", not a
  // file inside icv.
  const struct {
    const char* directory;
    const char* lock;
  } cases[] = {
      {"/srv/icv/", "/srv/icv/.velmorad.lock"},
      {"/srv/icv", "/srv/.icvvelmorad.lock"},
      {"", ".velmorad.lock"},
      {"/srv/icv/.", "/srv/icv/..velmorad.lock"},
  };
  for (const auto& c : cases) {
    ExchangePaths paths;
    build_exchange_paths(paths, c.directory);
    EXPECT_EQ(lane_lock_path(paths), c.lock) << c.directory;
  }
}

// A second bridge on the same directory is refused and learns who holds it; once
// the holder has ended, the lock is free again.
TEST(LaneLock, ASecondBridgeIsRefusedWithTheHoldersPid) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());

  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LaneLock lock;
    pid_t holder = 0;
    int error_number = 0;
    char taken = lane_lock_take(lock, paths, holder, error_number) == LANE_LOCK_TAKEN ? 'y' : 'n';
    if (write(from_child[1], &taken, 1) != 1) _exit(2);
    char go = 0;
    // Blocks with the lock still held until the parent has made its refused attempt. The child
    // then exits without a release, so the end of the process is what frees the lock.
    if (read(to_child[0], &go, 1) < 0) _exit(2);
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(from_child[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');

  LaneLock second;
  pid_t holder = 0;
  int error_number = 0;
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_HELD);
  EXPECT_EQ(holder, child);
  EXPECT_LT(second.fd, 0);

  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  // Reaping the child first makes sure the holder is gone before the retry.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_TAKEN);
  lane_lock_release(second);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

TEST(LaneLock, AMissingDirectoryLeavesTheBridgeUnguardedWithTheReason) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/missing/").c_str());
  LaneLock lock;
  pid_t holder = 0;
  int error_number = 0;
  EXPECT_EQ(lane_lock_take(lock, paths, holder, error_number), LANE_LOCK_UNAVAILABLE);
  EXPECT_EQ(error_number, ENOENT);
}

TEST(LaneLock, ALinkPlantedUnderItsNameIsNotFollowed) {
  TempDir dir;
  std::string target = dir.path + "/target";
  write_file(target, "keep\n");
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  ASSERT_EQ(symlink(target.c_str(), lane_lock_path(paths).c_str()), 0);
  LaneLock lock;
  pid_t holder = 0;
  int error_number = 0;
  EXPECT_EQ(lane_lock_take(lock, paths, holder, error_number), LANE_LOCK_UNAVAILABLE);
  // The linked file was neither emptied nor given a pid.
  EXPECT_EQ(read_file(target), "keep\n");
}

}  // namespace
}  // namespace velmorad::exchange
