// The day's report on Windows: the transactions are counted from the system
// journal's entries, and Windows has no such journal (the bridge logs to standard
// error there), so --report says so and ends.
#include "bridge/report.h"

namespace velmorad::bridge {

int run_report(const Options&, FILE*, FILE* errors) {
  std::fputs("velmorad: --report reads the bridge's entries from the system journal, which "
             "Windows does not have: on Windows the bridge logs to standard error only\n",
             errors);
  return 1;
}

}  // namespace velmorad::bridge
