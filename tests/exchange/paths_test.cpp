/*
 * Checks how a directory setting becomes the exchange file paths, how those paths are split and
 * names compared, and what the looks at the directory then report. The string checks run over
 * tables and touch no disk. The look checks fill temporary directories and go through two helpers,
 * which build the paths anew from the setting on each call, so no listing is carried from one
 * check to the next. The check of the current directory runs in a forked child that reports
 * through its exit status.
 */
#include "exchange/paths.h"

#include "exchange/looks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_bridge.h"
#include "support/support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;

// The busy test as the bridge makes it where it looks for itself: the own names
// looked up, the others from a listing made now.
bool busy_in(const std::string& setting) {
  ExchangePaths paths;
  build_exchange_paths(paths, setting.c_str());
  ExchangeListing listing;
  const BusyLook look = look_busy(paths, listing, 0, 0);
  // A look that fails gives false just like one that finds nothing, so a false result here does
  // not prove that the directory could be read.
  return look.error == 0 && look.busy;
}

// One exchange file by its own name or another spelling a listing made now shows.
FileLook file_in(const std::string& setting, ExchangeFile which) {
  ExchangePaths paths;
  build_exchange_paths(paths, setting.c_str());
  ExchangeListing listing;
  // The error is not looked at: when the directory cannot be listed, the look still runs with
  // whatever names the listing holds.
  list_exchange_names(paths, listing, 0);
  return look_exchange_file(paths, which, &listing.names);
}

struct PathsCase {
  const char* directory;
  const char* wildcard;
  const char* answer;
  const char* request;
  const char* hold;
};

// The setting is put in front of the name as it is and no slash is added: "/srv/TRANS" gives
// "/srv/TRANSICVER001.ANS", a file in /srv, while "/srv/icv/" gives a file inside icv. An empty
// setting leaves the bare name.
TEST(ExchangePaths, DirectoryIsAPlainPrefix) {
  const PathsCase cases[] = {
      {"/srv/icv/", "/srv/icv/ICVER001.*", "/srv/icv/ICVER001.ANS", "/srv/icv/ICVER001.REQ",
       "/srv/icv/ICVER001.HLD"},
      {"/srv/TRANS", "/srv/TRANSICVER001.*", "/srv/TRANSICVER001.ANS", "/srv/TRANSICVER001.REQ",
       "/srv/TRANSICVER001.HLD"},
      {"", "ICVER001.*", "ICVER001.ANS", "ICVER001.REQ", "ICVER001.HLD"},
      {"rel/", "rel/ICVER001.*", "rel/ICVER001.ANS", "rel/ICVER001.REQ", "rel/ICVER001.HLD"},
  };
  for (const PathsCase& c : cases) {
    ExchangePaths paths;
    build_exchange_paths(paths, c.directory);
    EXPECT_STREQ(paths.wildcard, c.wildcard) << c.directory;
    EXPECT_STREQ(paths.answer, c.answer) << c.directory;
    EXPECT_STREQ(paths.request, c.request) << c.directory;
    EXPECT_STREQ(paths.hold, c.hold) << c.directory;
  }
}

TEST(ExchangePaths, LongestDirectoryStillFits) {
  // With the 12 characters of ICVER001.REQ this makes a path of 70 characters, which must come out
  // whole and not cut short.
  std::string directory(58, 'd');
  ExchangePaths paths;
  build_exchange_paths(paths, directory.c_str());
  EXPECT_EQ(std::string(paths.request), directory + "ICVER001.REQ");
}

// The split is at the last slash, which belongs to neither part. Two cases differ: without a slash
// the directory is ".", and when the only slash is the leading one the directory stays "/" instead
// of becoming empty.
TEST(ExchangePaths, SplitsIntoDirectoryAndName) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  const Case cases[] = {
      {"ICVER001.REQ", ".", "ICVER001.REQ"},
      {"/ICVER001.REQ", "/", "ICVER001.REQ"},
      {"/srv/icv/ICVER001.*", "/srv/icv", "ICVER001.*"},
      {"rel/ICVER001.ANS", "rel", "ICVER001.ANS"},
      {"/srv/TRANSICVER001.HLD", "/srv", "TRANSICVER001.HLD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_directory(c.path), c.directory) << c.path;
    EXPECT_EQ(path_name(c.path), c.name) << c.path;
  }
}

// The whole name has to match, so one character missing or added at either end is a miss. The
// ending ".*" also accepts an empty extension and even a name without the dot: "ICVER001.*"
// matches both "ICVER001." and "ICVER001".
TEST(ExchangePaths, NamesMatchWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"ICVER001.ANS", "ICVER001.ANS", true},  {"ICVER001.ANS", "icver001.ans", true},
      {"ICVER001.ANS", "IcVeR001.AnS", true},  {"ICVER001.ANS", "ICVER001.AN", false},
      {"ICVER001.ANS", "ICVER001.ANSX", false}, {"ICVER001.*", "ICVER001.", true},
      {"ICVER001.*", "icver001.xyz", true},    {"ICVER001.*", "ICVER001", true},
      {"ICVER001.*", "ICVER002.REQ", false},   {"ICVER001.*", "XICVER001.REQ", false},
      {"TRANSICVER001.*", "transicver001.hld", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_name_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

// What makes the bridge busy: only a visible regular file named ICVER001.<any>.
TEST(ExchangePaths, BusyTestCountsOnlyVisibleRegularFiles) {
  struct Case {
    std::vector<std::string> entries;
    bool present;
  };
  // The last case mixes entries that do not count with one that does: the look must go past the
  // first two and still find icver001.hld. ICVER0011.REQ shows that the part before the dot has to
  // match exactly.
  const Case cases[] = {
      {{}, false},
      {{"ICVER001.HLD"}, true},
      {{"icver001.hld"}, true},
      {{"Icver001.Req"}, true},
      {{"ICVER001.XYZ"}, true},
      {{".ICVER001.HLD"}, false},
      {{".ICVER001.REQ.a1b2c3"}, false},
      {{"ICVER001.X/"}, false},
      {{"ICVER001.REQ@"}, false},
      {{"ICVER001"}, true},
      {{"ICVER0011.REQ", "OTHER.ANS"}, false},
      {{"ICVER001.X/", "ICVER001.ANS@", "icver001.hld"}, true},
  };
  for (const Case& c : cases) {
    // Both directories are new for each case, so entries of an earlier case cannot make a later
    // one busy.
    TempDir dir;
    TempDir outside;
    testing::populate(dir, outside, c.entries);
    std::string first = c.entries.empty() ? "(none)" : c.entries[0];
    EXPECT_EQ(busy_in(dir.path + "/"), c.present) << first << " +" << c.entries.size() - 1;
  }
}

// Mode 0444 takes away the right to write, not the presence of the file, so the bridge must still
// be busy.
TEST(ExchangePaths, ReadOnlyFileCounts) {
  TempDir dir;
  testing::write_file(dir.file("ICVER001.HLD"), "x");
  chmod(dir.file("ICVER001.HLD").c_str(), 0444);
  EXPECT_TRUE(busy_in(dir.path + "/"));
}

TEST(ExchangePaths, FindReportsTheNameOnDisk) {
  TempDir dir;
  TempDir outside;
  testing::populate(dir, outside, {"icver001.ans"});
  FileLook found = file_in(dir.path + "/", FILE_ANSWER);
  EXPECT_TRUE(found.present);
  // The name comes back in the spelling found on disk, not as the ICVER001.ANS that the paths
  // hold.
  EXPECT_EQ(found.name, "icver001.ans");

  // A second directory is needed here: in the first one icver001.ans would still be found and hide
  // the result for the link.
  TempDir links;
  testing::populate(links, outside, {"ICVER001.ANS@"});
  found = file_in(links.path + "/", FILE_ANSWER);
  EXPECT_FALSE(found.present);
  EXPECT_FALSE(busy_in(links.path + "/"));
}

TEST(ExchangePaths, MissingOrNonDirectoryMeansNothingThere) {
  TempDir dir;
  testing::write_file(dir.file("plain"), "x");
  // The first setting names a directory that does not exist, the second uses a regular file as if
  // it were one. Both must read as nothing there, with the name left empty.
  for (std::string setting : {dir.path + "/missing/", dir.path + "/plain/"}) {
    EXPECT_FALSE(busy_in(setting)) << setting;
    const FileLook found = file_in(setting, FILE_ANSWER);
    EXPECT_FALSE(found.present) << setting;
    EXPECT_EQ(found.name, "") << setting;
  }
}

// A bare name is looked for in the current directory; the test changes directory
// only in a child process, so the test program's own directory stays put.
TEST(ExchangePaths, EmptyDirectorySettingUsesCurrentDirectory) {
  TempDir dir;
  testing::write_file(dir.file("icver001.hld"), "x");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves by _exit, so neither the destructors of this test nor the exit handlers of
    // the test program run twice. Each failed step has its own status from 10 to 13, since a
    // failed expectation in the child would not reach the parent's results.
    if (chdir(dir.path.c_str()) != 0) _exit(10);
    if (!busy_in("")) _exit(11);
    if (!file_in("", FILE_HOLD).present) _exit(12);
    // Only the hold file exists, so a look for the request must not take it for its own.
    if (file_in("", FILE_REQUEST).present) _exit(13);
    _exit(0);
  }
  EXPECT_EQ(testing::wait_child_or_kill(child, 10000), 0) << "the child's exit status";
}

}  // namespace
}  // namespace velmorad::exchange
