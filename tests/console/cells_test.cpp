/*
 * Checks a text screen held in memory: opening its one framed window, writing text and characters
 * inside, setting titles on the frame, and tracking which cells changed. Window position (r, c) is
 * screen position (r + 1, c + 1), since the frame takes the outermost rows and columns. A write
 * goes through only after the window has opened, so most tests start from `opened_screen`, then
 * compare cell codes and roles with what they expect. Refusals come back as negative results and
 * leave the cells as they were. Opening marks the whole screen dirty, so tests that count changes
 * clear the marks first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/cells.h"
#include "screen_fixture.h"

namespace velmorad::console {
namespace {

using testing::clear_dirty;
using testing::dirty_count;
using testing::repeat;
using testing::same_cells;
using testing::screen_roles_are;
using testing::screen_text;
using testing::window_roles_are;
using testing::window_text;

// The caller owns the screen. The result of opening is not checked here; tests that need the
// handle read it from `screen->window`.
std::unique_ptr<Screen> opened_screen() {
  auto screen = std::make_unique<Screen>();
  open_status_window(*screen, WINDOW_ROWS, WINDOW_COLUMNS, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS);
  return screen;
}

TEST(OpenStatusWindow, FillsInteriorAndDrawsUntitledFrame) {
  Screen screen;
  const int16_t handle =
      open_status_window(screen, WINDOW_ROWS, WINDOW_COLUMNS, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS);
  // Handles are positive, which keeps them apart from the negative values that report a refusal.
  EXPECT_GT(handle, 0);
  EXPECT_EQ(screen.window, handle);

  for (int row = 0; row < WINDOW_ROWS; ++row) {
    // A fresh interior holds code 0, not spaces, so later tests can tell an untouched cell from a
    // written blank.
    EXPECT_EQ(window_text(screen, row, 0, WINDOW_COLUMNS), repeat('\0', WINDOW_COLUMNS)) << row;
    EXPECT_TRUE(window_roles_are(screen, row, 0, WINDOW_COLUMNS, ROLE_TEXT)) << row;
    EXPECT_EQ(screen_cell(screen, row + 1, 0).code, 0xBA);
    EXPECT_EQ(screen_cell(screen, row + 1, 79).code, 0xBA);
  }
  // The 23 interior rows fill screen rows 1 to 23 and the 78 columns fill 1 to 78, which puts the
  // corners in rows 0 and 24, columns 0 and 79.
  EXPECT_EQ(screen_cell(screen, 0, 0).code, 0xC9);
  EXPECT_EQ(screen_cell(screen, 0, 79).code, 0xBB);
  EXPECT_EQ(screen_cell(screen, 24, 79).code, 0xBC);
  EXPECT_EQ(screen_cell(screen, 24, 0).code, 0xC8);
  EXPECT_EQ(screen_text(screen, 0, 1, 78), repeat('\xCD', 78));
  EXPECT_EQ(screen_text(screen, 24, 1, 78), repeat('\xCD', 78));
  EXPECT_TRUE(screen_roles_are(screen, 0, 0, 80, ROLE_TEXT));
  EXPECT_TRUE(screen_roles_are(screen, 24, 0, 80, ROLE_TEXT));
  // The terminal's old contents are unknown: everything goes out on the first flush.
  EXPECT_EQ(dirty_count(screen), SCREEN_ROWS * SCREEN_COLUMNS);
  EXPECT_TRUE(screen.any_dirty);
}

// One argument is wrong in each call: 24 rows, then 80 columns, then no frame characters at the
// right size. After these refusals the screen still counts as unopened, with a negative `window`.
TEST(OpenStatusWindow, RejectsAnotherSizeOrMissingFrame) {
  Screen screen;
  EXPECT_LT(open_status_window(screen, 24, 78, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS), 0);
  EXPECT_LT(open_status_window(screen, 23, 80, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS), 0);
  EXPECT_LT(open_status_window(screen, 23, 78, ROLE_TEXT, ROLE_TEXT, nullptr), 0);
  EXPECT_LT(screen.window, 0);
}

TEST(Writing, NothingIsWrittenBeforeTheWindowOpens) {
  Screen screen;
  EXPECT_LT(put_text(screen, CURRENT_WINDOW, 0, 0, ROLE_TEXT, "x"), 0);
  EXPECT_LT(put_char(screen, CURRENT_WINDOW, 0, 0, ROLE_TEXT, 'x'), 0);
  EXPECT_LT(print_at(screen, 0, 0, ROLE_TEXT, "%d", 1), 0);
  // Screen (1, 1) is where window (0, 0) would land. It still holds the space from before opening;
  // opening would have made it 0.
  EXPECT_EQ(screen_cell(screen, 1, 1).code, ' ');
}

TEST(Writing, AnUnknownWindowHandleWritesNothing) {
  auto screen = opened_screen();
  EXPECT_LT(put_text(*screen, 7, 0, 0, ROLE_TEXT, "x"), 0);
  EXPECT_EQ(window_cell(*screen, 0, 0).code, 0);
  // The same write with the real handle succeeds, so it was the handle 7 that caused the refusal
  // above, not the position or the text.
  EXPECT_EQ(put_text(*screen, screen->window, 0, 0, ROLE_TEXT, "x"), 0);
  EXPECT_EQ(window_cell(*screen, 0, 0).code, 'x');
}

// One row of the table below. Each row runs twice, through `put_text` and through `print_at`, so
// both must follow the same rules.
struct WriteCase {
  const char* name;
  const char* before;  // written first at (row, before_column), or null
  int before_column;
  int row;
  int column;
  // Passed on as a C string, so the written text ends at the first zero byte.
  std::string text;
  // When false, the write must return a negative value and change no cell; `check_column` and
  // `expected` are then not used.
  bool accepted;
  // May lie left of `column` to show that the neighbour is untouched: "last_cell" writes at 77 but
  // checks from 76, expecting a zero and then "z".
  int check_column;
  std::string expected;  // window cells from (row, check_column)
};

class WritingRules : public ::testing::TestWithParam<WriteCase> {};

// Writes the case's text through `write` on a freshly opened screen and checks the
// writing rules: refused positions change nothing, accepted text lands as expected,
// and the frame is never written by the interior.
template <typename Write>
void check_write(const WriteCase& c, Write write) {
  auto screen = opened_screen();
  if (c.before) put_text(*screen, CURRENT_WINDOW, c.row, c.before_column, ROLE_INFO, c.before);
  // A full copy, taken after the preparatory text, so that text is not mistaken for an effect of
  // the write under test.
  const Screen before = *screen;

  const int16_t result = write(*screen, c);

  if (!c.accepted) {
    EXPECT_LT(result, 0);
    EXPECT_TRUE(same_cells(before, *screen));
    return;
  }
  EXPECT_EQ(result, 0);
  // The length of `expected` sets how many cells are compared. Cases that expect a zero byte must
  // therefore give the string's length explicitly, or it would end at that byte.
  EXPECT_EQ(window_text(*screen, c.row, c.check_column, static_cast<int>(c.expected.size())),
            c.expected);
  // Looks at the side columns of every row, not just the written one, so text running past column
  // 77 or wrapping onto another row's frame would show.
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    EXPECT_EQ(screen_cell(*screen, row, 0).code, screen_cell(before, row, 0).code);
    EXPECT_EQ(screen_cell(*screen, row, 79).code, screen_cell(before, row, 79).code);
  }
}

TEST_P(WritingRules, PutText) {
  check_write(GetParam(), [](Screen& screen, const WriteCase& c) {
    return put_text(screen, CURRENT_WINDOW, c.row, c.column, ROLE_STATUS, c.text.c_str());
  });
}

TEST_P(WritingRules, PrintAtWithPercentS) {
  check_write(GetParam(), [](Screen& screen, const WriteCase& c) {
    // The text goes in as an argument to "%s", never as the format itself, so a percent sign in a
    // case would be stored as it is.
    return print_at(screen, c.row, c.column, ROLE_STATUS, "%s", c.text.c_str());
  });
}

// The generator turns each case's name into part of the test's name, so names must be unique and
// use only letters, digits and underscores. In "fold_into_last_column", "1" and "2" take columns
// 75 and 76, then "3", "4" and "5" all land in 77, leaving "125".
INSTANTIATE_TEST_SUITE_P(
    Cases, WritingRules,
    ::testing::Values(
        WriteCase{"row_above", nullptr, 0, -1, 0, "x", false, 0, ""},
        WriteCase{"row_below", nullptr, 0, 23, 0, "x", false, 0, ""},
        WriteCase{"column_left", nullptr, 0, 5, -1, "x", false, 0, ""},
        WriteCase{"column_right", nullptr, 0, 5, 78, "x", false, 0, ""},
        WriteCase{"first_cell", nullptr, 0, 0, 0, "abc", true, 0, std::string("abc\0", 4)},
        WriteCase{"last_cell", nullptr, 0, 22, 77, "z", true, 76, std::string("\0z", 2)},
        // No wrap: column 77 takes every character that does not fit, so it shows
        // the last one.
        WriteCase{"no_wrap", nullptr, 0, 4, 70, "ABCDEFGHIJ", true, 70, "ABCDEFGJ"},
        WriteCase{"no_wrap_from_77", nullptr, 0, 4, 77, "XYZ", true, 76, std::string("\0Z", 2)},
        WriteCase{"fold_into_last_column", nullptr, 0, 4, 75, "12345", true, 75, "125"},
        WriteCase{"cells_after_kept", "0123456789", 8, 6, 10, "ab", true, 8, "01ab456789"},
        WriteCase{"empty_text", "keep", 3, 6, 3, "", true, 3, "keep"},
        // Bytes are stored as they are: nothing is interpreted.
        WriteCase{"control_bytes", nullptr, 0, 7, 0, "\x01\a\b\t\n\r\x1b\x7f\xff", true, 0,
                  "\x01\a\b\t\n\r\x1b\x7f\xff"},
        WriteCase{"record_24_then_20", "ABCDEFGHIJKLMNOPQRSTUVWX", 12, 3, 12,
                  "abcdefghijklmnopqrst", true, 12, "abcdefghijklmnopqrstUVWX"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(Writing, NextRowIsNotReachedByALongText) {
  auto screen = opened_screen();
  put_text(*screen, CURRENT_WINDOW, 4, 70, ROLE_TEXT, "ABCDEFGHIJ");
  EXPECT_EQ(window_cell(*screen, 5, 0).code, 0);
  EXPECT_EQ(window_cell(*screen, 4, 77).role, ROLE_TEXT);
}

TEST(Writing, PutCharWritesOneCellInItsRole) {
  auto screen = opened_screen();
  EXPECT_EQ(put_char(*screen, CURRENT_WINDOW, 21, 2, ROLE_TITLE, '\xAF'), 0);
  // The code is compared as an unsigned byte: 0xAF must not turn negative where `char` is signed.
  EXPECT_EQ(window_cell(*screen, 21, 2).code, 0xAF);
  EXPECT_EQ(window_cell(*screen, 21, 2).role, ROLE_TITLE);
  EXPECT_EQ(window_cell(*screen, 21, 3).code, 0);
  // A zero character is written like any other here, whereas in a string it would end the text.
  // This sets the cell's code back to its value at opening.
  EXPECT_EQ(put_char(*screen, CURRENT_WINDOW, 21, 2, ROLE_TITLE, '\0'), 0);
  EXPECT_EQ(window_cell(*screen, 21, 2).code, 0);
  EXPECT_LT(put_char(*screen, CURRENT_WINDOW, 21, 78, ROLE_TITLE, 'x'), 0);
}

TEST(Writing, PrintAtUsesPrintfConversions) {
  auto screen = opened_screen();
  print_at(*screen, 0, 0, ROLE_INFO, "%d|0x%x|%02d|%ld|%-5s|", -7, 0x3F8u, 4, 300L, "ab");
  EXPECT_EQ(window_text(*screen, 0, 0, 22), "-7|0x3f8|04|300|ab   |");
  EXPECT_TRUE(window_roles_are(*screen, 0, 0, 22, ROLE_INFO));
}

TEST(Writing, PrintAtWithAVeryLongTextStaysInTheRow) {
  auto screen = opened_screen();
  const std::string long_text(2000, 'w');
  EXPECT_EQ(print_at(*screen, 9, 0, ROLE_TEXT, "%s", long_text.c_str()), 0);
  // The text is one repeated letter, so column 77 shows "w" whichever of the surplus characters
  // was stored last.
  EXPECT_EQ(window_text(*screen, 9, 0, 78), repeat('w', 78));
  EXPECT_EQ(window_cell(*screen, 10, 0).code, 0);
  // Screen row 10 is window row 9, so this is the right frame beside the long text.
  EXPECT_EQ(screen_cell(*screen, 10, 79).code, 0xBA);
}

// Writing does not clear the rest of the row. The 36 characters fill columns 40 to 75 and the next
// 32 cover 40 to 71, so the last four of the longer text stay in 72 to 75.
TEST(Writing, ResultLineOverlapLeavesTheLongerTail) {
  auto screen = opened_screen();
  const std::string first = "APPROVED 123456 AUTH CODE OK WXYZ36";  // 35
  const std::string longer = first + "!";                              // 36
  const std::string shorter = repeat('s', 32);
  print_at(*screen, 10, 40, ROLE_TEXT, "%s", longer.c_str());
  print_at(*screen, 10, 40, ROLE_TEXT, "%s", shorter.c_str());
  EXPECT_EQ(window_text(*screen, 10, 40, 32), shorter);
  EXPECT_EQ(window_text(*screen, 10, 72, 4), longer.substr(32));
  EXPECT_EQ(window_cell(*screen, 10, 76).code, 0);
}

// The first column is 1 + (78 - length) / 2, rounded down. Length 16 gives 1 + 31 = 32, length 65
// gives 1 + 6 = 7, and length 1 gives 1 + 38 = 39.
TEST(Titles, CentredByTheOffsetRule) {
  struct Case {
    std::string title;
    int first_column;  // screen column of the title's first cell
    int shown;         // title cells on the edge
  };
  const std::vector<Case> cases = {
      {"Quenvar Halcrest", 32, 16},
      {"Press ALT-ESC to quit, ALT-F10 clear status, ALT-R Refresh screen", 7, 65},
      {"", 1, 0},
      {"A", 39, 1},
      {repeat('t', 77), 1, 77},
      {repeat('t', 78), 1, 78},
      {repeat('t', 100), 1, 78},  // cut to the edge
  };
  for (const Case& c : cases) {
    auto screen = opened_screen();
    EXPECT_EQ(set_window_title(*screen, screen->window, EDGE_BOTTOM, TITLE_CENTRED, ROLE_KEYHELP,
                               c.title.c_str()),
              0);
    for (int column = 1; column <= 78; ++column) {
      const Cell& cell = screen_cell(*screen, 24, column);
      // Position within the title. Outside 0 to `shown` - 1 the edge must still carry its line
      // character in the frame's role; an empty title makes that true of the whole edge.
      const int index = column - c.first_column;
      if (index >= 0 && index < c.shown) {
        EXPECT_EQ(cell.code, static_cast<uint8_t>(c.title[static_cast<std::size_t>(index)]));
        EXPECT_EQ(cell.role, ROLE_KEYHELP);
      } else {
        EXPECT_EQ(cell.code, 0xCD) << c.title.size() << " column " << column;
        EXPECT_EQ(cell.role, ROLE_TEXT);
      }
    }
    EXPECT_EQ(screen_cell(*screen, 24, 0).code, 0xC8);
    EXPECT_EQ(screen_cell(*screen, 24, 79).code, 0xBC);
    EXPECT_EQ(screen_text(*screen, 0, 1, 78), repeat('\xCD', 78));
  }
}

TEST(Titles, AShorterTitleRestoresTheLines) {
  auto screen = opened_screen();
  set_window_title(*screen, screen->window, EDGE_TOP, TITLE_CENTRED, ROLE_TITLE, KEY_HELP);
  set_window_title(*screen, screen->window, EDGE_TOP, TITLE_CENTRED, ROLE_TITLE, TOP_TITLE);
  // The 16-character title takes columns 32 to 47, leaving 31 line cells on either side: 31 + 16 +
  // 31 = 78. The longer title's leftovers there must go, in role as well as in code.
  EXPECT_EQ(screen_text(*screen, 0, 1, 31), repeat('\xCD', 31));
  EXPECT_EQ(screen_text(*screen, 0, 32, 16), TOP_TITLE);
  EXPECT_EQ(screen_text(*screen, 0, 48, 31), repeat('\xCD', 31));
  EXPECT_TRUE(screen_roles_are(*screen, 0, 48, 31, ROLE_TEXT));
}

// Covers two unknown edges, an unknown window handle and an unknown placement. The top line must
// come through unbroken.
TEST(Titles, BadArgumentsAreRefused) {
  auto screen = opened_screen();
  EXPECT_LT(set_window_title(*screen, screen->window, 3, TITLE_CENTRED, ROLE_TITLE, "x"), 0);
  EXPECT_LT(set_window_title(*screen, screen->window, 0, TITLE_CENTRED, ROLE_TITLE, "x"), 0);
  EXPECT_LT(set_window_title(*screen, 9, EDGE_TOP, TITLE_CENTRED, ROLE_TITLE, "x"), 0);
  EXPECT_LT(set_window_title(*screen, screen->window, EDGE_TOP, 0, ROLE_TITLE, "x"), 0);
  EXPECT_EQ(screen_text(*screen, 0, 1, 78), repeat('\xCD', 78));
}

TEST(Dirty, OnlyChangedCellsAreMarked) {
  auto screen = opened_screen();
  put_text(*screen, CURRENT_WINDOW, 5, 10, ROLE_TEXT, "abc");
  // Opening marked every cell, so without this the counts below would say nothing about the
  // writes.
  clear_dirty(*screen);

  put_text(*screen, CURRENT_WINDOW, 5, 10, ROLE_TEXT, "abc");
  EXPECT_EQ(dirty_count(*screen), 0);
  EXPECT_FALSE(screen->any_dirty);

  put_text(*screen, CURRENT_WINDOW, 5, 10, ROLE_TEXT, "abd");
  EXPECT_EQ(dirty_count(*screen), 1);
  // Window (5, 12), the third letter, is screen (6, 13); "a" and "b" are unchanged and stay
  // unmarked.
  EXPECT_TRUE(screen->dirty[6][13]);
  EXPECT_TRUE(screen->any_dirty);

  clear_dirty(*screen);
  put_text(*screen, CURRENT_WINDOW, 5, 10, ROLE_STATUS, "a");  // a new role is a change
  EXPECT_EQ(dirty_count(*screen), 1);
  EXPECT_TRUE(screen->dirty[6][11]);
}

TEST(Dirty, SettingTheSameTitleAgainMarksNothing) {
  auto screen = opened_screen();
  set_window_title(*screen, screen->window, EDGE_TOP, TITLE_CENTRED, ROLE_TITLE, TOP_TITLE);
  clear_dirty(*screen);
  // Marks must reflect a cell's final content. Redrawing the plain line first and then the title,
  // marking at each step, would report changes where none remain.
  set_window_title(*screen, screen->window, EDGE_TOP, TITLE_CENTRED, ROLE_TITLE, TOP_TITLE);
  EXPECT_EQ(dirty_count(*screen), 0);
  set_window_title(*screen, screen->window, EDGE_TOP, TITLE_CENTRED, ROLE_KEYHELP, TOP_TITLE);
  // The text is the same but its role differs, so just the 16 title cells are marked, not the
  // lines around them.
  EXPECT_EQ(dirty_count(*screen), 16);
}

// Bells add up instead of merging into a single flag: two calls leave two pending.
TEST(Beep, CountsBellsForTheRenderer) {
  auto screen = opened_screen();
  EXPECT_EQ(screen->pending_bells, 0);
  beep(*screen);
  beep(*screen);
  EXPECT_EQ(screen->pending_bells, 2);
  EXPECT_EQ(dirty_count(*screen), SCREEN_ROWS * SCREEN_COLUMNS);  // no cell touched
}

}  // namespace
}  // namespace velmorad::console
