// The screen's cell store: 80 x 25 cells of code-page-437 byte and colour role,
// with the status window's frame and titles. Pure: no terminal is touched here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorad::console {

constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_COLUMNS = 80;
constexpr int WINDOW_ROWS = 23;
constexpr int WINDOW_COLUMNS = 78;

enum Role : uint8_t {
  ROLE_SCREEN = 1,    // cells outside the window
  ROLE_HEADING = 4,   // headings of the setup and contact blocks
  ROLE_TITLE = 5,     // top title; the activity marker
  ROLE_KEYHELP = 6,   // bottom title
  ROLE_TEXT = 9,      // interior, frame, labels, values, result line
  ROLE_INFO = 10,     // settings and contact lines
  ROLE_STATUS = 11,   // the status line
};

constexpr int EDGE_TOP = 1;
constexpr int EDGE_BOTTOM = 2;
constexpr int TITLE_CENTRED = -3;
constexpr int16_t CURRENT_WINDOW = -1;

// The double-line box set of code page 437: horizontal, vertical, top-left,
// top-right, bottom-right, bottom-left, then the tees and cross the frame does not use.
constexpr const char FRAME_CHARACTERS[] = "\xCD\xBA\xC9\xBB\xBC\xC8\xCB\xB9\xCA\xCC\xCE";

struct Cell {
  uint8_t code = ' ';
  uint8_t role = ROLE_SCREEN;
};

struct Screen {
  Cell cells[SCREEN_ROWS][SCREEN_COLUMNS];
  bool dirty[SCREEN_ROWS][SCREEN_COLUMNS] = {};  // changed since the renderer last sent it
  bool row_dirty[SCREEN_ROWS] = {};  // some cell of the row may be dirty: rows without are skipped
  bool any_dirty = true;
  int16_t window = -1;  // handle of the status window once open
  uint8_t interior_role = ROLE_TEXT;
  uint8_t frame_role = ROLE_TEXT;
  char frame_characters[12] = {};
  const char* titles[3] = {nullptr, nullptr, nullptr};  // by edge; held by reference
  uint8_t title_roles[3] = {0, 0, 0};
  int pending_bells = 0;  // bells the renderer has yet to sound
};

// Opens the one framed window (WINDOW_ROWS x WINDOW_COLUMNS, the only size there
// is) with its frame drawn: the window handle, negative for any other size or a
// frame of too few characters.
int16_t open_status_window(Screen& screen, int rows, int columns, uint8_t interior_role,
                           uint8_t frame_role, const char* frame_characters);
// Puts `title` into the frame's top (EDGE_TOP) or bottom edge at `position`
// (TITLE_CENTRED, the only position); held by reference. Negative for an unknown
// window, edge or position.
int16_t set_window_title(Screen& screen, int16_t window, int edge, int position, uint8_t role,
                         const char* title);
// Window coordinates: row 0-22, column 0-77. No wrap: after column 77 every further
// character overwrites that cell. Cells after the text keep what they showed.
int16_t put_text(Screen& screen, int16_t window, int row, int column, uint8_t role,
                 const char* text);
// `length` bytes at window coordinates, as put_text does with a text; a NUL among
// them is a cell like any other.
int16_t put_bytes(Screen& screen, int16_t window, int row, int column, uint8_t role,
                  const char* bytes, std::size_t length);
// One character at window coordinates, as put_text does with a text.
int16_t put_char(Screen& screen, int16_t window, int row, int column, uint8_t role, char ch);
// A printf-formatted text at window coordinates (put_text's rules).
int16_t print_at(Screen& screen, int row, int column, uint8_t role, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// One bell, sounded by the renderer with the next changes.
void beep(Screen& screen);

// The cell at window coordinates (row, column) and at screen coordinates.
const Cell& window_cell(const Screen& screen, int row, int column);
const Cell& screen_cell(const Screen& screen, int row, int column);

}  // namespace velmorad::console
