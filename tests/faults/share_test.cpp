// The real bridge on a transaction directory shared by another PC: a Samba server
// on the loopback shares a temporary directory, mounted here through FUSE, and the
// test plays the authorizer on the server's own side of it, where nothing this PC's
// kernel sees happens. The server is stopped, frozen and has its directory replaced
// under the bridge.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <cstdlib>
#include <vector>
#include <iterator>
#include <sstream>

#include "base/clock.h"
#include "exchange/looks.h"
#include "support/fault_bridge.h"
#include "support/notify_socket.h"
#include "support/smb_share.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

constexpr const char* REQUEST = "\"SALE\",\"CLERK01\",\"SHARE\",\"4111111111111111\",\"1228\",\"12.34\"";
constexpr int REPLY_MS = 2000;    // a reply the bridge owes the POS at once
constexpr int RELAY_MS = 10000;   // an answer or a time-out, through the share

// The share outlives the bridge: it is a base of its own, so it is taken down after
// the rig has ended the bridge that uses it.
struct ShareHolder {
  SmbShare share;
};

class Share : public ::testing::Test, protected ShareHolder, public FaultRig {
 protected:
  void SetUp() override { VELMORAD_START_SMB_SHARE(share); }

  // The bridge on the share (or on `subdirectory` of it), up and drawn.
  FaultBridge& start_on_share(int timeout_seconds = 600, const std::string& subdirectory = "") {
    BridgeSetup setup;
    setup.timeout_seconds = timeout_seconds;
    setup.transactions = share.share_dir + subdirectory;
    FaultBridge& bridge = start_bridge(setup);
    EXPECT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;
    return bridge;
  }

  std::string on_server(const std::string& name, const std::string& subdirectory = "") const {
    return share.server_dir + subdirectory + "/" + name;
  }

  // Waits until `holds` is true, keeping the bridge's screen output flowing.
  static bool wait_for(FaultBridge& bridge, int timeout_ms, const std::function<bool()>& holds) {
    const int64_t deadline = now_ms() + timeout_ms;
    while (!holds()) {
      if (now_ms() > deadline) return false;
      bridge.pump(20);
    }
    return true;
  }

  // The POS sends a request; it must arrive, whole, on the server's side.
  void request_reaches_server(FaultBridge& bridge, const std::string& subdirectory = "") {
    ASSERT_TRUE(send_request(REQUEST));
    const std::string request = on_server("ICVER001.REQ", subdirectory);
    EXPECT_TRUE(wait_for(bridge, 5000, [&] { return read_file(request) == REQUEST; }))
        << "on the server: \"" << read_file(request) << "\"";
  }

  // The authorizer on the server takes the request and answers it.
  void answer_on_server(const std::string& answer, const std::string& subdirectory = "") {
    unlink(on_server("ICVER001.REQ", subdirectory).c_str());
    place_answer(share.server_dir + subdirectory, answer + "\r\n");
  }

  void replace_directory_then_rdy(const std::string& subdirectory);
  void share_gone_while_a_request_waits(bool answered);

  // `took_ms`, when given, gets how long the POS waited for it from the call.
  void answer_is_relayed_once(FaultBridge& bridge, const std::string& answer,
                              const std::string& subdirectory = "", int64_t* took_ms = nullptr) {
    const int64_t asked = now_ms();
    EXPECT_EQ(pos.read_line(RELAY_MS), answer + "\n\r\n");
    if (took_ms != nullptr) *took_ms = now_ms() - asked;
    EXPECT_TRUE(wait_for(bridge, 5000, [&] { return !file_exists(on_server("ICVER001.ANS", subdirectory)); }))
        << "the answer is deleted on the server once relayed";
    EXPECT_EQ(pos.drain(500, 2000), "") << "nothing is relayed twice";
  }
};

// Nanoseconds on a CPU of all the bridge's threads so far (their schedstat).
int64_t cpu_ns(pid_t pid) {
  int64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    int64_t on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  closedir(dir);
  return total;
}

// What a process has open, as the links in its /proc/<pid>/fd name them; empty
// once it has ended.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0) files.emplace_back(target, static_cast<std::size_t>(length));
  }
  closedir(dir);
  return files;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == pid) children.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return children;
}

// ---------------------------------------------------------------------------
// Looks at the share

TEST_F(Share, AHoldFileMadeOnTheServerJustBeforeRdyMakesTheBridgeBusy) {
  FaultBridge& bridge = start_on_share();
  for (int before_ms : {300, 1000}) {
    SCOPED_TRACE("the hold file made " + std::to_string(before_ms) + " ms before RDY");
    write_file(on_server("ICVER001.HLD"), "HOLD\r\n");
    bridge.pump(before_ms);
    pos.write("RDY\r\n");
    const std::string reply = pos.read_line(REPLY_MS);
    EXPECT_EQ(reply, "BUSY\r\n");
    if (reply != "BUSY\r\n") break;  // the POS has the lane now: a later round says nothing
    unlink(on_server("ICVER001.HLD").c_str());
  }
}

// The mount asks the server for every name (attr_timeout=0,entry_timeout=0): with
// FUSE's default one-second entry cache a hold file removed on the server would
// still make the bridge busy.
TEST_F(Share, AHoldFileRemovedOnTheServerNoLongerMakesTheBridgeBusyRightAfter) {
  FaultBridge& bridge = start_on_share();
  write_file(on_server("ICVER001.HLD"), "HOLD\r\n");
  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(REPLY_MS), "BUSY\r\n");
  ASSERT_EQ(unlink(on_server("ICVER001.HLD").c_str()), 0);
  bridge.pump(300);
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(REPLY_MS), "ICOK\r\n") << "0.3 s after the hold file went";
}

TEST_F(Share, TransactionsGoThroughTheShare) {
  FaultBridge& bridge = start_on_share();
  for (const std::string answer : {"\"YFIRST\"", "\"NSECOND\""}) {
    request_reaches_server(bridge);
    answer_on_server(answer);
    answer_is_relayed_once(bridge, answer);
  }
  EXPECT_EQ(list_directory(share.server_dir), std::vector<std::string>{});
  EXPECT_TRUE(bridge.running());
}

TEST_F(Share, ATimeOutRemovesTheRequestAndTheHoldFileMadeOnTheServer) {
  FaultBridge& bridge = start_on_share(1);
  request_reaches_server(bridge);
  // The authorizer took the lane, naming the hold file in its own case.
  write_file(on_server("icver001.hld"), "HOLD\r\n");
  EXPECT_EQ(pos.read_line(RELAY_MS), "TIMEOUT\r\n");
  EXPECT_TRUE(wait_for(bridge, 3000, [&] { return list_directory(share.server_dir).empty(); }))
      << "left on the server: " << ::testing::PrintToString(list_directory(share.server_dir));
}

// An answer written in place on the server that pauses in its line for longer
// than the short settle time: no close is seen from here, so only its closing
// quote or its line end says it is whole. It reaches the POS whole, once.
TEST_F(Share, AnAnswerWrittenInPlaceOnTheServerWithAPauseInItsLineReachesThePosWhole) {
  FaultBridge& bridge = start_on_share();
  const std::string answer = "\"Y0000\"";
  for (std::size_t cut : {std::size_t{6}, std::size_t{1}}) {  // `"Y0000` and a lone `"`
    SCOPED_TRACE("paused after \"" + answer.substr(0, cut) + "\"");
    request_reaches_server(bridge);
    unlink(on_server("ICVER001.REQ").c_str());
    const int fd = open(on_server("ICVER001.ANS").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, answer.data(), cut), static_cast<ssize_t>(cut));
    bridge.pump(static_cast<int>(3 * exchange::ANSWER_SETTLE_MS));
    const std::string rest = answer.substr(cut) + "\r\n";
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fd);
    int64_t took_ms = 0;
    answer_is_relayed_once(bridge, answer, "", &took_ms);
    RecordProperty("line_end_to_pos_ms_after_" + std::to_string(cut), std::to_string(took_ms));
  }
  EXPECT_TRUE(bridge.running());
}

// ---------------------------------------------------------------------------
// A server that goes away, stops answering, or has its directory replaced

TEST_F(Share, TheServerStoppedAndStartedAgainMidTransactionStillAnswersThePosOnce) {
  FaultBridge& bridge = start_on_share();
  request_reaches_server(bridge);
  stop_smb_server(share);
  bridge.pump(1500);
  EXPECT_TRUE(bridge.running());
  // The authorizer answered while its server was down; the share comes back.
  answer_on_server("\"YBACK\"");
  std::string why;
  ASSERT_TRUE(start_smb_server(share, why)) << why;
  answer_is_relayed_once(bridge, "\"YBACK\"");
  EXPECT_TRUE(bridge.running());

  request_reaches_server(bridge);
  answer_on_server("\"YAFTER\"");
  answer_is_relayed_once(bridge, "\"YAFTER\"");
}

// The share fails while a request waits: the bridge says so, keeps answering the
// POS, does not spin on the failing mount, and once the share is back the POS gets
// its answer, or its time-out, once. Only the exchange files are ever deleted.
void Share::share_gone_while_a_request_waits(bool answered) {
  {
    FaultBridge& bridge = start_on_share(answered ? 600 : 2);
    write_file(on_server("OTHER.TXT"), "not the bridge's\r\n");
    request_reaches_server(bridge);
    bridge.screen.forget_seen();
    stop_smb_server(share);
    const int64_t cpu_before = cpu_ns(bridge.pid);
    const int64_t wall_before = now_ms();
    EXPECT_TRUE(bridge.wait_screen("Transaction directory", 5000)) << "the status line says so";
    pos.write(std::string(REQUEST) + "\r\n");
    EXPECT_EQ(pos.read_line(REPLY_MS), "ERR\r\n") << "a line out of turn, while the share fails";
    bridge.pump(static_cast<int>(std::max<int64_t>(0, 3000 - (now_ms() - wall_before))));
    const double busy_share = static_cast<double>(cpu_ns(bridge.pid) - cpu_before) /
                              (static_cast<double>(now_ms() - wall_before) * 1e6);
    // A loose bound, not a timing test: a bridge spinning on the mount takes a whole core.
    EXPECT_LT(busy_share, 0.2) << "CPU share of a core over the outage";
    RecordProperty("outage_cpu_share", std::to_string(busy_share));
    EXPECT_TRUE(bridge.running());

    if (answered) answer_on_server("\"YOUTAGE\"");
    std::string why;
    ASSERT_TRUE(start_smb_server(share, why)) << why;
    if (answered) {
      answer_is_relayed_once(bridge, "\"YOUTAGE\"");
    } else {
      EXPECT_EQ(pos.read_line(RELAY_MS), "TIMEOUT\r\n");
      EXPECT_TRUE(wait_for(bridge, 5000, [&] { return !file_exists(on_server("ICVER001.REQ")); }));
      EXPECT_EQ(pos.drain(500, 2000), "") << "nothing is sent twice";
    }
    // The fault's text gives way to the transaction's own once the share is back.
    EXPECT_TRUE(bridge.wait_screen(answered ? "Response received" : "Device timed out", 5000));
    EXPECT_EQ(list_directory(share.server_dir), std::vector<std::string>{"OTHER.TXT"});
    unlink(on_server("OTHER.TXT").c_str());
    EXPECT_TRUE(bridge.running());
  }
}

TEST_F(Share, TheShareGoneWhileARequestWaitsIsSaidAndItsAnswerRelayedOnceItIsBack) {
  share_gone_while_a_request_waits(true);
}

TEST_F(Share, TheShareGoneWhileARequestWaitsIsSaidAndItTimesOutOnceItIsBack) {
  share_gone_while_a_request_waits(false);
}

TEST_F(Share, WhileTheServerIsFrozenThePosIsStillAnsweredAndTheTransactionResumes) {
  FaultBridge& bridge = start_on_share();
  request_reaches_server(bridge);
  freeze_smb_server(share);
  bridge.pump(500);
  pos.write(std::string(REQUEST) + "\r\n");
  EXPECT_EQ(pos.read_line(REPLY_MS), "ERR\r\n") << "a line out of turn, while the share hangs";
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(REPLY_MS), "BUSY\r\n") << "RDY while the share cannot be looked at";
  EXPECT_TRUE(bridge.wait_screen("Transaction directory: not answering", 5000))
      << "the status line says what is wrong";
  answer_on_server("\"YTHAWED\"");
  thaw_smb_server(share);
  answer_is_relayed_once(bridge, "\"YTHAWED\"");
  EXPECT_TRUE(bridge.running());
}

// A lane started while the server does not answer cannot know that it is alone on
// the directory: it says so and ends, within the lock's wait, rather than hang.
TEST_F(Share, ALaneStartedOnAFrozenServerSaysSoAndEnds) {
  freeze_smb_server(share);
  BridgeSetup setup;
  setup.transactions = share.share_dir;
  FaultBridge& bridge = start_bridge(setup);
  const int64_t started = now_ms();
  EXPECT_EQ(bridge.wait_exit(10000), 1) << "the start did not wait on the share";
  RecordProperty("start_ms", std::to_string(now_ms() - started));
  EXPECT_NE(bridge.output.find("transaction directory " + share.share_dir + " is not answering"),
            std::string::npos)
      << bridge.output;
  EXPECT_NE(bridge.output.find(share.share_dir + "/.velmorad.lock"), std::string::npos)
      << "names the lock file";
  EXPECT_TRUE(pos.drain(300, 1000).empty());
}

// A lane stopped while the server does not answer: its looks at the share are
// caught in calls the client has taken up, which nothing interrupts. The bridge
// ends all the same, its terminal given back, long before the client gives up.
TEST_F(Share, ALaneStopsWhileTheServerIsFrozen) {
  FaultBridge& bridge = start_on_share();
  request_reaches_server(bridge);
  freeze_smb_server(share);
  EXPECT_TRUE(bridge.wait_screen("Transaction directory: not answering", 5000));
  // The lock's keeper and the share process may outlive the bridge, caught on the
  // share: neither may hold the POS port or the terminal, or a new start of the
  // lane would find them taken.
  const std::vector<pid_t> helpers = children_of(bridge.pid);
  EXPECT_EQ(helpers.size(), 2u);
  char terminal[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(bridge.pid) + "/fd/0").c_str(), terminal,
                     sizeof terminal - 1),
            0);
  for (pid_t helper : helpers) {
    const std::vector<std::string> files = open_files(helper);
    EXPECT_FALSE(files.empty()) << "process " << helper << " runs";
    for (const std::string& file : files) {
      EXPECT_NE(file, pos.device) << "process " << helper;
      EXPECT_NE(file, terminal) << "process " << helper;
    }
  }
  bridge.output.clear();
  kill(bridge.pid, SIGTERM);
  const int64_t stopped = now_ms();
  EXPECT_EQ(bridge.wait_exit(5000), 0) << "client time-out " << share.client_timeout_ms << " ms";
  RecordProperty("stop_ms", std::to_string(now_ms() - stopped));
  EXPECT_NE(bridge.output.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
  EXPECT_NE(bridge.output.find("\x1b[?1049l"), std::string::npos) << "the screen given back";
}

// The share process ended under the bridge (a crash in it, a kill): no look would
// ever come back, and the POS would get BUSY for ever. The bridge ends instead,
// with a status of its own, so that a unit starts the lane anew.
TEST_F(Share, ALaneWhoseShareProcessEndsEndsTooForANewStart) {
  FaultBridge& bridge = start_on_share();
  pid_t share_process = -1;
  for (pid_t child : children_of(bridge.pid)) {
    if (read_file("/proc/" + std::to_string(child) + "/comm") == "velmorad-share\n") share_process = child;
  }
  ASSERT_GT(share_process, 0);
  bridge.output.clear();
  ASSERT_EQ(kill(share_process, SIGKILL), 0);  // it takes no other signal
  EXPECT_EQ(bridge.wait_exit(10000), 70);
  EXPECT_NE(bridge.output.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
}

// The bridge's own process never calls on the share, from its start to its end, a
// whole transaction on the way: a share that stops answering at any moment can
// hold only the lock's keeper and the share process up, never the screen, the keys
// or the stop. strace names every call with a file name of the bridge's process.
TEST_F(Share, TheBridgesOwnProcessMakesNoCallOnTheShare) {
  if (strace_program().empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI needs strace";
    GTEST_SKIP() << "strace is missing (Debian: apt-get install strace)";
  }
  BridgeSetup setup;
  setup.transactions = share.share_dir;
  setup.launch.trace_file = dir.file("calls");
  FaultBridge& traced = start_bridge(setup);
  ASSERT_TRUE(traced.wait_screen("TARNEL", 20000)) << traced.output;
  const std::vector<pid_t> bridge = children_of(traced.pid);
  ASSERT_EQ(bridge.size(), 1u) << "strace's one child";
  request_reaches_server(traced);
  answer_on_server("\"YTRACED\"");
  answer_is_relayed_once(traced, "\"YTRACED\"");
  ASSERT_EQ(kill(bridge[0], SIGTERM), 0);
  ASSERT_EQ(traced.wait_exit(10000), 0);

  const std::string calls = read_file(dir.file("calls"));
  ASSERT_NE(calls.find("VELMORAD.SET"), std::string::npos) << "the trace holds the calls";
  std::istringstream lines(calls);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find(share.smb.mount_dir), std::string::npos) << line;
  }
}

// What the status line says of the directory reaches the service manager too, as
// every other status does: an operator watching the unit learns that the share
// stopped answering, and that it answers again.
TEST_F(Share, TheUnitsStatusSaysWhenTheShareStopsAnsweringAndWhenItAnswersAgain) {
#ifndef VELMORAD_HAVE_SYSTEMD
  if (std::getenv("CI") != nullptr) FAIL() << "built without libsystemd";
  GTEST_SKIP() << "built without libsystemd";
#endif
  NotifySocket manager(share.dir.file("notify"));
  ASSERT_TRUE(manager.bound);
  FaultBridge& bridge = start_on_share();
  request_reaches_server(bridge);
  // The manager hears of everything until then; from here on only what follows.
  while (!manager.next(200).empty()) {
  }
  auto wait_status = [&](const std::string& status) {
    const int64_t deadline = now_ms() + 8000;
    while (now_ms() < deadline) {
      bridge.pump(10);
      if (manager.next(50) == "STATUS=" + status) return true;
    }
    return false;
  };
  freeze_smb_server(share);
  EXPECT_TRUE(wait_status("Transaction directory: not answering"));
  thaw_smb_server(share);
  EXPECT_TRUE(wait_status("Transaction directory answering again"));
  answer_on_server("\"YSTATUS\"");
  answer_is_relayed_once(bridge, "\"YSTATUS\"");
}

// The request's own write hangs on the frozen server: the POS hears nothing of it
// until the file is in place, and a POS that starts over meanwhile is refused
// without its lines being taken for a second request.
TEST_F(Share, ARequestWrittenWhileTheServerIsFrozenIsConfirmedOnceInPlaceAndOtherLinesGetErr) {
  FaultBridge& bridge = start_on_share();
  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(REPLY_MS), "ICOK\r\n");
  freeze_smb_server(share);
  pos.write(std::string(REQUEST) + "\r\n");
  EXPECT_EQ(pos.drain(1000, 1500), "") << "no word while the request is on its way";
  for (int again = 0; again < 2; ++again) {
    pos.write("RDY\r\n");
    EXPECT_EQ(pos.read_line(REPLY_MS), "ERR\r\n") << "RDY " << again << " is no request line";
  }
  bridge.pump(100);
  EXPECT_FALSE(bridge.screen.showed("Error in file create")) << "no write failed";
  thaw_smb_server(share);
  EXPECT_EQ(pos.read_line(RELAY_MS), "ICPROCESS\r\n") << "the request is in place";
  EXPECT_EQ(read_file(on_server("ICVER001.REQ")), REQUEST);
  EXPECT_TRUE(bridge.wait_screen("CLERK01", 5000)) << "the request's own fields are shown";
  EXPECT_TRUE(bridge.screen.shows("************1111"));
  EXPECT_TRUE(bridge.screen.shows("12.34"));
  answer_on_server("\"YTHAWED\"");
  answer_is_relayed_once(bridge, "\"YTHAWED\"");
  EXPECT_TRUE(bridge.running());
}

// A client that keeps what it learnt of names (FUSE's entry and attribute caches
// left on): its look says the request is there after the server's authorizer took
// it, and only the deletion finds out.
class CachingShare : public Share {
 protected:
  void SetUp() override {
    share.client_cache_s = 120;
    Share::SetUp();
  }
};

TEST_F(CachingShare, ARequestTakenBeforeTheTimeOutsDeletionReachesItGetsNoTimeout) {
  FaultBridge& bridge = start_on_share(2);
  request_reaches_server(bridge);
  const std::string seen_here = share.share_dir + "/ICVER001.REQ";
  struct stat st {};
  ASSERT_EQ(stat(seen_here.c_str(), &st), 0);
  // The authorizer takes it; this PC's client goes on saying it is there.
  ASSERT_EQ(unlink(on_server("ICVER001.REQ").c_str()), 0);
  ASSERT_EQ(stat(seen_here.c_str(), &st), 0) << "the client's cache keeps the request";
  EXPECT_TRUE(bridge.wait_screen("Authorizer took the request but has not answered", 8000));
  EXPECT_EQ(pos.drain(1500, 3000), "") << "no TIMEOUT for a request the authorizer took";
  place_answer(share.server_dir, "\"YTAKEN\"\r\n");
  answer_is_relayed_once(bridge, "\"YTAKEN\"");
  EXPECT_TRUE(bridge.running());
}

// One transaction, then the server's directory (the share's own, or `subdirectory`
// of it) is replaced by a new one in which the authorizer holds the lane. The
// client here keeps the old directory's inode number and answers look-ups of the
// own names as before the swap, so only the next listing (at most
// LISTING_MAX_AGE_MS after the last) shows the new directory's hold file; until
// then a RDY may still get ICOK, and the line that follows is refused here, so no
// request is ever written. From then on RDY gets BUSY.
void Share::replace_directory_then_rdy(const std::string& subdirectory) {
  if (!subdirectory.empty()) {
    ASSERT_EQ(mkdir((share.server_dir + subdirectory).c_str(), 0755), 0);
  }
  FaultBridge& bridge = start_on_share(600, subdirectory);
  request_reaches_server(bridge, subdirectory);
  answer_on_server("\"YBEFORE\"", subdirectory);
  answer_is_relayed_once(bridge, "\"YBEFORE\"", subdirectory);

  const std::string replaced = share.server_dir + subdirectory;
  ASSERT_EQ(rename(replaced.c_str(), (replaced + ".old").c_str()), 0);
  ASSERT_EQ(mkdir(replaced.c_str(), 0755), 0);
  write_file(on_server("ICVER001.HLD", subdirectory), "HOLD\r\n");
  const int64_t swapped_ms = base::ms_clock();
  std::string reply;
  while (base::ms_clock() - swapped_ms < exchange::LISTING_MAX_AGE_MS + 1500) {
    bridge.pump(300);
    pos.write("RDY\r\n");
    reply = pos.read_line(REPLY_MS);
    if (reply == "BUSY\r\n") break;
    ASSERT_EQ(reply, "ICOK\r\n");
    // A field of 30 characters: refused before any request file is written.
    pos.write("\"123456789012345678901234567890\"\r\n");
    ASSERT_EQ(pos.read_line(REPLY_MS), "ERR\r\n");
  }
  EXPECT_EQ(reply, "BUSY\r\n") << "the swap is seen by the next listing at the latest";
  EXPECT_FALSE(file_exists(on_server("ICVER001.REQ", subdirectory)));
}

TEST_F(Share, TheSharedDirectoryItselfReplacedOnTheServerMakesTheBridgeBusy) {
  replace_directory_then_rdy("");
}

TEST_F(Share, ALaneDirectoryReplacedOnTheServerMakesTheBridgeBusy) {
  replace_directory_then_rdy("/lane");
}

}  // namespace
}  // namespace velmorad::testing
