/*
 * Writes request files through a test bridge and checks what ends up on disk: the bytes, the
 * permissions, the name, and that a failed write leaves nothing behind. Each case has its own
 * directory and bridge, so files do not carry over. Checks that change the file size limit or the
 * current directory run in a forked child, because those settings belong to the whole process. The
 * child's exit status tells the parent which step failed.
 */
#include "exchange/looks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "support/test_bridge.h"

namespace velmorad::exchange {
namespace {

using testing::TestBridge;
using Names = std::vector<std::string>;

// Gives the body's return value, or -1 when the fork or the wait fails or a signal ends the child.
// The value travels as an exit status, so bodies must keep to 0 to 255.
int run_in_child(int (*body)(const std::string&), const std::string& arg) {
  pid_t child = fork();
  if (child == 0) _exit(body(arg));
  int status = 0;
  // The fork is checked first, because waitpid with -1 would wait for any child at all.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RequestFile, StoresTheLineWithLfAsCrLfAndNothingAdded) {
  struct Case {
    std::string line;
    std::string bytes;
  };
  // Only LF changes: "A\n\nB\n" grows from 5 to 8 bytes. A lone CR and bytes such as 0x80 or 0x1A
  // pass unchanged, no line end is added, and an empty line still makes a file, of no bytes.
  const Case cases[] = {
      {"\"SALE\",\"CLERK1\",\"4111111111111111\"", "\"SALE\",\"CLERK1\",\"4111111111111111\""},
      {"\"A\"\n\"B\"", "\"A\"\r\n\"B\""},
      {"\n", "\r\n"},
      {"A\n\nB\n", "A\r\n\r\nB\r\n"},
      {"A\rB", "A\rB"},
      {"\x80\xB3\xFF\x1A", "\x80\xB3\xFF\x1A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    TestBridge t;
    ASSERT_TRUE(testing::write_request_file(t.b(), c.line.c_str()));
    EXPECT_EQ(testing::read_file(t.dir.file("ICVER001.REQ")), c.bytes);
    EXPECT_EQ(t.files(), Names{"ICVER001.REQ"}) << "the hidden temporary file is gone";
  }
}

// Group and owner only: the request carries the card number.
TEST(RequestFile, GetsOwnerAndGroupPermissionsUnderTheUmask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  };
  // The modes follow from 0660 with the mask's bits removed: 022 and 027 both leave 0640, 077
  // leaves 0600.
  const Case cases[] = {{022, 0640}, {027, 0640}, {077, 0600}, {0, 0660}};
  for (const Case& c : cases) {
    TestBridge t;
    mode_t saved = umask(c.mask);
    bool written = testing::write_request_file(t.b(), "\"A\"");
    // The umask holds for the whole process, so it is put back before an assertion can leave the
    // test.
    umask(saved);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(stat(t.dir.file("ICVER001.REQ").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mask;
  }
}

TEST(RequestFile, ReplacesAnExistingRequestUnderItsOwnName) {
  struct Case {
    const char* existing;
  };
  const Case cases[] = {{"ICVER001.REQ"}, {"icver001.req"}, {"Icver001.Req"}};
  for (const Case& c : cases) {
    TestBridge t;
    testing::write_file(t.dir.file(c.existing), std::string(300, 'o'));
    ASSERT_TRUE(testing::write_request_file(t.b(), "\"NEW\""));
    EXPECT_EQ(t.files(), Names{c.existing});
    EXPECT_EQ(testing::read_file(t.dir.file(c.existing)), "\"NEW\"");
  }
}

TEST(RequestFile, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  TestBridge t;
  testing::TempDir outside;
  testing::write_file(outside.file("secret"), "keep me");
  ASSERT_EQ(symlink(outside.file("secret").c_str(), t.dir.file("ICVER001.REQ").c_str()), 0);
  ASSERT_TRUE(testing::write_request_file(t.b(), "\"A\""));
  EXPECT_EQ(testing::read_file(outside.file("secret")), "keep me");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link that was still there and report its
  // target as a regular file.
  ASSERT_EQ(lstat(t.dir.file("ICVER001.REQ").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::read_file(t.dir.file("ICVER001.REQ")), "\"A\"");
}

TEST(RequestFile, FailsWhenTheDirectoryCannotHoldIt) {
  testing::TempDir base;
  testing::write_file(base.file("plain"), "x");
  const std::string settings[] = {base.path + "/missing/", base.path + "/plain/"};
  for (const std::string& setting : settings) {
    TestBridge t(&setting);
    EXPECT_FALSE(testing::write_request_file(t.b(), "\"A\"")) << setting;
    // Only "plain" may remain: the failed write neither creates the missing directory nor leaves a
    // temporary file.
    EXPECT_EQ(testing::list_directory(base.path), Names{"plain"}) << setting;
  }
}

// A write cut short by the file size limit fails and leaves no file at all.
int short_write_child(const std::string& directory) {
  std::string setting = directory + "/";
  TestBridge t(&setting);
  // The default action of SIGXFSZ ends the process. With it ignored, writing past the limit
  // returns an error that the bridge can handle.
  signal(SIGXFSZ, SIG_IGN);
  // The line is 25 bytes long, so at most 10 of them fit. The hard limit drops too and an ordinary
  // process cannot raise it again, which is why this runs in a child.
  struct rlimit limit {10, 10};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  if (testing::write_request_file(t.b(), "\"0123456789\",\"0123456789\"")) return 11;
  if (!testing::list_directory(directory).empty()) return 12;
  return 0;
}

TEST(RequestFile, ShortWriteFailsAndLeavesNoFile) {
  testing::TempDir dir;
  EXPECT_EQ(run_in_child(short_write_child, dir.path), 0);
  EXPECT_TRUE(testing::list_directory(dir.path).empty());
}

TEST(RequestFile, SettingWithoutTrailingSlashPutsTheFileBesideTheDirectory) {
  testing::TempDir base;
  std::string setting = base.path + "/TRANS";
  TestBridge t(&setting);
  ASSERT_TRUE(testing::write_request_file(t.b(), "\"A\""));
  EXPECT_EQ(testing::read_file(base.file("TRANSICVER001.REQ")), "\"A\"");
  // The busy look has to use the same prefix as the write, or it would miss the request just made.
  EXPECT_TRUE(testing::busy_after_wake(t.b()));
}

int current_directory_child(const std::string& directory) {
  if (chdir(directory.c_str()) != 0) return 10;
  std::string setting;
  TestBridge t(&setting);
  if (!testing::write_request_file(t.b(), "\"A\"\n")) return 11;
  if (!testing::busy_after_wake(t.b())) return 12;
  if (testing::read_file("ICVER001.REQ") != "\"A\"\r\n") return 13;
  return 0;
}

TEST(RequestFile, EmptySettingWritesIntoTheCurrentDirectory) {
  testing::TempDir dir;
  EXPECT_EQ(run_in_child(current_directory_child, dir.path), 0);
  // The parent never changed directory, so finding the file under this path shows that the child
  // wrote it where it had moved to.
  EXPECT_EQ(testing::list_directory(dir.path), Names{"ICVER001.REQ"});
}

}  // namespace
}  // namespace velmorad::exchange
