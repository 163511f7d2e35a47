// velmorad-authorizer: a stand-in for the card-authorization program.
//
// Watches a transaction directory, takes each ICVER001.REQ (reads it, removes it),
// waits a while and writes ICVER001.ANS: a double quote, a status letter, the
// result text, a double quote and a line end. The answer is written under a
// hidden temporary name and renamed into place, so the bridge never sees half
// of it.
//
// Decision rule: the card number (field 4) must pass the Luhn check, else
// "NDECLINED LUHN"; an amount (field 6) ending in ".01" gives "NDECLINED AMOUNT";
// everything else is approved with "Y" and a six-digit authorization code.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr const char* PROGRAM = "velmorad-authorizer";
constexpr const char* REQUEST_NAME = "ICVER001.REQ";
constexpr const char* ANSWER_NAME = "ICVER001.ANS";
constexpr const char* HOLD_NAME = "ICVER001.HLD";
constexpr int LOOK_INTERVAL_MS = 100;  // a look at the directory at least this often

struct AuthorizerOptions {
  std::string dir = ".";
  double delay_s = 1.0;
  bool hold = false;
  bool silent = false;
  long count = 0;  // 0: endless
  std::string log;
};

struct Authorizer {
  AuthorizerOptions options;
  FILE* log = stdout;
  int inotify_fd = -1;
  uint64_t code_state = 0;
  long handled = 0;
  long approved = 0;
  long declined = 0;
  long unanswered = 0;
  // Silent mode: the request file last seen, so that each is reported once.
  bool seen_request = false;
  ino_t seen_inode = 0;
  struct timespec seen_mtime {};
};

volatile sig_atomic_t g_stop = 0;
int g_wake_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  g_stop = 1;
  if (g_wake_pipe[1] >= 0) {
    int saved = errno;
    ssize_t ignored = write(g_wake_pipe[1], "x", 1);
    (void)ignored;
    errno = saved;
  }
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string clock_text() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return text;
}

// Control bytes shown as escapes, so that a log line stays one line.
std::string visible(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void usage(FILE* to) {
  std::fprintf(to,
               "Usage: %s [--dir DIR] [--delay SECONDS] [--hold] [--silent]\n"
               "                           [--count N] [--log FILE]\n"
               "\n"
               "A stand-in for the card-authorization program. Watches DIR for the request\n"
               "file ICVER001.REQ (any case), reads and removes it, waits the delay and\n"
               "writes the answer file ICVER001.ANS (under a hidden temporary name, then\n"
               "renamed into place).\n"
               "\n"
               "  --dir DIR        transaction directory (default: the current directory)\n"
               "  --delay SECONDS  time from taking a request to answering it (default 1.0)\n"
               "  --hold           keep ICVER001.HLD in the directory while working\n"
               "  --silent         never take or answer a request: the bridge times it out\n"
               "  --count N        stop after N requests (default 0: until a stop signal)\n"
               "  --log FILE       append the log to FILE instead of standard output\n"
               "  --help           show this text\n"
               "\n"
               "Decision rule, from the request's double-quoted fields:\n"
               "  the card number (field 4) is not all digits or fails the Luhn check:\n"
               "      declined, \"NDECLINED LUHN\"\n"
               "  the amount (field 6) ends in .01:\n"
               "      declined, \"NDECLINED AMOUNT\"\n"
               "  anything else:\n"
               "      approved, \"Y\" and a six-digit authorization code, e.g. \"Y482913\"\n"
               "\n"
               "Exit status: 0 after N requests or a stop signal, 2 for bad options or a\n"
               "directory that cannot be used.\n",
               PROGRAM);
}

[[noreturn]] void bad_usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, message.c_str(), PROGRAM);
  std::exit(2);
}

bool parse_number(const char* text, double& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !(value >= 0.0) || value > 86400.0) return false;
  out = value;
  return true;
}

bool parse_count(const char* text, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return false;
  out = value;
  return true;
}

AuthorizerOptions parse_options(int argc, char** argv) {
  AuthorizerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline = false;
    std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    auto take_value = [&]() -> std::string {
      if (has_inline) return value;
      if (i + 1 >= argc) bad_usage("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--dir") {
      options.dir = take_value();
      if (options.dir.empty()) bad_usage("--dir needs a directory");
    } else if (arg == "--delay") {
      std::string v = take_value();
      if (!parse_number(v.c_str(), options.delay_s)) bad_usage("--delay wants seconds from 0 to 86400, not '" + v + "'");
    } else if (arg == "--hold" && !has_inline) {
      options.hold = true;
    } else if (arg == "--silent" && !has_inline) {
      options.silent = true;
    } else if (arg == "--count") {
      std::string v = take_value();
      if (!parse_count(v.c_str(), options.count)) bad_usage("--count wants a whole number of 0 or more, not '" + v + "'");
    } else if (arg == "--log") {
      options.log = take_value();
      if (options.log.empty()) bad_usage("--log needs a file name");
    } else {
      bad_usage("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  return options;
}

void log_line(Authorizer& a, const std::string& text) {
  std::fprintf(a.log, "%s %s\n", clock_text().c_str(), text.c_str());
  std::fflush(a.log);
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The name under which the request file is in the directory (any case), or "".
std::string find_request(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* entry = readdir(d)) {
    if (strcasecmp(entry->d_name, REQUEST_NAME) != 0) continue;
    struct stat st {};
    if (lstat(join(dir, entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

bool read_whole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;  // a request line is far shorter
  }
  close(fd);
  return true;
}

// The request line: the file's text up to its first line end (the bridge stores
// the line without one), CR bytes dropped, a Ctrl-Z ending the text.
std::string request_line(const std::string& file_text) {
  std::string line;
  for (char c : file_text) {
    if (c == '\x1a' || c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  return line;
}

// The double-quoted fields of a request line: only the double quote delimits,
// bytes outside quotes are skipped, an unclosed last field ends with the line.
std::vector<std::string> quoted_fields(const std::string& line) {
  std::vector<std::string> fields;
  bool inside = false;
  std::string field;
  for (char c : line) {
    if (c == '"') {
      if (inside) fields.push_back(field);
      field.clear();
      inside = !inside;
    } else if (inside) {
      field.push_back(c);
    }
  }
  if (inside) fields.push_back(field);
  return fields;
}

bool luhn_valid(const std::string& number) {
  if (number.size() < 2) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = number.rbegin(); it != number.rend(); ++it) {
    if (*it < '0' || *it > '9') return false;
    int digit = *it - '0';
    if (twice) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

uint32_t next_code(Authorizer& a) {
  // xorshift64*: enough to make codes look like codes.
  a.code_state ^= a.code_state >> 12;
  a.code_state ^= a.code_state << 25;
  a.code_state ^= a.code_state >> 27;
  return static_cast<uint32_t>((a.code_state * 2685821657736338717ULL) >> 32) % 1000000U;
}

// The answer's text between its quotes: status letter and result text.
std::string decide(Authorizer& a, const std::vector<std::string>& fields) {
  std::string card = fields.size() > 3 ? fields[3] : std::string();
  std::string amount = fields.size() > 5 ? fields[5] : std::string();
  if (!luhn_valid(card)) return "NDECLINED LUHN";
  if (ends_with(amount, ".01")) return "NDECLINED AMOUNT";
  char code[16];
  std::snprintf(code, sizeof code, "Y%06u", next_code(a));
  return code;
}

void create_hold(Authorizer& a) {
  std::string path = join(a.options.dir, HOLD_NAME);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_line(a, "cannot create " + path + ": " + std::strerror(errno));
    return;
  }
  close(fd);
}

void remove_hold(Authorizer& a) { unlink(join(a.options.dir, HOLD_NAME).c_str()); }

bool write_answer(Authorizer& a, const std::string& text) {
  std::string temp = join(a.options.dir, "." + std::string(ANSWER_NAME) + "." + std::to_string(getpid()));
  std::string final_path = join(a.options.dir, ANSWER_NAME);
  std::string bytes = "\"" + text + "\"\n";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_line(a, "cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), final_path.c_str()) == 0) return true;
  log_line(a, "cannot write " + final_path + ": " + std::strerror(errno));
  unlink(temp.c_str());
  return false;
}

// Waits up to `ms`, or less when a stop signal comes. Returns false on a stop.
bool pause_ms(int64_t ms) {
  int64_t until = now_ms() + ms;
  while (!g_stop) {
    int64_t left = until - now_ms();
    if (left <= 0) return true;
    struct pollfd p {g_wake_pipe[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
  }
  return false;
}

void handle_request(Authorizer& a, const std::string& name) {
  std::string path = join(a.options.dir, name);
  std::string text;
  if (!read_whole(path, text)) return;  // gone already, or not ours to read
  std::string line = request_line(text);
  long number = a.handled + 1;

  if (a.options.silent) {
    a.handled = number;
    ++a.unanswered;
    if (a.options.hold) create_hold(a);
    log_line(a, "#" + std::to_string(number) + " request " + visible(line) + " left unanswered");
    return;
  }

  unlink(path.c_str());
  if (a.options.hold) create_hold(a);
  int64_t taken = now_ms();
  // A stop signal during the delay answers at once: the request was taken, and
  // a taken request without an answer would leave the POS waiting.
  pause_ms(static_cast<int64_t>(a.options.delay_s * 1000.0 + 0.5));
  std::string answer = decide(a, quoted_fields(line));
  bool written = write_answer(a, answer);
  if (a.options.hold) remove_hold(a);
  a.handled = number;
  if (answer[0] == 'N') {
    ++a.declined;
  } else {
    ++a.approved;
  }
  log_line(a, "#" + std::to_string(number) + " request " + visible(line) + " -> \"" + answer + "\"" +
                  (written ? "" : " (not written)") + " after " + std::to_string(now_ms() - taken) +
                  " ms");
}

// One look at the directory: takes a waiting request.
void look(Authorizer& a) {
  std::string name = find_request(a.options.dir);
  if (name.empty()) {
    a.seen_request = false;
    return;
  }
  if (a.options.silent) {
    struct stat st {};
    if (lstat(join(a.options.dir, name).c_str(), &st) != 0) return;
    if (a.seen_request && st.st_ino == a.seen_inode && st.st_mtim.tv_sec == a.seen_mtime.tv_sec &&
        st.st_mtim.tv_nsec == a.seen_mtime.tv_nsec) {
      return;  // reported already
    }
    a.seen_request = true;
    a.seen_inode = st.st_ino;
    a.seen_mtime = st.st_mtim;
  }
  handle_request(a, name);
}

void drain_inotify(Authorizer& a) {
  if (a.inotify_fd < 0) return;
  alignas(struct inotify_event) char buffer[4096];
  while (read(a.inotify_fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Authorizer a;
  a.options = parse_options(argc, argv);

  struct stat st {};
  if (stat(a.options.dir.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: cannot use directory %s: %s\n", PROGRAM, a.options.dir.c_str(),
                 std::strerror(errno));
    return 2;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: %s is not a directory\n", PROGRAM, a.options.dir.c_str());
    return 2;
  }
  if (access(a.options.dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    std::fprintf(stderr, "%s: cannot read and write in %s: %s\n", PROGRAM, a.options.dir.c_str(),
                 std::strerror(errno));
    return 2;
  }
  if (!a.options.log.empty()) {
    a.log = std::fopen(a.options.log.c_str(), "a");
    if (!a.log) {
      std::fprintf(stderr, "%s: cannot open log file %s: %s\n", PROGRAM, a.options.log.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }

  if (pipe(g_wake_pipe) != 0) {
    std::fprintf(stderr, "%s: pipe: %s\n", PROGRAM, std::strerror(errno));
    return 2;
  }
  fcntl(g_wake_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  a.code_state = static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ULL ^
                 static_cast<uint64_t>(getpid()) << 17 ^ static_cast<uint64_t>(now_ms());
  if (a.code_state == 0) a.code_state = 1;

  a.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (a.inotify_fd >= 0 &&
      inotify_add_watch(a.inotify_fd, a.options.dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    close(a.inotify_fd);
    a.inotify_fd = -1;
  }

  char delay_text[32];
  std::snprintf(delay_text, sizeof delay_text, "%.2f", a.options.delay_s);
  std::string mode = a.options.silent ? std::string("silent") : "answering after " + std::string(delay_text) + " s";
  log_line(a, std::string("watching ") + a.options.dir + " (" + mode + (a.options.hold ? ", hold file" : "") +
                  (a.inotify_fd >= 0 ? "" : ", timed looks only") + ")");

  while (!g_stop && (a.options.count == 0 || a.handled < a.options.count)) {
    look(a);
    if (g_stop || (a.options.count != 0 && a.handled >= a.options.count)) break;
    struct pollfd fds[2] = {{g_wake_pipe[0], POLLIN, 0}, {a.inotify_fd, POLLIN, 0}};
    poll(fds, a.inotify_fd >= 0 ? 2 : 1, LOOK_INTERVAL_MS);
    drain_inotify(a);
  }

  log_line(a, "summary: requests " + std::to_string(a.handled) + ", approved " + std::to_string(a.approved) +
                  ", declined " + std::to_string(a.declined) + ", unanswered " + std::to_string(a.unanswered));
  if (a.log != stdout) std::fclose(a.log);
  return 0;
}
