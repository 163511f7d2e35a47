#include "exchange/paths.h"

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

struct PathsCase {
  const char* directory;
  const char* wildcard;
  const char* answer;
  const char* request;
  const char* hold;
};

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
  std::string directory(58, 'd');
  ExchangePaths paths;
  build_exchange_paths(paths, directory.c_str());
  EXPECT_EQ(std::string(paths.request), directory + "ICVER001.REQ");
}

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
    TempDir dir;
    TempDir outside;
    testing::populate(dir, outside, c.entries);
    std::string wildcard = dir.path + "/ICVER001.*";
    std::string first = c.entries.empty() ? "(none)" : c.entries[0];
    EXPECT_EQ(path_exists(wildcard.c_str()), c.present) << first << " +" << c.entries.size() - 1;
  }
}

TEST(ExchangePaths, ReadOnlyFileCounts) {
  TempDir dir;
  testing::write_file(dir.file("ICVER001.HLD"), "x");
  chmod(dir.file("ICVER001.HLD").c_str(), 0444);
  EXPECT_TRUE(path_exists((dir.path + "/ICVER001.*").c_str()));
}

TEST(ExchangePaths, FindReportsTheNameOnDisk) {
  TempDir dir;
  TempDir outside;
  testing::populate(dir, outside, {"icver001.ans"});
  std::string found;
  EXPECT_EQ(find_exchange_entry((dir.path + "/ICVER001.ANS").c_str(), found), ENTRY_REGULAR);
  EXPECT_EQ(found, dir.path + "/icver001.ans");

  TempDir links;
  testing::populate(links, outside, {"ICVER001.ANS@"});
  EXPECT_EQ(find_exchange_entry((links.path + "/ICVER001.ANS").c_str(), found), ENTRY_OTHER);
  EXPECT_EQ(found, links.path + "/ICVER001.ANS");
  EXPECT_FALSE(path_exists((links.path + "/ICVER001.ANS").c_str()));
}

TEST(ExchangePaths, MissingOrNonDirectoryMeansNothingThere) {
  TempDir dir;
  testing::write_file(dir.file("plain"), "x");
  for (std::string path : {dir.path + "/missing/ICVER001.*", dir.path + "/plain/ICVER001.*"}) {
    std::string found = "stale";
    EXPECT_EQ(find_exchange_entry(path.c_str(), found), ENTRY_NONE) << path;
    EXPECT_EQ(found, "");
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
    if (chdir(dir.path.c_str()) != 0) _exit(10);
    ExchangePaths paths;
    build_exchange_paths(paths, "");
    if (!path_exists(paths.wildcard)) _exit(11);
    if (!path_exists(paths.hold)) _exit(12);
    if (path_exists(paths.request)) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmorad::exchange
