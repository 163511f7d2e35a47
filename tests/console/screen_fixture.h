// The start-up screen as the bridge draws it, and readers of the cell store.
#pragma once

#include <memory>
#include <string>

#include "console/cells.h"
#include "console/status_screen.h"
#include "base/records.h"
#include "base/settings.h"

namespace velmorad::console::testing {

// The status line's text at start-up and after Alt-R.
constexpr const char* STARTUP_MESSAGE = "TARNEL Initialized, waiting for transaction";

// Opens the window and draws it in the order of the bridge's start-up.
inline void draw_startup_screen(Screen& screen, const base::LinkSettings& settings,
                                const base::TransactionRecord& current,
                                const base::TransactionRecord& last) {
  open_status_window(screen, WINDOW_ROWS, WINDOW_COLUMNS, ROLE_TEXT, ROLE_TEXT, FRAME_CHARACTERS);
  set_window_title(screen, screen.window, EDGE_TOP, TITLE_CENTRED, ROLE_TITLE, TOP_TITLE);
  set_window_title(screen, screen.window, EDGE_BOTTOM, TITLE_CENTRED, ROLE_KEYHELP, KEY_HELP);
  draw_whole_screen(screen, settings, current, last, STARTUP_MESSAGE);
}

// The Alt-R redraw.
inline void redraw(Screen& screen, const base::LinkSettings& settings,
                   const base::TransactionRecord& current, const base::TransactionRecord& last) {
  draw_whole_screen(screen, settings, current, last, STARTUP_MESSAGE);
}

// Codes of `length` window cells from (row, column), as bytes.
inline std::string window_text(const Screen& screen, int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length; ++i) {
    text.push_back(static_cast<char>(window_cell(screen, row, column + i).code));
  }
  return text;
}

inline std::string screen_text(const Screen& screen, int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length; ++i) {
    text.push_back(static_cast<char>(screen_cell(screen, row, column + i).code));
  }
  return text;
}

// True when every one of `length` screen cells from (row, column) has `role`.
inline bool screen_roles_are(const Screen& screen, int row, int column, int length, uint8_t role) {
  for (int i = 0; i < length; ++i) {
    if (screen_cell(screen, row, column + i).role != role) return false;
  }
  return true;
}

inline bool window_roles_are(const Screen& screen, int row, int column, int length, uint8_t role) {
  return screen_roles_are(screen, row + 1, column + 1, length, role);
}

inline void clear_dirty(Screen& screen) {
  for (auto& row : screen.dirty) {
    for (bool& cell : row) cell = false;
  }
  screen.any_dirty = false;
}

inline int dirty_count(const Screen& screen) {
  int count = 0;
  for (const auto& row : screen.dirty) {
    for (bool cell : row) count += cell ? 1 : 0;
  }
  return count;
}

inline bool same_cells(const Screen& a, const Screen& b) {
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
      const Cell& x = a.cells[row][column];
      const Cell& y = b.cells[row][column];
      if (x.code != y.code || x.role != y.role) return false;
    }
  }
  return true;
}

inline std::string repeat(char ch, int count) { return std::string(static_cast<std::size_t>(count), ch); }

}  // namespace velmorad::console::testing
