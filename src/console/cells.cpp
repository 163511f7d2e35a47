#include "console/cells.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velmorad::console {

namespace {

constexpr int16_t WINDOW_HANDLE = 1;
constexpr int16_t ERROR_OUTSIDE = -1;   // position outside the interior
constexpr int16_t ERROR_ARGUMENT = -2;  // no such window, edge or title position

// Longer than anything the bridge formats (a status message is cut to 50, a record
// value is at most 24 characters, a settings line well under 100); a longer text
// is cut here, and the no-wrap rule would fold it into column 77 anyway.
constexpr std::size_t PRINT_BUFFER_SIZE = 512;

enum FrameChar { FRAME_H = 0, FRAME_V, FRAME_TL, FRAME_TR, FRAME_BR, FRAME_BL };

// The renderer sends only what changed, so a write that leaves a cell as it was
// must not mark it.
void set_cell(Screen& screen, int row, int column, uint8_t code, uint8_t role) {
  Cell& cell = screen.cells[row][column];
  if (cell.code == code && cell.role == role) return;
  cell.code = code;
  cell.role = role;
  screen.dirty[row][column] = true;
  screen.row_dirty[row] = true;
  screen.any_dirty = true;
}

uint8_t frame_char(const Screen& screen, FrameChar which) {
  return static_cast<uint8_t>(screen.frame_characters[which]);
}

// One whole top or bottom edge: horizontal lines around the title, which sits at
// the centred offset and is cut at the edge's 78 cells.
void draw_edge(Screen& screen, int edge) {
  const int row = edge == EDGE_TOP ? 0 : WINDOW_ROWS + 1;
  const char* title = screen.titles[edge];
  const int length = title ? static_cast<int>(std::strlen(title)) : 0;
  int offset = (WINDOW_COLUMNS - length) / 2;
  if (offset < 0) offset = 0;
  const uint8_t line = frame_char(screen, FRAME_H);
  for (int i = 0; i < WINDOW_COLUMNS; ++i) {
    const int title_index = i - offset;
    if (title_index >= 0 && title_index < length) {
      set_cell(screen, row, i + 1, static_cast<uint8_t>(title[title_index]),
               screen.title_roles[edge]);
    } else {
      set_cell(screen, row, i + 1, line, screen.frame_role);
    }
  }
}

void draw_frame(Screen& screen) {
  const int bottom = WINDOW_ROWS + 1;
  const int right = WINDOW_COLUMNS + 1;
  const uint8_t role = screen.frame_role;
  set_cell(screen, 0, 0, frame_char(screen, FRAME_TL), role);
  set_cell(screen, 0, right, frame_char(screen, FRAME_TR), role);
  set_cell(screen, bottom, right, frame_char(screen, FRAME_BR), role);
  set_cell(screen, bottom, 0, frame_char(screen, FRAME_BL), role);
  for (int row = 1; row < bottom; ++row) {
    set_cell(screen, row, 0, frame_char(screen, FRAME_V), role);
    set_cell(screen, row, right, frame_char(screen, FRAME_V), role);
  }
  draw_edge(screen, EDGE_TOP);
  draw_edge(screen, EDGE_BOTTOM);
}

bool window_ok(const Screen& screen, int16_t window) {
  return screen.window > 0 && (window == CURRENT_WINDOW || window == screen.window);
}

bool inside(int row, int column) {
  return row >= 0 && row < WINDOW_ROWS && column >= 0 && column < WINDOW_COLUMNS;
}

// Writing rules shared by every text write: one cell per byte, nothing
// interpreted, and no wrap: the last column takes every byte that does not fit, so
// it ends up showing the last of them.
void write_bytes(Screen& screen, int row, int column, uint8_t role, const char* text,
                 std::size_t length) {
  if (length == 0) return;
  const std::size_t room = static_cast<std::size_t>(WINDOW_COLUMNS - column);
  const std::size_t fitting = length < room ? length : room;
  // The record values and the status line are written over on nearly every step,
  // mostly with what they already hold: compare cell by cell, and mark the row and
  // the screen once.
  Cell* cells = &screen.cells[row + 1][column + 1];
  bool* dirty = &screen.dirty[row + 1][column + 1];
  bool changed = false;
  for (std::size_t i = 0; i < fitting; ++i) {
    const uint8_t code = static_cast<uint8_t>(text[i]);
    if (cells[i].code == code && cells[i].role == role) continue;
    cells[i].code = code;
    cells[i].role = role;
    dirty[i] = true;
    changed = true;
  }
  if (changed) {
    screen.row_dirty[row + 1] = true;
    screen.any_dirty = true;
  }
  if (length > fitting) {
    set_cell(screen, row + 1, WINDOW_COLUMNS, static_cast<uint8_t>(text[length - 1]), role);
  }
}

}  // namespace

int16_t open_status_window(Screen& screen, int rows, int columns, uint8_t interior_role,
                           uint8_t frame_role, const char* frame_characters) {
  if (rows != WINDOW_ROWS || columns != WINDOW_COLUMNS || frame_characters == nullptr ||
      std::strlen(frame_characters) < FRAME_BL + 1) {
    return ERROR_ARGUMENT;
  }
  screen.interior_role = interior_role;
  screen.frame_role = frame_role;
  std::memset(screen.frame_characters, 0, sizeof screen.frame_characters);
  std::strncpy(screen.frame_characters, frame_characters, sizeof screen.frame_characters - 1);
  for (int edge = 0; edge < 3; ++edge) {
    screen.titles[edge] = nullptr;
    screen.title_roles[edge] = 0;
  }
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
      screen.cells[row][column] = Cell{' ', ROLE_SCREEN};
    }
  }
  for (int row = 0; row < WINDOW_ROWS; ++row) {
    for (int column = 0; column < WINDOW_COLUMNS; ++column) {
      screen.cells[row + 1][column + 1] = Cell{0, interior_role};
    }
  }
  draw_frame(screen);
  // The window takes over a terminal whose contents are unknown: send it all.
  for (auto& row : screen.dirty) {
    for (bool& cell : row) cell = true;
  }
  for (bool& row : screen.row_dirty) row = true;
  screen.any_dirty = true;
  screen.window = WINDOW_HANDLE;
  return screen.window;
}

int16_t set_window_title(Screen& screen, int16_t window, int edge, int position, uint8_t role,
                         const char* title) {
  if (!window_ok(screen, window) || (edge != EDGE_TOP && edge != EDGE_BOTTOM) ||
      position != TITLE_CENTRED) {
    return ERROR_ARGUMENT;
  }
  screen.titles[edge] = title;
  screen.title_roles[edge] = role;
  draw_frame(screen);
  return 0;
}

int16_t put_text(Screen& screen, int16_t window, int row, int column, uint8_t role,
                 const char* text) {
  if (!window_ok(screen, window) || text == nullptr) return ERROR_ARGUMENT;
  if (!inside(row, column)) return ERROR_OUTSIDE;
  write_bytes(screen, row, column, role, text, std::strlen(text));
  return 0;
}

int16_t put_bytes(Screen& screen, int16_t window, int row, int column, uint8_t role,
                  const char* bytes, std::size_t length) {
  if (!window_ok(screen, window) || (bytes == nullptr && length > 0)) return ERROR_ARGUMENT;
  if (!inside(row, column)) return ERROR_OUTSIDE;
  write_bytes(screen, row, column, role, bytes, length);
  return 0;
}

int16_t put_char(Screen& screen, int16_t window, int row, int column, uint8_t role, char ch) {
  if (!window_ok(screen, window)) return ERROR_ARGUMENT;
  if (!inside(row, column)) return ERROR_OUTSIDE;
  write_bytes(screen, row, column, role, &ch, 1);
  return 0;
}

int16_t print_at(Screen& screen, int row, int column, uint8_t role, const char* format, ...) {
  if (!window_ok(screen, CURRENT_WINDOW) || format == nullptr) return ERROR_ARGUMENT;
  if (!inside(row, column)) return ERROR_OUTSIDE;
  char buffer[PRINT_BUFFER_SIZE];
  va_list values;
  va_start(values, format);
  const int formatted = std::vsnprintf(buffer, sizeof buffer, format, values);
  va_end(values);
  if (formatted < 0) return ERROR_ARGUMENT;
  write_bytes(screen, row, column, role, buffer, std::strlen(buffer));
  return 0;
}

void beep(Screen& screen) { ++screen.pending_bells; }

const Cell& window_cell(const Screen& screen, int row, int column) {
  return screen_cell(screen, row + 1, column + 1);
}

const Cell& screen_cell(const Screen& screen, int row, int column) {
  static const Cell outside{' ', ROLE_SCREEN};  // immutable stand-in, not state
  if (row < 0 || row >= SCREEN_ROWS || column < 0 || column >= SCREEN_COLUMNS) return outside;
  return screen.cells[row][column];
}

}  // namespace velmorad::console
