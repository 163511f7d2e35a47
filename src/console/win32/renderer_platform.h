// What the console renderer keeps of the Windows console it has taken over, and what
// it found there to put back at the end. The build puts this folder on the include
// path of the Windows build only; the handles are kept as pointers so that
// <windows.h> stays out of everything that holds a Renderer.
#pragma once

#include <cstdint>

namespace velmorad::console {

struct RendererPlatform {
  void* output = nullptr;  // the console's screen buffer (CONOUT$)
  void* input = nullptr;   // the console's input (CONIN$), waitable
  // The visible window of the console in cells, read at the start and again on
  // every repaint: the cells beyond 80 x 25 are filled in the outside role.
  int window_columns = 0;
  int window_rows = 0;
  // Every cell has gone out since the console was taken over: until then a flush
  // sends them all, marked or not.
  bool painted = false;
  // Found when the console was taken over, put back when it is given back.
  uint32_t saved_input_mode = 0;
  uint16_t saved_attributes = 0;  // the console's own colours: the blank screen at the end
  uint32_t saved_cursor_size = 25;
  bool buffer_grown = false;      // the buffer was smaller than 80 x 25 and was grown
  int16_t saved_buffer_columns = 0;
  int16_t saved_buffer_rows = 0;
};

}  // namespace velmorad::console
