// The renderer on a Windows console, through the console API: the cells go out
// with WriteConsoleOutputW and the keys come in with ReadConsoleInputW. Wine's
// console, as on a text terminal, interprets no VT sequences, and the API works
// alike on both.
#include "console/renderer.h"

#include <windows.h>

#include <string>

#include "console/console_cells_win32.h"
#include "console/key_events_win32.h"
#include "console/palette.h"

namespace velmorad::console {

namespace {

// A console has its sixteen colours always.
constexpr Palette CONSOLE_PALETTE = PALETTE_COLOUR;

HANDLE handle_of(void* handle) { return static_cast<HANDLE>(handle); }

// The system's reason for the last failure, on one line.
std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  for (DWORD i = 0; i < length; ++i) {
    const wchar_t ch = text[i];
    if (ch == L'\r' || ch == L'\n') continue;
    reason += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
  }
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
  if (reason.empty()) reason = "error " + std::to_string(code);
  return reason;
}

HANDLE open_console_file(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

void close_handles(RendererPlatform& platform) {
  if (platform.output != nullptr) CloseHandle(handle_of(platform.output));
  if (platform.input != nullptr) CloseHandle(handle_of(platform.input));
  platform.output = nullptr;
  platform.input = nullptr;
}

// The visible window's size in cells, as the console has it now.
void read_window_size(RendererPlatform& platform) {
  CONSOLE_SCREEN_BUFFER_INFO info {};
  if (!GetConsoleScreenBufferInfo(handle_of(platform.output), &info)) return;
  platform.window_columns = info.srWindow.Right - info.srWindow.Left + 1;
  platform.window_rows = info.srWindow.Bottom - info.srWindow.Top + 1;
}

// The screen sits at the buffer's top-left: a buffer smaller than 80 x 25 is grown
// to hold it, and the window is brought there. A console that keeps its window
// where it is (one on a terminal, whose size the terminal decides) still shows
// the cells at the top-left of its buffer.
void place_screen(RendererPlatform& platform, const CONSOLE_SCREEN_BUFFER_INFO& info) {
  const HANDLE output = handle_of(platform.output);
  if (info.dwSize.X < SCREEN_COLUMNS || info.dwSize.Y < SCREEN_ROWS) {
    COORD size = info.dwSize;
    if (size.X < SCREEN_COLUMNS) size.X = SCREEN_COLUMNS;
    if (size.Y < SCREEN_ROWS) size.Y = SCREEN_ROWS;
    if (SetConsoleScreenBufferSize(output, size)) {
      platform.buffer_grown = true;
      platform.saved_buffer_columns = info.dwSize.X;
      platform.saved_buffer_rows = info.dwSize.Y;
    }
  }
  const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left);
  const SHORT height = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top);
  const SMALL_RECT top_left {0, 0, width, height};
  // Refused where the window cannot move (Wine on a terminal): it is there already.
  SetConsoleWindowInfo(output, TRUE, &top_left);
  read_window_size(platform);
}

void set_cursor_visible(const RendererPlatform& platform, bool visible) {
  CONSOLE_CURSOR_INFO cursor {};
  cursor.dwSize = platform.saved_cursor_size;
  cursor.bVisible = visible ? TRUE : FALSE;
  SetConsoleCursorInfo(handle_of(platform.output), &cursor);
}

// Writes one row's cells from `from` to `to` (inclusive) of the cell store.
// WriteConsoleOutputW clips what lies beyond the buffer. A console gone takes
// every later write with it; its loss shows on the input side, as a terminal's does.
void write_row(const RendererPlatform& platform, const Screen& screen, int row, int from, int to) {
  CHAR_INFO cells[SCREEN_COLUMNS];
  for (int column = from; column <= to; ++column) {
    cells[column - from] = console_cell(CONSOLE_PALETTE, screen.cells[row][column]);
  }
  const COORD size {static_cast<SHORT>(to - from + 1), 1};
  SMALL_RECT region {static_cast<SHORT>(from), static_cast<SHORT>(row), static_cast<SHORT>(to),
                     static_cast<SHORT>(row)};
  WriteConsoleOutputW(handle_of(platform.output), cells, size, COORD {0, 0}, &region);
}

// The console cells beyond the 80 x 25 screen, blank in the role of the cells
// outside the window.
void fill_beyond_screen(const RendererPlatform& platform) {
  const HANDLE output = handle_of(platform.output);
  const CHAR_INFO blank = console_cell(CONSOLE_PALETTE, Cell {' ', ROLE_SCREEN});
  for (int row = 0; row < platform.window_rows; ++row) {
    const int from = row < SCREEN_ROWS ? SCREEN_COLUMNS : 0;
    const int count = platform.window_columns - from;
    if (count <= 0) continue;
    DWORD written = 0;
    const COORD start {static_cast<SHORT>(from), static_cast<SHORT>(row)};
    FillConsoleOutputCharacterW(output, blank.Char.UnicodeChar, static_cast<DWORD>(count), start,
                                &written);
    FillConsoleOutputAttribute(output, blank.Attributes, static_cast<DWORD>(count), start, &written);
  }
}

void ring_bells(const RendererPlatform& platform, Screen& screen) {
  // The console sounds BEL written as text (processed output) without moving the
  // hidden cursor.
  for (; screen.pending_bells > 0; --screen.pending_bells) {
    DWORD written = 0;
    WriteConsoleW(handle_of(platform.output), L"\a", 1, &written, nullptr);
  }
}

// Marks every cell of the store for the next flush.
void mark_all_cells(Screen& screen) {
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    for (int column = 0; column < SCREEN_COLUMNS; ++column) screen.dirty[row][column] = true;
    screen.row_dirty[row] = true;
  }
  screen.any_dirty = true;
}

}  // namespace

bool renderer_open(Renderer& renderer, std::string& error) {
  if (renderer.open) return true;
  RendererPlatform& platform = renderer.platform;
  // The console itself, whatever standard output and input were redirected to.
  const HANDLE output = open_console_file(L"CONOUT$");
  if (output == INVALID_HANDLE_VALUE) {
    error = "there is no console to draw on (CONOUT$: " + last_error_text() + ")";
    return false;
  }
  platform.output = output;
  const HANDLE input = open_console_file(L"CONIN$");
  if (input == INVALID_HANDLE_VALUE) {
    error = "the console's keyboard cannot be read (CONIN$: " + last_error_text() + ")";
    close_handles(platform);
    return false;
  }
  platform.input = input;

  CONSOLE_SCREEN_BUFFER_INFO info {};
  CONSOLE_CURSOR_INFO cursor {};
  DWORD input_mode = 0;
  if (!GetConsoleScreenBufferInfo(output, &info) || !GetConsoleCursorInfo(output, &cursor) ||
      !GetConsoleMode(input, &input_mode)) {
    error = "the console cannot be taken over: " + last_error_text();
    close_handles(platform);
    return false;
  }
  platform.saved_attributes = info.wAttributes;
  platform.saved_cursor_size = cursor.dwSize;
  platform.saved_input_mode = input_mode;
  platform.buffer_grown = false;
  platform.painted = false;

  // Keys as they are pressed, unechoed, Ctrl-C among them as a raw terminal gives
  // it; a change of the buffer's size as an event. The extended flags without
  // quick edit keep a mouse selection from holding the screen's updates back.
  if (!SetConsoleMode(input, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS)) {
    error = "the console's keyboard cannot be set up: " + last_error_text();
    close_handles(platform);
    return false;
  }
  place_screen(platform, info);
  set_cursor_visible(platform, false);
  renderer.held_since_ms = -1;
  renderer.flushed_at_ms = -1;
  renderer.open = true;
  fill_beyond_screen(platform);
  return true;
}

void renderer_flush(Renderer& renderer, Screen& screen) {
  RendererPlatform& platform = renderer.platform;
  if (!renderer.open) return;
  if (!platform.painted) {
    mark_all_cells(screen);
    platform.painted = true;
  }
  // Called on every pass of the loop: an idle pass costs no console call.
  if (!screen.any_dirty && screen.pending_bells == 0) return;
  if (screen.any_dirty) {
    for (int row = 0; row < SCREEN_ROWS; ++row) {
      if (!screen.row_dirty[row]) continue;
      screen.row_dirty[row] = false;
      int from = -1;
      int to = -1;
      for (int column = 0; column < SCREEN_COLUMNS; ++column) {
        if (!screen.dirty[row][column]) continue;
        screen.dirty[row][column] = false;
        if (from < 0) from = column;
        to = column;
      }
      if (from >= 0) write_row(platform, screen, row, from, to);
    }
    screen.any_dirty = false;
  }
  ring_bells(platform, screen);
}

void renderer_repaint(Renderer& renderer, Screen& screen) {
  if (!renderer.open) return;
  read_window_size(renderer.platform);
  fill_beyond_screen(renderer.platform);
  mark_all_cells(screen);
  renderer_flush(renderer, screen);
}

int renderer_input_fd(const Renderer&) { return -1; }

intptr_t renderer_input_handle(const Renderer& renderer) {
  return renderer.open ? reinterpret_cast<intptr_t>(renderer.platform.input) : -1;
}

void renderer_read_input(Renderer& renderer, std::string& bytes, bool& resized) {
  if (!renderer.open) return;
  const HANDLE input = handle_of(renderer.platform.input);
  for (;;) {
    // ReadConsoleInputW waits when nothing is there: look first.
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(input, &waiting) || waiting == 0) return;
    INPUT_RECORD record {};
    DWORD got = 0;
    if (!ReadConsoleInputW(input, &record, 1, &got) || got == 0) return;
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      resized = true;
    } else if (record.EventType == KEY_EVENT) {
      if (spell_key_event(record.Event.KeyEvent, bytes) == KEY_SPELLING_ENDS_READ) return;
    }
    // Mouse, focus and menu events are not the bridge's.
  }
}

std::string renderer_key_string(const char* capability) {
  if (capability == nullptr) return "";
  const std::string name = capability;
  if (name == "kf10") return CONSOLE_F10;
  if (name == "kf58") return CONSOLE_ALT_F10;
  return "";
}

void renderer_close(Renderer& renderer) {
  if (!renderer.open) return;
  RendererPlatform& platform = renderer.platform;
  const HANDLE output = handle_of(platform.output);
  // Each step is tried whatever the one before gave: a console half given back is
  // better than one left as the bridge had it.
  // The extended flags let the saved quick-edit and insert bits take effect again.
  SetConsoleMode(handle_of(platform.input), platform.saved_input_mode | ENABLE_EXTENDED_FLAGS);
  if (platform.buffer_grown) {
    SetConsoleScreenBufferSize(output, COORD {platform.saved_buffer_columns, platform.saved_buffer_rows});
  }
  // Blank in the console's own colours, the cursor visible at the top-left.
  CONSOLE_SCREEN_BUFFER_INFO info {};
  if (GetConsoleScreenBufferInfo(output, &info)) {
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    FillConsoleOutputCharacterW(output, L' ', cells, COORD {0, 0}, &written);
    FillConsoleOutputAttribute(output, platform.saved_attributes, cells, COORD {0, 0}, &written);
  }
  SetConsoleTextAttribute(output, platform.saved_attributes);
  SetConsoleCursorPosition(output, COORD {0, 0});
  set_cursor_visible(platform, true);
  close_handles(platform);
  renderer.open = false;
}

}  // namespace velmorad::console
