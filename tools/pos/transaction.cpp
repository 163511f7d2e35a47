/*
 * Runs one exchange with the bridge and turns it into an outcome and one report line.
 * run_transaction calls three steps in order: ask_until_ready sends RDY, send_request sends the
 * request line, and await_final reads the answer. They share a Progress, and a later step runs
 * only while `ready` is set. When one of the first two fails, it leaves `ready` false and the
 * reason in `outcome` and `detail`, so the report is written in one place at the end.
 * count_outcome then adds the result to the run's tally.
 */
#include "pos/transaction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "common/log.h"
#include "common/request_fields.h"
#include "bridge/signals.h"
#include "pos/pos_request.h"

namespace velmorad::pos {

namespace {

constexpr int BUSY_RETRY_MS = 250;  // pause before asking again after "BUSY"

// What one transaction has come to so far; `ready` while every step went well.
struct Progress {
  int64_t reply_ms = 0;
  int64_t final_ms = 0;
  std::string report;
  // Error is the starting value, so a failed send needs only to fill in `detail`.
  Outcome outcome = OUT_ERROR;
  std::string detail;
  std::string reply;
  bool ready = false;
};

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

// The fixed words are tested first, because the rest is judged by its second character alone: "NO"
// in quotes is declined, "OK" in quotes is approved, and so is a text shorter than two characters.
Outcome classify_final(const std::string& final_line) {
  std::string text = final_line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text == "TIMEOUT") return OUT_TIMEOUT;
  if (text == "\"POS ERROR\"") return OUT_POS_ERROR;
  if (text == "ERR" || text == "BUSY" || text == "ICOK" || text == "ICPROCESS") return OUT_ERROR;
  // The bridge's own rule: a capital N after the opening quote is not approved.
  return text.size() >= 2 && text[1] == 'N' ? OUT_DECLINED : OUT_APPROVED;
}

// RDY until a reply other than BUSY; silence and BUSY are asked again, up to the
// final time-out. False only when stopped before the first RDY went out.
bool ask_until_ready(PosLine& line, FILE* log, bool& announced, Progress& p) {
  // One limit over all the RDYs, taken from the same time-out as the final line. With the
  // defaults, an RDY waits up to 10 s for its reply and the asking ends after about 420 s.
  int64_t give_up = base::ms_clock() + p.final_ms;
  int64_t rdy_at = 0;
  bool rdy_sent = false;
  int busy = 0;
  for (;;) {
    if (!wait_for_peer(line, log, give_up, announced)) {
      if (bridge::shutdown_requested() && !rdy_sent) return false;
      p.outcome = bridge::shutdown_requested() ? OUT_UNFINISHED : OUT_ERROR;
      p.detail = bridge::shutdown_requested() ? "" : "the bridge never opened the line";
      break;
    }
    // Clears out a late answer to an earlier RDY, so that it is not taken as the answer to this
    // one.
    discard_unread(line);
    rdy_at = base::ms_clock();
    rdy_sent = true;
    if (!send_line(line, "RDY")) {
      p.detail = std::string("cannot send: ") + std::strerror(errno);
      break;
    }
    ReadResult r = read_line(line, std::min(rdy_at + p.reply_ms, give_up), p.reply);
    if (r == READ_STOPPED) {
      p.outcome = OUT_UNFINISHED;
      break;
    }
    if (r == READ_FAILED) {
      p.detail = "the line failed";
      break;
    }
    if (r == READ_TIMEOUT) {
      if (base::ms_clock() >= give_up) {
        p.detail = "no ICOK";
        break;
      }
      continue;  // nobody answered: ask again
    }
    if (p.reply == "BUSY") {
      ++busy;
      if (!bridge::wait_for_shutdown_ms(BUSY_RETRY_MS)) {
        p.outcome = OUT_UNFINISHED;
        break;
      }
      if (base::ms_clock() >= give_up) {
        p.detail = "still BUSY";
        break;
      }
      continue;
    }
    // Any line other than BUSY ends the asking, even a wrong one; the test for ICOK comes below,
    // once the reply is in the report.
    p.ready = true;
    break;
  }
  std::string busy_text = busy ? "BUSY x" + std::to_string(busy) : std::string();
  if (p.ready) {
    // After two BUSY replies this gives, for example, "RDY->BUSY x2 ICOK 14 ms", where the time
    // counts from the last RDY.
    p.report += " | RDY->" + (busy ? busy_text + " " : std::string()) + tools::visible(p.reply) + " " +
                ms_text(base::ms_clock() - rdy_at);
    if (p.reply != "ICOK") {
      p.ready = false;
      p.detail = "unexpected reply";
    }
  } else if (busy) {
    p.report += " | RDY->" + busy_text;
  }
  return true;
}

// The request, then ICPROCESS within the reply time-out.
void send_request(PosLine& line, const std::string& request, Progress& p) {
  int64_t sent_at = base::ms_clock();
  if (!send_line(line, request)) {
    p.ready = false;
    p.detail = std::string("cannot send: ") + std::strerror(errno);
    return;
  }
  ReadResult r = read_line(line, sent_at + p.reply_ms, p.reply);
  if (r == READ_LINE) {
    p.report += " | request->" + tools::visible(p.reply) + " " + ms_text(base::ms_clock() - sent_at);
    if (p.reply != "ICPROCESS") {
      p.ready = false;
      p.detail = "unexpected reply";
    }
    return;
  }
  p.ready = false;
  // After a time-out or a failed line, `outcome` keeps its starting OUT_ERROR.
  if (r == READ_STOPPED) p.outcome = OUT_UNFINISHED;
  p.detail = r == READ_TIMEOUT ? "no ICPROCESS" : r == READ_FAILED ? "the line failed" : "";
}

// The final line within the final time-out; its text decides the outcome.
void await_final(PosLine& line, Progress& p) {
  // The final time-out starts afresh here, after ICPROCESS, so time spent on RDY does not shorten
  // it.
  int64_t accepted_at = base::ms_clock();
  ReadResult r = read_line(line, accepted_at + p.final_ms, p.reply);
  if (r == READ_LINE) {
    p.outcome = classify_final(p.reply);
    p.report += " | final " + tools::visible(p.reply) + " " + ms_text(base::ms_clock() - accepted_at);
    return;
  }
  p.outcome = r == READ_STOPPED ? OUT_UNFINISHED : OUT_ERROR;
  p.detail = r == READ_TIMEOUT ? "no final line" : r == READ_FAILED ? "the line failed" : "";
}

}  // namespace

Outcome run_transaction(PosLine& line, const PosOptions& o, long number, FILE* log, bool& announced) {
  const std::string request = request_for(o, number);
  Progress p;
  p.reply_ms = base::seconds_to_ms(o.reply_timeout_s);
  p.final_ms = base::seconds_to_ms(o.timeout_s);
  // The card number goes out on the line in full, but never into the report.
  p.report = "#" + std::to_string(number) + " sent " + tools::visible(tools::with_card_masked(request));

  // No RDY was sent, so there is no report line, and count_outcome leaves this one out of the
  // tally.
  if (!ask_until_ready(line, log, announced, p)) return OUT_NOT_BEGUN;
  if (p.ready) send_request(line, request, p);
  if (p.ready) await_final(line, p);

  p.report += " | ";
  p.report += outcome_text(p.outcome);
  if (!p.detail.empty()) p.report += ": " + p.detail;
  std::fprintf(log, "%s\n", p.report.c_str());
  std::fflush(log);
  return p.outcome;
}

void count_outcome(PosTally& tally, Outcome outcome) {
  if (outcome == OUT_NOT_BEGUN) return;
  ++tally.sent;
  switch (outcome) {
    case OUT_APPROVED: ++tally.approved; break;
    case OUT_DECLINED: ++tally.declined; break;
    case OUT_TIMEOUT: ++tally.timed_out; break;
    // POS ERROR and TIMEOUT are final lines themselves, so unlike OUT_ERROR they leave
    // `without_final` alone, which main turns into the exit status.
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

}  // namespace velmorad::pos
