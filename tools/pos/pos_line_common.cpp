/*
 * Cuts received bytes into lines at CR LF, leaving an unfinished tail in `pending` for later
 * bytes.
 */
#include "pos/pos_line.h"

namespace velmorad::pos {

bool take_pending_line(PosLine& line, std::string& out) {
  std::size_t end;
  while ((end = line.pending.find("\r\n")) != std::string::npos) {
    out = line.pending.substr(0, end);
    line.pending.erase(0, end + 2);
    if (!out.empty()) return true;
  }
  return false;
}

}  // namespace velmorad::pos
