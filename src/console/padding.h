// The delays a terminal's description asks for inside its strings ("$<5>", "$<2/>",
// "$<1.5*>"): markers for the output routine, never bytes for the terminal. An update
// the renderer composes itself resolves them as curses's own output would. Pure: the
// terminal's flags are read by the caller.
#pragma once

#include <string>

namespace velmorad::console {

struct PaddingRule {
  // Delays that are not marked mandatory are kept: the terminal has no XON/XOFF flow
  // control and the line runs at or above its padding baud rate.
  bool keep_normal = false;
  // The terminal has a pad character (no "npc"): a kept delay goes out as that many
  // of it; without one a delay would need a pause, which an update cannot hold.
  bool has_pad_character = true;
  char pad = '\0';
  long baud = 0;  // the line's output speed, bits a second
};

// The rule from a terminal's flags and numbers: "xon", "pb" (0 where absent), "npc",
// the first byte of "pad" ('\0' where absent) and the output speed.
PaddingRule padding_rule(bool xon_xoff, long padding_baud_rate, bool no_pad_char, char pad, long baud);

// `capability` with every well-formed delay marker resolved: dropped, or sent as pad
// characters for the delay at `rule.baud`. Anything that is not a marker stays as it
// is; a null capability gives an empty string.
std::string resolve_padding(const char* capability, const PaddingRule& rule);

}  // namespace velmorad::console
