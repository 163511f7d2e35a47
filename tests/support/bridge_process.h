// Runs the real bridge binary for end-to-end tests: in tmux (a real terminal whose
// screen the test reads), or under a pseudo-terminal of the test's own.
#pragma once

#include <sys/types.h>

#include "support/support.h"

#include <functional>
#include <string>
#include <vector>

namespace velmorad::testing {

// A tmux server on a private socket with one 80x25 pane running a command.
struct TmuxSession {
  explicit TmuxSession(const std::string& working_directory, const std::string& command);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;
  std::string socket;
  std::vector<std::string> screen() const;  // the pane's 25 rows as UTF-8 text
  // Waits until some row contains `text`; true when it did within `timeout_ms`.
  bool wait_for_text(const std::string& text, int timeout_ms) const;
  void send_keys(const std::string& tmux_keys) const;  // as tmux send-keys spells them
  void send_bytes(const std::string& bytes) const;     // sent to the pane literally, as hex
  bool pane_dead() const;
};

// A captured row split into its screen cells, one UTF-8 character each.
std::vector<std::string> utf8_cells(const std::string& row);

// The bridge started under a pseudo-terminal of the test's own (its controlling
// terminal and standard input and output), so the test sees every byte it draws.
struct BridgeUnderPty {
  BridgeUnderPty(const std::string& working_directory, const std::vector<std::string>& env = {});
  ~BridgeUnderPty();
  BridgeUnderPty(const BridgeUnderPty&) = delete;
  BridgeUnderPty& operator=(const BridgeUnderPty&) = delete;
  pid_t pid = -1;
  int terminal = -1;     // master side of the bridge's terminal
  std::string output;    // everything the bridge wrote to its terminal so far
  void pump(int ms);     // collects terminal output for `ms` milliseconds
  bool wait_output(const std::string& text, int timeout_ms);
  void type(const std::string& bytes) const;
  // Waits for the bridge to end; the exit status, or -1 when it had to be killed.
  int wait_exit(int timeout_ms);
};

// Runs the bridge with its standard output and error captured (not a terminal).
struct StartResult {
  int status = -1;  // exit status, -1 when it did not end in time
  std::string out;
  std::string err;
};
StartResult run_bridge_captured(const std::string& working_directory, int timeout_ms,
                                const std::vector<std::string>& args = {});

// The bridge started with `args` and no terminal at all (standard input /dev/null,
// a session of its own), as a service manager starts a headless lane; its standard
// output and error go to files the test reads while it runs. `in_child` runs in the
// child just before the bridge is executed.
struct BridgeInBackground {
  BridgeInBackground(const std::string& working_directory, const std::vector<std::string>& args,
                     const std::function<void()>& in_child = {});
  ~BridgeInBackground();
  BridgeInBackground(const BridgeInBackground&) = delete;
  BridgeInBackground& operator=(const BridgeInBackground&) = delete;
  pid_t pid = -1;
  TempDir capture;
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `text`; true when it did within `timeout_ms`.
  bool wait_err(const std::string& text, int timeout_ms) const;
  // Waits for the bridge to end; the exit status, or -1 when it had to be killed.
  int wait_exit(int timeout_ms);
};

}  // namespace velmorad::testing
