/*
 * Starts the bridge as a child process and observes it from outside, through tmux, a
 * pseudo-terminal or plain files. The tmux session is driven by shell commands that name its
 * private socket, and its screen is captured afresh for each look. The pseudo-terminal variant
 * gathers bytes into one growing buffer, which advances only while a pump runs. The variants
 * without a terminal share one fork-and-exec helper and read the output back from files in a
 * temporary directory. Destroying a session or bridge object ends what it started.
 */
#include "support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/support.h"

namespace velmorad::testing {

namespace {

// Makes the text one shell word. A single quote inside closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Returns what the command printed. The exit status is dropped, so a failed command looks the same
// as one that printed nothing.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

TmuxSession::TmuxSession(const std::string& working_directory, const std::string& command) {
  static int counter = 0;
  // The process id and the counter keep sessions apart, both between test processes running at
  // once and within one.
  socket = "velmorad-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // The empty configuration keeps the user's own tmux settings out. The command is quoted as one
  // word for this shell, and tmux then hands that word to a shell again.
  std::string line = "tmux -L " + socket + " -f /dev/null new-session -d -x 80 -y 25 -c " +
                     shell_quote(working_directory) + " " +
                     shell_quote("env LANG=C.UTF-8 LC_ALL=C.UTF-8 " + command);
  if (std::system(line.c_str()) != 0) throw std::runtime_error("tmux did not start");
  // Keeps the pane after its command ends, so the last screen and pane_dead can still be read.
  std::system(("tmux -L " + socket + " set-option -g remain-on-exit on >/dev/null 2>&1").c_str());
}

TmuxSession::~TmuxSession() {
  std::system(("tmux -L " + socket + " kill-server >/dev/null 2>&1").c_str());
}

std::vector<std::string> TmuxSession::screen() const {
  std::string text = run_command("tmux -L " + socket + " capture-pane -p -N -t 0 2>/dev/null");
  std::vector<std::string> rows;
  std::size_t start = 0;
  // The newline after the last row adds no extra row, and a failed capture gives no rows at all.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

// Captures at least once, even with a timeout of 0. Text that wraps from one row to the next is
// not found.
bool TmuxSession::wait_for_text(const std::string& text, int timeout_ms) const {
  int64_t deadline = now_ms() + timeout_ms;
  do {
    for (const auto& row : screen()) {
      if (row.find(text) != std::string::npos) return true;
    }
    sleep_ms(50);
  } while (now_ms() < deadline);
  return false;
}

// The keys go into the shell line as they stand, so several can be given with spaces between them;
// the caller quotes what the shell would otherwise interpret.
void TmuxSession::send_keys(const std::string& tmux_keys) const {
  std::system(("tmux -L " + socket + " send-keys -t 0 " + tmux_keys).c_str());
}

void TmuxSession::send_bytes(const std::string& bytes) const {
  std::string hex;
  char buffer[8];
  // Taking the bytes as unsigned keeps them at two digits: 0xE9 gives e9, where a negative char
  // would print as ffffffe9.
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, " %02x", c);
    hex += buffer;
  }
  std::system(("tmux -L " + socket + " send-keys -t 0 -H" + hex).c_str());
}

bool TmuxSession::pane_dead() const {
  return run_command("tmux -L " + socket + " display-message -p -t 0 '#{pane_dead}'") == "1\n";
}

// The lead byte gives the length: 0xE2 lies below 0xF0, so it takes three bytes as one cell. The
// row must be valid UTF-8 and start on a character.
std::vector<std::string> utf8_cells(const std::string& row) {
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < row.size();) {
    unsigned char lead = static_cast<unsigned char>(row[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    cells.push_back(row.substr(i, length));
    i += length;
  }
  return cells;
}

BridgeUnderPty::BridgeUnderPty(const std::string& working_directory,
                               const std::vector<std::string>& env) {
  pid = fork_bridge(working_directory, terminal, [&env] {
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // putenv keeps the pointer, not a copy, so the strings must stay alive until the bridge is
    // executed. Entries have the form NAME=value and, coming last, can replace the two locale
    // settings.
    for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
  });
  if (pid < 0) throw std::runtime_error("forkpty failed");
  fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
}

BridgeUnderPty::~BridgeUnderPty() {
  kill_child(pid);
  if (terminal >= 0) close(terminal);
}

// Runs for the full time even when output arrives early. After a hang-up poll returns at once and
// read fails, so the short sleep keeps the loop from spinning.
void BridgeUnderPty::pump(int ms) {
  int64_t deadline = now_ms() + ms;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return;
    struct pollfd p {terminal, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) {
      sleep_ms(10);
      continue;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

// Searches from the start of the output, so text that arrived before the call also counts.
bool BridgeUnderPty::wait_output(const std::string& text, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (output.find(text) == std::string::npos) {
    if (now_ms() > deadline) return false;
    pump(20);
  }
  return true;
}

void BridgeUnderPty::type(const std::string& bytes) const {
  ssize_t n = write(terminal, bytes.data(), bytes.size());
  (void)n;
}

int BridgeUnderPty::wait_exit(int timeout_ms) {
  // Pumping during the wait empties the terminal; a bridge blocked on a full one could not reach
  // its exit.
  const int status = wait_child(pid, timeout_ms, [this] { pump(20); });
  if (status >= 0) pump(50);  // the last of what it drew
  return status;
}

namespace {

pid_t spawn_without_terminal(const std::string& working_directory,
                             const std::vector<std::string>& args, const std::string& out_path,
                             const std::string& err_path, const std::function<void()>& in_child) {
  std::vector<std::string> words{VELMORAD_BIN};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into words, so words must not change or go away before execv.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A child that fails here leaves through _exit, so it runs none of the test program's exit
    // handlers and flushes none of its copied stdio buffers.
    if (chdir(working_directory.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setsid();  // no controlling terminal, as under a service manager
    setenv("TERM", "xterm", 1);
    // systemd sets these for services; clearing them keeps the test's own surroundings out of the
    // bridge. in_child runs afterwards and may set them again.
    unsetenv("JOURNAL_STREAM");
    unsetenv("INVOCATION_ID");
    unsetenv("NOTIFY_SOCKET");
    if (in_child) in_child();
    execv(VELMORAD_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

StartResult run_bridge_captured(const std::string& working_directory, int timeout_ms,
                                const std::vector<std::string>& args) {
  TempDir capture;
  const std::string out_path = capture.file("out"), err_path = capture.file("err");
  pid_t pid = spawn_without_terminal(working_directory, args, out_path, err_path, {});
  StartResult result;
  result.status = wait_child_or_kill(pid, timeout_ms);
  // The files are read once the wait is over and before capture goes out of scope.
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

BridgeInBackground::BridgeInBackground(const std::string& working_directory,
                                       const std::vector<std::string>& args,
                                       const std::function<void()>& in_child) {
  pid = spawn_without_terminal(working_directory, args, capture.file("out"), capture.file("err"),
                               in_child);
  if (pid < 0) throw std::runtime_error("fork failed");
}

// The destructor body runs before the members are destroyed, so the bridge is dealt with while its
// capture directory still exists.
BridgeInBackground::~BridgeInBackground() { kill_child(pid); }

std::string BridgeInBackground::out() const { return read_file(capture.file("out")); }
std::string BridgeInBackground::err() const { return read_file(capture.file("err")); }

bool BridgeInBackground::wait_err(const std::string& text, int timeout_ms) const {
  const int64_t deadline = now_ms() + timeout_ms;
  while (err().find(text) == std::string::npos) {
    if (now_ms() > deadline) return false;
    sleep_ms(20);
  }
  return true;
}

int BridgeInBackground::wait_exit(int timeout_ms) {
  const int status = wait_child(pid, timeout_ms, [] { sleep_ms(20); });
  if (status == -1) kill_child(pid);
  return status;
}

}  // namespace velmorad::testing
