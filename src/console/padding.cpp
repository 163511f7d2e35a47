#include "console/padding.h"

#include <cctype>

namespace velmorad::console {

namespace {

// A character takes nine bits on the line (seven data bits, parity and a stop bit),
// the count curses's output routine uses to turn a delay into pad characters.
constexpr long BITS_PER_PAD_CHARACTER = 9;

struct Marker {
  bool valid = false;
  long tenths_ms = 0;   // the delay, in tenths of a millisecond
  bool mandatory = false;
  const char* end = nullptr;  // just past the closing '>'
};

// Reads a marker that begins at `at` ("$<"): digits with at most one decimal, then
// '*' (per line affected, one here) and '/' (mandatory) in either order, then '>'.
Marker read_marker(const char* at) {
  Marker marker;
  const char* p = at + 2;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return marker;
  long whole = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) whole = whole * 10 + (*p++ - '0');
  long tenth = 0;
  if (*p == '.') {
    ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) tenth = *p++ - '0';
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;  // finer than a tenth is not kept
  }
  while (*p == '*' || *p == '/') {
    if (*p == '/') marker.mandatory = true;
    ++p;
  }
  if (*p != '>') return marker;
  marker.valid = true;
  marker.tenths_ms = whole * 10 + tenth;
  marker.end = p + 1;
  return marker;
}

}  // namespace

PaddingRule padding_rule(bool xon_xoff, long padding_baud_rate, bool no_pad_char, char pad, long baud) {
  PaddingRule rule;
  rule.keep_normal = !xon_xoff && padding_baud_rate > 0 && baud >= padding_baud_rate;
  rule.has_pad_character = !no_pad_char;
  rule.pad = pad;
  rule.baud = baud;
  return rule;
}

std::string resolve_padding(const char* capability, const PaddingRule& rule) {
  std::string out;
  if (capability == nullptr) return out;
  for (const char* p = capability; *p != '\0';) {
    if (p[0] != '$' || p[1] != '<') {
      out += *p++;
      continue;
    }
    const Marker marker = read_marker(p);
    if (!marker.valid) {
      out += *p++;
      continue;
    }
    if ((rule.keep_normal || marker.mandatory) && rule.has_pad_character && rule.baud > 0) {
      const long count = marker.tenths_ms * rule.baud / (BITS_PER_PAD_CHARACTER * 10000);
      out.append(static_cast<std::size_t>(count), rule.pad);
    }
    p = marker.end;
  }
  return out;
}

}  // namespace velmorad::console
