// The stand-ins on their own and together with the real bridge: real binaries,
// real pseudo-terminals, real files in a temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

using velmorad::testing::count_of;
using velmorad::testing::file_exists;
using velmorad::testing::kill_child;
using velmorad::testing::list_directory;
using velmorad::testing::now_ms;
using velmorad::testing::Pty;
using velmorad::testing::read_file;
using velmorad::testing::sleep_ms;
using velmorad::testing::TempDir;
using velmorad::testing::write_file;

// Generous: these tests must pass on a loaded machine.
constexpr int LONG_WAIT_MS = 60000;

// Objects at namespace scope in one file are initialised in the order they stand, so BIN_DIR has
// to stay above the two paths built from it.
const std::string BIN_DIR = VELMORAD_BIN_DIR;
const std::string POS_BIN = BIN_DIR + "/velmorad-pos";
const std::string AUTHORIZER_BIN = BIN_DIR + "/velmorad-authorizer";

// Runs in a child between fork and exec. Without it the new program would inherit the test's other
// descriptors, such as a pseudo-terminal's master, and hold them open after the test has closed
// its own. A limit that is unknown (-1) or very large is cut to 4096, so the loop stays short; 0,
// 1 and 2 are left alone.
void close_inherited_fds() {
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 4096) limit = 4096;
  for (int fd = 3; fd < limit; ++fd) close(fd);
}

// Starts a program with standard input from /dev/null and its standard output
// and error into `output_path`.
pid_t spawn(const std::vector<std::string>& args, const std::string& output_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 127 is what a shell gives for a command it could not run. It stands apart from the 0, 1 and
    // 2 the tests expect of the programs, so a failed start is not taken for an answer.
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    // Both streams are copies of one descriptor and share its file offset, so output and error
    // text follow each other in the file instead of overwriting one another.
    dup2(out, 1);
    dup2(out, 2);
    close_inherited_fds();
    // execv wants pointers ended by a null one. They point into the strings of `args`, which live
    // on in the child's copy of memory until the program is replaced.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the child to end; -1 when it had not ended in time (it is then killed).
int wait_exit_status(pid_t pid, int timeout_ms) {
  return velmorad::testing::wait_child_or_kill(pid, timeout_ms);
}

// `status` is the exit status, 128 + the signal for a child that a signal ended, or -1 when time
// ran out and it was killed. `output` holds standard output and standard error together.
struct RunResult {
  int status = -1;
  std::string output;
};

// Each call truncates the same run.out, so the output belongs to this run alone. It is read only
// after the child has been waited for, when nothing more can be written to it. The file stays in
// `dir`, where a listing would show it.
RunResult run(const std::vector<std::string>& args, const TempDir& dir, int timeout_ms = LONG_WAIT_MS) {
  std::string out = dir.file("run.out");
  pid_t pid = spawn(args, out);
  RunResult result;
  result.status = wait_exit_status(pid, timeout_ms);
  result.output = read_file(out);
  return result;
}

// The condition is tested before the clock, so it gets at least one look even with a timeout of 0,
// and one that already holds returns without sleeping. It is called again about every 10 ms; a
// condition may therefore record what it sees on the way, as the hold file test does.
bool wait_for(const std::function<bool()>& condition, int timeout_ms = LONG_WAIT_MS) {
  int64_t deadline = now_ms() + timeout_ms;
  while (!condition()) {
    if (now_ms() > deadline) return false;
    sleep_ms(10);
  }
  return true;
}

// The bridge's way of handing over a request: a hidden name, then a rename.
void put_request(const std::string& icv_dir, const std::string& line) {
  // A rename within one directory is atomic: a program polling for ICVER001.REQ finds the whole
  // request or none. Writing under the final name could let it read half a line. A failed ASSERT
  // here leaves only this function, and the calling test goes on.
  write_file(icv_dir + "/.request.tmp", line);
  ASSERT_EQ(0, rename((icv_dir + "/.request.tmp").c_str(), (icv_dir + "/ICVER001.REQ").c_str()));
}

// The answer is read as soon as its name appears, which relies on it getting that name only when
// complete. Removing it makes the next call wait for a new answer instead of returning this one
// again. "(no answer)" matches no expected answer, so a timeout shows up in the caller's own
// check.
std::string take_answer(const std::string& icv_dir) {
  std::string path = icv_dir + "/ICVER001.ANS";
  if (!wait_for([&] { return file_exists(path); })) return "(no answer)";
  std::string text = read_file(path);
  unlink(path.c_str());
  return text;
}

// "Y" and six digits between quotes, then the line end.
bool is_approval(const std::string& answer) {
  // For "Y123456" with its quotes and LF the size is 10: the quote and Y at 0 and 1, the digits at
  // 2 to 7, the closing quote and LF at 8 and 9. The size is tested first, because compare throws
  // when its start lies beyond the end of a shorter text.
  if (answer.size() != 10 || answer.compare(0, 2, "\"Y") != 0 || answer.compare(8, 2, "\"\n") != 0) return false;
  for (std::size_t i = 2; i < 8; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return false;
  }
  return true;
}

// The first output line that begins with `start`, or "".
std::string line_starting(const std::string& text, const std::string& start) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, start.size(), start) == 0) return line;
    // A last line without a line feed has been compared by now. Stopping here matters, since npos
    // + 1 wraps to 0 and the search would begin again at the top without end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---------------------------------------------------------------------------
// The bridge in a terminal of its own

struct BridgeRun {
  pid_t pid = -1;
  int master = -1;
  std::thread drain;
  // Set by the test's thread and read by the drain thread, hence atomic.
  std::atomic<bool> stop{false};
  // The drain thread appends to this without a lock, so read it only after finish_drain has joined
  // that thread.
  std::string screen;  // everything it wrote, for failure messages

  // Covers a test that leaves early: the child is killed and reaped, then the thread is joined,
  // because destroying a std::thread that is still joinable ends the whole program. After
  // stop_bridge both steps find nothing left to do.
  ~BridgeRun() {
    kill_child(pid);
    finish_drain();
  }
  // May be called twice. The thread sees `stop` after its poll, which lasts 100 ms at most. The
  // master is closed only after the join: closed earlier, its number could be given to another
  // file while the thread still reads from it.
  void finish_drain() {
    stop = true;
    if (drain.joinable()) drain.join();
    if (master >= 0) close(master);
    master = -1;
  }
};

// Starts the real bridge in `dir` with a pseudo-terminal as its controlling
// terminal, and keeps reading what it draws so that it never blocks on output.
void start_bridge(BridgeRun& bridge, const std::string& dir) {
  int master = -1;
  pid_t pid = velmorad::testing::fork_bridge(dir, master, close_inherited_fds);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  // Programs executed later do not inherit the master, so closing it here really closes it.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  bridge.pid = pid;
  bridge.master = master;
  // The thread keeps a reference to `bridge`, so the BridgeRun has to stay where it is until
  // finish_drain has joined the thread. `master` is captured by value, and the thread does not
  // touch the member that finish_drain resets.
  bridge.drain = std::thread([&bridge, master] {
    char buffer[4096];
    while (!bridge.stop) {
      struct pollfd p {master, POLLIN, 0};
      // A poll that ran out or was interrupted goes round again, which is where `stop` gets looked
      // at.
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;  // the bridge has gone
      }
      // Past 1 MiB the text is dropped but still read, since a full terminal buffer would block
      // the bridge. The size is tested before appending, so the text can end up to 4095 bytes over
      // the mark.
      if (bridge.screen.size() < (1u << 20)) bridge.screen.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

// The drain runs on until the bridge has ended, because what the bridge writes while shutting down
// must be read too. `pid` is set to -1 once the child is reaped, so the destructor does not signal
// a process number that may since belong to another program.
int stop_bridge(BridgeRun& bridge) {
  kill(bridge.pid, SIGTERM);
  int status = wait_exit_status(bridge.pid, LONG_WAIT_MS);
  bridge.pid = -1;
  bridge.finish_drain();
  return status;
}

// A transaction directory and a settings file naming the POS stand-in's link.
struct BridgeSetup {
  TempDir dir;
  std::string icv;
  std::string link;
  explicit BridgeSetup(int timeout_seconds) {
    icv = dir.file("icv");
    link = dir.file("pos");
    mkdir(icv.c_str(), 0755);
    // The settings file takes at most 58 characters of directory and 66 of device.
    EXPECT_LE(icv.size() + 1, 58u) << "temporary directory path too long: " << icv;
    EXPECT_LE(link.size(), 66u);
    write_file(dir.file("VELMORAD.SET"), "SerialPort=COM1\r\nTimeoutSeconds=" + std::to_string(timeout_seconds) +
                                             "\r\nTransactionDirectory=" + icv + "/\r\nSerialDevice=" + link +
                                             "\r\nEND\r\n");
  }
};

// What became of a run of both stand-ins with the bridge between them.
struct StandInRun {
  bool link_made = false;  // the POS stand-in's link appeared; nothing else was run if not
  int pos_status = -1;
  std::string pos_out;
  int bridge_status = -1;  // after SIGTERM
  int authorizer_status = -1;  // after SIGTERM
};

// Runs the authorizer stand-in on the transaction directory with `authorizer_options`,
// the POS stand-in on the link with `pos_options` and the bridge until the POS
// stand-in ends; then stops the bridge and the authorizer stand-in.
StandInRun run_stand_ins(const BridgeSetup& setup, const std::vector<std::string>& authorizer_options,
                         const std::vector<std::string>& pos_options) {
  std::vector<std::string> authorizer_args = {AUTHORIZER_BIN, "--dir", setup.icv};
  authorizer_args.insert(authorizer_args.end(), authorizer_options.begin(), authorizer_options.end());
  authorizer_args.insert(authorizer_args.end(), {"--log", setup.dir.file("authorizer.log")});
  pid_t authorizer = spawn(authorizer_args, setup.dir.file("authorizer.out"));
  std::vector<std::string> pos_args = {POS_BIN, "--pty", setup.link};
  pos_args.insert(pos_args.end(), pos_options.begin(), pos_options.end());
  pid_t pos = spawn(pos_args, setup.dir.file("pos.out"));

  StandInRun run;
  // The bridge's settings name this link as its serial device, so the bridge is started only once
  // the link is there. When it never comes, both children are killed and the statuses stay at -1.
  run.link_made = wait_for([&] { return file_exists(setup.link); });
  if (!run.link_made) {
    kill_child(pos);
    kill_child(authorizer);
    return run;
  }
  BridgeRun bridge;
  start_bridge(bridge, setup.dir.path);
  run.pos_status = wait_exit_status(pos, 5 * LONG_WAIT_MS);
  run.pos_out = read_file(setup.dir.file("pos.out"));
  // The bridge is stopped while the authorizer still runs and only after the POS has its final
  // line, so no transaction is cut short by the shutdown.
  run.bridge_status = stop_bridge(bridge);
  kill(authorizer, SIGTERM);
  run.authorizer_status = wait_exit_status(authorizer, LONG_WAIT_MS);
  return run;
}

// ---------------------------------------------------------------------------
// The authorizer stand-in on its own

TEST(AuthorizerStandIn, ApprovesWithSixDigitCodeAndDeclinesByItsRule) {
  TempDir dir;
  std::string icv = dir.file("icv");
  mkdir(icv.c_str(), 0755);
  // With --count 4 the authorizer ends by itself after the fourth request, so the summary can be
  // checked without a signal. Requests and answers each have a single file name, so every
  // put_request is followed by take_answer before the next one.
  pid_t pid = spawn({AUTHORIZER_BIN, "--dir", icv, "--delay", "0", "--count", "4"}, dir.file("log"));

  put_request(icv, "\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"");
  std::string approved = take_answer(icv);
  EXPECT_TRUE(is_approval(approved)) << approved;
  EXPECT_FALSE(file_exists(icv + "/ICVER001.REQ")) << "the request is taken";

  // One digit decides. In 4111111111111111 the doubled digits give 8 + 7 x 2 = 22 and the others
  // 8, together 30, a multiple of 10. With a final 2 the sum is 31 and the Luhn check fails.
  put_request(icv, "\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111112\",\"1228\",\"12.50\"");
  EXPECT_EQ("\"NDECLINED LUHN\"\n", take_answer(icv));

  // This number passes the Luhn check with a sum of 60, so the refusal can only come from the
  // amount ending in .01.
  put_request(icv, "\"SALE\",\"CLERK1\",\"Lane 1\",\"5555555555554444\",\"1228\",\"20.01\"");
  EXPECT_EQ("\"NDECLINED AMOUNT\"\n", take_answer(icv));

  // Any case of the name; the fields are found by their quotes alone.
  write_file(icv + "/icver001.req", "junk \"SALE\" \"C\"\"\"  \"378282246310005\",\"\",\"7.00\"");
  // The character after the opening quote tells approval from refusal. The size test keeps an
  // empty answer from being indexed, and "(no answer)" has 'n' there and fails as well.
  std::string last = take_answer(icv);
  EXPECT_EQ('Y', last.size() > 1 ? last[1] : '?') << last;

  EXPECT_EQ(0, wait_exit_status(pid, LONG_WAIT_MS)) << "stops after --count requests";
  std::string log = read_file(dir.file("log"));
  // The first and last requests were approved, the second and third declined.
  EXPECT_NE(std::string::npos, log.find("summary: requests 4, approved 2, declined 2")) << log;
  // Only the answer file ever had its name; the temporary one is gone.
  EXPECT_TRUE(list_directory(icv).empty());
}

// A card number a clerk typed into another field, or a short request whose fields
// are out of place, is masked in the log as in the card field.
TEST(AuthorizerStandIn, LogsNoCardNumberWhereverItStands) {
  TempDir dir;
  std::string icv = dir.file("icv");
  mkdir(icv.c_str(), 0755);
  // Each pair is a request and its form in the log. Digits are masked except the last four: the 15
  // digits after "call " become eleven stars and 0005, and the word and the spaces stay. The third
  // pair also shows that a card field too short to be a number, "x", is masked whole.
  const struct {
    std::string request;
    std::string shown;
  } cases[] = {
      {"\"SALE\",\"C\",\"4111111111111111\",\"5555555555554444\",\"1228\",\"12.50\"",
       "\"SALE\",\"C\",\"************1111\",\"************4444\",\"1228\",\"12.50\""},
      {"\"SALE\",\"4111 1111 1111 1111\"", "\"SALE\",\"**** **** **** 1111\""},
      {"\"SALE\",\"C\",\"call 378282246310005\",\"x\",\"1228\",\"7.00\"",
       "\"SALE\",\"C\",\"call ***********0005\",\"*\",\"1228\",\"7.00\""},
  };
  pid_t pid = spawn({AUTHORIZER_BIN, "--dir", icv, "--delay", "0", "--count", "3"}, dir.file("log"));
  for (const auto& c : cases) {
    put_request(icv, c.request);
    // The answer's text does not matter here, but waiting for it and removing it keeps the next
    // request from replacing one that has not been taken yet.
    take_answer(icv);
  }
  EXPECT_EQ(0, wait_exit_status(pid, LONG_WAIT_MS));
  const std::string log = read_file(dir.file("log"));
  for (const auto& c : cases) EXPECT_NE(std::string::npos, log.find(c.shown)) << c.shown << "\n" << log;
  // The whole log is searched for the full numbers, so a copy outside the expected request lines
  // would be found too.
  for (const char* number : {"4111111111111111", "5555555555554444", "378282246310005", "4111 1111 1111 1111"}) {
    EXPECT_EQ(std::string::npos, log.find(number)) << number << "\n" << log;
  }
}

TEST(AuthorizerStandIn, KeepsTheHoldFileWhileWorking) {
  TempDir dir;
  std::string icv = dir.file("icv");
  mkdir(icv.c_str(), 0755);
  // The delay keeps the hold file standing long enough for looks 10 ms apart to catch it.
  pid_t pid = spawn({AUTHORIZER_BIN, "--dir", icv, "--delay", "3", "--hold", "--count", "1"}, dir.file("log"));
  put_request(icv, "\"SALE\",\"C\",\"x\",\"4111111111111111\",\"1228\",\"1.00\"");
  bool hold_seen_first = false;
  ASSERT_TRUE(wait_for([&] {
    // The hold file is looked for before the answer. If the answer is still missing at the second
    // look, the hold file must have been there before it; the opposite order could not prove that.
    if (file_exists(icv + "/ICVER001.HLD") && !file_exists(icv + "/ICVER001.ANS")) hold_seen_first = true;
    return file_exists(icv + "/ICVER001.ANS");
  }));
  EXPECT_TRUE(hold_seen_first);
  EXPECT_EQ(0, wait_exit_status(pid, LONG_WAIT_MS));
  // Checked only after the program has ended: the answer appears before the hold file goes, so a
  // look straight after the wait could still find it.
  EXPECT_FALSE(file_exists(icv + "/ICVER001.HLD")) << "removed after the answer";
  EXPECT_TRUE(file_exists(icv + "/ICVER001.ANS"));
}

TEST(AuthorizerStandIn, SilentLeavesTheRequestAlone) {
  TempDir dir;
  std::string icv = dir.file("icv");
  mkdir(icv.c_str(), 0755);
  // The unanswered request counts towards --count 1, so the program ends by itself. --log sends
  // the log to a file apart from its output.
  pid_t pid = spawn({AUTHORIZER_BIN, "--dir", icv, "--silent", "--count", "1", "--log", dir.file("log")},
                    dir.file("out"));
  put_request(icv, "\"SALE\",\"C\",\"x\",\"4111111111111111\",\"1228\",\"1.00\"");
  EXPECT_EQ(0, wait_exit_status(pid, LONG_WAIT_MS));
  EXPECT_TRUE(file_exists(icv + "/ICVER001.REQ"));
  EXPECT_FALSE(file_exists(icv + "/ICVER001.ANS"));
  EXPECT_NE(std::string::npos, read_file(dir.file("log")).find("left unanswered"));
}

TEST(AuthorizerStandIn, BadOptionsAndDirectoriesExitTwo) {
  TempDir dir;
  RunResult r = run({AUTHORIZER_BIN, "--delay", "soon"}, dir);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("--delay")) << r.output;
  EXPECT_EQ(2, run({AUTHORIZER_BIN, "--frobnicate"}, dir).status);
  r = run({AUTHORIZER_BIN, "--dir", dir.file("missing")}, dir);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("missing")) << r.output;
  r = run({AUTHORIZER_BIN, "--help"}, dir);
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("Luhn")) << "the decision rule is documented";
}

// The three programs answer a mistake on their command line alike, as GNU
// programs do: one line, a pointer to --help, status 2, nothing started.
TEST(StandIns, AMistakenOptionGetsOneLineAndTryHelpFromEachProgram) {
  TempDir dir;
  // The bridge itself is run here without a terminal or settings file, which works because a
  // mistaken command line ends it before it needs either.
  const std::string bridge = BIN_DIR + "/velmorad";
  const struct {
    std::string bin, name;
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {bridge, "velmorad", {"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {POS_BIN, "velmorad-pos", {"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {bridge, "velmorad", {"-q"}, "invalid option -- 'q'"},
      {POS_BIN, "velmorad-pos", {"-q"}, "invalid option -- 'q'"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"-q"}, "invalid option -- 'q'"},
      {bridge, "velmorad", {"--settings"}, "option '--settings' needs an argument"},
      {POS_BIN, "velmorad-pos", {"--device"}, "option '--device' needs an argument"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"--dir"}, "option '--dir' needs an argument"},
      {bridge, "velmorad", {"--check=yes"}, "option '--check' takes no argument"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"--hold=yes"}, "option '--hold' takes no argument"},
      {POS_BIN, "velmorad-pos", {"--version=2"}, "option '--version' takes no argument"},
      {POS_BIN, "velmorad-pos", {"--co", "3"}, "option '--co' is ambiguous"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"--d", "x"}, "option '--d' is ambiguous"},
      {bridge, "velmorad", {"lane1"}, "unexpected argument 'lane1'"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"--dir", ".", "extra"}, "unexpected argument 'extra'"},
      {AUTHORIZER_BIN, "velmorad-authorizer", {"--count", "many"}, "--count wants a whole number of 0 or more, not 'many'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {c.bin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args, dir);
    EXPECT_EQ(r.status, 2) << c.name << " " << c.args[0];
    // The whole output is compared, so one extra line from any of the programs fails the test. For
    // "-q" the bridge has to print "velmorad: invalid option -- 'q'" and then "Try 'velmorad
    // --help' for more information.". The name is the short one, although the program was started
    // by its full path.
    EXPECT_EQ(r.output, c.name + ": " + c.complaint + "\nTry '" + c.name + " --help' for more information.\n")
        << c.name << " " << c.args[0];
  }
  // Abbreviations that are unique are taken, by all three.
  EXPECT_EQ(run({AUTHORIZER_BIN, "--vers"}, dir).status, 0);
  EXPECT_EQ(run({POS_BIN, "--he"}, dir).status, 0);
  EXPECT_EQ(run({bridge, "--vers"}, dir).status, 0);
}

// --version answers before any other option is checked: the POS stand-in
// would otherwise insist on --device or --pty.
TEST(StandIns, VersionNamesTheProgramAndExitsZero) {
  TempDir dir;
  const struct {
    std::string bin, name;
  } cases[] = {{POS_BIN, "velmorad-pos"}, {AUTHORIZER_BIN, "velmorad-authorizer"}};
  for (const auto& c : cases) {
    RunResult r = run({c.bin, "--version"}, dir);
    EXPECT_EQ(0, r.status) << c.name;
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with the name and a space.
    EXPECT_EQ(0u, r.output.rfind(c.name + " ", 0)) << r.output;
    std::size_t version_at = c.name.size() + 1;
    // The size is tested before the character is read, and the cast is needed because isdigit is
    // undefined for a negative char.
    EXPECT_TRUE(r.output.size() > version_at && std::isdigit(static_cast<unsigned char>(r.output[version_at])))
        << r.output;
    EXPECT_EQ(1u, count_of(r.output, "\n")) << "one line\n" << r.output;
  }
}

// ---------------------------------------------------------------------------
// The POS stand-in against a scripted far end

TEST(PosStandIn, AsksAgainAfterBusyAndReportsEachStep) {
  TempDir dir;
  Pty far_end;  // the test plays the bridge on the master side
  const std::string request = "\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"";
  const std::string shown = "\"SALE\",\"CLERK1\",\"Lane 1\",\"************1111\",\"1228\",\"12.50\"";
  pid_t pid = spawn({POS_BIN, "--device", far_end.device, "--fields", request, "--reply-timeout", "60"},
                    dir.file("out"));

  // The program opens the far end of the pseudo-terminal and speaks first. Each read_line waits
  // for its next line, so the exchange goes step by step without sleeps.
  EXPECT_EQ("RDY\r\n", far_end.read_line(LONG_WAIT_MS));
  far_end.write("BUSY\r\n");
  EXPECT_EQ("RDY\r\n", far_end.read_line(LONG_WAIT_MS));
  far_end.write("ICOK\r\n");
  EXPECT_EQ(request + "\r\n", far_end.read_line(LONG_WAIT_MS));
  far_end.write("ICPROCESS\r\n");
  // The answer carries its own LF inside the quotes' line, and CR LF then ends the line for the
  // POS. The report shows that inner LF as a backslash and an n, which is what the check for
  // "final" looks for.
  far_end.write("\"Y123456\"\n\r\n");

  EXPECT_EQ(0, wait_exit_status(pid, LONG_WAIT_MS));
  std::string out = read_file(dir.file("out"));
  EXPECT_NE(std::string::npos, out.find("#1 sent " + shown)) << out;
  // The full number had to arrive on the line, as the read of the request showed; in the report it
  // may appear only masked.
  EXPECT_EQ(std::string::npos, out.find("4111111111111111")) << "the card number only in full on the line\n" << out;
  // "x1" counts the single BUSY that came before ICOK.
  EXPECT_NE(std::string::npos, out.find("RDY->BUSY x1 ICOK")) << out;
  EXPECT_NE(std::string::npos, out.find("request->ICPROCESS")) << out;
  EXPECT_NE(std::string::npos, out.find("final \"Y123456\"\\n")) << out;
  EXPECT_NE(std::string::npos, out.find("| approved")) << out;
  EXPECT_NE(std::string::npos, out.find("summary: sent 1, approved 1, declined 0, timed out 0, errors 0")) << out;
}

TEST(PosStandIn, ErrReplyIsAnErrorAndExitOne) {
  TempDir dir;
  Pty far_end;
  pid_t pid = spawn({POS_BIN, "--device", far_end.device, "--card", "4111111111111111"}, dir.file("out"));
  EXPECT_EQ("RDY\r\n", far_end.read_line(LONG_WAIT_MS));
  far_end.write("ICOK\r\n");
  std::string line = far_end.read_line(LONG_WAIT_MS);
  // Without --fields the program makes up the other fields itself, so only the card number given
  // to it is looked for.
  EXPECT_NE(std::string::npos, line.find("\"4111111111111111\"")) << line;
  far_end.write("ERR\r\n");
  // An ERR reply ends with status 1. A refusal or a timeout is a regular final line and leaves the
  // status at 0, as the runs with the bridge show.
  EXPECT_EQ(1, wait_exit_status(pid, LONG_WAIT_MS));
  std::string out = read_file(dir.file("out"));
  EXPECT_NE(std::string::npos, out.find("request->ERR")) << out;
  EXPECT_NE(std::string::npos, out.find("errors 1")) << out;
}

TEST(PosStandIn, BadOptionsAndDevicesExitTwo) {
  TempDir dir;
  RunResult r = run({POS_BIN}, dir);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("--device PATH or --pty LINK")) << r.output;
  // --pty and --device exclude each other, and a count must be a number.
  EXPECT_EQ(2, run({POS_BIN, "--pty", dir.file("a"), "--device", "/dev/null"}, dir).status);
  EXPECT_EQ(2, run({POS_BIN, "--device", "/dev/null", "--count", "many"}, dir).status);
  r = run({POS_BIN, "--device", dir.file("no-such-tty")}, dir);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("cannot open")) << r.output;
  r = run({POS_BIN, "--device", "/dev/null"}, dir);  // not a terminal
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("Invalid port")) << r.output;
  write_file(dir.file("plain"), "x");
  r = run({POS_BIN, "--pty", dir.file("plain")}, dir);
  EXPECT_EQ(2, r.status) << "a file that is not a link is not replaced";
  // The content shows the file was left as it was, not removed and made again.
  EXPECT_EQ("x", read_file(dir.file("plain")));
}

TEST(PosStandIn, PtyLinkReplacesAStaleOneAndGoesAtExit) {
  TempDir dir;
  std::string link = dir.file("pos");
  // A dangling link, as a run that was killed would leave behind.
  ASSERT_EQ(0, symlink("/dev/pts/no-such", link.c_str()));
  pid_t pid = spawn({POS_BIN, "--pty", link, "--count", "0", "--log", dir.file("log")}, dir.file("out"));
  char target[256] = {};
  // The link is there from the start, so waiting for it to appear would prove nothing; the wait is
  // for a changed target. readlink adds no terminator, so one byte is kept free for it. A result
  // of 0 or less covers a moment when the old link is gone and the new one not yet made.
  ASSERT_TRUE(wait_for([&] {
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::string(target) != "/dev/pts/no-such";
  }));
  EXPECT_EQ(0, std::strncmp(target, "/dev/pts/", 9)) << target;
  struct stat st {};
  // stat follows the link, so this shows that it leads to a terminal that exists, not merely to a
  // likely name.
  EXPECT_EQ(0, stat(link.c_str(), &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The signal is sent only after this log line, so it meets a program that is waiting and has
  // begun no transaction.
  ASSERT_TRUE(wait_for([&] { return read_file(dir.file("log")).find("waiting for the bridge") != std::string::npos; }));
  kill(pid, SIGTERM);
  EXPECT_EQ(0, wait_exit_status(pid, LONG_WAIT_MS)) << "no transaction was begun";
  EXPECT_FALSE(file_exists(link));
  EXPECT_NE(std::string::npos, read_file(dir.file("log")).find("summary: sent 0")) << read_file(dir.file("log"));
}

// ---------------------------------------------------------------------------
// Both stand-ins with the real bridge

TEST(StandInsWithBridge, ApprovedAndDeclinedTransactionsGoThrough) {
  BridgeSetup setup(60);
  // Seven generated transactions: the fifth has an amount ending in .01 and the
  // seventh a card number that fails the Luhn check.
  const StandInRun run = run_stand_ins(
      setup, {"--delay", "0.2", "--hold"},
      {"--count", "7", "--interval", "0.1", "--timeout", "120", "--reply-timeout", "60"});
  ASSERT_TRUE(run.link_made);
  const std::string& out = run.pos_out;
  EXPECT_EQ(0, run.pos_status) << out;
  EXPECT_EQ(0, run.bridge_status) << "SIGTERM ends the bridge like Alt-Esc";
  EXPECT_EQ(0, run.authorizer_status);

  EXPECT_EQ(7u, count_of(out, "RDY->")) << out;
  // Every one of the seven requests must reach the bridge and be accepted; the five approvals and
  // two refusals below add up to them.
  EXPECT_EQ(7u, count_of(out, "request->ICPROCESS")) << out;
  EXPECT_EQ(5u, count_of(out, "| approved")) << out;
  EXPECT_EQ(2u, count_of(out, "| declined")) << out;
  std::string first = line_starting(out, "#1 sent ");
  EXPECT_TRUE(contains(first, " final \"Y") && contains(first, "| approved")) << out;
  // The answer as the POS shows it: "Y" and six digits in quotes, its LF as \n.
  std::size_t final_at = first.find(" final ");
  ASSERT_NE(std::string::npos, final_at) << out;
  // " final " has 7 characters, so the quoted answer starts at final_at + 7 and takes 9, as in
  // "Y123456" with its quotes. The LF that is_approval wants is added back, because the report
  // shows it as two characters, which stand at 7 + 9 = 16.
  EXPECT_TRUE(is_approval(first.substr(final_at + 7, 9) + "\n")) << first;
  EXPECT_EQ("\\n", first.substr(final_at + 16, 2)) << first;
  std::string fifth = line_starting(out, "#5 sent ");
  EXPECT_TRUE(contains(fifth, ".01\"") && contains(fifth, " final \"NDECLINED AMOUNT\"\\n") &&
              contains(fifth, "| declined"))
      << out;
  std::string seventh = line_starting(out, "#7 sent ");
  // The card number is masked in the report, so the failing one is known by its last four digits,
  // 1112 instead of 1111.
  EXPECT_TRUE(contains(seventh, "\"************1112\"") && contains(seventh, " final \"NDECLINED LUHN\"\\n") &&
              contains(seventh, "| declined"))
      << out;
  EXPECT_NE(std::string::npos, out.find("summary: sent 7, approved 5, declined 2, timed out 0, errors 0")) << out;
  // The listing leaves out the bridge's lane lock, which stays in the directory.
  EXPECT_TRUE(list_directory(setup.icv).empty()) << "every exchange file is gone";
  EXPECT_FALSE(file_exists(setup.link)) << "the POS stand-in removes its link";
}

TEST(StandInsWithBridge, SilentAuthorizerGivesTimeout) {
  BridgeSetup setup(2);
  const std::string request = "\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"";
  const std::string shown = "\"SALE\",\"CLERK1\",\"Lane 1\",\"************1111\",\"1228\",\"12.50\"";
  const StandInRun run = run_stand_ins(setup, {"--silent"},
                                       {"--fields", request, "--timeout", "120", "--reply-timeout", "60"});
  ASSERT_TRUE(run.link_made);
  const std::string& out = run.pos_out;
  EXPECT_EQ(0, run.pos_status) << "TIMEOUT is a final line\n" << out;
  EXPECT_EQ(0, run.bridge_status);
  EXPECT_EQ(0, run.authorizer_status);

  // ICOK stands directly after RDY, so the bridge was not busy when the request was offered.
  EXPECT_NE(std::string::npos, out.find("#1 sent " + shown + " | RDY->ICOK")) << out;
  EXPECT_NE(std::string::npos, out.find("final TIMEOUT")) << out;
  EXPECT_NE(std::string::npos, out.find("| timeout")) << out;
  EXPECT_NE(std::string::npos, out.find("summary: sent 1, approved 0, declined 0, timed out 1, errors 0")) << out;
  // The bridge withdrew the request.
  EXPECT_TRUE(list_directory(setup.icv).empty());
  // The authorizer has ended by now and its log is complete. A request it leaves unanswered is
  // logged too, so the masking is checked on this path as well.
  std::string authorizer_log = read_file(setup.dir.file("authorizer.log"));
  EXPECT_NE(std::string::npos, authorizer_log.find(shown)) << authorizer_log;
  EXPECT_EQ(std::string::npos, authorizer_log.find("4111111111111111")) << authorizer_log;
}

}  // namespace
