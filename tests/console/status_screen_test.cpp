/*
 * Checks which character code and which role the status screen's drawing calls leave in each cell.
 * The fixture draws a complete start-up screen, and the tests read it back or draw records, status
 * messages and marker steps over it and look at what changed. Screen coordinates count from the
 * frame's corner and window coordinates from the first cell inside it, so window cell (1, 1) is
 * screen cell (2, 2). Code 0 is a cell nothing has written yet and a space is one written blank or
 * erased; many checks rest on that difference.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/status_screen.h"
#include "screen_fixture.h"

namespace velmorad::console {
namespace {

using testing::STARTUP_MESSAGE;

using testing::clear_dirty;
using testing::dirty_count;
using testing::draw_startup_screen;
using testing::redraw;
using testing::repeat;
using testing::screen_roles_are;
using testing::screen_text;
using testing::window_roles_are;
using testing::window_text;

// Text too long for the slot is cut so that the terminator stays inside it. The 24-character
// values used below still fit whole.
void set_slot(base::TransactionRecord& record, int slot, const char* text) {
  std::snprintf(record.slots[slot], base::RECORD_SLOT_SIZE, "%s", text);
}

// The leading `::` is needed: inside velmorad, plain `testing` names the project's own helper
// namespace. Googletest builds a new fixture for each test, so a test may draw over the screen
// without affecting another.
class StartupScreen : public ::testing::Test {
 protected:
  void SetUp() override { draw_startup_screen(screen, settings, current, last); }
  Screen screen;
  base::LinkSettings settings;
  base::TransactionRecord current{};
  base::TransactionRecord last{};
};

TEST_F(StartupScreen, FrameCornersAndEdges) {
  // The codes are code page 437 bytes, not UTF-8: the pieces of a double-line box, one byte to a
  // cell.
  EXPECT_EQ(screen_cell(screen, 0, 0).code, 0xC9);
  EXPECT_EQ(screen_cell(screen, 0, 79).code, 0xBB);
  EXPECT_EQ(screen_cell(screen, 24, 79).code, 0xBC);
  EXPECT_EQ(screen_cell(screen, 24, 0).code, 0xC8);
  for (int row = 1; row <= 23; ++row) {
    EXPECT_EQ(screen_text(screen, row, 0, 1), "\xBA");
    EXPECT_EQ(screen_text(screen, row, 79, 1), "\xBA");
    EXPECT_TRUE(screen_roles_are(screen, row, 0, 1, ROLE_TEXT));
    EXPECT_TRUE(screen_roles_are(screen, row, 79, 1, ROLE_TEXT));
  }
  for (int column : {0, 79}) {
    EXPECT_EQ(screen_cell(screen, 0, column).role, ROLE_TEXT);
    EXPECT_EQ(screen_cell(screen, 24, column).role, ROLE_TEXT);
  }
}

TEST_F(StartupScreen, TitlesInTheFrame) {
  // The title is centred: 31 bars, 16 characters and 31 bars fill columns 1 to 78. The bottom edge
  // has 13 bars to share around its 65 characters, so it splits 6 and 7.
  EXPECT_EQ(screen_text(screen, 0, 1, 31), repeat('\xCD', 31));
  EXPECT_TRUE(screen_roles_are(screen, 0, 1, 31, ROLE_TEXT));
  EXPECT_EQ(screen_text(screen, 0, 32, 16), "Quenvar Halcrest");
  EXPECT_TRUE(screen_roles_are(screen, 0, 32, 16, ROLE_TITLE));
  EXPECT_EQ(screen_text(screen, 0, 48, 31), repeat('\xCD', 31));

  EXPECT_EQ(screen_text(screen, 24, 1, 6), repeat('\xCD', 6));
  EXPECT_EQ(screen_text(screen, 24, 7, 65),
            "Press ALT-ESC to quit, ALT-F10 clear status, ALT-R Refresh screen");
  EXPECT_TRUE(screen_roles_are(screen, 24, 7, 65, ROLE_KEYHELP));
  EXPECT_EQ(screen_text(screen, 24, 72, 7), repeat('\xCD', 7));
  EXPECT_TRUE(screen_roles_are(screen, 24, 72, 7, ROLE_TEXT));
}

TEST_F(StartupScreen, FixedTexts) {
  struct Text {
    int row;
    int column;
    const char* text;
    uint8_t role;
  };
  const std::vector<Text> texts = {
      {1, 1, "Current transaction", ROLE_TEXT},
      {1, 40, "Last transaction", ROLE_TEXT},
      {3, 1, "      Type:", ROLE_TEXT},
      {4, 1, "     Clerk:", ROLE_TEXT},
      {5, 1, "   Comment:", ROLE_TEXT},
      {6, 1, " Account #:", ROLE_TEXT},
      {7, 1, "Expiration:", ROLE_TEXT},
      {8, 1, "    Amount:", ROLE_TEXT},
      {3, 40, "      Type:", ROLE_TEXT},
      {4, 40, "     Clerk:", ROLE_TEXT},
      {5, 40, "   Comment:", ROLE_TEXT},
      {6, 40, " Account #:", ROLE_TEXT},
      {7, 40, "Expiration:", ROLE_TEXT},
      {8, 40, "    Amount:", ROLE_TEXT},
      {12, 1, "Current Status:", ROLE_TEXT},
      {14, 1, " Setup Paramters", ROLE_HEADING},
      {14, 40, "For information on this product", ROLE_HEADING},
      {16, 1, "     Serial Port = COM1", ROLE_INFO},
      {17, 1, "    Port Address = 0x3f8", ROLE_INFO},
      {18, 1, "        Port Irq = 04", ROLE_INFO},
      {19, 1, " Timeout Seconds = 300", ROLE_INFO},
      {20, 1, " Trans Directory = ", ROLE_INFO},
      {16, 40, "Quenvar Publications, Inc", ROLE_INFO},
  };
  for (const Text& t : texts) {
    const int length = static_cast<int>(std::strlen(t.text));
    EXPECT_EQ(window_text(screen, t.row, t.column, length), t.text) << t.row << "," << t.column;
    EXPECT_TRUE(window_roles_are(screen, t.row, t.column, length, t.role)) << t.text;
    // Nothing is drawn after a fixed text.
    EXPECT_EQ(window_cell(screen, t.row, t.column + length).code, 0) << t.text;
  }
  // Labels are padded on the left to 11 characters so that the colons line up: a label at column 1
  // ends at 11, one at column 40 ends at 50.
  for (int row = 3; row <= 8; ++row) {
    EXPECT_EQ(window_cell(screen, row, 11).code, ':');
    EXPECT_EQ(window_cell(screen, row, 50).code, ':');
  }
  for (int row = 16; row <= 20; ++row) EXPECT_EQ(window_cell(screen, row, 18).code, '=');
}

TEST_F(StartupScreen, ContactLinesAreFilled) {
  // Only the presence of text is checked, not its wording. Column 77 is the window's last, so code
  // 0 there shows that the line ends before the frame.
  for (int row = 17; row <= 19; ++row) {
    EXPECT_NE(window_cell(screen, row, 40).code, 0) << row;
    EXPECT_EQ(window_cell(screen, row, 40).role, ROLE_INFO);
    EXPECT_EQ(window_cell(screen, row, 77).code, 0) << "contact line " << row << " stays short";
  }
}

TEST_F(StartupScreen, EmptyRecordsShowBlankValues) {
  // Values start two columns after the colon: 11 + 2 = 13 and 50 + 2 = 52. An empty value is still
  // written, as 20 spaces, which is what wipes an older value of up to 20 characters.
  for (int base : {13, 52}) {
    for (int row = 3; row <= 7; ++row) {
      EXPECT_EQ(window_text(screen, row, base, 20), repeat(' ', 20));
      EXPECT_TRUE(window_roles_are(screen, row, base, 20, ROLE_TEXT));
      EXPECT_EQ(window_cell(screen, row, base + 20).code, 0);
    }
    EXPECT_EQ(window_text(screen, 8, base, 20), "$" + repeat(' ', 19));
    EXPECT_EQ(window_cell(screen, 8, base + 20).code, 0);
  }
}

TEST_F(StartupScreen, StatusLineAndBlankRows) {
  const std::string expected = std::string(STARTUP_MESSAGE) +
                               repeat(' ', 50 - static_cast<int>(std::strlen(STARTUP_MESSAGE)));
  EXPECT_EQ(window_text(screen, 12, 17, 50), expected);
  EXPECT_TRUE(window_roles_are(screen, 12, 17, 50, ROLE_STATUS));
  EXPECT_EQ(window_cell(screen, 12, 16).code, 0);
  EXPECT_EQ(window_cell(screen, 12, 67).code, 0);
  EXPECT_EQ(window_cell(screen, 12, 67).role, ROLE_TEXT);

  // Blank rows, the result line and the marker row: nothing yet.
  for (int row : {0, 2, 9, 10, 11, 13, 15, 21, 22}) {
    EXPECT_EQ(window_text(screen, row, 0, 78), repeat('\0', 78)) << row;
    EXPECT_TRUE(window_roles_are(screen, row, 0, 78, ROLE_TEXT)) << row;
  }
}

TEST(SetupBlock, ShowsTheSettings) {
  struct Case {
    int16_t port_index;
    uint16_t address;
    int16_t irq;
    int32_t timeout_ms;
    const char* directory;
    std::vector<std::string> lines;  // rows 16-20 from column 1
  };
  // Milliseconds become whole seconds by dropping the remainder towards zero: 1999 gives 1 and
  // -1500 gives -1. The port index counts from 0, so 1 is COM2. The address is lower-case hex
  // without padding, while the IRQ is filled to two digits.
  const std::vector<Case> cases = {
      {1, 0x2F8, 3, 60000, "/srv/icverify/",
       {"     Serial Port = COM2", "    Port Address = 0x2f8", "        Port Irq = 03",
        " Timeout Seconds = 60", " Trans Directory = /srv/icverify/"}},
      {3, 0xFFFF, 12, 1999, "T:\\ICV\\",
       {"     Serial Port = COM4", "    Port Address = 0xffff", "        Port Irq = 12",
        " Timeout Seconds = 1", " Trans Directory = T:\\ICV\\"}},
      {0, 0, 0, -1500, "", {"     Serial Port = COM1", "    Port Address = 0x0",
                            "        Port Irq = 00", " Timeout Seconds = -1", " Trans Directory = "}},
  };
  for (const Case& c : cases) {
    // A new screen for each case, so that the end check below cannot meet text from the case
    // before.
    Screen screen;
    base::LinkSettings settings;
    settings.port_index = c.port_index;
    settings.port_address = c.address;
    settings.irq = c.irq;
    settings.timeout_ms = c.timeout_ms;
    std::snprintf(settings.transaction_directory, sizeof settings.transaction_directory, "%s",
                  c.directory);
    open_status_window(screen, WINDOW_ROWS, WINDOW_COLUMNS, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS);
    draw_screen_text(screen, settings);
    for (int i = 0; i < 5; ++i) {
      const std::string& line = c.lines[static_cast<std::size_t>(i)];
      // One cell more than the line is read, and its code 0 proves that the line ends there. The
      // char '\0' appends a real NUL; the string literal "\0" would append nothing.
      EXPECT_EQ(window_text(screen, 16 + i, 1, static_cast<int>(line.size()) + 1), line + '\0');
    }
  }
}

TEST_F(StartupScreen, StatusMessagesFillExactlyFiftyCells) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::string sixty = "0123456789abcdefghijABCDEFGHIJ0123456789abcdefghijKLMNOPQRST";
  const std::vector<Case> cases = {
      {sixty, sixty.substr(0, 50)},
      {"Ten chars!", "Ten chars!" + repeat(' ', 40)},
      {" ", repeat(' ', 50)},  // Alt-F10
      {"", repeat(' ', 50)},
  };
  // The cases share one screen and their order matters: the ten-character message follows the
  // sixty-character one, so its 40 trailing spaces must really overwrite old text.
  for (const Case& c : cases) {
    show_status(screen, c.message.c_str(), ROLE_STATUS);
    EXPECT_EQ(window_text(screen, 12, 17, 50), c.shown);
    EXPECT_TRUE(window_roles_are(screen, 12, 17, 50, ROLE_STATUS));
    EXPECT_EQ(window_cell(screen, 12, 16).code, 0);
    EXPECT_EQ(window_cell(screen, 12, 67).code, 0);
  }
}

TEST_F(StartupScreen, ShowingTheSameStatusAgainChangesNothing) {
  clear_dirty(screen);
  show_status(screen, STARTUP_MESSAGE, ROLE_STATUS);
  // Drawing the same text again marks nothing: a cell counts as dirty only when its content
  // changes.
  EXPECT_EQ(dirty_count(screen), 0);
  show_status(screen, "Device timed out", ROLE_STATUS);
  EXPECT_GT(dirty_count(screen), 0);
  EXPECT_LE(dirty_count(screen), 50);
}

TEST_F(StartupScreen, RecordValuesArePaddedAndNeverCut) {
  set_slot(current, base::SLOT_TYPE, "SALE");
  set_slot(current, base::SLOT_ACCOUNT, "ABCDEFGHIJKLMNOPQRSTUVWX");  // 24 characters
  set_slot(current, base::SLOT_AMOUNT, "123456789012345678901234");
  draw_record(screen, current, 1, ROLE_TEXT);
  EXPECT_EQ(window_text(screen, 3, 13, 20), "SALE" + repeat(' ', 16));
  EXPECT_EQ(window_text(screen, 6, 13, 25), std::string("ABCDEFGHIJKLMNOPQRSTUVWX") + '\0');
  EXPECT_EQ(window_text(screen, 8, 13, 26), std::string("$123456789012345678901234") + '\0');

  // A later shorter value rewrites 20 cells only: the tail of the longer one stays.
  base::TransactionRecord shorter{};
  set_slot(shorter, base::SLOT_ACCOUNT, "4111");
  draw_record(screen, shorter, 1, ROLE_TEXT);
  EXPECT_EQ(window_text(screen, 6, 13, 24), "4111" + repeat(' ', 16) + "UVWX");
  // With its dollar sign the long amount took 25 cells, columns 13 to 37. The new 20 cells end at
  // column 32, so the last five characters, 01234, remain.
  EXPECT_EQ(window_text(screen, 8, 13, 25), "$" + repeat(' ', 19) + "01234");
}

TEST_F(StartupScreen, LastRecordGoesToTheRightColumn) {
  set_slot(last, base::SLOT_CLERK, "JO");
  draw_record(screen, last, 40, ROLE_TEXT);
  EXPECT_EQ(window_text(screen, 4, 52, 20), "JO" + repeat(' ', 18));
  EXPECT_EQ(window_text(screen, 4, 13, 20), repeat(' ', 20));
}

TEST(DrawRecord, AnUnterminatedSlotStopsAtItsEnd) {
  Screen screen;
  open_status_window(screen, WINDOW_ROWS, WINDOW_COLUMNS, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS);
  base::TransactionRecord record;
  // Leaves no terminator anywhere in the record, so a slot read as a plain C string would run on
  // into the next one.
  std::memset(&record, 'q', sizeof record);
  draw_record(screen, record, 1, ROLE_TEXT);
  EXPECT_EQ(window_text(screen, 3, 13, 26), repeat('q', 25) + '\0');
}

// The columns the marker is drawn in, change by change, from the initial state.
std::vector<int> expected_marker_columns(int changes) {
  // One cycle is 150 changes. Columns 3 to 76 are 74 changes and the second 76 makes 75; columns
  // 75 down to 2 and the second 2 make another 75. The doubled columns are the turns, where the
  // marker stays in place for one change.
  std::vector<int> cycle;
  for (int column = 3; column <= 76; ++column) cycle.push_back(column);
  cycle.push_back(76);
  for (int column = 75; column >= 2; --column) cycle.push_back(column);
  cycle.push_back(2);
  std::vector<int> columns;
  for (int i = 0; i < changes; ++i) columns.push_back(cycle[static_cast<std::size_t>(i) % cycle.size()]);
  return columns;
}

TEST_F(StartupScreen, MarkerRunsBackAndForth) {
  Marker marker;
  marker.remembered_seconds = 0;
  advance_marker(screen, marker, 0);  // same second: nothing happens
  EXPECT_EQ(window_text(screen, 21, 0, 78), repeat('\0', 78));

  const std::vector<int> expected = expected_marker_columns(300);
  ASSERT_EQ(expected[149], 2);
  ASSERT_EQ(expected[150], 3);
  for (int change = 0; change < 300; ++change) {
    // The seconds run from 1 to 59 and then back to 0, as on a clock. Any difference from the
    // remembered second must move the marker, even a smaller value, or it would stall at the full
    // minute.
    advance_marker(screen, marker, (change + 1) % 60);
    const int column = expected[static_cast<std::size_t>(change)];
    // The glyph flips one change after the doubled column: change 74 is still at column 76
    // pointing right, change 75 is at column 75 pointing left.
    const bool right = change % 150 < 75;
    ASSERT_EQ(marker.column, column) << "change " << change;
    EXPECT_EQ(window_cell(screen, 21, column).code, right ? MARKER_RIGHT : MARKER_LEFT) << change;
    EXPECT_EQ(window_cell(screen, 21, column).role, ROLE_TITLE);
    int glyphs = 0;
    // Looks along the whole row for a marker left behind: cells it has passed must be spaces in
    // the plain text role.
    for (int c = 0; c < WINDOW_COLUMNS; ++c) {
      const Cell& cell = window_cell(screen, 21, c);
      if (cell.code == MARKER_RIGHT || cell.code == MARKER_LEFT) {
        ++glyphs;
      } else if (cell.code != 0) {
        EXPECT_EQ(cell.code, ' ');
        EXPECT_EQ(cell.role, ROLE_TEXT);
      }
    }
    EXPECT_EQ(glyphs, 1) << change;
  }
  for (int c : {0, 1, 77}) EXPECT_EQ(window_cell(screen, 21, c).code, 0);
}

TEST_F(StartupScreen, MarkerWaitsForTheSecondToChange) {
  Marker marker;
  // Starting at 41 makes 42 a change, which puts the marker at column 3. The marks are cleared
  // after that, so the next count covers only the repeated second.
  marker.remembered_seconds = 41;
  advance_marker(screen, marker, 42);
  clear_dirty(screen);
  advance_marker(screen, marker, 42);
  EXPECT_EQ(dirty_count(screen), 0);
  EXPECT_EQ(marker.column, 3);
  advance_marker(screen, marker, 43);
  EXPECT_EQ(marker.column, 4);
  EXPECT_EQ(dirty_count(screen), 2);  // the erased cell and the new one
  EXPECT_EQ(marker.remembered_seconds, 43);
}

TEST_F(StartupScreen, RedrawKeepsResultLineAndMarker) {
  Marker marker;
  marker.remembered_seconds = 0;
  // Five changes take the marker through columns 3, 4, 5, 6 and 7, which is where it is looked up
  // after the redraw.
  for (int s = 1; s <= 5; ++s) advance_marker(screen, marker, s);
  set_slot(current, base::SLOT_TYPE, "SALE");
  draw_record(screen, current, 1, ROLE_TEXT);
  print_at(screen, 10, 40, ROLE_TEXT, "%-20.20s%-15.15s", "APPROVED", "000123");
  show_status(screen, " ", ROLE_STATUS);  // Alt-F10
  EXPECT_EQ(window_text(screen, 12, 17, 50), repeat(' ', 50));

  const std::string result = window_text(screen, 10, 0, 78);
  // The call gets the settings and both records, but neither the result text nor the marker, so
  // those two survive only if their rows are left alone. The status line does change: the start-up
  // message replaces the blanks.
  redraw(screen, settings, current, last);

  EXPECT_EQ(window_text(screen, 10, 0, 78), result);
  EXPECT_EQ(window_cell(screen, 21, 7).code, MARKER_RIGHT);
  EXPECT_EQ(window_text(screen, 3, 13, 4), "SALE");
  EXPECT_EQ(window_text(screen, 12, 17, static_cast<int>(std::strlen(STARTUP_MESSAGE))),
            STARTUP_MESSAGE);
}

}  // namespace
}  // namespace velmorad::console
