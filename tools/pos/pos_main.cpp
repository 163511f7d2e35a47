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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "common/log.h"
#include "bridge/signals.h"
#include "pos/pos_line.h"
#include "pos/pos_options.h"
#include "pos/transaction.h"

int main(int argc, char** argv) {
  using namespace velmorad::pos;
  namespace tools = velmorad::tools;
  namespace base = velmorad::base;
  namespace bridge = velmorad::bridge;
  PosOptions options = parse_options(argc, argv);

  FILE* log = tools::open_log(PROGRAM, options.log);
  if (!log) return 2;
  if (!bridge::install_shutdown_signals()) {
    std::fprintf(stderr, "%s: pipe: %s\n", PROGRAM, std::strerror(errno));
    return 2;
  }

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
  bool announced = false;  // "waiting for the bridge" is said once per run
  for (long number = 1; options.count == 0 || number <= options.count; ++number) {
    if (bridge::shutdown_requested()) break;
    if (number > 1 && !bridge::wait_for_shutdown_ms(base::seconds_to_ms(options.interval_s))) break;
    count_outcome(tally, run_transaction(line, options, number, log, announced));
  }

  std::fprintf(log, "summary: sent %ld, approved %ld, declined %ld, timed out %ld, errors %ld, unfinished %ld\n",
               tally.sent, tally.approved, tally.declined, tally.timed_out, tally.errors, tally.unfinished);
  std::fflush(log);
  close_line(line);
  tools::close_log(log);
  return tally.without_final == 0 ? 0 : 1;
}
