#include "console/status_screen.h"

#include <cstring>

#include "base/records.h"
#include "base/settings.h"

namespace velmorad::console {

namespace {

constexpr int VALUE_OFFSET = 12;  // from a column's base to its values, past the colon
constexpr int FIRST_FIELD_ROW = 3;
constexpr int STATUS_ROW = 12;
constexpr int STATUS_COLUMN = 17;
constexpr int MARKER_ROW = 21;
constexpr int RESULT_ROW = 10;
constexpr int RESULT_COLUMN = 40;

// Every label is 11 characters, so the colons line up in columns 11 and 50.
constexpr const char* FIELD_LABELS[base::RECORD_SLOT_COUNT] = {
    "      Type:", "     Clerk:", "   Comment:", " Account #:", "Expiration:", "    Amount:",
};

constexpr const char* CONTACT_LINES[] = {
    "Quenvar Publications, Inc",
    "2240 Bramblewood Drive, Suite 140",
    "Fernhollow, OR 97099",
    "(503) 555-0174",
};
constexpr int CONTACT_ROW = 16;
constexpr int SETUP_ROW = 16;

constexpr std::size_t VALUE_WIDTH = 20;   // a record value's cells, the amount's "$" among them
constexpr std::size_t STATUS_WIDTH = 50;  // the status line's cells
constexpr std::size_t DECLINED_TEXT_WIDTH = 20;  // the result's text after "Result: "
constexpr std::size_t APPROVED_TEXT_WIDTH = 15;  // and after "Result: APPROVED "

// `prefix`, then `text` (up to its NUL, at most `limit` bytes), then blanks up to
// `width`, into `out`: the padded field a record value or the status line is drawn
// as, copied rather than formatted since it is drawn on every step. The length.
template <std::size_t N>
std::size_t padded_field(char (&out)[N], const char* prefix, const char* text, std::size_t limit,
                         std::size_t width) {
  static_assert(N >= 1, "room for the prefix");
  std::size_t length = std::strlen(prefix);
  std::memcpy(out, prefix, length);
  const std::size_t text_length = strnlen(text, limit < N - length ? limit : N - length);
  std::memcpy(out + length, text, text_length);
  length += text_length;
  const std::size_t padded = width < N ? width : N;
  if (length < padded) {
    std::memset(out + length, ' ', padded - length);
    length = padded;
  }
  return length;
}

}  // namespace

void draw_screen_text(Screen& screen, const base::LinkSettings& settings) {
  put_text(screen, CURRENT_WINDOW, 1, CURRENT_COLUMN, ROLE_TEXT, "Current transaction");
  put_text(screen, CURRENT_WINDOW, 1, LAST_COLUMN, ROLE_TEXT, "Last transaction");
  for (std::size_t i = 0; i < base::RECORD_SLOT_COUNT; ++i) {
    const int row = FIRST_FIELD_ROW + static_cast<int>(i);
    put_text(screen, CURRENT_WINDOW, row, CURRENT_COLUMN, ROLE_TEXT, FIELD_LABELS[i]);
    put_text(screen, CURRENT_WINDOW, row, LAST_COLUMN, ROLE_TEXT, FIELD_LABELS[i]);
  }
  put_text(screen, CURRENT_WINDOW, STATUS_ROW, 1, ROLE_TEXT, "Current Status:");
  // "Paramters" is the system's own spelling.
  put_text(screen, CURRENT_WINDOW, 14, 1, ROLE_HEADING, " Setup Paramters");
  put_text(screen, CURRENT_WINDOW, 14, LAST_COLUMN, ROLE_HEADING,
           "For information on this product");

  char directory[base::SETTINGS_DIRECTORY_SIZE + 1];
  const std::size_t length =
      strnlen(settings.transaction_directory, base::SETTINGS_DIRECTORY_SIZE);
  std::memcpy(directory, settings.transaction_directory, length);
  directory[length] = '\0';

  print_at(screen, SETUP_ROW, 1, ROLE_INFO, "     Serial Port = COM%d", settings.port_index + 1);
  print_at(screen, SETUP_ROW + 1, 1, ROLE_INFO, "    Port Address = 0x%x",
           static_cast<unsigned>(settings.port_address));
  print_at(screen, SETUP_ROW + 2, 1, ROLE_INFO, "        Port Irq = %02d", settings.irq);
  // Signed 32-bit division: truncates toward zero, as the stored value always has.
  print_at(screen, SETUP_ROW + 3, 1, ROLE_INFO, " Timeout Seconds = %ld",
           static_cast<long>(settings.timeout_ms / 1000));
  print_at(screen, SETUP_ROW + 4, 1, ROLE_INFO, " Trans Directory = %s", directory);

  int row = CONTACT_ROW;
  for (const char* line : CONTACT_LINES) {
    put_text(screen, CURRENT_WINDOW, row++, LAST_COLUMN, ROLE_INFO, line);
  }
}

void draw_record(Screen& screen, const base::TransactionRecord& record, int base_column,
                 uint8_t role) {
  for (std::size_t i = 0; i < base::RECORD_SLOT_COUNT; ++i) {
    // Padded to 20 cells and never cut: a longer value takes the cells it needs. A
    // slot is meant to hold a terminated string; the read is bounded all the same so
    // that a record filled by mistake cannot run past its slot.
    char field[1 + base::RECORD_SLOT_SIZE + VALUE_WIDTH];
    const std::size_t length = padded_field(field, i == base::SLOT_AMOUNT ? "$" : "", record.slots[i],
                                            base::RECORD_SLOT_SIZE, VALUE_WIDTH);
    const int row = FIRST_FIELD_ROW + static_cast<int>(i);
    put_bytes(screen, CURRENT_WINDOW, row, base_column + VALUE_OFFSET, role, field, length);
  }
}

void show_status(Screen& screen, const char* message, uint8_t role) {
  // Cut to the line's 50 cells and blank-padded over the old text.
  char field[STATUS_WIDTH];
  const std::size_t length = padded_field(field, "", message ? message : "", STATUS_WIDTH, STATUS_WIDTH);
  put_bytes(screen, CURRENT_WINDOW, STATUS_ROW, STATUS_COLUMN, role, field, length);
}

namespace {

// The result line's cells; the length.
std::size_t result_field(const char* answer_line, char (&field)[RESULT_LINE_SIZE]) {
  const std::size_t length = std::strlen(answer_line);
  // From the third character to the third-last: the answer form's quotes and the
  // line end are not shown.
  const char* text = length >= 4 ? answer_line + 2 : "";
  const std::size_t count = length >= 4 ? length - 4 : 0;
  const bool declined = base::answer_declined(answer_line);
  const char* prefix = declined ? "    Result: " : "    Result: APPROVED ";
  const std::size_t width = declined ? DECLINED_TEXT_WIDTH : APPROVED_TEXT_WIDTH;
  return padded_field(field, prefix, text, count < width ? count : width,
                      std::strlen(prefix) + width);
}

}  // namespace

void format_result_line(const char* answer_line, char* out, std::size_t out_size) {
  if (out_size == 0) return;
  char field[RESULT_LINE_SIZE];
  std::size_t length = result_field(answer_line, field);
  if (length > out_size - 1) length = out_size - 1;
  std::memcpy(out, field, length);
  out[length] = '\0';
}

void show_result(Screen& screen, const char* answer_line) {
  char field[RESULT_LINE_SIZE];
  const std::size_t length = result_field(answer_line, field);
  put_bytes(screen, CURRENT_WINDOW, RESULT_ROW, RESULT_COLUMN, ROLE_TEXT, field, length);
}

void advance_marker(Screen& screen, Marker& marker, int seconds_now) {
  if (seconds_now == marker.remembered_seconds) return;
  marker.remembered_seconds = seconds_now;
  put_char(screen, CURRENT_WINDOW, MARKER_ROW, marker.column, ROLE_TEXT, ' ');
  uint8_t glyph;
  // At each end the marker turns in place, so it shows twice in columns 2 and 76.
  if (marker.direction == 1) {
    if (marker.column > 75) {
      marker.direction = 0;
    } else {
      ++marker.column;
    }
    glyph = MARKER_RIGHT;
  } else {
    if (marker.column < 3) {
      marker.direction = 1;
    } else {
      --marker.column;
    }
    glyph = MARKER_LEFT;
  }
  put_char(screen, CURRENT_WINDOW, MARKER_ROW, marker.column, ROLE_TITLE,
           static_cast<char>(glyph));
}

void draw_whole_screen(Screen& screen, const base::LinkSettings& settings,
                       const base::TransactionRecord& current, const base::TransactionRecord& last,
                       const char* status) {
  draw_screen_text(screen, settings);
  draw_record(screen, current, CURRENT_COLUMN, ROLE_TEXT);
  draw_record(screen, last, LAST_COLUMN, ROLE_TEXT);
  show_status(screen, status, ROLE_STATUS);
}

}  // namespace velmorad::console
