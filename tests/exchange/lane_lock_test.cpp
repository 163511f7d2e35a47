#include "exchange/lane_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
  EXPECT_LT(second.keeper, 0);

  // The holder ends without letting go, as a killed bridge does: its keeper goes
  // with it, and the lock with the keeper.
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  LaneLockResult again = LANE_LOCK_HELD;
  for (int i = 0; i < 500 && again == LANE_LOCK_HELD; ++i) {
    again = lane_lock_take(second, paths, holder, error_number);
    if (again == LANE_LOCK_HELD) testing::sleep_ms(10);
  }
  EXPECT_EQ(again, LANE_LOCK_TAKEN);
  lane_lock_release(second);
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_TAKEN)
      << "a release lets go at once";
  lane_lock_release(second);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

// A lock file this user may not write, as a run as root leaves it, locks all the
// same: opened for reading. As root the takers run as nobody, for whom the file's
// mode holds.
TEST(LaneLock, ALockFileThisUserMayNotWriteLocksAllTheSame) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  const std::string lock_file = lane_lock_path(paths);
  // The PID of the bridge that left it, which has ended.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string left = std::to_string(ended) + "\n";
  write_file(lock_file, left);
  ASSERT_EQ(chmod(lock_file.c_str(), 0444), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    LaneLock first;
    LaneLock second;
    pid_t holder = 0;
    int error_number = 0;
    if (lane_lock_take(first, paths, holder, error_number) != LANE_LOCK_TAKEN) _exit(11);
    if (!first.read_only) _exit(12);
    if (lane_lock_take(second, paths, holder, error_number) != LANE_LOCK_HELD) _exit(13);
    if (holder != 0) _exit(14);  // the file names no bridge that runs
    lane_lock_release(first);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no user change, 11: not taken, 12: not read-only, 13: a second taker not "
         "refused, 14: a PID named";
  EXPECT_EQ(read_file(lock_file), left);
}

// A service's stop signals all of its processes; only the bridge's end may end the
// lock, so the keeper takes none of them.
TEST(LaneLock, SignalsMeantForTheBridgeDoNotDropTheLock) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  LaneLock lock;
  pid_t holder = 0;
  int error_number = 0;
  ASSERT_EQ(lane_lock_take(lock, paths, holder, error_number), LANE_LOCK_TAKEN);
  unsigned long long sent = 0;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
    ASSERT_EQ(kill(lock.keeper, signal_number), 0);
    sent |= 1ULL << (signal_number - 1);
  }
  // Blocked, they stay pending from the moment kill returns: no waiting needed.
  const std::string status = read_file("/proc/" + std::to_string(lock.keeper) + "/status");
  const std::size_t field = status.find("\nShdPnd:");
  ASSERT_NE(field, std::string::npos);
  const std::string pending = status.substr(field + 8, status.find('\n', field + 1) - field - 8);
  EXPECT_EQ(std::strtoull(pending.c_str(), nullptr, 16) & sent, sent) << "ShdPnd:" << pending;
  EXPECT_EQ(kill(lock.keeper, 0), 0) << "the keeper lives";
  LaneLock second;
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_HELD);
  EXPECT_EQ(holder, getpid());
  lane_lock_release(lock);
}

TEST(LaneLock, AMissingDirectoryGivesNoLockAndTheReason) {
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
