// velmorad-authorizer: a stand-in for the card-authorization program.
//
// Watches a transaction directory, takes each ICVER001.REQ (reads it, removes it),
// waits a while and writes ICVER001.ANS: a double quote, a status letter, the
// result text, a double quote and a line end. The decision rule is in answer.h.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "authorizer/answer.h"
#include "authorizer/answer_files.h"
#include "authorizer/authorizer_options.h"
#include "authorizer/exchange_files.h"
#include "authorizer/request_watch.h"
#include "base/clock.h"
#include "common/log.h"
#include "common/request_fields.h"
#include "bridge/signals.h"

namespace {

using namespace velmorad::authorizer;
namespace tools = velmorad::tools;
namespace base = velmorad::base;
namespace bridge = velmorad::bridge;

struct Authorizer {
  AuthorizerOptions options;
  FILE* log = stdout;
  CodeGenerator codes;
  long handled = 0;
  long approved = 0;
  long declined = 0;
  long unanswered = 0;
};

// The request as the log shows it: one line, the card number masked.
std::string logged_request(const std::string& line) { return tools::visible(tools::with_card_masked(line)); }

// Takes the request named `name` and answers it, or in silent mode leaves it
// where it is for the bridge to time out.
void handle_request(Authorizer& a, const std::string& name) {
  std::string path = path_in(a.options.dir, name);
  std::string line;
  if (!read_request_line(path, line)) return;  // gone already, or not ours to read
  long number = a.handled + 1;

  if (a.options.silent) {
    a.handled = number;
    ++a.unanswered;
    if (a.options.hold) create_hold(a.options.dir, a.log);
    tools::log_stamped(a.log, "#" + std::to_string(number) + " request " + logged_request(line) + " left unanswered");
    return;
  }

  remove_request(path);
  if (a.options.hold) create_hold(a.options.dir, a.log);
  int64_t taken = base::ms_clock();
  // A stop signal during the delay answers at once: the request was taken, and
  // a taken request without an answer would leave the POS waiting.
  bridge::wait_for_shutdown_ms(base::seconds_to_ms(a.options.delay_s));
  std::string answer = decide(a.codes, tools::quoted_fields(line));
  bool written = write_answer(a.options.dir, answer, a.log);
  if (a.options.hold) remove_hold(a.options.dir);
  a.handled = number;
  if (answer[0] == 'N') {
    ++a.declined;
  } else {
    ++a.approved;
  }
  tools::log_stamped(a.log, "#" + std::to_string(number) + " request " + logged_request(line) + " -> \"" + answer +
                                "\"" + (written ? "" : " (not written)") + " after " +
                                std::to_string(base::ms_clock() - taken) + " ms");
}

bool count_reached(const Authorizer& a) { return a.options.count != 0 && a.handled >= a.options.count; }

}  // namespace

int main(int argc, char** argv) {
  Authorizer a;
  a.options = parse_options(argc, argv);

  std::string problem = directory_problem(a.options.dir);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
    return 2;
  }
  a.log = tools::open_log(PROGRAM, a.options.log);
  if (!a.log) return 2;
  if (!bridge::install_shutdown_signals()) {
    std::fprintf(stderr, "%s: pipe: %s\n", PROGRAM, std::strerror(errno));
    return 2;
  }
  a.codes = seeded_code_generator();
  RequestWatch watch = open_request_watch(a.options.dir, a.options.silent);

  char delay_text[32];
  std::snprintf(delay_text, sizeof delay_text, "%.2f", a.options.delay_s);
  std::string mode = a.options.silent ? std::string("silent") : "answering after " + std::string(delay_text) + " s";
  tools::log_stamped(a.log, "watching " + a.options.dir + " (" + mode + (a.options.hold ? ", hold file" : "") +
                                (watch.notifier >= 0 ? "" : ", timed looks only") + ")");

  while (!bridge::shutdown_requested() && !count_reached(a)) {
    std::string name = next_request(watch);
    if (!name.empty()) handle_request(a, name);
    if (bridge::shutdown_requested() || count_reached(a)) break;
    wait_for_change(watch);
  }

  tools::log_stamped(a.log, "summary: requests " + std::to_string(a.handled) + ", approved " +
                                std::to_string(a.approved) + ", declined " + std::to_string(a.declined) +
                                ", unanswered " + std::to_string(a.unanswered));
  close_request_watch(watch);
  tools::close_log(a.log);
  return 0;
}
