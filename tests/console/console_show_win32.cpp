// The console test's program on screen: opens the renderer on its console, shows
// the start-up screen and acts on the keys it reads as the bridge does (Alt-R
// redraws, Alt-F10 blanks the status line, Alt-Esc gives the console back, any
// other key beeps). What it sees goes to show.log in the current folder, one line
// each, after the screen shows it:
//   READY <process id>   the screen is drawn; the checker may attach
//   KEY 0x<value>        a key was read and acted on
//   RESIZED              the console changed size and was repainted
//   CLOSED               the console was given back
// After CLOSED it waits for a file named release before it ends, so that the
// checker can look at the console it left.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/keys.h"
#include "base/records.h"
#include "base/settings.h"
#include "console/renderer.h"
#include "console/screen_fixture.h"

namespace {

using namespace velmorad;

constexpr int64_t SAFETY_LIMIT_MS = 120000;  // ends a run nobody drives, never a measure
constexpr int EXIT_OPEN_FAILED = 3;
constexpr int EXIT_GAVE_UP = 4;

std::FILE* log_file = nullptr;

void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(log_file, format, arguments);
  va_end(arguments);
  std::fputc('\n', log_file);
  std::fflush(log_file);
}

bool wait_for_release() {
  const int64_t give_up = base::ms_clock() + SAFETY_LIMIT_MS;
  while (GetFileAttributesW(L"release") == INVALID_FILE_ATTRIBUTES) {
    if (base::ms_clock() > give_up) return false;
    Sleep(20);
  }
  return true;
}

}  // namespace

int main() {
  // Binary: the test reads the lines on Linux, ended by LF alone.
  log_file = std::fopen("show.log", "wb");
  if (log_file == nullptr) return EXIT_OPEN_FAILED;
  console::Renderer renderer;
  std::string error;
  if (!console::renderer_open(renderer, error)) {
    say("OPEN FAILED %s", error.c_str());
    return EXIT_OPEN_FAILED;
  }
  auto screen = std::make_unique<console::Screen>();
  const base::LinkSettings settings;
  const base::TransactionRecord blank {};
  console::testing::draw_startup_screen(*screen, settings, blank, blank);
  console::renderer_flush(renderer, *screen);

  base::KeyDecoder decoder;
  decoder.f10 = console::renderer_key_string("kf10");
  decoder.alt_f10 = console::renderer_key_string("kf58");
  say("READY %lu", static_cast<unsigned long>(GetCurrentProcessId()));

  const int64_t give_up = base::ms_clock() + SAFETY_LIMIT_MS;
  bool quit = false;
  while (!quit) {
    const HANDLE input = reinterpret_cast<HANDLE>(console::renderer_input_handle(renderer));
    // Wakes for the keys, and for the escape delay of a lone ESC.
    WaitForSingleObject(input, 20);
    std::string bytes;
    bool resized = false;
    console::renderer_read_input(renderer, bytes, resized);
    const int64_t now = base::ms_clock();
    base::key_decoder_feed_chunk(decoder, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    base::key_decoder_expire(decoder, now);
    if (resized) console::renderer_repaint(renderer, *screen);
    std::vector<uint16_t> keys;
    while (base::key_waiting(decoder)) {
      const uint16_t key = base::read_key(decoder);
      keys.push_back(key);
      if (key == base::KEYV_ALT_ESC) {
        quit = true;
        break;
      }
      if (key == base::KEYV_ALT_R) {
        console::testing::redraw(*screen, settings, blank, blank);
      } else if (key == base::KEYV_ALT_F10) {
        console::show_status(*screen, " ", console::ROLE_STATUS);
      } else {
        console::beep(*screen);
      }
    }
    console::renderer_flush(renderer, *screen);
    if (resized) say("RESIZED");
    for (uint16_t key : keys) say("KEY 0x%04x", key);
    if (!quit && now > give_up) {
      say("GAVE UP");
      console::renderer_close(renderer);
      return EXIT_GAVE_UP;
    }
  }
  console::renderer_close(renderer);
  say("CLOSED");
  return wait_for_release() ? 0 : EXIT_GAVE_UP;
}
