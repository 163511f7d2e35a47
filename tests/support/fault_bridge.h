// The real bridge under fault: started on a pseudo-terminal of the test's own (its
// controlling terminal), with limits and a umask of the test's choosing, a POS port
// that can be unplugged and plugged again, and a model of the screen it draws.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace velmorad::testing {

// Puts `bytes` into `directory` as ICVER001.ANS the way an authorizer that writes
// carefully does: under a hidden name first, then renamed into place.
void place_answer(const std::string& directory, const std::string& bytes);

struct LaunchOptions {
  long file_size_limit = -1;  // RLIMIT_FSIZE in bytes for the bridge; -1 leaves it
  int umask_value = -1;       // the bridge's umask; -1 leaves the test's own
  // The user (and group) id the bridge runs as, without supplementary groups; -1
  // leaves the test's own. The rig gives that user its directory and the POS port.
  int user = -1;
  // When set, the bridge runs under strace, which writes there the calls that name
  // a file made by the bridge's own process (not by those it starts). The pid is
  // then strace's, which ends with the bridge's exit status; the bridge is its
  // only child.
  std::string trace_file;
};

// Where strace is, "" when it is missing.
std::string strace_program();

// The id a test runs the bridge as when the directory's permissions must hold for
// it: nobody when the test is root (root deletes in any directory), else -1 (the
// test's own user, for whom they hold already).
int unprivileged_user();

// An 80x25 screen fed with what the bridge writes to its terminal: enough of the
// terminal language that curses speaks to an xterm to know what each cell shows.
struct ScreenModel {
  ScreenModel();
  void feed(const std::string& bytes);
  std::string row(int index) const;  // UTF-8 text of one row
  bool shows(const std::string& text) const;
  // True when some row held `text` at some moment since the last forget_seen(), even
  // if a later write in the same burst covered it.
  bool showed(const std::string& text) const;
  void forget_seen() { seen.clear(); }

  std::vector<std::vector<std::string>> cells;  // [row][column], one UTF-8 glyph each
  int cursor_row = 0;
  int cursor_column = 0;
  std::string last_glyph = " ";
  std::string pending;  // an escape sequence or UTF-8 glyph cut at the end of a feed
  int dirty_row = -1;    // the row written since the cursor last moved away
  std::string seen;      // rows as they were each time the cursor left them
};

struct FaultBridge {
  explicit FaultBridge(const std::string& working_directory, const LaunchOptions& options = {});
  ~FaultBridge();
  FaultBridge(const FaultBridge&) = delete;
  FaultBridge& operator=(const FaultBridge&) = delete;

  pid_t pid = -1;
  int terminal = -1;   // master side of the bridge's terminal
  std::string output;  // terminal output since the last clear
  ScreenModel screen;  // what the terminal shows, from every byte ever written

  // Takes what the bridge has written so far without waiting.
  void collect();
  // Collects terminal output for `ms` milliseconds.
  void pump(int ms);
  // Waits until the screen shows, or showed since screen.forget_seen(), `text`.
  bool wait_screen(const std::string& text, int timeout_ms);
  // Waits until the output since the last clear contains `text`.
  bool wait_output(const std::string& text, int timeout_ms);
  void type(const std::string& bytes) const;
  bool running();
  // Waits for the bridge to end: its exit status, or -1 when it did not end in time.
  int wait_exit(int timeout_ms);
  // Collects output until `path` is gone, five seconds at the most; true when it is.
  bool wait_removed(const std::string& path);
  // A field of /proc/<pid>/status ("VmRSS", "SigIgn"), empty when not there.
  std::string proc_status(const std::string& field) const;
  long rss_kb() const;
  // False in a sanitizer build: its allocator holds freed memory in quarantine on
  // purpose, so resident memory says nothing about the bridge's own use there.
  static bool memory_is_measurable();
  // User and system CPU time used so far, in clock ticks.
  long cpu_ticks() const;
};

// The POS side of the serial line: a pseudo-terminal whose slave the bridge opens
// through a symbolic link. Unplugging closes the master (the bridge sees a hang-up)
// and leaves the link pointing nowhere; plugging makes a new pseudo-terminal and
// points the link at its slave.
struct PlugPort {
  explicit PlugPort(const std::string& link_path);
  ~PlugPort();
  PlugPort(const PlugPort&) = delete;
  PlugPort& operator=(const PlugPort&) = delete;

  void unplug();
  void plug();
  bool plugged() const { return master >= 0; }

  void write(const std::string& bytes) const;
  // Reads until the text read ends with CR LF, or time runs out.
  std::string read_line(int timeout_ms);
  // Everything that arrives before `quiet_ms` of silence, at most `limit_ms` in all.
  std::string drain(int quiet_ms, int limit_ms);
  // Takes what has arrived without waiting.
  std::string take();

  std::string link;
  int master = -1;
  int slave = -1;      // the test's own hold on the slave, so it never hangs up by itself
  std::string device;  // the slave's name
  std::string received;  // every byte the POS ever received, across plugs
};

// How a fault test's bridge is set up.
struct BridgeSetup {
  int timeout_seconds = 600;  // TimeoutSeconds; 0 leaves the line out
  std::string transactions;   // the transaction directory; empty for the test's own
  bool glued = false;         // `transactions` is a prefix glued to the names (no '/' added)
  LaunchOptions launch;
};

// A fresh directory holding the POS port's link, where the bridge is started.
struct FaultRig {
  TempDir dir;
  PlugPort pos{dir.file("pos")};

  // Writes VELMORAD.SET (the port, then `setup`'s time-out and transaction directory)
  // and starts the bridge in the directory.
  FaultBridge& start_bridge(const BridgeSetup& setup = {});
  // The POS begins a transaction: "RDY", which must be answered "ICOK", then `request`,
  // which must be answered `reply`. Both lines are sent whatever the first answer.
  ::testing::AssertionResult send_request(const std::string& request,
                                          const std::string& reply = "ICPROCESS");

 private:
  std::unique_ptr<FaultBridge> bridge_;
};

class FaultTest : public ::testing::Test, public FaultRig {};

}  // namespace velmorad::testing
