/*
 * Sets up real files, directories, links and pseudo-terminals, runs the settings check on them and
 * compares its status and wording. Most tests go through run_check, which catches the report in
 * memory; the two about permissions fork a child that gives up its rights and answers by exit
 * status. The last test asks settings_warnings directly about what read_settings_file found.
 * Status 0 goes with a bridge that would start and 1 with one that would not. Expected texts are
 * literal, so rewording a message means changing it here too.
 */
#include "bridge/check.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

namespace velmorad::bridge {
namespace {

using testing::TempDir;

struct Checked {
  int status = -1;
  std::string report;
};

Checked run_check(const std::string& settings_path) {
  Options options;
  options.settings_path = settings_path;
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  Checked checked;
  checked.status = check_settings_report(options, out);
  // open_memstream sets text and size only on a flush or close, so the stream is closed before
  // text is read. The buffer then belongs to this function, which frees it once the report is
  // copied.
  std::fclose(out);
  checked.report = text;
  std::free(text);
  return checked;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One directory, one terminal and one settings path serve all the cases, and the make functions
// hold them by reference. So a case sets up its own settings file just before the check, and the
// loop removes it afterwards.
TEST(Check, ReportsWhatTheBridgeWouldUseAndWhatLooksWrong) {
  TempDir dir;
  testing::Pty pos;
  const std::string lanes = dir.file("icv");
  ASSERT_EQ(mkdir(lanes.c_str(), 0755), 0);
  const std::string settings = dir.file("VELMORAD.SET");
  // The POS's pseudo-terminal by a name of its own, as a lane should name it.
  const std::string pos_link = dir.file("pos-lane1");
  ASSERT_EQ(symlink(pos.device.c_str(), pos_link.c_str()), 0);
  // The link keeps the first case free of warnings: the same terminal named as pos.device earns
  // one in the second case.
  const std::string device = "SerialDevice=" + pos_link;

  struct {
    const char* name;
    std::function<void()> make;  // makes the settings file
    int status;
    std::vector<std::string> parts;   // in the report
    std::vector<std::string> absent;  // not in the report
  } const cases[] = {
      {"a lane that would start",
       [&] {
         testing::write_settings(
             dir.path, {device, "TimeoutSeconds=30", "TransactionDirectory=" + lanes + "/"});
       },
       0,
       {"Settings file:          " + settings, "Serial device:          " + pos_link + " (COM1)",
        "Transaction directory:  " + lanes + "/, request file " + lanes + "/ICVER001.REQ",
        "Request deadline:       30 s\n", "The bridge would start.\n"},
       {"warning", "error"}},
      {"a pseudo-terminal by its number",
       [&] {
         testing::write_settings(dir.path, {"SerialDevice=" + pos.device,
                                            "TransactionDirectory=" + lanes + "/"});
       },
       0,
       {"warning: SerialDevice=" + pos.device +
            " names a pseudo-terminal by its number, which another program's terminal may "
            "have after a restart",
        "set SerialDevice= to that link", "The bridge would start, with 1 warning."},
       {"error"}},
      {"no settings file",
       [&] { unlink(settings.c_str()); },
       1,
       {"error: " + settings +
            ": No such file or directory: start-up stops with \"FILE: VELMORAD.SET not found, "
            "caanot continue.\"",
        "The bridge would not start."},
       {"Serial device"}},
      {"a FIFO for a settings file",
       [&] { mkfifo(settings.c_str(), 0644); },
       1,
       {"error: " + settings + " is a FIFO, not a file"},
       {}},
      {"a missing device",
       [&] {
         unlink(settings.c_str());
         testing::write_settings(dir.path, {"SerialDevice=" + dir.file("ttyUSB7"),
                                            "TransactionDirectory=" + lanes + "/"});
       },
       1,
       {"error: the serial device " + dir.file("ttyUSB7") +
            " cannot be opened: No such file or directory; start-up stops with \"Error code -2, "
            "Invalid port\"",
        "The bridge would not start."},
       {}},
      {"a regular file for a device",
       [&] {
         // The settings file doubles as the device: it exists, but terminal settings cannot be
         // asked of a regular file, hence the ioctl error in the report.
         testing::write_settings(
             dir.path, {"SerialDevice=" + settings, "TransactionDirectory=" + lanes + "/"});
       },
       1,
       {"error: the serial device " + settings +
        " cannot be opened: Inappropriate ioctl for device; start-up stops with \"Error code -2, "
        "Invalid port\""},
       {}},
      {"a port that port setup rejects",
       [&] {
         testing::write_settings(dir.path,
                                 {"SerialPort=COM0", "TransactionDirectory=" + lanes + "/"});
       },
       1,
       {"error: SerialPort=COM0 is no port from COM1 to COM35: start-up stops with \"Error in port "
        "setup in file VELMORAD.SET\""},
       {}},
      {"a missing directory",
       [&] {
         // A missing device stops start-up, a missing directory does not: the status stays 0 and
         // the finding is a warning.
         testing::write_settings(dir.path,
                                 {device, "TransactionDirectory=" + dir.file("nowhere") + "/"});
       },
       0,
       {"warning: the transaction directory " + dir.file("nowhere") +
            " is missing: No such file or directory",
        "The bridge would start, with 1 warning."},
       {}},
      {"a directory without its /",
       [&] {
         testing::write_settings(dir.path, {device, "TransactionDirectory=" + lanes});
       },
       0,
       {"warning: " + settings + " line 2: TransactionDirectory=" + lanes +
            " does not end in /: the exchange files are named " + lanes +
            "ICVER001.REQ and so on; " + lanes + " is a directory: write TransactionDirectory=" +
            lanes + "/\n",
        "request file " + lanes + "ICVER001.REQ", "The bridge would start, with 1 warning."},
       {"names the directory"}},
      {"a timeout with its unit",
       [&] {
         // The digits up to the s still count, so the deadline is 30 s; the letter stuck to them
         // brings the warning. The next case has blanks after the 30, and what follows them brings
         // none.
         testing::write_settings(
             dir.path, {device, "TransactionDirectory=" + lanes + "/", "TimeoutSeconds=30s"});
       },
       0,
       {"Request deadline:       30 s\n",
        "warning: " + settings +
            " line 3: TimeoutSeconds=30s is read as 30 seconds: \"s\" is no part of the number "
            "and is ignored",
        "The bridge would start, with 1 warning."},
       {}},
      {"a remark after a number",
       [&] {
         testing::write_settings(dir.path, {device, "TransactionDirectory=" + lanes + "/",
                                            "TimeoutSeconds=30   two lanes share this"});
       },
       0,
       {"Request deadline:       30 s\n", "The bridge would start.\n"},
       {"warning"}},
      {"a file where the directory should be",
       [&] {
         testing::write_settings(dir.path, {device, "TransactionDirectory=" + settings + "/"});
       },
       0,
       {"warning: the transaction directory " + settings + " is not a directory"},
       {}},
      {"misspelt keys",
       [&] {
         // None of the three lines takes effect: the deadline reported is 300 s, not 120, and each
         // line is warned about by its own number. The last key is spelt right, but the blank in
         // front is enough to spoil it.
         testing::write_settings(
             dir.path, {device, "TransactionDirectory=" + lanes + "/", "SerialDevise=/dev/ttyUSB0",
                        "Timeout Seconds=120", " TransactionDirectory=/srv/icv/"});
       },
       0,
       {"warning: " + settings + " line 3: \"SerialDevise=\" looks like a misspelt SerialDevice=",
        "warning: " + settings + " line 4: \"Timeout Seconds=\" has a blank",
        "warning: " + settings + " line 5: \" TransactionDirectory=\" has a blank",
        "Request deadline:       300 s\n", "The bridge would start, with 3 warnings."},
       {}},
      {"a timeout that wraps",
       [&] {
         // 4294968 seconds are 4,294,968,000 ms, 704 more than 2^32, so a 32-bit count of
         // milliseconds wraps to 704, which is 0 whole seconds. One second less would still fit.
         // The report gives both the 360 s that apply and the 0 the screen shows.
         testing::write_settings(
             dir.path, {device, "TransactionDirectory=" + lanes + "/", "TimeoutSeconds=4294968"});
       },
       0,
       {"Request deadline:       360 s (the built-in 6 minutes; the screen shows Timeout Seconds = "
        "0)",
        "warning: " + settings +
            " line 3: TimeoutSeconds=4294968 does not fit: the built-in 6 minutes apply"},
       {}},
  };
  for (const auto& c : cases) {
    c.make();
    const Checked checked = run_check(settings);
    EXPECT_EQ(checked.status, c.status) << c.name << "\n" << checked.report;
    for (const std::string& part : c.parts) {
      EXPECT_TRUE(contains(checked.report, part)) << c.name << ": no\n  " << part << "\nin\n"
                                                  << checked.report;
    }
    for (const std::string& part : c.absent) {
      EXPECT_FALSE(contains(checked.report, part)) << c.name << ": " << part << "\nin\n"
                                                   << checked.report;
    }
    // The name must be free again for the next case. A FIFO left there would make a plain open for
    // writing wait for a reader.
    unlink(settings.c_str());
  }
}

// A check that kept the device as port_open does would make the second run end with status 1, as
// the next test shows for a held port.
TEST(Check, TheDeviceIsLeftAsARunningBridgeLeavesItAndFree) {
  TempDir dir;
  testing::Pty pos;
  testing::write_settings(dir.path,
                          {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/"});
  EXPECT_EQ(run_check(dir.file("VELMORAD.SET")).status, 0);
  // Closed again: a second look (or the bridge) opens it.
  EXPECT_EQ(run_check(dir.file("VELMORAD.SET")).status, 0);
}

TEST(Check, ADeviceAnotherBridgeHolds) {
  TempDir dir;
  testing::Pty pos;
  testing::write_settings(dir.path,
                          {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/"});
  // The other bridge is played by this process itself: a port held through link::port_open counts
  // as in use even for a second opening from the same process.
  link::PosPort running = link::port_open(0, pos.device);
  ASSERT_EQ(running.status, link::PORT_SUCCESS);
  const Checked checked = run_check(dir.file("VELMORAD.SET"));
  link::port_close(running);
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(contains(checked.report, "error: the serial device " + pos.device +
                                           " cannot be opened: another program has it open; "
                                           "start-up stops with \"Error code -3, In use\""))
      << checked.report;
}

// The child answers by exit status: 0 when the warning was found, 1 when it was not, CHILD_SKIP
// when the directory could not be closed to it.
TEST(Check, ADirectoryTheBridgeMayNotWriteIn) {
  TempDir dir;
  const std::string lanes = dir.file("icv");
  ASSERT_EQ(mkdir(lanes.c_str(), 0755), 0);
  // The child may run as another user, who has to get through this directory and read the settings
  // file.
  chmod(dir.path.c_str(), 0755);
  testing::write_settings(dir.path, {"TransactionDirectory=" + lanes + "/"});
  chmod(dir.file("VELMORAD.SET").c_str(), 0644);
  constexpr int CHILD_SKIP = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root writes anywhere: the look runs as nobody, for whom 0755 of root is closed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(CHILD_SKIP);
    // An ordinary user who runs the tests owns the directory and can write in it, so the case
    // cannot be made and the test is skipped.
    if (access(lanes.c_str(), W_OK) == 0) _exit(CHILD_SKIP);
    Options options;
    options.settings_path = dir.file("VELMORAD.SET");
    const CheckReport report = check_settings(options, false);
    for (const CheckFinding& finding : report.findings) {
      // Unlike the report, the findings carry stops_start, which has to be false here: the closed
      // directory is a warning and does not hold up start-up.
      if (finding.text == "the transaction directory " + lanes +
                              " does not let the bridge make files in it: Permission denied" &&
          !finding.stops_start) {
        // _exit leaves without running destructors, so the child does not clean up the TempDir
        // that the parent still uses.
        _exit(0);
      }
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == CHILD_SKIP) {
    // Where CI is set, a skip could hide that the case did not run, so it counts as a failure
    // there.
    if (std::getenv("CI") != nullptr) FAIL() << "cannot make a directory closed to the check";
    GTEST_SKIP() << "cannot make a directory closed to the check";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Check, ADeviceOfAGroupTheUserIsNotInIsNamedWithTheGroup) {
  TempDir dir;
  testing::Pty pos;
  const struct group* dialout = getgrnam("dialout");
  // Giving the device to root and dialout takes root. The null test has to come before gr_gid is
  // read.
  if (geteuid() != 0 || dialout == nullptr || chown(pos.device.c_str(), 0, dialout->gr_gid) != 0 ||
      chmod(pos.device.c_str(), 0660) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "cannot give the device to group dialout";
    GTEST_SKIP() << "cannot give the device to group dialout";
  }
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  testing::write_settings(dir.path, {"SerialDevice=" + pos.device, "TransactionDirectory=/tmp/"});
  chmod(dir.file("VELMORAD.SET").c_str(), 0644);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Order matters: setgroups and setgid need the rights that setuid gives away. The extra groups
    // are emptied because root's own could include dialout and open the device. Status 3 cannot be
    // mistaken for the 0 or 1 of the check.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    FILE* out = fdopen(pipe_fds[1], "w");
    Options options;
    options.settings_path = dir.file("VELMORAD.SET");
    const int status = check_settings_report(options, out);
    // _exit does not flush stdio, so without this fclose the buffered report would be lost.
    std::fclose(out);
    _exit(status);
  }
  // The loop below ends at end of file, which comes only when no write end is open, the parent's
  // copy included. Reading is done before waitpid, so a report larger than the pipe cannot leave
  // child and parent waiting for each other.
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << report;
  EXPECT_TRUE(contains(report, "error: the serial device " + pos.device +
                                   " cannot be opened: Permission denied; start-up stops with "
                                   "\"Error code -40, Permission denied\"\nThe device " +
                                   pos.device +
                                   " belongs to group dialout; add the user to it with: "
                                   "sudo usermod -aG dialout $USER"))
      << report;
}

TEST(Check, StartUpWarningsAreTheChecksWarnings) {
  TempDir dir;
  base::LinkSettings settings;
  base::SettingsSource source;
  std::vector<base::SettingsNote> notes;
  testing::write_settings(dir.path,
                          {"SerialDevise=/dev/ttyUSB0", "TransactionDirectory=" + dir.path});
  ASSERT_TRUE(base::read_settings_file(settings, dir.file("VELMORAD.SET").c_str(), source, &notes));
  const std::vector<std::string> warnings = settings_warnings(settings, source, notes);
  // One warning for each line, in file order; a missing / reported twice would make three. It is
  // an ASSERT because the lines below index the vector.
  ASSERT_EQ(warnings.size(), 2u) << "one warning for the missing /";
  EXPECT_EQ(
      warnings[0],
      dir.file("VELMORAD.SET") +
          " line 1: \"SerialDevise=\" looks like a misspelt SerialDevice=, so the line is ignored");
  EXPECT_TRUE(
      contains(warnings[1], "line 2: TransactionDirectory=" + dir.path + " does not end in /"));
  EXPECT_TRUE(contains(warnings[1], dir.path + " is a directory: write TransactionDirectory=" +
                                        dir.path + "/"))
      << warnings[1];
}

}  // namespace
}  // namespace velmorad::bridge
