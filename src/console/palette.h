// Colour roles to PC text attribute bytes, and PC colours to terminal colours.
// Pure: the renderer turns the results into curses attributes.
#pragma once

#include <cstdint>

namespace velmorad::console {

enum Palette { PALETTE_COLOUR, PALETTE_MONOCHROME };

constexpr int PALETTE_ENTRIES = 17;

// Role 0 takes entry 0; role n (1-255) takes entry ((n - 1) mod 16) + 1.
int palette_entry(uint8_t role);
// The PC attribute byte of a palette entry: bits 0-3 foreground, bits 4-6 background.
uint8_t palette_attribute(Palette palette, int entry);
// The attribute byte a colour role is drawn with in `palette`.
inline uint8_t role_attribute(Palette palette, uint8_t role) {
  return palette_attribute(palette, palette_entry(role));
}

// A PC colour (0-15) on a terminal with `terminal_colours` colours. The eight base
// colours take their ANSI numbers (PC blue 1 is ANSI 4, PC red 4 is ANSI 1, ...);
// the bright ones (8-15) take ANSI 8-15 where 16 colours exist, else the base
// colour drawn bold.
struct TerminalColour {
  int colour = 0;
  bool bold = false;
};
// The terminal colour for `pc_colour`, as described above.
TerminalColour terminal_colour(int pc_colour, int terminal_colours);

// How a monochrome terminal shows an attribute byte: a light background as reverse
// video, a bright foreground as bold, anything else as normal text.
struct MonochromeLook {
  bool reverse = false;
  bool bold = false;
};
// The monochrome look of `attribute`, as described above.
MonochromeLook monochrome_look(uint8_t attribute);

}  // namespace velmorad::console
