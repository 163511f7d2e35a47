/*
 * Exercises the message log from the choice of its destination to the bytes written.
 * journal_environment gathers facts about the process, journal_choose_target turns them into a
 * destination, and journal_open_for does both and opens it. Entries are then written until
 * journal_close. Standard error and the environment variables belong to the whole process, so the
 * tests redirect the one and set or clear the others themselves. The output is read back from a
 * file, a pipe or a pseudo-terminal.
 */
#include "bridge/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "support/support.h"

namespace velmorad::bridge {
namespace {

using testing::TempDir;

// The table holds names and expected targets; the environments are filled in below by index. A row
// put in the middle shifts those indexes, so the assignments must move with it. The fourth row is
// left at the defaults.
TEST(Journal, TheTargetForEachSetting) {
  struct {
    const char* name;
    JournalEnvironment environment;
    JournalTarget target;
  } cases[] = {
      {"under the unit, with libsystemd", {}, JOURNAL_SYSTEMD},
      {"under the unit, its error stream the journal, without libsystemd",
       {},
       JOURNAL_STDERR_PREFIXED},
      {"started by the service manager, error stream elsewhere", {}, JOURNAL_SYSTEMD},
      {"by hand, errors to a file", {}, JOURNAL_STDERR},
      {"by hand, errors on the screen's terminal", {}, JOURNAL_SYSLOG},
      {"headless on a terminal", {}, JOURNAL_STDERR},
      {"no error stream at all", {}, JOURNAL_SYSLOG},
  };
  cases[0].environment.have_systemd = true;
  cases[0].environment.journal_stream = true;
  cases[1].environment.journal_stream = true;
  cases[2].environment.have_systemd = true;
  cases[2].environment.invocation_id = true;
  // Standard error on the screen's terminal would lead to syslog by itself. Here libsystemd
  // together with the invocation id takes precedence.
  cases[2].environment.stderr_is_screen = true;
  cases[4].environment.stderr_is_screen = true;
  cases[5].environment.headless = true;
  // Without a screen there is no display to spoil, so standard error stays in use even on that
  // terminal.
  cases[5].environment.stderr_is_screen = true;
  cases[6].environment.stderr_open = false;
  for (const auto& c : cases) EXPECT_EQ(journal_choose_target(c.environment), c.target) << c.name;
}

// Digits are masked from 12 in a run, all but the last four; 11 are left alone. One blank or
// hyphen between digits does not end the run and is kept in place. Anything else ends it: "411111
// 11111111" has 14 digits, but the two blanks split them into 6 and 8, both too short.
TEST(Journal, LongDigitRunsAreMaskedToTheirLastFour) {
  struct {
    std::string text, masked;
  } const cases[] = {
      {"card 4111111111111111 approved", "card ************1111 approved"},
      {"4111111111111111", "************1111"},
      {"4111 1111 1111 1111", "**** **** **** 1111"},
      {"4111-1111-1111-1234 exp 1226", "****-****-****-1234 exp 1226"},
      {"12 digits 123456789012", "12 digits ********9012"},
      {"11 digits 12345678901 stay", "11 digits 12345678901 stay"},
      {"amount 1234.56, took 1520 ms at 14:02:11", "amount 1234.56, took 1520 ms at 14:02:11"},
      {"two blanks break a run: 411111  11111111", "two blanks break a run: 411111  11111111"},
      {"\"SA\",\"CLERK\",\"\",\"5500000000000004\",\"1226\"",
       "\"SA\",\"CLERK\",\"\",\"************0004\",\"1226\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_mask_digits(c.text), c.masked) << c.text;
}

// Standard error sent to a file for the length of one test.
struct ErrorsToFile {
  // The old standard error is kept under a second descriptor so that it can be put back. After
  // dup2() the file is open twice, and the close drops the spare.
  explicit ErrorsToFile(const std::string& path) {
    saved = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Runs at the end of the enclosing block, even when an assertion leaves the test early.
  ~ErrorsToFile() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  int saved = -1;
};

// The number in front is the syslog priority: 6 for info, 4 for warning, 3 for error. The card
// number arrives as an argument, so the masking has to work on the finished text and not on the
// format.
TEST(Journal, StandardErrorWithPriorityPrefixes) {
  TempDir dir;
  const std::string path = dir.file("errors");
  {
    ErrorsToFile errors(path);
    journal_open(JOURNAL_STDERR_PREFIXED);
    journal(JOURNAL_INFO, "started on %s", "/dev/ttyUSB0");
    journal(JOURNAL_WARNING, "sale of %s, card %s", "12.50", "4111111111111111");
    journal(JOURNAL_ERR, "cannot create %s: %s", "/srv/icv/ICVER001.REQ", "Permission denied");
    journal_close();
    journal(JOURNAL_ERR, "after the close nothing is written");
  }
  EXPECT_EQ(testing::read_file(path),
            "<6>started on /dev/ttyUSB0\n"
            "<4>sale of 12.50, card ************1111\n"
            "<3>cannot create /srv/icv/ICVER001.REQ: Permission denied\n");
}

TEST(Journal, PlainStandardErrorHasDatedLines) {
  TempDir dir;
  const std::string path = dir.file("errors");
  {
    ErrorsToFile errors(path);
    journal_open(JOURNAL_STDERR);
    journal(JOURNAL_NOTICE, "port lost: %s", "/dev/ttyUSB0");
    // 2000 characters are more than an entry may hold. The cut must still leave room for the
    // newline, or the next entry would run on in the same line.
    journal(JOURNAL_WARNING, "%s", std::string(2000, 'x').c_str());
    journal_close();
  }
  const std::string text = testing::read_file(path);
  // The process id is part of each line, so the pattern is built at run time.
  const std::regex first("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d velmorad\\[" +
                         std::to_string(getpid()) + "\\]: notice: port lost: /dev/ttyUSB0\n");
  const std::size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(std::regex_match(text.substr(0, end + 1), first)) << text.substr(0, end + 1);
  // An entry too long is cut, still one line.
  const std::string second = text.substr(end + 1);
  EXPECT_EQ(testing::count_of(second, "\n"), 1u);
  EXPECT_EQ(second.back(), '\n');
  EXPECT_LT(second.size(), 1200u);
}

TEST(Journal, HeadlessToAPipe) {
  // The test run may itself have been started by a service manager. Its variables would then lead
  // to another target than plain standard error.
  unsetenv("JOURNAL_STREAM");
  unsetenv("INVOCATION_ID");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  EXPECT_EQ(journal_open_for(true, -1), JOURNAL_STDERR);
  journal(JOURNAL_ERR, "cannot delete %s: %s", "/srv/icv/ICVER001.ANS", "Read-only file system");
  journal_close();
  // Restoring standard error closes the last write end of the pipe. If nothing was written, the
  // read below returns 0 and the assertion fails, where it would otherwise wait forever.
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buffer[2048];
  const ssize_t got = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(got, 0);
  const std::string line(buffer, static_cast<std::size_t>(got));
  EXPECT_NE(line.find("]: error: cannot delete /srv/icv/ICVER001.ANS: Read-only file system\n"),
            std::string::npos)
      << line;
}

TEST(Journal, TheEnvironmentAsSeenFromTheProcess) {
  TempDir dir;
  const std::string path = dir.file("errors");
  ErrorsToFile errors(path);
  struct stat info {};
  ASSERT_EQ(fstat(STDERR_FILENO, &info), 0);
  // The service manager names the stream as device number, colon, inode number. Building it from
  // fstat() makes the file look like the journal's own stream.
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

  unsetenv("INVOCATION_ID");
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  EXPECT_TRUE(journal_environment(false, -1).journal_stream);
  // A stream the journal holds that is not standard error (the unit gave stdout to
  // the journal, stderr elsewhere) says nothing about standard error.
  setenv("JOURNAL_STREAM",
         (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1)).c_str(), 1);
  EXPECT_FALSE(journal_environment(false, -1).journal_stream);
  setenv("JOURNAL_STREAM", "garbage", 1);
  EXPECT_FALSE(journal_environment(false, -1).journal_stream);
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(journal_environment(false, -1).journal_stream);
  setenv("INVOCATION_ID", "0123abcd", 1);
  EXPECT_TRUE(journal_environment(false, -1).invocation_id);
  // Cleared so that the choices further down rest on the terminals alone, and so that later tests
  // do not inherit it.
  unsetenv("INVOCATION_ID");

  // Standard error on the screen's terminal, or on another one.
  testing::Pty screen, other;
  // This replaces the file as standard error. The guard above still holds the original descriptor
  // and puts that one back at the end.
  dup2(screen.slave, STDERR_FILENO);
  EXPECT_TRUE(journal_environment(false, screen.slave).stderr_is_screen);
  // The same terminal as in the line before, but headless: it then no longer counts as the
  // screen's.
  EXPECT_FALSE(journal_environment(true, screen.slave).stderr_is_screen);
  EXPECT_FALSE(journal_environment(false, other.slave).stderr_is_screen);
  EXPECT_FALSE(journal_environment(false, -1).stderr_is_screen);
  EXPECT_EQ(journal_choose_target(journal_environment(false, screen.slave)), JOURNAL_SYSLOG);
  EXPECT_EQ(journal_choose_target(journal_environment(false, other.slave)), JOURNAL_STDERR);

  // Opened for a screen on another terminal, the entries go to standard error.
  EXPECT_EQ(journal_open_for(false, other.slave), JOURNAL_STDERR);
  journal(JOURNAL_INFO, "to the error stream");
  journal_close();
  EXPECT_NE(screen.drain(50, 500).find("info: to the error stream"), std::string::npos);
  // The terminal given as the screen's must receive nothing, since an entry there would write over
  // the display.
  EXPECT_EQ(other.drain(50, 200), "");
}

}  // namespace
}  // namespace velmorad::bridge
