// The status screen's drawing: fixed texts, record columns, status line, marker.
#pragma once

#include <cstddef>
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

constexpr uint8_t MARKER_RIGHT = 0xAF;
constexpr uint8_t MARKER_LEFT = 0xAE;

struct Marker {
  int16_t column = 2;
  int16_t direction = 1;  // 1 moving right, 0 moving left
  int remembered_seconds = -1;
};

// The column where the current record's labels begin, and the last record's.
constexpr int CURRENT_COLUMN = 1;
constexpr int LAST_COLUMN = 40;

// Every fixed text of the window: labels, headings, the port settings, contacts.
void draw_screen_text(Screen& screen, const base::LinkSettings& settings);
// The six values of `record` beside the labels that begin at `base_column`.
void draw_record(Screen& screen, const base::TransactionRecord& record, int base_column,
                 uint8_t role);
// The status line rewritten with `message` (blank-padded over the old text).
void show_status(Screen& screen, const char* message, uint8_t role);
// The whole window but its titles, result line and marker: fixed texts, both
// records and `status` on the status line. Start-up and Alt-R draw this way.
void draw_whole_screen(Screen& screen, const base::LinkSettings& settings,
                       const base::TransactionRecord& current, const base::TransactionRecord& last,
                       const char* status);
// The result line for an answer line as read from the file (its LF included when
// it had one): "    Result: %-20.20s" when the status letter is N, else
// "    Result: APPROVED %-15.15s", with the text between the status letter and the
// last two characters; cut to `out_size` - 1 bytes and terminated.
constexpr std::size_t RESULT_LINE_SIZE = 37;  // the longer form and its NUL
void format_result_line(const char* answer_line, char* out, std::size_t out_size);
// The result line for `answer_line` drawn in its place below the records.
void show_result(Screen& screen, const char* answer_line);
// Moves the marker one step when `seconds_now` differs from the remembered value.
void advance_marker(Screen& screen, Marker& marker, int seconds_now);

}  // namespace velmorad::console
