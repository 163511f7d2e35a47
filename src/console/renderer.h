// Shows the cell store on the screen: through ncursesw on a Linux terminal
// (renderer.cpp, the only file that uses curses), through the console API on
// Windows (renderer_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "console/cells.h"
#include "renderer_platform.h"

namespace velmorad::console {

// The part of the record the loop reads and sets, and the part only the platform's
// renderer knows (`renderer_platform.h` from the platform's folder, which the build
// puts on the include path: curses/ on Linux, win32/ on Windows).
struct Renderer {
  bool open = false;
  // Changes of the cell store held back for the next frame, since this ms_clock
  // time (-1: none held).
  int64_t held_since_ms = -1;
  // When the screen last got an update (-1: not yet).
  int64_t flushed_at_ms = -1;
  RendererPlatform platform;
};

// Takes over the terminal (the console on Windows). False, with a one-line reason
// in `error`, when there is no usable one (standard output not a terminal, an
// unknown TERM; no console).
bool renderer_open(Renderer& renderer, std::string& error);
// Sends the changed cells and any pending bells to the terminal.
void renderer_flush(Renderer& renderer, Screen& screen);
// Sends every cell again (after a resize or a lost screen).
void renderer_repaint(Renderer& renderer, Screen& screen);
// The descriptor that becomes readable on key input; -1 on Windows, where the
// console's input is a handle.
int renderer_input_fd(const Renderer& renderer);
// What the platform's wait waits on for key input: the descriptor on Linux, the
// console input HANDLE on Windows (signalled while input events wait); -1 while
// the renderer is not open.
intptr_t renderer_input_handle(const Renderer& renderer);
// Appends the key bytes waiting on the terminal to `bytes` (on Windows the console's
// key events spelled as a terminal sends them); sets `resized` when the terminal
// changed size.
void renderer_read_input(Renderer& renderer, std::string& bytes, bool& resized);
// The byte string the terminal sends for a terminfo key capability ("kf10",
// "kf58"), or an empty string; on Windows the spelling renderer_read_input gives.
std::string renderer_key_string(const char* capability);
// Gives the terminal back: blank, default colours, cursor visible at the top-left.
void renderer_close(Renderer& renderer);

}  // namespace velmorad::console
