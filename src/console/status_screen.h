// The status screen's drawing: fixed texts, record columns, status line, marker.
#pragma once

#include <cstdint>

#include "console/cells.h"

namespace velmorad::base {
struct LinkSettings;
struct TransactionRecord;
}

namespace velmorad::console {

constexpr const char* TOP_TITLE = "Quenvar Halcrest";
constexpr const char* KEY_HELP =
    "Press ALT-ESC to quit, ALT-F10 clear status, ALT-R Refresh screen";
constexpr const char* STARTUP_MESSAGE = "TARNEL Initialized, waiting for transaction";

constexpr uint8_t MARKER_RIGHT = 0xAF;
constexpr uint8_t MARKER_LEFT = 0xAE;

struct Marker {
  int16_t column = 2;
  int16_t direction = 1;  // 1 moving right, 0 moving left
  int remembered_seconds = -1;
};

void draw_screen_text(Screen& screen, const base::LinkSettings& settings);
void draw_record(Screen& screen, const base::TransactionRecord& record, int base_column,
                 uint8_t role);
void show_status(Screen& screen, const char* message, uint8_t role);
// Moves the marker one step when `seconds_now` differs from the remembered value.
void advance_marker(Screen& screen, Marker& marker, int seconds_now);

}  // namespace velmorad::console
