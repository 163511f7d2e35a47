#include "console/palette.h"

namespace velmorad::console {

namespace {

// Entries for the roles the bridge uses come from the PC screen layer; the others
// are never drawn and take light grey on black so that a stray role stays readable.
constexpr uint8_t COLOUR_PALETTE[PALETTE_ENTRIES] = {
    0x07,  // 0
    0x71,  // 1 screen outside the window: blue on light grey
    0x07, 0x07,
    0x12,  // 4 headings: green on blue
    0x4F,  // 5 top title, marker: white on red
    0x50,  // 6 key help: black on magenta
    0x07, 0x07,
    0x17,  // 9 interior, frame, labels, values: light grey on blue
    0x13,  // 10 settings and contact lines: cyan on blue
    0x02,  // 11 status line: green on black
    0x07, 0x07, 0x07, 0x07, 0x07,
};

constexpr uint8_t MONOCHROME_PALETTE[PALETTE_ENTRIES] = {
    0x07,  // 0
    0x07,  // 1 normal
    0x07, 0x07,
    0x0F,  // 4 intensified
    0x70,  // 5 reverse
    0x07,  // 6 normal
    0x07, 0x07,
    0x70,  // 9 reverse
    0x07,  // 10 normal
    0x70,  // 11 reverse
    0x07, 0x07, 0x07, 0x07, 0x07,
};

// PC colour order is black, blue, green, cyan, red, magenta, brown, grey; ANSI
// swaps the red and blue bits.
constexpr int ANSI_OF_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

int palette_entry(uint8_t role) { return role == 0 ? 0 : ((role - 1) % 16) + 1; }

uint8_t palette_attribute(Palette palette, int entry) {
  if (entry < 0 || entry >= PALETTE_ENTRIES) entry = 0;
  return palette == PALETTE_MONOCHROME ? MONOCHROME_PALETTE[entry] : COLOUR_PALETTE[entry];
}

TerminalColour terminal_colour(int pc_colour, int terminal_colours) {
  TerminalColour result;
  const int base = ANSI_OF_PC[pc_colour & 7];
  const bool bright = (pc_colour & 8) != 0;
  if (!bright) {
    result.colour = base;
  } else if (terminal_colours >= 16) {
    result.colour = base + 8;
  } else {
    result.colour = base;
    result.bold = true;
  }
  return result;
}

MonochromeLook monochrome_look(uint8_t attribute) {
  MonochromeLook look;
  look.reverse = ((attribute >> 4) & 7) == 7;
  look.bold = (attribute & 0x08) != 0;
  return look;
}

}  // namespace velmorad::console
