/*
 * Checks where log entries go, what they look like on arrival and that a stalled reader costs
 * entries but no waiting. The choice of target, the masking and the lane name are checked from
 * tables; most other tests put a file, pipe, pseudo-terminal or socket where the journal writes
 * and read back what came out. Standard error and the environment belong to the whole process, so
 * a test that redirects standard error keeps a duplicate and puts it back. The journal is shared
 * state too: entries go to the target opened last, and after the close they are lost.
 */
#include "bridge/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <regex>
#include <string>

#include "bridge/journal_outlets.h"
#include "support/journal_socket.h"
#include "support/support.h"

namespace velmorad::bridge {
namespace {

using testing::TempDir;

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
  // The cases are filled in by index, so a case added or moved in the table shifts the numbers
  // here. Cases 0 and 1 differ in have_systemd alone; in case 2 the service manager's mark
  // outweighs a standard error on the screen, and in case 5 headless does. Case 3 keeps every
  // default, an open standard error among them.
  cases[0].environment.have_systemd = true;
  cases[0].environment.journal_stream = true;
  cases[1].environment.journal_stream = true;
  cases[2].environment.have_systemd = true;
  cases[2].environment.invocation_id = true;
  cases[2].environment.stderr_is_screen = true;
  cases[4].environment.stderr_is_screen = true;
  cases[5].environment.headless = true;
  cases[5].environment.stderr_is_screen = true;
  cases[6].environment.stderr_open = false;
  for (const auto& c : cases) EXPECT_EQ(journal_choose_target(c.environment), c.target) << c.name;
}

// A run of 12 digits or more keeps its last four; 11 digits stay. One blank or hyphen between
// digits does not end a run and is kept in place, so 4111-1111-1111-1234 is one run of 16 with 12
// masked, and the 1226 after exp is a run of its own. Two blanks do end it: 411111 and 11111111
// are runs of 6 and 8, both too short.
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
  explicit ErrorsToFile(const std::string& path) {
    saved = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Runs on an early return from a failed ASSERT too, so the output of later tests does not land
  // in this test's file.
  ~ErrorsToFile() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  int saved = -1;
};

// The inner block ends the redirection before the file is read. The numbers in angle brackets are
// syslog priorities: 6 for info, 4 for warning, 3 for error.
TEST(Journal, StandardErrorWithPriorityPrefixes) {
  TempDir dir;
  const std::string path = dir.file("errors");
  {
    ErrorsToFile errors(path);
    journal_open(JOURNAL_STDERR_PREFIXED);
    journal(JOURNAL_INFO, "started on %s", "/dev/ttyUSB0");
    // The card number arrives through %s, so masking has to work on the formatted text, not on the
    // format.
    journal(JOURNAL_WARNING, "sale of %s, card %s", "12.50", "4111111111111111");
    journal(JOURNAL_ERR, "cannot create %s: %s", "/srv/icv/ICVER001.REQ", "Permission denied");
    journal_close();
    journal(JOURNAL_ERR, "after the close nothing is written");
  }
  // The whole file is compared, which also shows that the entry after journal_close left nothing.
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
    journal(JOURNAL_WARNING, "%s", std::string(2000, 'x').c_str());
    journal_close();
  }
  const std::string text = testing::read_file(path);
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
  // The tests may themselves run under a service manager, whose variables could lead to another
  // target.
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
  // Standard error is put back before the assertions, which may leave the test early. This also
  // closes the test's last write end, so the read below gets the entry or, if none came, end of
  // file.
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
  // systemd sets JOURNAL_STREAM to the device and inode numbers of the stream, joined by a colon,
  // so a process can tell by fstat whether its standard error is that stream.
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
  // With both variables gone, the choices of target below rest on the terminals alone.
  unsetenv("INVOCATION_ID");

  // Standard error on the screen's terminal, or on another one.
  testing::Pty screen, other;
  dup2(screen.slave, STDERR_FILENO);
  EXPECT_TRUE(journal_environment(false, screen.slave).stderr_is_screen);
  EXPECT_FALSE(journal_environment(true, screen.slave).stderr_is_screen);
  EXPECT_FALSE(journal_environment(false, other.slave).stderr_is_screen);
  EXPECT_FALSE(journal_environment(false, -1).stderr_is_screen);
  EXPECT_EQ(journal_choose_target(journal_environment(false, screen.slave)), JOURNAL_SYSLOG);
  EXPECT_EQ(journal_choose_target(journal_environment(false, other.slave)), JOURNAL_STDERR);

  // Opened for a screen on another terminal, the entries go to standard error.
  EXPECT_EQ(journal_open_for(false, other.slave), JOURNAL_STDERR);
  // Standard error is still the terminal named screen, while other was given as the bridge's
  // screen: the entry has to come out on the first and leave the second empty.
  journal(JOURNAL_INFO, "to the error stream");
  journal_close();
  EXPECT_NE(screen.drain(50, 500).find("info: to the error stream"), std::string::npos);
  EXPECT_EQ(other.drain(50, 200), "");
}

// A reader of the log that the test can stop and resume: a small pipe on standard
// error, or a datagram socket standing for the journal's or syslog's.
struct StallableLog {
  explicit StallableLog(JournalTarget target, const TempDir& dir) {
    // For the socket targets the JournalSocket does all the work; the pipe members keep -1, and
    // take and the destructor go by whether socket is set.
    if (target != JOURNAL_STDERR) {
      socket = std::make_unique<testing::JournalSocket>(dir, target);
      return;
    }
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Linux gives a pipe 64 KiB by default; at 4096 bytes it is full after a few dozen entries.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    pipe_reader = fds[0];
    saved_stderr = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    journal_open(target);
  }
  ~StallableLog() {
    if (socket) return;
    // Closed while standard error is still the pipe, so nothing written at the close can reach the
    // real one.
    journal_close();
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(pipe_reader);
  }
  // Everything waiting, one string per entry.
  std::vector<std::string> take() const {
    if (socket) return socket->take();
    std::vector<std::string> entries;
    char buffer[65536];
    // The write end stays open, so a blocking read of the emptied pipe would wait for ever.
    // O_NONBLOCK makes it return -1 instead; the flag is set on the read end alone and taken off
    // afterwards.
    const int flags = fcntl(pipe_reader, F_GETFL);
    fcntl(pipe_reader, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t bytes; (bytes = read(pipe_reader, buffer, sizeof buffer)) > 0;) {
      const std::string text(buffer, static_cast<std::size_t>(bytes));
      // A last piece without its line end counts as an entry too: end is then npos, substr takes
      // what is left and the loop stops.
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        entries.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
      }
    }
    fcntl(pipe_reader, F_SETFL, flags);
    return entries;
  }
  std::unique_ptr<testing::JournalSocket> socket;
  int pipe_reader = -1;
  int saved_stderr = -1;
};

// A full log keeps the oldest entries and drops the new ones, whose number goes out ahead of the
// next entry that fits. If 60 of the 5000 got through, the next journal call brings two entries,
// "4940 log entries dropped" and its own text. The count then starts afresh, so the call after
// that brings one.
TEST(Journal, ALogThatTakesNothingLosesEntriesAndCountsThemButNeverWaits) {
  const JournalTarget targets[] = {JOURNAL_STDERR, JOURNAL_SYSTEMD, JOURNAL_SYSLOG};
  for (const JournalTarget target : targets) {
    SCOPED_TRACE(target);
    TempDir dir;
    StallableLog log(target, dir);
    // Far more than the reader holds: each call returns at once, or the test hangs here.
    constexpr int ENTRIES = 5000;
    for (int i = 0; i < ENTRIES; ++i) journal(JOURNAL_INFO, "entry %d of a stalled log", i);
    if (target == JOURNAL_STDERR) {
      EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0)
          << "the description shared with the parent keeps its flags";
    }
    const std::vector<std::string> stalled = log.take();
    ASSERT_FALSE(stalled.empty());
    ASSERT_LT(stalled.size(), static_cast<std::size_t>(ENTRIES));
    EXPECT_NE(stalled.front().find("entry 0 of a stalled log"), std::string::npos) << stalled.front();

    journal(JOURNAL_NOTICE, "the reader is back");
    const std::vector<std::string> resumed = log.take();
    ASSERT_EQ(resumed.size(), 2u);
    const std::string dropped = std::to_string(ENTRIES - stalled.size()) + " log entries dropped";
    EXPECT_NE(resumed[0].find(dropped), std::string::npos) << resumed[0] << " wanted " << dropped;
    EXPECT_NE(resumed[1].find("the reader is back"), std::string::npos) << resumed[1];
    journal(JOURNAL_NOTICE, "and once only");
    const std::vector<std::string> after = log.take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].find("dropped"), std::string::npos) << after[0];
  }
}

// A pipe that must not wait takes an entry of up to PIPE_BUF bytes whole or not at all; a terminal
// may take just the first part of one. The rest is gone, so the line has to be ended before the
// drop count and the next entry.
TEST(Journal, AnEntryCutShortOnATerminalEndsItsLineBeforeTheNext) {
  // Standard error on another terminal nobody reads: it takes part of an entry.
  testing::Pty terminal;
  const int saved = dup(STDERR_FILENO);
  dup2(terminal.slave, STDERR_FILENO);
  journal_open(JOURNAL_STDERR);
  for (int i = 0; i < 5000; ++i) journal(JOURNAL_INFO, "entry %d on a terminal nobody reads", i);
  std::string text = terminal.drain(50, 5000);
  // The terminal has room again, so this entry brings the drop count with it.
  journal(JOURNAL_NOTICE, "read again");
  text += terminal.drain(50, 2000);
  journal_close();
  dup2(saved, STDERR_FILENO);
  close(saved);

  ASSERT_NE(text.find("log entries dropped"), std::string::npos) << text.substr(text.size() - 500);
  const std::regex dated("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d velmorad\\[\\d+\\]: \\w+: .*");
  std::vector<std::string> lines;
  // Splits at line ends without an empty piece after the last one, so lines.back() is the last
  // entry and the drop count stands just before it.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  const std::string& report = lines[lines.size() - 2];
  const std::string& last = lines.back();
  EXPECT_TRUE(std::regex_match(report, dated)) << report;
  EXPECT_NE(report.find("log entries dropped"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_match(last, dated)) << last;
  EXPECT_NE(last.find("read again"), std::string::npos) << last;
}

TEST(Journal, TheJournalsSocketGetsTheEventsFieldsBesideTheMessage) {
  TempDir dir;
  testing::JournalSocket log(dir);
  JournalFields approved;
  approved.event = JOURNAL_EVENT_APPROVED;
  approved.type = "SALE";
  approved.amount = "12.50";
  approved.card_last4 = "4111111111111111";  // a caller's slip: still only four go out
  approved.code = "863164";
  approved.duration_ms = 201;
  journal_with(JOURNAL_INFO, approved, "Transaction approved: card %s, code %s", "4111111111111111", "863164");
  JournalFields lost;
  lost.event = JOURNAL_EVENT_PORT_LOST;
  // The line break in the text must neither split the entry nor cut it: three calls give three
  // entries, and MESSAGE keeps both lines.
  journal_with(JOURNAL_WARNING, lost, "the serial device %s is lost\nsecond line", "/dev/ttyUSB0");
  journal(JOURNAL_NOTICE, "plain");

  const std::vector<std::string> entries = log.take();
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, std::string> fields = testing::native_fields(entries[0]);
  char directory[4096];
  ASSERT_NE(getcwd(directory, sizeof directory), nullptr);
  // The maps are compared whole, so a field too many fails as well as one missing. The lane
  // expected here is the working directory.
  const std::map<std::string, std::string> expected = {
      {"MESSAGE", "Transaction approved: card ************1111, code 863164"},
      {"PRIORITY", "6"},
      {"SYSLOG_IDENTIFIER", "velmorad"},
      {"MESSAGE_ID", journal_event_message_id(JOURNAL_EVENT_APPROVED)},
      {"VELMORAD_LANE", directory},
      {"VELMORAD_RESULT", "approved"},
      {"VELMORAD_TYPE", "SALE"},
      {"VELMORAD_AMOUNT", "12.50"},
      {"VELMORAD_CARD_LAST4", "1111"},
      {"VELMORAD_CODE", "863164"},
      {"VELMORAD_DURATION_MS", "201"},
  };
  EXPECT_EQ(fields, expected);
  fields = testing::native_fields(entries[1]);
  EXPECT_EQ(fields["MESSAGE"], "the serial device /dev/ttyUSB0 is lost\nsecond line");
  EXPECT_EQ(fields["MESSAGE_ID"], journal_event_message_id(JOURNAL_EVENT_PORT_LOST));
  EXPECT_EQ(fields.count("VELMORAD_RESULT"), 0u) << "not a transaction's event";
  fields = testing::native_fields(entries[2]);
  EXPECT_EQ(fields.count("MESSAGE_ID"), 0u);
  EXPECT_EQ(fields.count("VELMORAD_RESULT"), 0u);
  EXPECT_EQ(fields["MESSAGE"], "plain");
  EXPECT_EQ(fields["VELMORAD_LANE"], directory) << "every entry names its lane";
}

TEST(Journal, EveryEventHasItsOwnIdAndItsExplanationInTheCatalog) {
  const std::string catalog = testing::read_file(VELMORAD_SOURCE_DIR "/contrib/velmorad.catalog");
  std::set<std::string> ids;
  // Walks the enumerators by number, so an event added outside these two bounds would go
  // unchecked.
  for (int event = JOURNAL_EVENT_ACCEPTED; event <= JOURNAL_EVENT_DIRECTORY_FAULT; ++event) {
    const char* id = journal_event_message_id(static_cast<JournalEvent>(event));
    ASSERT_NE(id, nullptr) << event;
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
    EXPECT_EQ(testing::count_of(catalog, std::string("-- ") + id + "\n"), 1u) << "catalog entry for " << id;
  }
  // The set drops duplicates. Its size equals the last event's number only if all ids differ and
  // the events count from 1.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(JOURNAL_EVENT_DIRECTORY_FAULT)) << "ids differ";
  EXPECT_EQ(journal_event_message_id(JOURNAL_EVENT_NONE), nullptr);

  // journalctl itself reads the catalog as installed and knows every id.
  if (std::system("command -v journalctl >/dev/null") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "journalctl is missing";
    GTEST_SKIP() << "journalctl is missing";
  }
  TempDir root;
  const std::string catalogs = root.path + "/usr/lib/systemd/catalog";
  // With --root journalctl builds its database under the temporary directory and leaves the
  // machine's own alone. The && chain makes a failing step give a nonzero status.
  ASSERT_EQ(std::system(("mkdir -p " + catalogs + " && cp " VELMORAD_SOURCE_DIR "/contrib/velmorad.catalog " +
                         catalogs + " && journalctl --root=" + root.path + " --update-catalog")
                            .c_str()),
            0);
  FILE* listing = popen(("journalctl --root=" + root.path + " --list-catalog").c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string listed;
  char line[512];
  while (std::fgets(line, sizeof line, listing) != nullptr) listed += line;
  pclose(listing);
  for (const std::string& id : ids) EXPECT_NE(listed.find(id + " velmorad: "), std::string::npos) << id << listed;
}

TEST(Journal, TheLaneIsTheTemplateUnitsInstance) {
  const struct {
    const char* cgroup;
    const char* lane;
  } cases[] = {
      {"0::/system.slice/system-velmorad\\x2dheadless.slice/velmorad-headless@lane1.service\n", "lane1"},
      {"0::/system.slice/system-velmorad.slice/velmorad@8.service\n", "8"},
      {"0::/system.slice/system-velmorad.slice/velmorad@back\\x2doffice.service\n", "back-office"},
      {"12:pids:/x\n0::/system.slice/velmorad.service\n", ""},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"0::/system.slice/velmorad@lane1.service/extra.scope\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_lane_from_cgroup(c.cgroup), c.lane) << c.cgroup;
}

}  // namespace
}  // namespace velmorad::bridge
