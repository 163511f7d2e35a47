// Cells of the store as the console gets them: the glyph's UTF-16 unit and the
// console's own attribute bits, named by the console's constants.
#include "console/console_cells_win32.h"

#include <gtest/gtest.h>

namespace velmorad::console {
namespace {

constexpr WORD GREY = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
constexpr WORD ON_GREY = BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE;

TEST(ConsoleCells, RolesInTheConsolesColours) {
  struct Case {
    uint8_t role;
    WORD colour;
    WORD monochrome;
  };
  const Case cases[] = {
      // blue on light grey; normal
      {ROLE_SCREEN, FOREGROUND_BLUE | ON_GREY, GREY},
      // green on blue; intensified
      {ROLE_HEADING, FOREGROUND_GREEN | BACKGROUND_BLUE, GREY | FOREGROUND_INTENSITY},
      // white on red; reverse
      {ROLE_TITLE, GREY | FOREGROUND_INTENSITY | BACKGROUND_RED, ON_GREY},
      // black on magenta; normal
      {ROLE_KEYHELP, BACKGROUND_RED | BACKGROUND_BLUE, GREY},
      // light grey on blue; reverse
      {ROLE_TEXT, GREY | BACKGROUND_BLUE, ON_GREY},
      // cyan on blue; normal
      {ROLE_INFO, FOREGROUND_GREEN | FOREGROUND_BLUE | BACKGROUND_BLUE, GREY},
      // green on black; reverse
      {ROLE_STATUS, FOREGROUND_GREEN, ON_GREY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_attribute(PALETTE_COLOUR, c.role), c.colour) << int(c.role);
    EXPECT_EQ(console_attribute(PALETTE_MONOCHROME, c.role), c.monochrome) << int(c.role);
  }
}

TEST(ConsoleCells, NoRoleSetsABrightBackground) {
  for (int role = 0; role < 256; ++role) {
    for (Palette palette : {PALETTE_COLOUR, PALETTE_MONOCHROME}) {
      EXPECT_EQ(console_attribute(palette, static_cast<uint8_t>(role)) & ~0x7F, 0) << role;
    }
  }
}

TEST(ConsoleCells, GlyphsAsUnicode) {
  struct Case {
    uint8_t code;
    WCHAR glyph;
  };
  const Case cases[] = {
      {0xC9, 0x2554}, {0xBB, 0x2557}, {0xBC, 0x255D}, {0xC8, 0x255A}, {0xCD, 0x2550},
      {0xBA, 0x2551}, {0xAF, 0x00BB}, {0xAE, 0x00AB}, {'Q', L'Q'},    {0x00, L' '},
      {0x07, 0x2022}, {0x1B, 0x2190},
  };
  for (const Case& c : cases) {
    const CHAR_INFO cell = console_cell(PALETTE_COLOUR, Cell {c.code, ROLE_TEXT});
    EXPECT_EQ(cell.Char.UnicodeChar, c.glyph) << int(c.code);
    EXPECT_EQ(cell.Attributes, GREY | BACKGROUND_BLUE);
  }
}

}  // namespace
}  // namespace velmorad::console
