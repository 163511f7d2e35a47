/*
 * Checks the palette's steps from a cell's role to its look: role number to palette entry, entry
 * to attribute byte, then PC colour or monochrome attribute to what the terminal shows. Each test
 * is independent and shares no state.
 */
#include <gtest/gtest.h>

#include "console/cells.h"
#include "console/palette.h"

namespace velmorad::console {
namespace {

TEST(Palette, RolesRepeatEverySixteen) {
  // Entry 16 is distinct from entry 0, so the wrap runs over 1 to 16: 17 gives 1 and 255 gives 15.
  const int cases[][2] = {{0, 0}, {1, 1}, {9, 9}, {16, 16}, {17, 1}, {25, 9}, {255, 15}};
  for (const auto& c : cases) {
    EXPECT_EQ(palette_entry(static_cast<uint8_t>(c[0])), c[1]) << c[0];
  }
}

TEST(Palette, AttributesOfTheBridgesRoles) {
  struct Case {
    uint8_t role;
    uint8_t colour;
    uint8_t monochrome;
  };
  const Case cases[] = {
      {ROLE_SCREEN, 0x71, 0x07}, {ROLE_HEADING, 0x12, 0x0F}, {ROLE_TITLE, 0x4F, 0x70},
      {ROLE_KEYHELP, 0x50, 0x07}, {ROLE_TEXT, 0x17, 0x70},   {ROLE_INFO, 0x13, 0x07},
      {ROLE_STATUS, 0x02, 0x70},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(role_attribute(PALETTE_COLOUR, c.role), c.colour) << int(c.role);
    EXPECT_EQ(role_attribute(PALETTE_MONOCHROME, c.role), c.monochrome) << int(c.role);
    EXPECT_EQ(role_attribute(PALETTE_COLOUR, static_cast<uint8_t>(c.role + 16)), c.colour);
  }
}

TEST(Palette, PcColoursOnTheTerminal) {
  struct Case {
    int pc;
    int terminal_colours;
    int colour;
    bool bold;
  };
  // PC colours hold blue in bit 0 and red in bit 2, the terminal the reverse, so 1 becomes 4 and 6
  // becomes 3. Bit 3 means bright: 12 becomes 9 given 16 colours, but with only 8, 15 becomes 7
  // plus bold.
  const Case cases[] = {
      {0, 8, 0, false},   {1, 8, 4, false},   {2, 8, 2, false},  {3, 8, 6, false},
      {4, 8, 1, false},   {5, 8, 5, false},   {6, 8, 3, false},  {7, 8, 7, false},
      {8, 16, 8, false},  {9, 16, 12, false}, {12, 256, 9, false}, {14, 16, 11, false},
      {15, 16, 15, false}, {15, 8, 7, true},  {8, 8, 0, true},   {1, 256, 4, false},
  };
  for (const Case& c : cases) {
    const TerminalColour result = terminal_colour(c.pc, c.terminal_colours);
    EXPECT_EQ(result.colour, c.colour) << c.pc << " on " << c.terminal_colours;
    EXPECT_EQ(result.bold, c.bold) << c.pc << " on " << c.terminal_colours;
  }
}

TEST(Palette, MonochromeLooks) {
  EXPECT_FALSE(monochrome_look(0x07).reverse);
  EXPECT_FALSE(monochrome_look(0x07).bold);
  EXPECT_TRUE(monochrome_look(0x70).reverse);
  EXPECT_FALSE(monochrome_look(0x70).bold);
  EXPECT_TRUE(monochrome_look(0x0F).bold);
  EXPECT_FALSE(monochrome_look(0x0F).reverse);
}

}  // namespace
}  // namespace velmorad::console
