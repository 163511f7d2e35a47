// velmorad-pos: a stand-in for the point-of-sale terminal.
//
// Talks to the bridge as a POS does: "RDY", waits for "ICOK" (asks again after
// "BUSY"), one request line of double-quoted fields, waits for "ICPROCESS", then
// for the final line: the authorizer's answer, the quoted POS ERROR text or
// "TIMEOUT". Every line goes out with CR LF.
//
// Either opens a serial device (--device) with the bridge's own line settings, or
// makes a pseudo-terminal and puts a symbolic link to its far end where a
// settings file can name it (--pty).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/port.h"

namespace {

constexpr const char* PROGRAM = "velmorad-pos";
constexpr int BUSY_RETRY_MS = 250;  // pause before asking again after "BUSY"

struct PosOptions {
  std::string device;
  std::string pty_link;
  long count = 1;  // 0: endless
  double interval_s = 1.0;
  double timeout_s = 420.0;       // wait for the final line
  double reply_timeout_s = 10.0;  // wait for ICOK and ICPROCESS
  bool fields_given = false;
  std::string fields;
  // Individual fields; an empty `given` flag means "generated".
  std::string type, clerk, comment, card, expiry, amount;
  bool type_given = false, clerk_given = false, comment_given = false, card_given = false,
       expiry_given = false, amount_given = false;
  std::string log;
};

// The line to the bridge: a descriptor, the bytes read but not yet framed, and
// for a pseudo-terminal what is needed to tell whether the bridge holds its end.
struct PosLine {
  int fd = -1;
  velmorad::link::PosPort port;  // --device: the port as the bridge opens one
  bool is_pty = false;
  int slave_fd = -1;
  std::string slave_name;
  std::string link_path;
  bool link_made = false;
  int inotify_fd = -1;  // IN_OPEN / IN_CLOSE on the far end
  int peer_opens = 0;   // opens of the far end by other programs not yet closed
  std::string pending;  // received bytes after the last complete line
};

struct PosTally {
  long sent = 0;
  long approved = 0;
  long declined = 0;
  long timed_out = 0;
  long errors = 0;
  long unfinished = 0;
  long without_final = 0;  // transactions that did not get their final line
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
  std::fprintf(
      to,
      "Usage: %s (--device PATH | --pty LINK) [options]\n"
      "\n"
      "A stand-in for the POS terminal: runs transactions against the bridge over a\n"
      "serial line (9600 8N1 raw, CR LF line ends) and prints one line per transaction.\n"
      "\n"
      "  --device PATH        open this serial device (a real cable to the bridge)\n"
      "  --pty LINK           make a pseudo-terminal and put a symbolic link to its\n"
      "                       far end at LINK, for SerialDevice=LINK in VELMORAD.SET;\n"
      "                       waits for the bridge to open it; removes LINK at exit\n"
      "  --count N            transactions to run (default 1; 0: until a stop signal)\n"
      "  --interval SECONDS   pause between transactions (default 1.0)\n"
      "  --timeout SECONDS    wait for the final line (default 420, longer than the\n"
      "                       bridge's own request time-out)\n"
      "  --reply-timeout SECONDS  wait for ICOK and ICPROCESS (default 10)\n"
      "  --fields LINE        send LINE as the request line, as it stands, e.g.\n"
      "      '\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"'\n"
      "  --type TEXT, --clerk TEXT, --comment TEXT, --card NUMBER, --expiry MMYY,\n"
      "  --amount D.CC        set one field; the others are generated\n"
      "  --log FILE           append the lines to FILE instead of standard output\n"
      "  --help               show this text\n"
      "\n"
      "Generated requests vary the amount and the test card number; every fifth\n"
      "transaction has an amount ending in .01 and every seventh a card number that\n"
      "fails the Luhn check, so that a stand-in authorizer declines them.\n"
      "\n"
      "Each line shows: the number, the request sent, RDY->reply with its time,\n"
      "request->reply with its time, the final line with its time after ICPROCESS,\n"
      "and the outcome (approved, declined, timeout, error or unfinished). A stop\n"
      "signal ends the run; a summary line closes every run.\n"
      "\n"
      "Exit status: 0 when every transaction got its final line (answer, \"POS ERROR\"\n"
      "or TIMEOUT), 1 when one did not, 2 for bad options or a device that cannot be\n"
      "opened.\n",
      PROGRAM);
}

[[noreturn]] void bad_usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, message.c_str(), PROGRAM);
  std::exit(2);
}

bool parse_seconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(value >= 0.0) || value > 86400.0) return false;
  out = value;
  return true;
}

PosOptions parse_options(int argc, char** argv) {
  PosOptions o;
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
    auto take = [&]() -> std::string {
      if (has_inline) return value;
      if (i + 1 >= argc) bad_usage("option " + arg + " needs a value");
      return argv[++i];
    };
    auto seconds = [&](double& out) {
      std::string v = take();
      if (!parse_seconds(v, out)) bad_usage(arg + " wants seconds from 0 to 86400, not '" + v + "'");
    };
    auto field = [&](std::string& out, bool& given) {
      out = take();
      given = true;
      if (out.find('"') != std::string::npos) bad_usage(arg + " must not hold a double quote");
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--device") {
      o.device = take();
      if (o.device.empty()) bad_usage("--device needs a path");
    } else if (arg == "--pty") {
      o.pty_link = take();
      if (o.pty_link.empty()) bad_usage("--pty needs a path for the link");
    } else if (arg == "--count") {
      std::string v = take();
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || errno != 0 || *end != '\0' || n < 0) bad_usage("--count wants a whole number of 0 or more, not '" + v + "'");
      o.count = n;
    } else if (arg == "--interval") {
      seconds(o.interval_s);
    } else if (arg == "--timeout") {
      seconds(o.timeout_s);
    } else if (arg == "--reply-timeout") {
      seconds(o.reply_timeout_s);
    } else if (arg == "--fields") {
      o.fields = take();
      o.fields_given = true;
    } else if (arg == "--type") {
      field(o.type, o.type_given);
    } else if (arg == "--clerk") {
      field(o.clerk, o.clerk_given);
    } else if (arg == "--comment") {
      field(o.comment, o.comment_given);
    } else if (arg == "--card") {
      field(o.card, o.card_given);
    } else if (arg == "--expiry") {
      field(o.expiry, o.expiry_given);
    } else if (arg == "--amount") {
      field(o.amount, o.amount_given);
    } else if (arg == "--log") {
      o.log = take();
      if (o.log.empty()) bad_usage("--log needs a file name");
    } else {
      bad_usage("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  if (o.device.empty() == o.pty_link.empty()) bad_usage("give either --device PATH or --pty LINK");
  if (o.fields_given && (o.type_given || o.clerk_given || o.comment_given || o.card_given ||
                         o.expiry_given || o.amount_given)) {
    bad_usage("--fields gives the whole line; it does not go with the single-field options");
  }
  if (o.fields.find_first_of("\r\n") != std::string::npos) bad_usage("--fields must be one line");
  return o;
}

// ---------------------------------------------------------------------------
// Requests

// Card numbers that pass the Luhn check, and one that does not.
const char* const TEST_CARDS[] = {"4111111111111111", "5555555555554444", "378282246310005",
                                  "6011111111111117", "4012888888881881", "5105105105105100"};
constexpr const char* BAD_LUHN_CARD = "4111111111111112";

std::string request_for(const PosOptions& o, long number) {
  if (o.fields_given) return o.fields;
  std::size_t cards = sizeof TEST_CARDS / sizeof TEST_CARDS[0];
  std::string card = number % 7 == 0 ? BAD_LUHN_CARD : TEST_CARDS[static_cast<std::size_t>(number - 1) % cards];
  long cents = 100 + (number * 1373) % 9900;  // 1.00 to 99.99
  if (number % 5 == 0) {
    cents = cents / 100 * 100 + 1;  // .01: declined
  } else if (cents % 100 == 1) {
    cents += 1;
  }
  char amount[32];
  std::snprintf(amount, sizeof amount, "%ld.%02ld", cents / 100, cents % 100);
  std::string fields[6] = {o.type_given ? o.type : "SALE",
                           o.clerk_given ? o.clerk : "CLERK1",
                           o.comment_given ? o.comment : "Test " + std::to_string(number),
                           o.card_given ? o.card : card,
                           o.expiry_given ? o.expiry : "1230",
                           o.amount_given ? o.amount : amount};
  std::string line;
  for (int k = 0; k < 6; ++k) {
    if (k) line += ",";
    line += "\"" + fields[k] + "\"";
  }
  return line;
}

// ---------------------------------------------------------------------------
// The line

void set_raw_9600(int fd) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(fd, TCSANOW, &tio);
}

void drain_inotify(PosLine& line) {
  if (line.inotify_fd < 0) return;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(line.inotify_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      if (event->mask & IN_OPEN) ++line.peer_opens;
      if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) --line.peer_opens;
      p += sizeof(struct inotify_event) + event->len;
    }
  }
  if (line.peer_opens <= 0) {
    line.peer_opens = 0;
    // A bridge that was killed leaves the far end marked exclusive; clear it so
    // that the next one can open it.
    ioctl(line.slave_fd, TIOCNXCL);
  }
}

// True when the bridge (or anyone else) has the far end open; always true for a
// device, and for a pseudo-terminal whose opens cannot be watched.
bool peer_present(PosLine& line) {
  if (!line.is_pty || line.inotify_fd < 0) return true;
  drain_inotify(line);
  return line.peer_opens > 0;
}

void remove_link(PosLine& line) {
  if (!line.link_made) return;
  char target[512];
  ssize_t n = readlink(line.link_path.c_str(), target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (line.slave_name == target) unlink(line.link_path.c_str());
  }
  line.link_made = false;
}

void close_line(PosLine& line) {
  remove_link(line);
  if (line.is_pty) {
    if (line.fd >= 0) close(line.fd);
    if (line.slave_fd >= 0) close(line.slave_fd);
    if (line.inotify_fd >= 0) close(line.inotify_fd);
  } else if (line.port.fd >= 0) {
    velmorad::link::port_close(line.port);
  }
  line.fd = line.slave_fd = line.inotify_fd = -1;
}

// Returns an empty string on success, else the reason.
std::string open_pty(PosLine& line, const std::string& link_path) {
  char name[256] = {};
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    return std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
  }
  line.is_pty = true;
  line.fd = master;
  line.slave_fd = slave;
  line.slave_name = name;
  line.link_path = link_path;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  set_raw_9600(slave);
  set_raw_9600(master);

  struct stat st {};
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return link_path + " exists and is not a symbolic link; not replacing it";
    if (unlink(link_path.c_str()) != 0) return "cannot replace " + link_path + ": " + std::strerror(errno);
  }
  if (symlink(name, link_path.c_str()) != 0) {
    return "cannot make the link " + link_path + ": " + std::strerror(errno);
  }
  line.link_made = true;

  line.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (line.inotify_fd >= 0 &&
      inotify_add_watch(line.inotify_fd, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    close(line.inotify_fd);
    line.inotify_fd = -1;
  }
  return {};
}

std::string open_device(PosLine& line, const std::string& path) {
  namespace link = velmorad::link;
  line.port = link::port_open(0, path, 9600, 'N', 8, 1);
  if (line.port.status < 0) {
    std::string why = link::port_error_text(line.port.status);
    if (line.port.open_errno != 0) why += std::string(" (") + std::strerror(line.port.open_errno) + ")";
    return "cannot open " + path + ": " + why;
  }
  link::port_set_dtr(line.port, 0);
  link::port_set_rts(line.port, 1);
  line.fd = line.port.fd;
  return {};
}

bool send_line(PosLine& line, const std::string& text) {
  std::string bytes = text + "\r\n";
  std::size_t done = 0;
  int64_t give_up = now_ms() + 10000;
  while (done < bytes.size()) {
    ssize_t n = write(line.fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (now_ms() > give_up) return false;
    struct pollfd p {line.fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

// Throws away whatever the far end has not read yet (a "RDY" sent while no bridge
// listened) and whatever came in that nobody asked for.
void discard_unread(PosLine& line) {
  tcflush(line.fd, line.is_pty ? TCIOFLUSH : TCIFLUSH);
  line.pending.clear();
}

enum ReadResult { READ_LINE, READ_TIMEOUT, READ_STOPPED, READ_FAILED };

// One line framed by CR LF, without the CR LF. Empty lines are skipped.
ReadResult read_line(PosLine& line, int64_t deadline_ms, std::string& out) {
  for (;;) {
    std::size_t end;
    while ((end = line.pending.find("\r\n")) != std::string::npos) {
      out = line.pending.substr(0, end);
      line.pending.erase(0, end + 2);
      if (!out.empty()) return READ_LINE;
    }
    if (g_stop) return READ_STOPPED;
    int64_t left = deadline_ms - now_ms();
    if (left <= 0) return READ_TIMEOUT;
    struct pollfd fds[3] = {{line.fd, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}, {line.inotify_fd, POLLIN, 0}};
    int ready = poll(fds, line.inotify_fd >= 0 ? 3 : 2, static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno != EINTR) return READ_FAILED;
    if (line.inotify_fd >= 0 && (fds[2].revents & POLLIN)) drain_inotify(line);
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[512];
    ssize_t n = read(line.fd, buffer, sizeof buffer);
    if (n > 0) {
      line.pending.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      if (line.is_pty && (n == 0 || errno == EIO)) continue;  // not with the slave held; be safe
      return READ_FAILED;
    }
  }
}

// Waits until the far end is open, a stop signal comes, or `deadline_ms` passes.
bool wait_for_peer(PosLine& line, FILE* log, int64_t deadline_ms, bool& announced) {
  while (!peer_present(line)) {
    if (g_stop || now_ms() >= deadline_ms) return false;
    if (!announced) {
      std::fprintf(log, "waiting for the bridge to open %s\n", line.link_path.c_str());
      std::fflush(log);
      announced = true;
    }
    struct pollfd fds[2] = {{line.inotify_fd, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    poll(fds, 2, 1000);
  }
  return true;
}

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

// ---------------------------------------------------------------------------
// One transaction

// OUT_NOT_BEGUN: stopped before the first RDY went out; not a transaction at all.
enum Outcome { OUT_APPROVED, OUT_DECLINED, OUT_TIMEOUT, OUT_POS_ERROR, OUT_ERROR, OUT_UNFINISHED, OUT_NOT_BEGUN };

const char* outcome_text(Outcome outcome) {
  switch (outcome) {
    case OUT_APPROVED: return "approved";
    case OUT_DECLINED: return "declined";
    case OUT_TIMEOUT: return "timeout";
    case OUT_POS_ERROR: return "error (POS ERROR)";
    case OUT_ERROR: return "error";
    case OUT_UNFINISHED: return "unfinished";
    case OUT_NOT_BEGUN: return "not begun";
  }
  return "error";
}

std::string ms_text(int64_t ms) { return std::to_string(ms) + " ms"; }

Outcome classify_final(const std::string& final_line) {
  std::string text = final_line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text == "TIMEOUT") return OUT_TIMEOUT;
  if (text == "\"POS ERROR\"") return OUT_POS_ERROR;
  if (text == "ERR" || text == "BUSY" || text == "ICOK" || text == "ICPROCESS") return OUT_ERROR;
  // The bridge's own rule: a capital N after the opening quote is not approved.
  return text.size() >= 2 && text[1] == 'N' ? OUT_DECLINED : OUT_APPROVED;
}

Outcome run_transaction(PosLine& line, const PosOptions& o, long number, FILE* log, bool& announced) {
  const std::string request = request_for(o, number);
  const int64_t reply_ms = static_cast<int64_t>(o.reply_timeout_s * 1000.0 + 0.5);
  const int64_t final_ms = static_cast<int64_t>(o.timeout_s * 1000.0 + 0.5);
  std::string report = "#" + std::to_string(number) + " sent " + visible(request);
  Outcome outcome = OUT_ERROR;
  std::string detail;

  // RDY until ICOK: BUSY and silence are asked again, up to the final time-out.
  int64_t give_up = now_ms() + final_ms;
  int64_t rdy_at = 0;
  bool rdy_sent = false;
  int busy = 0;
  std::string reply;
  bool ready = false;
  for (;;) {
    if (!wait_for_peer(line, log, give_up, announced)) {
      if (g_stop && !rdy_sent) return OUT_NOT_BEGUN;
      outcome = g_stop ? OUT_UNFINISHED : OUT_ERROR;
      detail = g_stop ? "" : "the bridge never opened the line";
      break;
    }
    discard_unread(line);
    rdy_at = now_ms();
    rdy_sent = true;
    if (!send_line(line, "RDY")) {
      detail = std::string("cannot send: ") + std::strerror(errno);
      break;
    }
    ReadResult r = read_line(line, std::min(rdy_at + reply_ms, give_up), reply);
    if (r == READ_STOPPED) {
      outcome = OUT_UNFINISHED;
      break;
    }
    if (r == READ_FAILED) {
      detail = "the line failed";
      break;
    }
    if (r == READ_TIMEOUT) {
      if (now_ms() >= give_up) {
        detail = "no ICOK";
        break;
      }
      continue;  // nobody answered: ask again
    }
    if (reply == "BUSY") {
      ++busy;
      if (!pause_ms(BUSY_RETRY_MS)) {
        outcome = OUT_UNFINISHED;
        break;
      }
      if (now_ms() >= give_up) {
        detail = "still BUSY";
        break;
      }
      continue;
    }
    ready = true;
    break;
  }
  if (ready) {
    report += " | RDY->" + (busy ? "BUSY x" + std::to_string(busy) + " " : std::string()) + visible(reply) + " " +
              ms_text(now_ms() - rdy_at);
    if (reply != "ICOK") {
      ready = false;
      detail = "unexpected reply";
    }
  } else if (busy) {
    report += " | RDY->BUSY x" + std::to_string(busy);
  }

  if (ready) {
    int64_t sent_at = now_ms();
    if (!send_line(line, request)) {
      ready = false;
      detail = std::string("cannot send: ") + std::strerror(errno);
    } else {
      ReadResult r = read_line(line, sent_at + reply_ms, reply);
      if (r == READ_LINE) {
        report += " | request->" + visible(reply) + " " + ms_text(now_ms() - sent_at);
        if (reply != "ICPROCESS") {
          ready = false;
          detail = "unexpected reply";
        }
      } else {
        ready = false;
        if (r == READ_STOPPED) outcome = OUT_UNFINISHED;
        detail = r == READ_TIMEOUT ? "no ICPROCESS" : r == READ_FAILED ? "the line failed" : "";
      }
    }
  }

  if (ready) {
    int64_t accepted_at = now_ms();
    ReadResult r = read_line(line, accepted_at + final_ms, reply);
    if (r == READ_LINE) {
      outcome = classify_final(reply);
      report += " | final " + visible(reply) + " " + ms_text(now_ms() - accepted_at);
    } else {
      outcome = r == READ_STOPPED ? OUT_UNFINISHED : OUT_ERROR;
      detail = r == READ_TIMEOUT ? "no final line" : r == READ_FAILED ? "the line failed" : "";
    }
  }

  report += " | ";
  report += outcome_text(outcome);
  if (!detail.empty()) report += ": " + detail;
  std::fprintf(log, "%s\n", report.c_str());
  std::fflush(log);
  return outcome;
}

void count_outcome(PosTally& tally, Outcome outcome) {
  if (outcome == OUT_NOT_BEGUN) return;
  ++tally.sent;
  switch (outcome) {
    case OUT_APPROVED: ++tally.approved; break;
    case OUT_DECLINED: ++tally.declined; break;
    case OUT_TIMEOUT: ++tally.timed_out; break;
    case OUT_POS_ERROR: ++tally.errors; break;
    case OUT_ERROR:
      ++tally.errors;
      ++tally.without_final;
      break;
    case OUT_UNFINISHED:
      ++tally.unfinished;
      ++tally.without_final;
      break;
    case OUT_NOT_BEGUN: break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  PosOptions options = parse_options(argc, argv);

  FILE* log = stdout;
  if (!options.log.empty()) {
    log = std::fopen(options.log.c_str(), "a");
    if (!log) {
      std::fprintf(stderr, "%s: cannot open log file %s: %s\n", PROGRAM, options.log.c_str(), std::strerror(errno));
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

  PosLine line;
  std::string failure = options.pty_link.empty() ? open_device(line, options.device) : open_pty(line, options.pty_link);
  if (!failure.empty()) {
    close_line(line);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, failure.c_str());
    return 2;
  }
  if (line.is_pty) {
    std::fprintf(log, "pseudo-terminal %s linked at %s\n", line.slave_name.c_str(), line.link_path.c_str());
  } else {
    std::fprintf(log, "serial device %s open at 9600 8N1\n", options.device.c_str());
  }
  std::fflush(log);

  PosTally tally;
  bool announced = false;
  for (long number = 1; options.count == 0 || number <= options.count; ++number) {
    if (g_stop) break;
    if (number > 1 && !pause_ms(static_cast<int64_t>(options.interval_s * 1000.0 + 0.5))) break;
    count_outcome(tally, run_transaction(line, options, number, log, announced));
  }

  std::fprintf(log, "summary: sent %ld, approved %ld, declined %ld, timed out %ld, errors %ld, unfinished %ld\n",
               tally.sent, tally.approved, tally.declined, tally.timed_out, tally.errors, tally.unfinished);
  std::fflush(log);
  close_line(line);
  if (log != stdout) std::fclose(log);
  return tally.without_final == 0 ? 0 : 1;
}
