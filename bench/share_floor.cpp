/*
 * Times plain system calls on the mounted directory, as a yardstick without any bridge. One
 * function races a renaming thread against a stat() loop; the others time three stat() calls and
 * one full listing. Where a directory is joined to a file name, it must already end in a slash.
 */
#include "share_floor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "io.h"
#include "process.h"

namespace velmorad::bench {

namespace {

constexpr const char* FLOOR_TEMP_NAME = ".floor-answer.tmp";
constexpr const char* FLOOR_ANSWER_NAME = "FLOOR001.ANS";
constexpr int64_t GIVE_UP_NS = 10000000000LL;

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int64_t poller_relay_ns(const std::string& server_dir, const std::string& mount_dir, int step_us, int round) {
  const std::string temp = server_dir + FLOOR_TEMP_NAME, answer = server_dir + FLOOR_ANSWER_NAME;
  const std::string seen_path = mount_dir + FLOOR_ANSWER_NAME;
  write_file(temp, "\"Y123456\"\n");
  int64_t renamed = 0;
  std::thread writer([&] {
    // Round 0 waits 30 ms, round 1 37 ms and round 6 32 ms, so the rename comes at varying moments
    // after the polling starts.
    usleep(static_cast<useconds_t>(30000 + (round * 7) % 40 * 1000));
    renamed = now_ns();
    if (rename(temp.c_str(), answer.c_str()) != 0) renamed = -1;
  });
  const int64_t give_up = now_ns() + GIVE_UP_NS;
  int64_t seen = -1;
  while (now_ns() < give_up) {
    if (exists(seen_path)) {
      seen = now_ns();
      break;
    }
    usleep(static_cast<useconds_t>(step_us));
  }
  // The join must come before `renamed` is read below, since the other thread writes it without a
  // lock.
  writer.join();
  unlink(answer.c_str());
  while (exists(seen_path) && now_ns() < give_up) usleep(1000);
  return seen < 0 || renamed <= 0 ? -1 : seen - renamed;
}

int64_t fresh_check_ns(const std::string& mount_dir) {
  const int64_t start = now_ns();
  bool any = false;
  // exists() stands left of the ||, so a hit does not skip the remaining stat() calls and shorten
  // the time.
  for (const char* name : {"ICVER001.REQ", "ICVER001.ANS", "ICVER001.HLD"}) any = exists(mount_dir + name) || any;
  const int64_t took = now_ns() - start;
  if (any) std::fprintf(stderr, "velmorad-bench: note: the fresh check found an exchange file\n");
  return took;
}

int64_t listing_ns(const std::string& mount_dir, std::size_t* entries) {
  const int64_t start = now_ns();
  std::size_t n = 0;
  if (DIR* d = opendir(mount_dir.c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  if (entries) *entries = n;
  return now_ns() - start;
}

}  // namespace velmorad::bench
