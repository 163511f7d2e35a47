#include "share_phase.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge_run.h"
#include "exchange_texts.h"
#include "io.h"
#include "process.h"
#include "share_floor.h"
#include "support/smb_server.h"
#include "transaction.h"
#include "unrelated_files.h"

namespace velmorad::bench {

namespace {

constexpr int SHARE_STEP_TIMEOUT_MS = 15000;  // an answer may wait for a timed look
constexpr int MIN_RELAYS = 4;
constexpr int MAX_RELAYS = 30;
constexpr int64_t RELAY_BUDGET_NS = 15000000000LL;
constexpr int64_t NOT_BUSY_WAIT_NS = 12000000000LL;
constexpr int64_t SETTLE_NS = 1000000000LL;
constexpr double WINDOW_SECONDS = 30.0;
constexpr double LISTING_WINDOW_SECONDS = 15.0;
constexpr int OWN_NAME_TRIALS = 5;
constexpr int OTHER_NAME_TRIALS = 2;
// A line the ready state takes as a request line and refuses (a field of 30
// characters): it brings the link back to idle with "ERR".
const std::string REFUSED_LINE = "\"" + std::string(30, 'X');

struct ShareSubject {
  Subject subject;
  ShareCase* results = nullptr;
  std::string server_dir;  // with its trailing slash
  std::string mount_dir;   // with its trailing slash
};

bool is_reply(const std::string& line) { return line == "ICOK" || line == "BUSY" || line == "ERR"; }

// Sends `line` and returns the first reply to it; lines that are none (an answer
// relayed unasked) are counted as strays.
std::string reply_to(ShareSubject& ss, const std::string& line, int64_t* took_ns) {
  const int64_t sent = now_ns();
  std::string reply = send_line(ss.subject, line, nullptr);
  int64_t done = ss.subject.pos_last_ns;
  while (!is_reply(reply)) {
    ++ss.results->stray_lines;
    reply = next_pos_line(ss.subject, &done);
  }
  if (took_ns) *took_ns = done - sent;
  return reply;
}

// From the ready state back to idle.
void back_to_idle(ShareSubject& ss) {
  if (reply_to(ss, REFUSED_LINE, nullptr) != "ERR") subject_fail(ss.subject, "a refused line got no ERR");
}

// RDY until it is answered ICOK (the bridge may still see a file the server has
// deleted); the ICOK's time goes with a fresh check made right after it.
void ready_when_not_busy(ShareSubject& ss) {
  const int64_t give_up = now_ns() + NOT_BUSY_WAIT_NS;
  for (;;) {
    int64_t took = 0;
    if (reply_to(ss, READY_LINE, &took) == "ICOK") {
      ss.results->ready.push_back(took);
      ss.results->fresh_check.push_back(fresh_check_ns(ss.mount_dir));
      back_to_idle(ss);
      return;
    }
    if (now_ns() > give_up) subject_fail(ss.subject, "RDY was still answered BUSY with no exchange file");
    usleep(200000);
  }
}

// One file made on the server `trials.lead_ms` before RDY, and the reply.
void busy_trial(ShareSubject& ss, BusyTrials& trials) {
  ready_when_not_busy(ss);
  const std::string path = ss.server_dir + trials.name;
  write_file(path, "");
  const int64_t made = now_ns();
  const int64_t left = trials.lead_ms * 1000000LL - (now_ns() - made);
  if (left > 0) usleep(static_cast<useconds_t>(left / 1000));  // whatever comes meanwhile is read after
  ss.subject.paced = false;  // the lead is the point: no wait for the bridge to sleep
  const std::string reply = reply_to(ss, READY_LINE, nullptr);
  ss.subject.paced = true;
  ++trials.trials;
  if (reply == "BUSY") ++trials.busy;
  if (reply == "ICOK") back_to_idle(ss);
  unlink(path.c_str());
}

// Transactions through the share, each with a plain poller's two relays and a
// fresh check right after it.
void relays(ShareSubject& ss) {
  ShareCase& c = *ss.results;
  const int64_t start = now_ns();
  for (int k = 0; k < MAX_RELAYS && (k < MIN_RELAYS || now_ns() - start < RELAY_BUDGET_NS); ++k) {
    ready_when_not_busy(ss);
    Transaction tx = run_transaction(ss.subject);
    c.relay.push_back(tx.relay_ns);
    c.ready.push_back(tx.ready_ns);
    c.fresh_check.push_back(fresh_check_ns(ss.mount_dir));
    for (auto [step_us, samples] : {std::pair{1000, &c.poller_1ms}, std::pair{25000, &c.poller_25ms}}) {
      const int64_t seen = poller_relay_ns(ss.server_dir, ss.mount_dir, step_us, k);
      if (seen < 0) fail("the plain poller never saw its file through the mount");
      samples->push_back(seen);
    }
  }
}

void busy_trials(ShareSubject& ss) {
  for (const char* ext : {"REQ", "ANS", "HLD", "XYZ"}) {
    const bool own = std::string(ext) != "XYZ";
    BusyTrials trials;
    trials.name = std::string(EXCHANGE_STEM) + ext;
    trials.lead_ms = own ? 50 : 5000;
    for (int i = 0; i < (own ? OWN_NAME_TRIALS : OTHER_NAME_TRIALS); ++i) busy_trial(ss, trials);
    ss.results->busy.push_back(trials);
  }
}

// CPU of every subject over one window of `seconds` after a second's settling.
void cpu_window(std::vector<ShareSubject>& subjects, double seconds, CpuShare ShareCase::*share,
                double ShareCase::*window) {
  std::vector<Subject*> all;
  for (ShareSubject& ss : subjects) all.push_back(&ss.subject);
  idle_for(all, SETTLE_NS);
  std::vector<CpuTime> before;
  for (ShareSubject& ss : subjects) before.push_back(read_cpu(ss.subject.pid));
  const int64_t start = now_ns();
  idle_for(all, static_cast<int64_t>(seconds * 1e9));
  const int64_t elapsed = now_ns() - start;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    subjects[i].results->*share = cpu_share(before[i], read_cpu(subjects[i].subject.pid), elapsed);
    subjects[i].results->*window = static_cast<double>(elapsed) / 1e9;
  }
}

// strace on each bridge for the listing window: getdents64 calls, and those that
// returned 0 (the end of one listing).
void count_listings(std::vector<ShareSubject>& subjects, const std::string& root, std::string& how) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    how = "not counted: strace is missing";
    return;
  }
  how = "strace -f -ttt -e trace=getdents64 -p PID for the bridge and its share process over the window; a call returning 0 ends one listing";
  std::vector<Subject*> all;
  std::vector<pid_t> tracers;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    all.push_back(&subjects[i].subject);
    const std::string out = root + "/strace" + std::to_string(i) + ".txt";
    // The bridge and its share process, which makes its listings: -f follows no
    // process that is already running, so each is named.
    std::vector<std::string> arguments = {"strace", "-f", "-qq", "-ttt", "-e", "trace=getdents64", "-o", out};
    for (pid_t member : bench_process_tree(subjects[i].subject.pid)) {
      arguments.push_back("-p");
      arguments.push_back(std::to_string(member));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    pid_t tracer = fork_child();
    if (tracer == 0) {
      close_inherited_descriptors();
      execv("/usr/bin/strace", argv.data());
      _exit(127);
    }
    tracers.push_back(tracer);
  }
  idle_for(all, SETTLE_NS);  // attached by then
  const int64_t start = now_ns();
  idle_for(all, static_cast<int64_t>(LISTING_WINDOW_SECONDS * 1e9));
  const int64_t elapsed = now_ns() - start;
  for (pid_t tracer : tracers) {
    kill(tracer, SIGINT);  // detaches from the bridge
    waitpid(tracer, nullptr, 0);
    forget_child(tracer);
  }
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::ifstream trace(root + "/strace" + std::to_string(i) + ".txt");
    long long calls = 0, ends = 0;
    double first = 0, last = 0;
    std::string line;
    while (std::getline(trace, line)) {
      if (line.find("getdents64(") != std::string::npos) ++calls;
      if (line.find("getdents64") == std::string::npos || line.size() < 4 ||
          line.compare(line.size() - 4, 4, " = 0") != 0) {
        continue;
      }
      // "PID SECONDS.MICROS getdents64(...) = 0": the first word with a point is the time.
      std::istringstream words(line);
      std::string word;
      while (words >> word && word.find('.') == std::string::npos) {
      }
      const double at = std::atof(word.c_str());
      if (ends++ == 0) first = at;
      last = at;
    }
    subjects[i].results->getdents_calls = calls;
    subjects[i].results->listings = ends;
    subjects[i].results->listing_span_seconds = ends > 1 ? last - first : 0;
    subjects[i].results->listing_seconds = static_cast<double>(elapsed) / 1e9;
  }
}

}  // namespace

void run_share_phase(const Options& options, ShareResults& results) {
  results.skipped = smb::missing();
  if (!results.skipped.empty()) {
    results.skipped = "missing " + results.skipped;
    std::printf("share: skipped: %s\n", results.skipped.c_str());
    return;
  }
  // Its own directory, away from the bench's: nothing removes a tree across the mount.
  char root[] = "/tmp/vshare.XXXXXX";
  if (!mkdtemp(root)) fail("mkdtemp for the share");
  smb::SmbServer server;
  server.client_timeout_ms = 5000;
  std::string why;
  if (!smb::start(server, root, {"a", "b"}, why)) {
    results.skipped = "the share did not come up: " + why;
    std::printf("share: skipped: %s\n", results.skipped.c_str());
    remove_tree(root);
    return;
  }
  set_clean_up_hook([&server] { smb::stop(server); });

  results.cases.resize(2);
  results.cases[1].unrelated = UNRELATED_FILES;
  create_unrelated_files(server.server_dirs[1] + "/", UNRELATED_FILES);
  Options share_options = options;
  share_options.step_timeout_ms = SHARE_STEP_TIMEOUT_MS;
  std::vector<ShareSubject> subjects(2);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    ShareSubject& ss = subjects[i];
    ss.results = &results.cases[i];
    ss.server_dir = server.server_dirs[i] + "/";
    ss.mount_dir = smb::share_path(server, i) + "/";
    ss.subject = make_subject(i == 0 ? "share" : "share-10000", SUBJECT_BRIDGE, options.bridge,
                              std::string(root) + "/w" + std::to_string(i));
    ss.subject.transaction_dir = ss.server_dir;
    ss.subject.bridge_dir = ss.mount_dir;
    start_bridge(ss.subject, share_options);
    ss.subject.paced = true;
    ss.results->listing_ns = listing_ns(ss.mount_dir, &ss.results->listed);
  }
  // The client serves both shares: the other bridge's looks (a listing of 10,000
  // entries takes 150 ms or more) would hold up this one's and the poller's, so it
  // is stopped meanwhile.
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    ShareSubject& ss = subjects[i];
    const pid_t other = subjects[1 - i].subject.pid;
    std::printf("share: %d unrelated files: relays, then busy trials (the other bridge stopped)\n",
                ss.results->unrelated);
    kill(other, SIGSTOP);
    relays(ss);
    busy_trials(ss);
    kill(other, SIGCONT);
  }
  std::printf("share: %.0f s with a request waiting, %.0f s idle, %.0f s counting listings (both at once)\n",
              WINDOW_SECONDS, WINDOW_SECONDS, LISTING_WINDOW_SECONDS);
  std::vector<Transaction> waiting(subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    ready_when_not_busy(subjects[i]);
    begin_transaction(subjects[i].subject, waiting[i]);
  }
  cpu_window(subjects, WINDOW_SECONDS, &ShareCase::waiting_cpu, &ShareCase::waiting_seconds);
  for (std::size_t i = 0; i < subjects.size(); ++i) finish_transaction(subjects[i].subject, waiting[i]);
  cpu_window(subjects, WINDOW_SECONDS, &ShareCase::idle_cpu, &ShareCase::idle_seconds);
  count_listings(subjects, root, results.listings_by);

  for (ShareSubject& ss : subjects) stop_subject(ss.subject);
  smb::stop(server);
  set_clean_up_hook(nullptr);
  remove_tree(root);
}

}  // namespace velmorad::bench
