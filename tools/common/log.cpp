/*
 * Opens, writes and closes a log stream that may be standard output. log_stamped() writes its text
 * unchanged, so text that may hold control bytes has to go through visible() first.
 */
#include "common/log.h"

#include <cerrno>
#include <cstring>

#include "base/clock.h"

namespace velmorad::tools {

FILE* open_log(const char* program, const std::string& path) {
  if (path.empty()) return stdout;
  FILE* log = std::fopen(path.c_str(), "a");
  if (!log) std::fprintf(stderr, "%s: cannot open log file %s: %s\n", program, path.c_str(), std::strerror(errno));
  return log;
}

void close_log(FILE* log) {
  if (log && log != stdout) std::fclose(log);
}

void log_stamped(FILE* log, const std::string& text) {
  std::fprintf(log, "%s %s\n", base::clock_text().c_str(), text.c_str());
  std::fflush(log);
}

std::string visible(const std::string& text) {
  std::string out;
  // As unsigned char, bytes from 0x80 up do not turn negative and fall below 0x20; they pass
  // through unchanged, while 0x1A becomes "\x1A".
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace velmorad::tools
