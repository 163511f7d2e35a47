#include "support/fault_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/support.h"

namespace velmorad::testing {

namespace {

constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_COLUMNS = 80;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Raw mode turns off echo and line-end translation, so "\r\n" crosses the line as exactly those
// two bytes.
void make_raw(int fd) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

// Points `link` at `target` in one step, so the bridge never finds no link at all.
void point_link(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  // A link left under this name would make symlink fail, because it does not replace an existing
  // file.
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot point " + link + " at " + target);
  }
}

// Splits CSI parameters at semicolons and marks an omitted one with -1: "1;;5" gives 1, -1, 5, and
// an empty string gives a single -1. The added semicolon pushes out the last number.
std::vector<int> csi_numbers(const std::string& params) {
  std::vector<int> numbers;
  std::string current;
  for (char c : params + ";") {
    if (c == ';') {
      numbers.push_back(current.empty() ? -1 : std::atoi(current.c_str()));
      current.clear();
    } else if (c >= '0' && c <= '9') {
      current.push_back(c);
    }
  }
  return numbers;
}

}  // namespace

// Only root can switch to another user, so without root this gives -1, which LaunchOptions takes
// as no switch.
int unprivileged_user() { return geteuid() == 0 ? 65534 : -1; }

std::string strace_program() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// The answer is written under another name in the same directory and then renamed, so a bridge
// watching for it cannot read a half-written file.
void place_answer(const std::string& directory, const std::string& bytes) {
  const std::string hidden = directory + "/.answer-in-progress";
  write_file(hidden, bytes);
  if (rename(hidden.c_str(), (directory + "/ICVER001.ANS").c_str()) != 0) {
    throw std::runtime_error("cannot place the answer in " + directory);
  }
}

// ---------------------------------------------------------------------------
// Screen model

ScreenModel::ScreenModel()
    : cells(SCREEN_ROWS, std::vector<std::string>(SCREEN_COLUMNS, " ")) {}

// The index counts from 0, and one outside the screen throws. The result can be longer than 80
// bytes, since a cell holds a whole UTF-8 character.
std::string ScreenModel::row(int index) const {
  std::string text;
  for (const auto& glyph : cells.at(static_cast<std::size_t>(index))) text += glyph;
  return text;
}

// Also finds text that has since been erased or overwritten, while shows looks at the present
// cells alone.
bool ScreenModel::showed(const std::string& text) const {
  return seen.find(text) != std::string::npos || shows(text);
}

bool ScreenModel::shows(const std::string& text) const {
  for (int r = 0; r < SCREEN_ROWS; ++r) {
    if (row(r).find(text) != std::string::npos) return true;
  }
  return false;
}

// Applies terminal output to the cells. Reads can cut a sequence or character anywhere, so an
// incomplete tail is kept in pending and put before the next bytes: "ESC[3" followed by "1m" is
// handled as one sequence.
void ScreenModel::feed(const std::string& bytes) {
  const std::string data = pending + bytes;
  pending.clear();
  auto clamp = [this] {
    cursor_row = std::clamp(cursor_row, 0, SCREEN_ROWS - 1);
    cursor_column = std::clamp(cursor_column, 0, SCREEN_COLUMNS);  // 80: wrap pending
  };
  auto blank_line = [] { return std::vector<std::string>(SCREEN_COLUMNS, " "); };
  // Copies the row being drawn into seen before the cursor leaves it or its content moves. At most
  // one row is dirty at a time.
  auto note_row = [this] {
    if (dirty_row < 0) return;
    seen += row(dirty_row) + "\n";
    dirty_row = -1;
  };
  // A glyph in column 79 leaves the cursor at 80, and only the next glyph wraps. So 80 characters
  // fill a row without touching the one below. The model does not scroll: on the bottom row the
  // wrap returns to column 0 of that same row.
  auto put = [&](const std::string& glyph) {
    if (cursor_column >= SCREEN_COLUMNS) {
      cursor_column = 0;
      if (cursor_row < SCREEN_ROWS - 1) ++cursor_row;
    }
    if (dirty_row != cursor_row) note_row();
    dirty_row = cursor_row;
    cells[cursor_row][cursor_column++] = glyph;
    last_glyph = glyph;
  };

  std::size_t i = 0;
  while (i < data.size()) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == 0x1b) {
      // Leaving the loop here keeps i on the escape byte, so the whole unfinished sequence is
      // saved at the end. The other breaks for short data rely on this too.
      if (i + 1 >= data.size()) break;
      const char kind = data[i + 1];
      if (kind == '[') {
        // The final byte is the first one from 0x40 to 0x7e. In ESC[12;5H, j stops at the H and
        // params is "12;5".
        std::size_t j = i + 2;
        while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7e)) ++j;
        if (j >= data.size()) break;
        const std::string params = data.substr(i + 2, j - i - 2);
        const char final_byte = data[j];
        i = j + 1;
        if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=')) {
          continue;  // modes: nothing that the cells show
        }
        std::vector<int> p = csi_numbers(params);
        // An omitted or zero count takes the fallback, so ESC[A and ESC[0A both move one row.
        // Erase modes need their own helper, because there 0 is a real mode.
        auto arg = [&p](std::size_t k, int fallback) {
          return k < p.size() && p[k] > 0 ? p[k] : fallback;
        };
        auto erase_arg = [&p] { return !p.empty() && p[0] > 0 ? p[0] : 0; };
        const int n = arg(0, 1);
        // These move the cursor or shift and blank rows, so the drawn row must be saved while it
        // is still intact and at its old index.
        if (std::strchr("HfABCDGd`JLM", final_byte) != nullptr) note_row();
        // These change cells within the cursor's row. No other row can be waiting to be saved
        // here, because moving away has already saved it.
        if (std::strchr("KX@P", final_byte) != nullptr) dirty_row = cursor_row;
        auto& line = cells[cursor_row];
        // With a wrap pending the cursor is at 80, outside the row; editing then applies to the
        // last cell, 79.
        const int col = std::min(cursor_column, SCREEN_COLUMNS - 1);
        switch (final_byte) {
          case 'H':
          case 'f':
            // Positions count from 1 in the sequence and from 0 here: ESC[5;10H goes to row 4,
            // column 9, and ESC[H goes to the top left.
            cursor_row = arg(0, 1) - 1;
            cursor_column = arg(1, 1) - 1;
            break;
          case 'A': cursor_row -= n; break;
          case 'B': cursor_row += n; break;
          case 'C': cursor_column = std::min(cursor_column, SCREEN_COLUMNS - 1) + n; break;
          // A pending wrap counts as column 79, so ESC[D from there lands on 78.
          case 'D': cursor_column = std::min(cursor_column, SCREEN_COLUMNS - 1) - n; break;
          case 'G':
          case '`': cursor_column = n - 1; break;
          case 'd': cursor_row = n - 1; break;
          case 'K': {
            // Mode 0 blanks from the cursor to the end, mode 1 from the start through the cursor,
            // and others the whole row. With the cursor in column 9, mode 1 clears columns 0 to 9.
            const int mode = erase_arg();
            const int from = mode == 0 ? col : 0;
            const int to = mode == 1 ? col + 1 : SCREEN_COLUMNS;
            for (int k = from; k < to; ++k) line[k] = " ";
            break;
          }
          case 'J': {
            const int mode = erase_arg();
            for (int r = 0; r < SCREEN_ROWS; ++r) {
              for (int k = 0; k < SCREEN_COLUMNS; ++k) {
                // Both ranges include the cursor's own cell. The cursor stays where it is, even
                // when the whole screen is cleared.
                const bool after = r > cursor_row || (r == cursor_row && k >= col);
                const bool before = r < cursor_row || (r == cursor_row && k <= col);
                if (mode >= 2 || (mode == 0 && after) || (mode == 1 && before)) cells[r][k] = " ";
              }
            }
            break;
          }
          case 'X':
            for (int k = col; k < std::min(SCREEN_COLUMNS, col + n); ++k) line[k] = " ";
            break;
          case '@':
            // One cell goes in and one drops off the right edge, so the row keeps its 80 cells,
            // which the indexing elsewhere depends on.
            for (int k = 0; k < n; ++k) {
              line.insert(line.begin() + col, " ");
              line.pop_back();
            }
            break;
          case 'P':
            // The reverse of insertion: the rest of the row moves left and blanks enter at the
            // right edge.
            for (int k = 0; k < n; ++k) {
              line.erase(line.begin() + col);
              line.push_back(" ");
            }
            break;
          case 'L':
            // Rows from the cursor down move down and the bottom one is lost, so the screen stays
            // at 25 rows.
            for (int k = 0; k < n; ++k) {
              cells.insert(cells.begin() + cursor_row, blank_line());
              cells.pop_back();
            }
            break;
          case 'M':
            // Rows below the cursor move up to fill the gap, with a blank one added at the bottom.
            for (int k = 0; k < n; ++k) {
              cells.erase(cells.begin() + cursor_row);
              cells.push_back(blank_line());
            }
            break;
          case 'b':
            // Repeats go through put, so they wrap and mark rows just as typed text does.
            for (int k = 0; k < n; ++k) put(last_glyph);
            break;
          default:
            break;  // colours, scroll region, reports: no cell changes
        }
        // Moves may have gone past an edge: ESC[99A from row 3 gives -96 and becomes 0. The cells
        // are indexed by cursor_row without a further check, so this must follow every sequence.
        clamp();
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
        // A string sequence, ended by BEL or ESC backslash.
        std::size_t j = i + 2;
        while (j < data.size() && data[j] != '\a' &&
               !(data[j] == 0x1b && j + 1 < data.size() && data[j + 1] == '\\')) {
          ++j;
        }
        // A string with no terminator yet is held back whole; otherwise its remainder would be
        // drawn as text when it arrives.
        if (j >= data.size() || (data[j] == 0x1b && j + 1 >= data.size())) break;
        i = j + (data[j] == '\a' ? 1 : 2);
      } else if (std::strchr("()*+#%", kind) != nullptr) {
        // These carry one more byte, as in ESC ( B, which has to be skipped or the B would appear
        // on the screen.
        if (i + 2 >= data.size()) break;
        i += 3;
      } else {
        i += 2;  // keypad modes, saves and restores of the cursor, resets
      }
      continue;
    }
    // Control characters take up no cell. A line feed keeps the column, and a backspace from a
    // pending wrap goes to 79.
    if (c < 0x20 || c == 0x7f) {
      if (c == '\r' || c == '\n') note_row();
      if (c == '\r') cursor_column = 0;
      if (c == '\n' && cursor_row < SCREEN_ROWS - 1) ++cursor_row;
      if (c == '\b' && cursor_column > 0) cursor_column = std::min(cursor_column, SCREEN_COLUMNS) - 1;
      ++i;
      continue;
    }
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + length > data.size()) break;
    put(data.substr(i, length));
    i += length;
  }
  // Text is thus searchable after each call. A row drawn over several calls enters seen once per
  // call, each time more complete.
  note_row();
  if (i < data.size()) pending = data.substr(i);
}

// ---------------------------------------------------------------------------
// The bridge process

FaultBridge::FaultBridge(const std::string& working_directory, const LaunchOptions& options) {
  pid = fork_bridge(working_directory, terminal, [&options] {
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // The bridge must set up its own signal handling: it starts from the defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.file_size_limit >= 0) {
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
      limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (options.umask_value >= 0) umask(static_cast<mode_t>(options.umask_value));
    if (options.user >= 0) {
      const auto id = static_cast<uid_t>(options.user);
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) {
        _exit(125);
      }
    }
    if (!options.trace_file.empty()) {
      // LeakSanitizer cannot look for leaks in a traced process and aborts instead.
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
      const std::string strace = strace_program();
      execl(strace.c_str(), strace.c_str(), "-qq", "-e", "trace=%file,inotify_add_watch", "-o",
            options.trace_file.c_str(), VELMORAD_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
  });
  if (pid < 0) throw std::runtime_error("forkpty failed");
  set_nonblocking(terminal);
}

FaultBridge::~FaultBridge() {
  kill_child(pid);
  if (terminal >= 0) close(terminal);
}

void FaultBridge::collect() {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) return;
    const std::string bytes(buffer, static_cast<std::size_t>(n));
    output += bytes;
    screen.feed(bytes);
  }
}

// Collects before looking at the clock, so pump(0) still takes in what is waiting. Otherwise it
// lasts the full time, whatever arrives.
void FaultBridge::pump(int ms) {
  const int64_t deadline = now_ms() + ms;
  for (;;) {
    collect();
    const int64_t left = deadline - now_ms();
    if (left <= 0) return;
    struct pollfd p {terminal, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & (POLLHUP | POLLERR)) &&
        !(p.revents & POLLIN)) {
      sleep_ms(10);  // the bridge is gone; nothing more will come
    }
  }
}

// Matches text as laid out in cells, including rows since overwritten. wait_output searches the
// raw bytes instead, where cursor moves or colours can split a visible phrase.
bool FaultBridge::wait_screen(const std::string& text, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    collect();
    if (screen.showed(text)) return true;
    if (now_ms() > deadline) return false;
    pump(20);
  }
}

bool FaultBridge::wait_output(const std::string& text, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    collect();
    if (output.find(text) != std::string::npos) return true;
    if (now_ms() > deadline) return false;
    pump(20);
  }
}

void FaultBridge::type(const std::string& bytes) const {
  ssize_t n = ::write(terminal, bytes.data(), bytes.size());
  (void)n;
}

// Reaps the bridge if it has ended and forgets the pid, which the system may then give to another
// process. The exit status is dropped here.
bool FaultBridge::running() {
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

int FaultBridge::wait_exit(int timeout_ms) {
  const int status = wait_child(pid, timeout_ms, [this] { pump(20); });
  if (status >= 0) pump(50);  // the last of what it drew
  return status;
}

bool FaultBridge::wait_removed(const std::string& path) {
  // Gives up after 100 pumps of 50 ms, about five seconds. Pumping instead of sleeping keeps the
  // bridge's terminal from filling up.
  for (int i = 0; i < 100 && file_exists(path); ++i) pump(50);
  return !file_exists(path);
}

std::string FaultBridge::proc_status(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Comparing with the colon included stops a name from matching a longer one. For VmRSS the
    // blanks after the colon are skipped, leaving "1234 kB".
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

long FaultBridge::rss_kb() const {
  const std::string value = proc_status("VmRSS");  // "1234 kB"
  // atol stops at the blank before the unit; -1 means the value could not be read.
  return value.empty() ? -1 : std::atol(value.c_str());
}

long FaultBridge::cpu_ticks() const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command name in parentheses: state is field 3, utime 14, stime 15.
  std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::vector<std::string> fields;
  // Skips the parenthesis and the blank, so index 0 is field 3, and fields 14 and 15 are at 11 and
  // 12. That is why 13 entries are needed.
  std::size_t at = close_paren + 2;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return -1;
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

// ---------------------------------------------------------------------------
// The POS port

PlugPort::PlugPort(const std::string& link_path) : link(link_path) { plug(); }

PlugPort::~PlugPort() {
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
}

// Makes a new pseudo-terminal each time, so the device name can change while the link stays the
// same. The slave end is kept open here too, so reads on the master do not fail while the bridge
// has the port closed.
void PlugPort::plug() {
  if (master >= 0) unplug();
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  device = name;
  // The bridge must not inherit the POS side: its copy would keep the line plugged.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  make_raw(master);
  make_raw(slave);
  set_nonblocking(master);
  // The link moves last, once the line is raw, so the bridge cannot open it with echo still on.
  point_link(link, device);
}

void PlugPort::unplug() {
  take();  // what the bridge sent before the cable came out still counts
  // The link is turned away before the ends are closed, so a bridge that reopens on the hang-up
  // does not find the old device.
  point_link(link, link + ".unplugged");
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
  master = slave = -1;
  device.clear();
}

void PlugPort::write(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A full line is waited on for up to 100 ms before the next try, and a partial write continues
    // from done. Other errors throw, including a write while unplugged.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      struct pollfd p {master, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    throw std::runtime_error(std::string("POS write failed: ") + std::strerror(errno));
  }
}

// Returns what is waiting without blocking, and also adds it to received, the running record of
// the bridge's traffic. Unplugged, it returns nothing.
std::string PlugPort::take() {
  std::string out;
  if (master < 0) return out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  received += out;
  return out;
}

// Reads one byte at a time so that whatever follows the line end stays for the next call. The
// result includes "\r\n"; on a timeout it is the part that came.
std::string PlugPort::read_line(int timeout_ms) {
  std::string out;
  const int64_t deadline = now_ms() + timeout_ms;
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
    char c;
    ssize_t n = ::read(master, &c, 1);
    if (n == 1) {
      out.push_back(c);
      continue;
    }
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
  received += out;
  return out;
}

// Ends after quiet_ms without new bytes or once limit_ms is used up. With 200 and 1000, the wait
// starting at 900 ms is cut to 100. take has already added the bytes to received.
std::string PlugPort::drain(int quiet_ms, int limit_ms) {
  std::string out;
  const int64_t deadline = now_ms() + limit_ms;
  for (;;) {
    out += take();
    const int64_t left = std::min<int64_t>(quiet_ms, deadline - now_ms());
    if (left <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The rig

FaultBridge& FaultRig::start_bridge(const BridgeSetup& setup) {
  // The bridge is given the link, not the device, so it can find the port again after a replug.
  std::vector<std::string> settings = {"SerialDevice=" + pos.link};
  // Without a positive timeout the setting is left out of the file altogether.
  if (setup.timeout_seconds > 0) settings.push_back("TimeoutSeconds=" + std::to_string(setup.timeout_seconds));
  // An empty transactions means the rig's own directory. The path ends in a slash unless glued is
  // set: /tmp/x is written as /tmp/x/ or as /tmp/x.
  settings.push_back("TransactionDirectory=" + (setup.transactions.empty() ? dir.path : setup.transactions) + (setup.glued ? "" : "/"));
  write_settings(dir.path, settings);
  if (setup.launch.user >= 0) {
    // The settings and the POS port must be open to the bridge's user.
    if (chmod(dir.path.c_str(), 0755) != 0 ||
        chown(pos.device.c_str(), static_cast<uid_t>(setup.launch.user), static_cast<gid_t>(-1)) != 0) {
      throw std::runtime_error("cannot hand the rig to user " + std::to_string(setup.launch.user));
    }
  }
  bridge_ = std::make_unique<FaultBridge>(dir.path, setup.launch);
  return *bridge_;
}

::testing::AssertionResult FaultRig::send_request(const std::string& request, const std::string& reply) {
  // The request is sent even if RDY got a wrong answer, so a failure message can show both
  // replies. Each reply has up to ten seconds.
  pos.write("RDY\r\n");
  const std::string ready = pos.read_line(10000);
  pos.write(request + "\r\n");
  const std::string answered = pos.read_line(10000);
  if (ready == "ICOK\r\n" && answered == reply + "\r\n") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "RDY was answered \"" << ready << "\" (ICOK wanted), "
                                       << request << " was answered \"" << answered << "\" ("
                                       << reply << " wanted)";
}

// Address sanitizer adds shadow memory and delays reuse of freed blocks, so resident size says
// little about the bridge itself. The feature test is nested because a compiler without
// __has_feature could not parse it in the same condition.
bool FaultBridge::memory_is_measurable() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

}  // namespace velmorad::testing
