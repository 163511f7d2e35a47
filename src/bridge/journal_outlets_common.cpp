// What the journal's outlets do alike on every platform: the lines of standard
// error kept apart, and the journal's native form of a field.
#include "bridge/journal_outlets.h"

#include <cstdint>

#include "bridge/journal_outlet_put.h"

namespace velmorad::bridge {

OutletWrite stderr_outlet_write(StderrOutlet& outlet, const char* bytes, std::size_t length) {
  if (outlet.fd < 0) return OUTLET_GONE;
  long written = -1;
  if (outlet.mid_line) {
    const OutletWrite ended = stderr_outlet_put(outlet, "\n", 1, written);
    if (ended != OUTLET_WRITTEN) return ended;
    outlet.mid_line = false;
  }
  const OutletWrite result = stderr_outlet_put(outlet, bytes, length, written);
  // The part that went out is lost with the rest, but its line must end.
  if (result == OUTLET_FULL && written > 0) outlet.mid_line = true;
  return result;
}

void native_field(std::string& entry, const char* name, const std::string& value) {
  entry += name;
  if (value.find('\n') == std::string::npos) {
    entry += '=';
    entry += value;
    entry += '\n';
    return;
  }
  entry += '\n';
  uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) {
    entry += static_cast<char>(size & 0xff);
    size >>= 8;
  }
  entry += value;
  entry += '\n';
}

}  // namespace velmorad::bridge
