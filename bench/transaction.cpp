#include "transaction.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge_run.h"
#include "exchange_texts.h"
#include "process.h"

namespace velmorad::bench {

namespace {

constexpr int64_t ASLEEP_WAIT_NS = 1000000000LL;

// The request line as the POS sends it.
std::string request_bytes() { return std::string(REQUEST_LINE) + "\r\n"; }

// The prepared answer goes into place in one rename, as a careful authorizer does it.
void place_answer(Subject& s) {
  const std::string temp = s.transaction_dir + ANSWER_TEMP_NAME;
  const std::string answer = s.transaction_dir + ANSWER_NAME;
  if (rename(temp.c_str(), answer.c_str()) != 0) fail("rename of the answer: %s", std::strerror(errno));
  s.authorizer.answer_placed_ns = now_ns();
}

// Reads and deletes the request file; false when it is not there (yet).
bool take_request(Subject& s) {
  const std::string request = s.transaction_dir + REQUEST_NAME;
  std::string text = read_file(request);
  if (text.empty()) return false;
  s.authorizer.request_text = text;
  s.authorizer.request_taken = true;
  unlink(request.c_str());
  return true;
}

// Notes the request's arrival and the answer's deletion; nothing else matters to it.
void authorizer_event(Subject& s, const struct inotify_event* event) {
  Authorizer& a = s.authorizer;
  if (event->len == 0) return;
  const char* name = event->name;
  if (std::strcmp(name, REQUEST_NAME) == 0 && (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) && a.armed &&
      !a.request_taken) {
    a.request_seen = true;
  } else if (std::strcmp(name, ANSWER_NAME) == 0 && (event->mask & (IN_DELETE | IN_MOVED_FROM))) {
    a.answer_deleted = true;
  }
}

// Every event queued on the authorizer's watch.
void drain_authorizer(Subject& s) {
  alignas(struct inotify_event) char events[8192];
  for (;;) {
    ssize_t n = read(s.authorizer.watch, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = events; p < events + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      authorizer_event(s, event);
    }
  }
}

// Everything the POS's line holds, each read timed as it returns.
void read_pos(Subject& s) {
  char chunk[1024];
  for (;;) {
    ssize_t n = read(s.pos.master, chunk, sizeof chunk);
    if (n > 0) {
      int64_t t = now_ns();
      if (s.pos_buffer.empty()) s.pos_first_ns = t;
      s.pos_buffer.append(chunk, static_cast<std::size_t>(n));
      s.pos_last_ns = t;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// One wait for whatever comes first: a POS byte or a directory event. POS bytes are
// read first, so their times are taken before any other work.
void pump(Subject& s, int64_t deadline_ns) {
  struct pollfd fds[2] = {{s.pos.master, POLLIN, 0}, {s.authorizer.watch, POLLIN, 0}};
  nfds_t count = s.authorizer.watch >= 0 ? 2 : 1;
  int64_t left = deadline_ns - now_ns();
  if (left < 0) left = 0;
  int ready = poll(fds, count, static_cast<int>((left + 999999) / 1000000));
  if (ready < 0 && errno != EINTR) fail("poll: %s", std::strerror(errno));
  if (ready > 0) {
    if (fds[0].revents & POLLIN) read_pos(s);
    if (count > 1 && fds[1].revents) drain_authorizer(s);
  }
  if (s.screen.share && s.screen.share->closed.load()) subject_fail(s, "the bridge closed its terminal");
}

// The next CR LF line from the subject, without its CR LF; `done_ns` gets the time
// its line end was read.
std::string wait_pos_line(Subject& s, const char* waiting_for, int64_t* done_ns) {
  int64_t deadline = now_ns() + s.step_timeout_ms * 1000000LL;
  for (;;) {
    std::size_t end = s.pos_buffer.find("\r\n");
    if (end != std::string::npos) {
      std::string line = s.pos_buffer.substr(0, end);
      s.pos_buffer.erase(0, end + 2);
      if (done_ns) *done_ns = s.pos_last_ns;
      if (!s.pos_buffer.empty()) s.pos_first_ns = s.pos_last_ns;
      return line;
    }
    if (now_ns() >= deadline) {
      char what[160];
      std::snprintf(what, sizeof what, "no %s within %d ms", waiting_for, s.step_timeout_ms);
      subject_fail(s, what);
    }
    pump(s, deadline);
  }
}

// A POS at 9600 baud takes milliseconds per line and an authorizer longer still, so
// on a real line each step reaches a subject that has finished the work of the one
// before. Paced steps wait for that: two readings of state 'S' in a row.
void wait_asleep(Subject& s) {
  int64_t deadline = now_ns() + ASLEEP_WAIT_NS;
  int asleep = 0;
  while (asleep < 2) {
    pump(s, 0);
    asleep = subject_state(s) == 'S' ? asleep + 1 : 0;
    if (now_ns() > deadline) {
      ++s.pacing_timeouts;
      return;
    }
    if (asleep < 2) usleep(50);
  }
}

// Writes `bytes` (one line with its CR LF) and takes the reply line; `took_ns` gets
// the time from the write to the reply's end. Anything but `expected` ends the bench.
void pos_step(Subject& s, const std::string& bytes, const char* expected, const char* waiting_for,
              int64_t* took_ns) {
  if (s.paced) wait_asleep(s);
  int64_t sent = now_ns();
  write_all(s.pos.master, bytes.data(), bytes.size(), "the POS line");
  int64_t done = 0;
  std::string reply = wait_pos_line(s, waiting_for, &done);
  if (reply != expected) {
    std::string what = "the POS got \"" + reply + "\" instead of " + expected;
    subject_fail(s, what.c_str());
  }
  *took_ns = done - sent;
}

// Waits until `flag` is set by the authorizer's events, or fails with `what`.
void wait_authorizer(Subject& s, const bool& flag, const char* what) {
  int64_t deadline = now_ns() + s.step_timeout_ms * 1000000LL;
  while (!flag) {
    if (now_ns() >= deadline) subject_fail(s, what);
    pump(s, deadline);
  }
}

// From the request's hand-over to the answer line at the POS; sets relay_ns.
void relay_step(Subject& s, Transaction& tx, std::size_t* answer_wire) {
  Authorizer& a = s.authorizer;
  // The authorizer's work starts once ICPROCESS has been read, paced or not: the POS
  // and the authorizer share this thread, and a subject must not gain throughput
  // from the authorizer working in a gap between its rename and its reply.
  wait_authorizer(s, a.request_seen, "the request file never reached the authorizer");
  if (!take_request(s)) subject_fail(s, "the request file could not be read");
  if (s.paced) wait_asleep(s);
  if (!s.pos_buffer.empty()) subject_fail(s, "the POS got something before the answer");
  place_answer(s);
  int64_t deadline = now_ns() + s.step_timeout_ms * 1000000LL;
  while (s.pos_buffer.empty()) {
    if (now_ns() >= deadline) {
      subject_fail(s, "the answer was not relayed in time");
    }
    pump(s, deadline);
  }
  if (s.pos_first_ns < a.answer_placed_ns) subject_fail(s, "the POS got bytes before the answer was in place");
  tx.relay_ns = s.pos_first_ns - a.answer_placed_ns;
  std::string answer = wait_pos_line(s, "answer line", nullptr);
  *answer_wire = answer.size() + 2;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer != ANSWER_LINE) {
    std::string what = "the answer line arrived as \"" + answer + "\"";
    subject_fail(s, what.c_str());
  }
  const std::string& text = a.request_text;
  if (text != request_bytes() && text != std::string(REQUEST_LINE) + "\n" && text != REQUEST_LINE) {
    std::string what = "the request file held \"" + text + "\"";
    subject_fail(s, what.c_str());
  }
}

}  // namespace

void begin_transaction(Subject& s, Transaction& tx) {
  tx = Transaction();
  tx.start_ns = now_ns();
  const int watch = s.authorizer.watch;
  s.authorizer = Authorizer();
  s.authorizer.watch = watch;
  write_file(s.transaction_dir + ANSWER_TEMP_NAME, s.answer_text ? s.answer_text : ANSWER_TEXT);
  s.authorizer.armed = true;

  const std::string rdy = std::string(READY_LINE) + "\r\n";
  pos_step(s, rdy, "ICOK", "ICOK after RDY", &tx.ready_ns);
  const std::string request = request_bytes();
  pos_step(s, request, "ICPROCESS", "ICPROCESS after the request line", &tx.accept_ns);
  // ICPROCESS promises the request file: the authorizer has it or it is there now.
  if (!s.authorizer.request_taken && !file_exists(s.transaction_dir + REQUEST_NAME)) {
    subject_fail(s, "ICPROCESS came while no request file was in place");
  }
  tx.wire_bytes = rdy.size() + 6 + request.size() + 11;
}

void finish_transaction(Subject& s, Transaction& tx) {
  std::size_t answer_wire = 0;
  relay_step(s, tx, &answer_wire);
  const int64_t answered = now_ns();
  // The next RDY must not find the answer file: wait until it is deleted.
  wait_authorizer(s, s.authorizer.answer_deleted, "the answer file was not deleted");
  const int64_t end = now_ns();
  tx.cleanup_ns = end - answered;
  tx.total_ns = end - tx.start_ns;
  s.authorizer.armed = false;
  tx.wire_bytes += answer_wire;
}

Transaction run_transaction(Subject& s) {
  Transaction tx;
  begin_transaction(s, tx);
  finish_transaction(s, tx);
  return tx;
}

std::string next_pos_line(Subject& s, int64_t* done_ns) { return wait_pos_line(s, "a line", done_ns); }

std::string send_line(Subject& s, const std::string& line, int64_t* took_ns) {
  if (s.paced) wait_asleep(s);
  const std::string bytes = line + "\r\n";
  const int64_t sent = now_ns();
  write_all(s.pos.master, bytes.data(), bytes.size(), "the POS line");
  int64_t done = 0;
  std::string reply = wait_pos_line(s, "a reply", &done);
  if (took_ns) *took_ns = done - sent;
  return reply;
}

void idle_for(const std::vector<Subject*>& subjects, int64_t duration_ns) {
  constexpr int64_t TURN_NS = 50000000LL;
  int64_t end = now_ns() + duration_ns;
  while (now_ns() < end) {
    for (Subject* s : subjects) pump(*s, std::min(end, now_ns() + TURN_NS));
  }
  for (Subject* s : subjects) {
    if (!s->pos_buffer.empty()) subject_fail(*s, "the idle subject sent the POS something");
  }
}

}  // namespace velmorad::bench
