// The real bridge in a real 80x25 terminal (tmux): the screen the operator sees,
// the keys, a whole transaction, and the terminal given back at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

// The UTF-8 characters of screen row `row` from `column`, `count` cells long.
std::string cells_at(const std::vector<std::string>& screen, int row, int column, int count) {
  // A row below the screen gives an empty string, so the comparison fails with a message instead
  // of reading past the vector.
  if (row >= static_cast<int>(screen.size())) return {};
  // Frame characters take three bytes each in UTF-8, so a byte offset would not be a column; the
  // row is split into cells first.
  std::vector<std::string> cells = utf8_cells(screen[row]);
  std::string out;
  for (int i = column; i < column + count && i < static_cast<int>(cells.size()); ++i) out += cells[i];
  return out;
}

// The text must not be longer than the width, because the unsigned subtraction would wrap round to
// a huge count.
std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), ' ');
}

class BridgeScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short time-out keeps UnansweredRequestTimesOut quick, and it also appears on the
    // start-up screen, where a case expects 3.
    write_settings(dir.path, {"SerialDevice=" + pos.device, "TimeoutSeconds=3",
                              "TransactionDirectory=" + dir.path + "/"});
    // The shell runs on after the bridge and stores its exit status in a file, where exit_status()
    // picks it up.
    session = std::make_unique<TmuxSession>(
        dir.path, std::string(VELMORAD_BIN) + "; echo $? > " + dir.file("exit-status"));
    ASSERT_TRUE(session->wait_for_text("TARNEL Initialized", 20000));
  }

  std::string exit_status() {
    // Waits up to 20 seconds (400 times 50 ms) for the shell to create the file.
    for (int i = 0; i < 400 && !file_exists(dir.file("exit-status")); ++i) sleep_ms(50);
    return read_file(dir.file("exit-status"));
  }

  // Members are destroyed in reverse order: the terminal session goes first, then the serial line
  // and last the directory that the bridge works in.
  TempDir dir;
  Pty pos;
  std::unique_ptr<TmuxSession> session;
};

TEST_F(BridgeScreen, StartUpScreenShowsFrameTitlesLabelsAndSettings) {
  auto screen = session->screen();
  ASSERT_EQ(screen.size(), 25u);
  struct Case {
    int row;
    int column;
    int count;
    std::string text;
  };
  // Rows and columns count from 0 at the frame's top left corner. A centred title leaves any odd
  // cell on its right: 18 cells start at column 31 with 31 after them, but 67 start at column 6
  // with 7 after them. In the directory row, 20 is the 19 characters of the label plus the closing
  // slash.
  const Case cases[] = {
      {0, 0, 1, "╔"},
      {0, 79, 1, "╗"},
      {24, 0, 1, "╚"},
      {24, 79, 1, "╝"},
      {12, 0, 1, "║"},
      {0, 31, 18, "═Quenvar Halcrest═"},
      {24, 6, 67, "═Press ALT-ESC to quit, ALT-F10 clear status, ALT-R Refresh screen═"},
      {2, 2, 19, "Current transaction"},
      {2, 41, 16, "Last transaction"},
      {4, 2, 11, "      Type:"},
      {9, 41, 32, "    Amount: $                   "},
      {13, 2, 15, "Current Status:"},
      {13, 18, 50, padded("TARNEL Initialized, waiting for transaction", 50)},
      {15, 2, 16, " Setup Paramters"},
      {17, 2, 23, "     Serial Port = COM1"},
      {18, 2, 24, "    Port Address = 0x3f8"},
      {19, 2, 21, "        Port Irq = 04"},
      {20, 2, 20, " Timeout Seconds = 3"},
      {21, 2, 20 + static_cast<int>(dir.path.size()), " Trans Directory = " + dir.path + "/"},
      {17, 41, 25, "Quenvar Publications, Inc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cells_at(screen, c.row, c.column, c.count), c.text) << "row " << c.row << ", column " << c.column;
  }
}

TEST_F(BridgeScreen, MarkerMovesOnceASecond) {
  ASSERT_TRUE(session->wait_for_text("»", 5000));
  std::string first = session->screen()[22];
  // Long enough for two moves at one a second, so a slow machine does not fail the test.
  sleep_ms(2200);
  std::string later = session->screen()[22];
  EXPECT_NE(first, later) << "the marker did not move";
  int glyphs = 0;
  for (const auto& cell : utf8_cells(later)) glyphs += (cell == "»" || cell == "«");
  // Either direction's glyph counts, and exactly one may be there: a second would mean that the
  // old position was not wiped.
  EXPECT_EQ(glyphs, 1);
}

TEST_F(BridgeScreen, AltF10BlanksTheStatusLineAndAltRRedrawsIt) {
  session->send_keys("M-F10");
  // The key takes effect some time later, so this looks again every 50 ms, up to 100 times, until
  // the old text is gone; the next check then decides.
  for (int i = 0; i < 100 && session->wait_for_text("TARNEL", 0); ++i) sleep_ms(50);
  EXPECT_EQ(cells_at(session->screen(), 13, 18, 50), std::string(50, ' '));

  session->send_keys("M-r");
  EXPECT_TRUE(session->wait_for_text("TARNEL Initialized, waiting for transaction", 5000));
}

TEST_F(BridgeScreen, AltEscQuitsWithStatusZeroAndABlankScreen) {
  // A terminal sends Alt with a key as Escape followed by that key, so Alt-Esc arrives as two
  // Escapes.
  session->send_keys("Escape Escape");
  EXPECT_EQ(exit_status(), "0\n");
  for (const auto& row : session->screen()) {
    EXPECT_EQ(row.find("Current transaction"), std::string::npos) << row;
  }
}

TEST_F(BridgeScreen, TransactionShowsMaskedCardThenResultAndMovesToLastColumn) {
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "ICOK\r\n");
  pos.write("\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"\r\n");
  EXPECT_EQ(pos.read_line(5000), "ICPROCESS\r\n");
  ASSERT_TRUE(session->wait_for_text("************1111", 5000));
  // Checked once the masked number is on the screen, so the card has been drawn by then.
  EXPECT_FALSE(session->wait_for_text("4111111111111111", 0));
  EXPECT_EQ(cells_at(session->screen(), 9, 2, 17), "    Amount: $12.5");

  write_file(dir.file(".answer"), "\"Y123456\"\n");
  // The answer is written under another name and then renamed, which is atomic within a directory,
  // so the bridge cannot find it half written.
  ASSERT_EQ(rename(dir.file(".answer").c_str(), dir.file("ICVER001.ANS").c_str()), 0);
  // The line keeps the newline of the answer file and gets a carriage return and newline of its
  // own.
  EXPECT_EQ(pos.read_line(5000), "\"Y123456\"\n\r\n");
  ASSERT_TRUE(session->wait_for_text("Result: APPROVED 123456", 5000));
  auto screen = session->screen();
  EXPECT_EQ(cells_at(screen, 7, 41, 28), " Account #: ************1111");
  // The left column must be empty again, so that the finished transaction stands only on the
  // right.
  EXPECT_EQ(cells_at(screen, 7, 2, 31), " Account #:                    ");
  EXPECT_EQ(cells_at(screen, 13, 18, 41), "Response received, completing transaction");
}

TEST_F(BridgeScreen, UnansweredRequestTimesOut) {
  // While the hold file exists, a ready POS is told BUSY; once it is removed, the same RDY gets
  // ICOK.
  write_file(dir.file("ICVER001.HLD"), "");
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "BUSY\r\n");
  ASSERT_EQ(unlink(dir.file("ICVER001.HLD").c_str()), 0);
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "ICOK\r\n");
  pos.write("\"SALE\",\"C\",\"\",\"5500000000000004\",\"0129\",\"1.00\"\r\n");
  EXPECT_EQ(pos.read_line(5000), "ICPROCESS\r\n");
  EXPECT_TRUE(file_exists(dir.file("ICVER001.REQ")));
  // Nobody answers, and the hold file is put back during the wait: after the time-out both it and
  // the request must be gone, or the next RDY would get BUSY.
  write_file(dir.file("ICVER001.HLD"), "");
  EXPECT_EQ(pos.read_line(15000), "TIMEOUT\r\n");
  EXPECT_TRUE(session->wait_for_text("Device timed out", 5000));
  EXPECT_FALSE(file_exists(dir.file("ICVER001.REQ")));
  EXPECT_FALSE(file_exists(dir.file("ICVER001.HLD")));
}

// Serial consoles and PuTTY set to VT100 ask for delays inside their strings; in a
// UTF-8 locale the screen must still come out whole, with no "$<5>" on it.
TEST(BridgeScreenTerminalTypes, PaddingTerminalsShowTheWholeFrame) {
  for (const std::string& term : described_terminal_types({"vt100", "vt102", "vt100-putty"})) {
    TempDir dir;
    Pty pos;
    write_settings(dir.path, {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/"});
    // TERM is changed for the bridge alone, inside the session's terminal.
    TmuxSession session(dir.path, "env TERM=" + term + " " + VELMORAD_BIN);
    ASSERT_TRUE(session.wait_for_text("TARNEL Initialized", 20000)) << term;
    const auto screen = session.screen();
    ASSERT_EQ(screen.size(), 25u) << term;
    for (const auto& row : screen) EXPECT_EQ(row.find("$<"), std::string::npos) << term << ": " << row;
    EXPECT_EQ(cells_at(screen, 0, 0, 1), "╔") << term;
    EXPECT_EQ(cells_at(screen, 0, 79, 1), "╗") << term;
    EXPECT_EQ(cells_at(screen, 24, 0, 1), "╚") << term;
    EXPECT_EQ(cells_at(screen, 24, 79, 1), "╝") << term;
    EXPECT_EQ(cells_at(screen, 0, 31, 18), "═Quenvar Halcrest═") << term;
    EXPECT_EQ(cells_at(screen, 2, 2, 19), "Current transaction") << term;
    EXPECT_EQ(cells_at(screen, 17, 2, 23), "     Serial Port = COM1") << term;
  }
}

}  // namespace
}  // namespace velmorad::testing
