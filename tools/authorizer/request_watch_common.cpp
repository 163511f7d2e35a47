#include "authorizer/exchange_files.h"
#include "authorizer/request_watch.h"
#include "authorizer/request_watch_parts.h"

namespace velmorad::authorizer {

namespace {

// True when the request file is the one handed out last; else remembers it.
// A file that cannot be examined counts as handed out: the next look decides.
bool handed_out_already(RequestWatch& watch, const std::string& name) {
  RequestIdentity identity;
  if (!request_identity(path_in(watch.dir, name), identity)) return true;
  if (watch.seen_request && identity.file == watch.seen.file && identity.written == watch.seen.written) return true;
  watch.seen_request = true;
  watch.seen = identity;
  return false;
}

}  // namespace

std::string next_request(RequestWatch& watch) {
  std::string name = find_request(watch.dir);
  if (name.empty()) {
    watch.seen_request = false;
    return {};
  }
  if (watch.hand_out_once && handed_out_already(watch, name)) return {};
  return name;
}

bool read_request_line(const std::string& path, std::string& line) {
  std::string text;
  if (!read_whole(path, text)) return false;
  line.clear();
  for (char c : text) {
    if (c == '\x1a' || c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  return true;
}

}  // namespace velmorad::authorizer
