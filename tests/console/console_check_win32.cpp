// The console test's checker: attaches to the console of another process and
// reads its cells back through CONOUT$, as a second program on the same screen
// sees them.
//   velmorad_console_check PID started   the start-up screen: frame, titles, labels, colours
//   velmorad_console_check PID blanked   the same with the status line blanked (Alt-F10)
//   velmorad_console_check PID closed    the console given back: blank, one colour, cursor
//                                        visible at the top-left
// Every cell that is not as it should be is printed; the exit status is 0 when
// none, 1 when some, 2 when the console cannot be read.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int ROWS = 25;
constexpr int COLUMNS = 80;

constexpr WORD GREY = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
constexpr WORD TEXT = GREY | BACKGROUND_BLUE;                                          // interior, frame
constexpr WORD TITLE = GREY | FOREGROUND_INTENSITY | BACKGROUND_RED;                   // white on red
constexpr WORD KEY_HELP = BACKGROUND_RED | BACKGROUND_BLUE;                            // black on magenta
constexpr WORD HEADING = FOREGROUND_GREEN | BACKGROUND_BLUE;                           // green on blue
constexpr WORD INFO = FOREGROUND_GREEN | FOREGROUND_BLUE | BACKGROUND_BLUE;            // cyan on blue
constexpr WORD STATUS = FOREGROUND_GREEN;                                              // green on black

struct Console {
  CHAR_INFO cells[ROWS][COLUMNS];
  CONSOLE_CURSOR_INFO cursor;
  COORD cursor_position;
};

int faults = 0;

constexpr int FAULTS_SHOWN = 40;  // a screen all wrong says so in 2,000 lines otherwise

void fault(const char* what, int row, int column, const std::string& detail) {
  if (++faults <= FAULTS_SHOWN) std::printf("%s at row %d, column %d: %s\n", what, row, column, detail.c_str());
  if (faults == FAULTS_SHOWN + 1) std::printf("...\n");
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string glyph(wchar_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(value));
  return text;
}

// `text` (ASCII, or the frame's glyphs as UTF-16) in `attributes` from (row, column).
void expect_text(const Console& console, int row, int column, const std::wstring& text, WORD attributes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int at = column + static_cast<int>(i);
    const CHAR_INFO& cell = console.cells[row][at];
    if (cell.Char.UnicodeChar != text[i]) {
      fault("glyph", row, at, glyph(cell.Char.UnicodeChar) + " in place of " + glyph(text[i]));
    }
    if (cell.Attributes != attributes) {
      fault("colour", row, at, hex(cell.Attributes) + " in place of " + hex(attributes));
    }
  }
}

std::wstring repeated(wchar_t glyph, int count) { return std::wstring(static_cast<std::size_t>(count), glyph); }

void check_started(const Console& console, bool status_blanked) {
  // The frame's corners and edges, light grey on blue.
  expect_text(console, 0, 0, L"\x2554" + repeated(0x2550, 31), TEXT);
  expect_text(console, 0, 48, repeated(0x2550, 31) + L"\x2557", TEXT);
  expect_text(console, 24, 0, L"\x255A" + repeated(0x2550, 6), TEXT);
  expect_text(console, 24, 72, repeated(0x2550, 7) + L"\x255D", TEXT);
  for (int row = 1; row <= 23; ++row) {
    expect_text(console, row, 0, L"\x2551", TEXT);
    expect_text(console, row, 79, L"\x2551", TEXT);
  }
  // The titles in the frame.
  expect_text(console, 0, 32, L"Quenvar Halcrest", TITLE);
  expect_text(console, 24, 7, L"Press ALT-ESC to quit, ALT-F10 clear status, ALT-R Refresh screen", KEY_HELP);
  // Labels, a heading, a setup line, the status line.
  expect_text(console, 2, 2, L"Current transaction", TEXT);
  expect_text(console, 2, 41, L"Last transaction", TEXT);
  expect_text(console, 7, 2, L" Account #:", TEXT);
  expect_text(console, 13, 2, L"Current Status:", TEXT);
  expect_text(console, 15, 2, L" Setup Paramters", HEADING);
  expect_text(console, 17, 2, L"     Serial Port = COM1", INFO);
  const std::wstring status = status_blanked ? L"" : L"TARNEL Initialized, waiting for transaction";
  expect_text(console, 13, 18, status + repeated(L' ', 50 - static_cast<int>(status.size())), STATUS);
  if (console.cursor.bVisible) fault("cursor", console.cursor_position.Y, console.cursor_position.X, "visible");
}

void check_closed(const Console& console) {
  const WORD colours = console.cells[0][0].Attributes;
  for (int row = 0; row < ROWS; ++row) {
    for (int column = 0; column < COLUMNS; ++column) {
      const CHAR_INFO& cell = console.cells[row][column];
      if (cell.Char.UnicodeChar != L' ') fault("not blank", row, column, glyph(cell.Char.UnicodeChar));
      if (cell.Attributes != colours) fault("colour", row, column, hex(cell.Attributes) + " beside " + hex(colours));
    }
  }
  // The console's own colours, not one of the screen's.
  for (WORD screen : {TEXT, STATUS, TITLE, KEY_HELP}) {
    if (colours == screen) fault("colour", 0, 0, hex(colours) + " is the screen's");
  }
  if (!console.cursor.bVisible) fault("cursor", 0, 0, "hidden");
  if (console.cursor_position.X != 0 || console.cursor_position.Y != 0) {
    fault("cursor", console.cursor_position.Y, console.cursor_position.X, "not at the top-left");
  }
}

// The checker's own console is let go for the other's; what it prints still goes to
// the standard output it was started with.
bool read_console(DWORD process, Console& console) {
  FreeConsole();
  if (!AttachConsole(process)) {
    std::printf("cannot attach to the console of process %lu (error %lu)\n", process, GetLastError());
    return false;
  }
  const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    std::printf("cannot open CONOUT$ (error %lu)\n", GetLastError());
    return false;
  }
  CONSOLE_SCREEN_BUFFER_INFO info {};
  SMALL_RECT region {0, 0, COLUMNS - 1, ROWS - 1};
  const bool read = GetConsoleScreenBufferInfo(output, &info) &&
                    GetConsoleCursorInfo(output, &console.cursor) &&
                    ReadConsoleOutputW(output, &console.cells[0][0], COORD {COLUMNS, ROWS}, COORD {0, 0}, &region);
  if (!read) {
    std::printf("cannot read the console (error %lu)\n", GetLastError());
  } else if (region.Right != COLUMNS - 1 || region.Bottom != ROWS - 1) {
    std::printf("the console holds %d x %d cells, fewer than 80 x 25\n", region.Right + 1, region.Bottom + 1);
  }
  console.cursor_position = info.dwCursorPosition;
  CloseHandle(output);
  return read && region.Right == COLUMNS - 1 && region.Bottom == ROWS - 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: velmorad_console_check PID started|blanked|closed\n");
    return 2;
  }
  static Console console;
  if (!read_console(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)), console)) return 2;
  const std::string what = argv[2];
  if (what == "started" || what == "blanked") {
    check_started(console, what == "blanked");
  } else if (what == "closed") {
    check_closed(console);
  } else {
    std::printf("unknown check %s\n", what.c_str());
    return 2;
  }
  if (faults > 0) std::printf("%d faults on the console\n", faults);
  return faults == 0 ? 0 : 1;
}
