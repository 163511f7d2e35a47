/*
 * Fills a directory with numbered log files and has a background thread rewrite and rename them in
 * turn until told to stop.
 */
#include "unrelated_files.h"

#include <cstdio>

#include <unistd.h>

#include "io.h"

namespace velmorad::bench {

namespace {

std::string numbered(const char* stem, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%06d.log", stem, i);
  return name;
}

}  // namespace

void create_unrelated_files(const std::string& directory, int count) {
  for (int i = 0; i < count; ++i) write_file(directory + numbered("batch", i), "unrelated line\r\n");
}

void start_changer(DirectoryChanger& changer, const std::string& directory, int count) {
  changer.stop = false;
  changer.changes = 0;
  // The thread uses `changer` by reference, so it must outlive the join in stop_changer;
  // `directory` is copied.
  changer.thread = std::thread([&changer, directory, count] {
    for (int tick = 0; !changer.stop.load(); ++tick) {
      // Twenty 50 ms naps make the second, so a stop is noticed early.
      for (int waited = 0; waited < 20 && !changer.stop.load(); ++waited) usleep(50000);
      if (changer.stop.load()) break;
      const int i = tick % count;
      // Odd passes undo even ones: with count 3, tick 4 renames moved000001.log back to
      // batch000001.log. A count of 0 would divide by zero.
      const bool back = (tick / count) % 2 == 1;
      const std::string from = directory + numbered(back ? "moved" : "batch", i);
      const std::string to = directory + numbered(back ? "batch" : "moved", i);
      write_file(from, "rewritten line\r\n");
      if (rename(from.c_str(), to.c_str()) == 0) ++changer.changes;
    }
  });
}

void stop_changer(DirectoryChanger& changer) {
  changer.stop = true;
  if (changer.thread.joinable()) changer.thread.join();
}

}  // namespace velmorad::bench
