// The renderer on a real pseudo-terminal: a child process opens it as its
// controlling terminal, draws, and the test reads the bytes the terminal received.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/renderer.h"
#include "screen_fixture.h"
#include "support/support.h"

namespace velmorad::console {
namespace {

constexpr int CHILD_OPEN_FAILED = 3;
constexpr int SAFETY_LIMIT_MS = 20000;  // only to end a hung child, never a measure

struct TerminalRun {
  std::string output;  // every byte the child sent to its terminal
  int exit_code = -1;
};

struct Terminal {
  const char* term = "xterm";
  const char* locale = "C.UTF-8";
  unsigned short rows = 25;
  unsigned short columns = 80;
  const char* input = nullptr;  // typed once the child has drawn its first frame
};

// Runs `body` in a child whose standard streams are a fresh pseudo-terminal. The
// body returns the child's exit code.
TerminalRun run_in_terminal(const Terminal& terminal, const std::function<int()>& body) {
  TerminalRun run;
  int master = -1;
  struct winsize size {};
  size.ws_row = terminal.rows;
  size.ws_col = terminal.columns;
  std::fflush(nullptr);  // the child must not repeat what the parent has buffered
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    ADD_FAILURE() << "forkpty failed: " << std::strerror(errno);
    return run;
  }
  if (child == 0) {
    setenv("TERM", terminal.term, 1);
    setenv("LC_ALL", terminal.locale, 1);
    _exit(body());
  }
  bool typed = terminal.input == nullptr;
  int waited_ms = 0;
  char buffer[4096];
  for (;;) {
    struct pollfd pfd {master, POLLIN, 0};
    const int ready = poll(&pfd, 1, 100);
    if (ready == 0) {
      waited_ms += 100;
      if (waited_ms > SAFETY_LIMIT_MS) {
        kill(child, SIGKILL);
        ADD_FAILURE() << "the child did not finish";
        break;
      }
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO: the child has closed its terminal
    run.output.append(buffer, static_cast<std::size_t>(got));
    // The title arrives with the first frame: the child is now reading keys.
    if (!typed && run.output.find("Quenvar Halcrest") != std::string::npos) {
      const ssize_t sent = write(master, terminal.input, std::strlen(terminal.input));
      EXPECT_EQ(sent, static_cast<ssize_t>(std::strlen(terminal.input)));
      typed = true;
    }
  }
  close(master);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// The start-up screen with a line of raw bytes on it and one bell, flushed once.
int draw_and_close() {
  Renderer renderer;
  std::string error;
  if (!renderer_open(renderer, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return CHILD_OPEN_FAILED;
  }
  auto screen = std::make_unique<Screen>();
  base::LinkSettings settings;
  base::TransactionRecord blank{};
  testing::draw_startup_screen(*screen, settings, blank, blank);
  put_text(*screen, CURRENT_WINDOW, 10, 40, ROLE_TEXT, "\x01\x02\x07\x1b[5n~");
  beep(*screen);
  renderer_flush(renderer, *screen);
  const bool flushed = !screen->any_dirty && screen->pending_bells == 0 &&
                       testing::dirty_count(*screen) == 0;
  renderer_close(renderer);
  return flushed ? 0 : 1;
}

bool has_high_bytes(const std::string& text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
  }
  return false;
}

TEST(Renderer, DrawsGlyphsThroughUnicode) {
  const TerminalRun run = run_in_terminal(Terminal{}, draw_and_close);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Quenvar Halcrest"), std::string::npos);
  EXPECT_NE(run.output.find("\u2554\u2550\u2550"), std::string::npos);  // top-left corner, lines
  EXPECT_NE(run.output.find("Current transaction"), std::string::npos);
  // Control bytes in a cell show as their glyphs and never reach the terminal.
  EXPECT_NE(run.output.find("\u263A\u263B\u2022\u2190[5n~"), std::string::npos);
  EXPECT_EQ(run.output.find('\x01'), std::string::npos);
  EXPECT_EQ(run.output.find('\x02'), std::string::npos);
  // The one bell is the pending beep, not the byte 7 in the cell.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\a'), 1);
}

TEST(Renderer, FallsBackToLineDrawingWithoutUtf8) {
  Terminal terminal;
  terminal.locale = "C";
  const TerminalRun run = run_in_terminal(terminal, draw_and_close);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_FALSE(has_high_bytes(run.output));
  EXPECT_NE(run.output.find("\x1b(0"), std::string::npos);  // the line-drawing set
  EXPECT_NE(run.output.find("Quenvar Halcrest"), std::string::npos);
  EXPECT_EQ(run.output.find('\x01'), std::string::npos);
  EXPECT_NE(run.output.find("??"), std::string::npos);  // the two faces
  EXPECT_NE(run.output.find("[5n~"), std::string::npos);
}

TEST(Renderer, CloseLeavesABlankScreenWithTheCursorHome) {
  const TerminalRun run = run_in_terminal(Terminal{}, draw_and_close);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // After leaving the alternate screen the normal one is cleared too.
  const std::size_t left = run.output.rfind("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  const std::string tail = run.output.substr(left);
  EXPECT_NE(tail.find("\x1b[H\x1b[2J"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos);
}

TEST(Renderer, SmallAndLargeTerminalsAreDrawn) {
  struct Case {
    unsigned short rows;
    unsigned short columns;
  };
  for (const Case c : {Case{10, 40}, Case{40, 132}}) {
    Terminal terminal;
    terminal.rows = c.rows;
    terminal.columns = c.columns;
    const TerminalRun run = run_in_terminal(terminal, draw_and_close);
    EXPECT_EQ(run.exit_code, 0) << c.rows << "x" << c.columns;
    EXPECT_NE(run.output.find("Current transaction"), std::string::npos);
  }
}

TEST(Renderer, RefusesAnUnknownTerminal) {
  Terminal terminal;
  terminal.term = "velmorad-no-such-terminal";
  const TerminalRun run = run_in_terminal(terminal, draw_and_close);
  EXPECT_EQ(run.exit_code, CHILD_OPEN_FAILED);
  EXPECT_NE(run.output.find("unknown terminal type \"velmorad-no-such-terminal\""),
            std::string::npos)
      << run.output;
}

TEST(Renderer, RefusesWhenStandardOutputIsNoTerminal) {
  const TerminalRun run = run_in_terminal(Terminal{}, [] {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    return draw_and_close();
  });
  EXPECT_EQ(run.exit_code, CHILD_OPEN_FAILED);
  EXPECT_NE(run.output.find("standard output is not a terminal"), std::string::npos) << run.output;
}

// Reads what the terminal sends until `count` bytes have come, then reports them
// in hex after the terminal is given back.
int read_keys_then_resize() {
  Renderer renderer;
  std::string error;
  if (!renderer_open(renderer, error)) return CHILD_OPEN_FAILED;
  auto screen = std::make_unique<Screen>();
  base::LinkSettings settings;
  base::TransactionRecord blank{};
  testing::draw_startup_screen(*screen, settings, blank, blank);
  renderer_flush(renderer, *screen);

  std::string bytes;
  bool resized = false;
  for (int tries = 0; tries < 200 && bytes.size() < 4; ++tries) {
    struct pollfd pfd {renderer_input_fd(renderer), POLLIN, 0};
    poll(&pfd, 1, 100);
    renderer_read_input(renderer, bytes, resized);
  }
  // Changing the terminal's size signals this process; the next read reports it.
  struct winsize size {};
  size.ws_row = 30;
  size.ws_col = 100;
  ioctl(STDIN_FILENO, TIOCSWINSZ, &size);
  renderer_read_input(renderer, bytes, resized);
  renderer_repaint(renderer, *screen);
  renderer_close(renderer);

  std::printf("KEYS:");
  for (char ch : bytes) std::printf("%02x", static_cast<unsigned char>(ch));
  std::printf(" RESIZED:%d\n", resized ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

TEST(Renderer, HandsOverTheBytesTheTerminalSent) {
  Terminal terminal;
  terminal.input = "\x1b\x1br\x03";
  const TerminalRun run = run_in_terminal(terminal, read_keys_then_resize);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find("KEYS:1b1b7203 RESIZED:1"), std::string::npos) << run.output;
}

// The kernel's count of this process's write calls and of the bytes they wrote,
// from /proc/self/io; false where the kernel keeps no such count.
bool read_write_counts(long long& calls, long long& bytes) {
  FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return false;
  calls = bytes = -1;
  char name[32];
  long long value = 0;
  while (std::fscanf(io, "%31[^:]: %lld\n", name, &value) == 2) {
    if (std::strcmp(name, "syscw") == 0) calls = value;
    if (std::strcmp(name, "wchar") == 0) bytes = value;
  }
  std::fclose(io);
  return calls >= 0 && bytes >= 0;
}

constexpr int CHILD_NO_COUNTS = 4;

struct Update {
  const char* name;
  std::function<void()> make;
};

// Makes and flushes each update in turn while the kernel counts the write calls and
// the bytes: " NAME=calls/bytes" for each in `report`. False where it keeps no count.
bool count_writes(Renderer& renderer, Screen& screen, const std::vector<Update>& updates, std::string& report) {
  for (const Update& update : updates) {
    long long calls_before = 0, bytes_before = 0, calls_after = 0, bytes_after = 0;
    if (!read_write_counts(calls_before, bytes_before)) return false;
    update.make();
    renderer_flush(renderer, screen);
    read_write_counts(calls_after, bytes_after);
    report += std::string(" ") + update.name + "=" + std::to_string(calls_after - calls_before) + "/" +
              std::to_string(bytes_after - bytes_before);
  }
  return true;
}

// In a child on its terminal: the start-up screen drawn and flushed, then each of
// the updates `make_updates` gives made and flushed while the kernel counts the
// writes, reported as "WRITES: NAME=calls/bytes ..." after the terminal is given back.
int print_writes_of_updates(const std::function<std::vector<Update>(Renderer&, Screen&)>& make_updates) {
  Renderer renderer;
  std::string error;
  if (!renderer_open(renderer, error)) return CHILD_OPEN_FAILED;
  auto screen = std::make_unique<Screen>();
  base::LinkSettings settings;
  base::TransactionRecord blank{};
  testing::draw_startup_screen(*screen, settings, blank, blank);
  renderer_flush(renderer, *screen);
  std::string report;
  const bool counted = count_writes(renderer, *screen, make_updates(renderer, *screen), report);
  renderer_close(renderer);
  if (!counted) return CHILD_NO_COUNTS;
  std::printf("WRITES:%s\n", report.c_str());
  std::fflush(stdout);
  return 0;
}

base::TransactionRecord sale_record() {
  base::TransactionRecord current{};
  std::snprintf(current.slots[base::SLOT_TYPE], base::RECORD_SLOT_SIZE, "SALE");
  std::snprintf(current.slots[base::SLOT_CLERK], base::RECORD_SLOT_SIZE, "CLERK1");
  std::snprintf(current.slots[base::SLOT_ACCOUNT], base::RECORD_SLOT_SIZE, "************1111");
  std::snprintf(current.slots[base::SLOT_AMOUNT], base::RECORD_SLOT_SIZE, "12.50");
  return current;
}

// Each kind of screen update the bridge makes.
int count_writes_per_update() {
  return print_writes_of_updates([](Renderer& renderer, Screen& screen) {
    const base::TransactionRecord current = sale_record();
    return std::vector<Update>{
        {"status", [&screen] { show_status(screen, "Waiting for the answer", ROLE_STATUS); }},
        {"transaction",
         [&screen, current] {
           draw_record(screen, current, 1, ROLE_TEXT);
           draw_record(screen, current, 40, ROLE_TEXT);
           show_status(screen, "Result: APPROVED", ROLE_STATUS);
         }},
        {"bell", [&screen] { beep(screen); }},
        {"repaint", [&renderer, &screen] { renderer_repaint(renderer, screen); }},
        // As the loop meets a resize: the key read reports it, then the repaint.
        {"resize",
         [&renderer, &screen] {
           struct winsize size {};
           size.ws_row = 30;
           size.ws_col = 100;
           ioctl(STDIN_FILENO, TIOCSWINSZ, &size);
           std::string bytes;
           bool resized = false;
           renderer_read_input(renderer, bytes, resized);
           if (resized) renderer_repaint(renderer, screen);
         }},
        {"resized_repaint", [&renderer, &screen] { renderer_repaint(renderer, screen); }},
    };
  });
}

// A terminal emulator draws what each write brings: an update that arrives in
// pieces is drawn in pieces, and costs the bridge a system call per piece.
TEST(Renderer, SendsEachUpdateInOneWrite) {
  const TerminalRun run = run_in_terminal(Terminal{}, count_writes_per_update);
  if (run.exit_code == CHILD_NO_COUNTS && std::getenv("CI") == nullptr) {
    GTEST_SKIP() << "this kernel keeps no count of write calls";
  }
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::size_t at = run.output.rfind("WRITES:");
  ASSERT_NE(at, std::string::npos) << run.output;
  std::istringstream report(run.output.substr(at + 7));
  std::string entry;
  int seen = 0;
  long resize_bytes = 0;
  long resized_repaint_bytes = 0;
  while (report >> entry) {
    const std::size_t equals = entry.find('=');
    const std::size_t slash = entry.find('/');
    ASSERT_TRUE(equals != std::string::npos && slash != std::string::npos) << entry;
    const std::string name = entry.substr(0, equals);
    const long calls = std::stol(entry.substr(equals + 1, slash - equals - 1));
    const long bytes = std::stol(entry.substr(slash + 1));
    EXPECT_GT(bytes, 0) << name;
    if (name == "status" || name == "transaction" || name == "bell") {
      EXPECT_EQ(calls, 1) << entry;
    } else {
      // Every cell again can be more than curses buffers at once: a write per
      // buffer, which holds (LINES + 2) x (COLS + 6) bytes of the size it started at.
      const long buffer = (25 + 2) * (80 + 6);
      EXPECT_LE(calls, (bytes + buffer - 2) / (buffer - 1)) << entry;
    }
    if (name == "resize") resize_bytes = bytes;
    if (name == "resized_repaint") resized_repaint_bytes = bytes;
    ++seen;
  }
  EXPECT_EQ(seen, 6) << run.output;
  // A resize draws the screen once, not the old cells first and then the repaint.
  EXPECT_LT(resize_bytes, resized_repaint_bytes * 3 / 2) << run.output;
}

// Updates after the first frame: cells changed and changed back within one, then a
// change and the change back in frames of their own.
int count_writes_of_undone_changes() {
  return print_writes_of_updates([](Renderer&, Screen& screen) {
    const base::TransactionRecord current = sale_record();
    const base::TransactionRecord blank{};
    return std::vector<Update>{
        // The status line rewritten and written back, a record drawn and cleared again.
        {"undone",
         [&screen, current, blank] {
           show_status(screen, "Waiting for the answer", ROLE_STATUS);
           draw_record(screen, current, 1, ROLE_TEXT);
           show_status(screen, testing::STARTUP_MESSAGE, ROLE_STATUS);
           draw_record(screen, blank, 1, ROLE_TEXT);
         }},
        {"changed", [&screen] { show_status(screen, "Waiting for the answer", ROLE_STATUS); }},
        {"changed_back", [&screen] { show_status(screen, testing::STARTUP_MESSAGE, ROLE_STATUS); }},
    };
  });
}

// The terminal is compared with what it was last sent, not with the last frame: a
// cell drawn over and drawn back before the frame went out is not sent again,
// while a change, and the change back in a later frame, are.
TEST(Renderer, SendsNothingForCellsChangedAndChangedBackWithinAFrame) {
  const TerminalRun run = run_in_terminal(Terminal{}, count_writes_of_undone_changes);
  if (run.exit_code == CHILD_NO_COUNTS && std::getenv("CI") == nullptr) {
    GTEST_SKIP() << "this kernel keeps no count of written bytes";
  }
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::size_t at = run.output.rfind("WRITES:");
  ASSERT_NE(at, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" undone=0/0 "), std::string::npos) << run.output.substr(at);
  EXPECT_NE(run.output.find(" changed=1/"), std::string::npos) << run.output.substr(at);
  EXPECT_NE(run.output.find(" changed_back=1/"), std::string::npos) << run.output.substr(at);
}

// Terminals whose descriptions ask for delays inside their strings ("$<5>" after a
// cursor move on a VT100): the markers are for the output routine and never reach
// the terminal, in a UTF-8 locale where the renderer composes its updates itself.
TEST(Renderer, SendsNoDelayMarkersToTerminalsThatPad) {
  for (const std::string& term : velmorad::testing::described_terminal_types({"vt100", "vt102", "vt100-putty"})) {
    Terminal terminal;
    terminal.term = term.c_str();
    const TerminalRun run = run_in_terminal(terminal, draw_and_close);
    ASSERT_EQ(run.exit_code, 0) << term << ": " << run.output;
    EXPECT_EQ(run.output.find("$<"), std::string::npos) << term;
    EXPECT_NE(run.output.find("Quenvar Halcrest"), std::string::npos) << term;
    EXPECT_NE(run.output.find("\u2554\u2550\u2550"), std::string::npos) << term;
    EXPECT_NE(run.output.find("Current transaction"), std::string::npos) << term;
  }
}

TEST(Renderer, KeyStringsComeFromTheTerminalDescription) {
  const TerminalRun run = run_in_terminal(Terminal{}, [] {
    Renderer renderer;
    std::string error;
    if (!renderer_open(renderer, error)) return CHILD_OPEN_FAILED;
    const std::string f10 = renderer_key_string("kf10");
    const std::string missing = renderer_key_string("velmorad-none");
    const std::string number = renderer_key_string("colors");  // not a string capability
    renderer_close(renderer);
    std::printf("F10:%s|%zu|%zu\n", f10 == "\x1b[21~" ? "ok" : "bad", missing.size(), number.size());
    std::fflush(stdout);
    return 0;
  });
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find("F10:ok|0|0"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace velmorad::console
