// The screen writes: any bytes at any position in any role, through every writer
// the bridge uses, against a screen opened and drawn as the bridge does it. A model
// of the cell store says which cells each write may change; every other cell, the
// frame above all, must stay as it was, and the status line is always 50 cells.
//
// Input: operations, each a byte that picks the writer followed by its arguments.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "console/cells.h"
#include "console/status_screen.h"
#include "base/records.h"
#include "base/settings.h"
#include "fuzz_support.h"

using velmorad::console::Cell;
using velmorad::console::Screen;
using velmorad::fuzz::escaped;
namespace console = velmorad::console;

namespace {

// Fuzzes the console writers by running them beside a second, simpler implementation of their
// rules. Start-up draws the real screen, whose cells are copied into a Model once the screen is
// opened. Each loop turn then takes one operation from the input, makes the real call, applies the
// same effect to the model through model_write or model_frame, and hands both to compare. Window
// positions start inside the frame, so window (row, column) is cell (row + 1, column + 1). The
// model is never reset between operations, so its updates must follow the order of the real calls.
constexpr int ROWS = console::SCREEN_ROWS;
constexpr int COLUMNS = console::SCREEN_COLUMNS;
constexpr int WINDOW_ROWS = console::WINDOW_ROWS;
constexpr int WINDOW_COLUMNS = console::WINDOW_COLUMNS;
constexpr std::size_t PRINT_TEXT_MAX = 400;  // well inside any formatting buffer
constexpr const char* STARTUP_MESSAGE = "TARNEL Initialized, waiting for transaction";

// The expected screen. Titles are indexed by edge and only borrowed, so their strings must outlive
// the model; a null title means a plain edge.
struct Model {
  Cell cells[ROWS][COLUMNS];
  const char* titles[3] = {nullptr, nullptr, nullptr};
  uint8_t title_roles[3] = {0, 0, 0};
  int16_t window = -1;
};

// Only chooses the word in compare's failure message; frame and interior cells are held to the
// same test.
bool is_frame(int row, int column) {
  return row == 0 || row == ROWS - 1 || column == 0 || column == COLUMNS - 1;
}

void model_set(Model& model, int row, int column, uint8_t code, uint8_t role) {
  model.cells[row][column].code = code;
  model.cells[row][column].role = role;
}

// The writing rule: one cell per byte from (row, column) on, no wrap, the last
// column taking every byte that does not fit; nothing at all outside the interior.
void model_write(Model& model, int row, int column, uint8_t role, const std::string& text) {
  // The range test comes before the + 1 below, so INT_MAX from pick_position is rejected rather
  // than overflowing.
  if (row < 0 || row >= WINDOW_ROWS || column < 0 || column >= WINDOW_COLUMNS) return;
  for (char c : text) {
    model_set(model, row + 1, column + 1, static_cast<uint8_t>(c), role);
    // The column sticks at the last one: "ABC" written at WINDOW_COLUMNS - 2 puts A there, then B
    // and C both into the last column, where C remains.
    if (column < WINDOW_COLUMNS - 1) ++column;
  }
}

// Rebuilds one horizontal edge between the corners from the remembered title, so a shorter title
// leaves nothing of a longer one behind.
void model_edge(Model& model, int edge) {
  const int row = edge == console::EDGE_TOP ? 0 : ROWS - 1;
  const char* title = model.titles[edge];
  const int length = title ? static_cast<int>(std::strlen(title)) : 0;
  // Integer division puts the spare cell of an odd gap on the right: a title 5 cells shorter than
  // the window starts at offset 2 and leaves 3 after it. A title longer than the window starts at
  // 0 and loses its tail.
  int offset = (WINDOW_COLUMNS - length) / 2;
  if (offset < 0) offset = 0;
  for (int i = 0; i < WINDOW_COLUMNS; ++i) {
    const int t = i - offset;
    if (t >= 0 && t < length) {
      model_set(model, row, i + 1, static_cast<uint8_t>(title[t]), model.title_roles[edge]);
    } else {
      model_set(model, row, i + 1, 0xCD, console::ROLE_TEXT);
    }
  }
}

// Redraws the whole frame from both stored titles, leaving the interior alone, so changing one
// title keeps the other.
void model_frame(Model& model) {
  model_set(model, 0, 0, 0xC9, console::ROLE_TEXT);
  model_set(model, 0, COLUMNS - 1, 0xBB, console::ROLE_TEXT);
  model_set(model, ROWS - 1, COLUMNS - 1, 0xBC, console::ROLE_TEXT);
  model_set(model, ROWS - 1, 0, 0xC8, console::ROLE_TEXT);
  for (int row = 1; row < ROWS - 1; ++row) {
    model_set(model, row, 0, 0xBA, console::ROLE_TEXT);
    model_set(model, row, COLUMNS - 1, 0xBA, console::ROLE_TEXT);
  }
  model_edge(model, console::EDGE_TOP);
  model_edge(model, console::EDGE_BOTTOM);
}

// Only lengthens: text already at or above the width comes back whole, and a caller that needs a
// cut must make it first.
std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

void compare(const Screen& screen, const Model& model, const std::string& what) {
  for (int row = 0; row < ROWS; ++row) {
    for (int column = 0; column < COLUMNS; ++column) {
      const Cell& got = screen.cells[row][column];
      const Cell& want = model.cells[row][column];
      if (got.code == want.code && got.role == want.role) continue;
      velmorad::fuzz::fail("%s: %s cell (%d, %d) is 0x%02x in role %u, expected 0x%02x in role %u",
                           what.c_str(), is_frame(row, column) ? "frame" : "screen", row, column,
                           got.code, got.role, want.code, want.role);
    }
  }
}

// Half of the choices are the current window. The arbitrary number may happen to equal a valid
// handle, so callers must judge the returned value, not assume which case produced it.
int16_t pick_window(FuzzedDataProvider& provider, int16_t handle) {
  switch (provider.ConsumeIntegralInRange(0, 7)) {
    case 0: return 0;
    case 1: return static_cast<int16_t>(handle + 1);
    case 2: return provider.ConsumeIntegral<int16_t>();
    case 3: return handle;
    default: return console::CURRENT_WINDOW;
  }
}

// Thirteen of sixteen choices fall in low to high, which the callers set two cells beyond the
// window on both sides; the rest try the limits of int and arbitrary values.
int pick_position(FuzzedDataProvider& provider, int low, int high) {
  switch (provider.ConsumeIntegralInRange(0, 15)) {
    case 0: return INT_MIN;
    case 1: return INT_MAX;
    case 2: return provider.ConsumeIntegral<int>();
    default: return provider.ConsumeIntegralInRange(low, high);
  }
}

// Cutting at the first NUL gives the model the same text the writer sees: the bytes a, b, NUL, c
// become "ab".
std::string take_text(FuzzedDataProvider& provider, std::size_t limit) {
  std::string bytes = provider.ConsumeRandomLengthString(limit);
  return std::string(bytes.c_str());  // the writers take NUL-terminated texts
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Heap-allocated so that any write past the cell store reaches ASan's red zone.
  std::unique_ptr<Screen> screen_storage(new Screen());
  Screen& screen = *screen_storage;
  velmorad::base::LinkSettings settings;
  std::strcpy(settings.transaction_directory, "/srv/icv/");

  // The screen as start-up leaves it.
  const int16_t handle = console::open_status_window(screen, WINDOW_ROWS, WINDOW_COLUMNS,
                                                     console::ROLE_TEXT, console::ROLE_TEXT,
                                                     console::FRAME_CHARACTERS);
  FUZZ_CHECK(handle > 0, "open_status_window gave %d", handle);
  console::set_window_title(screen, handle, console::EDGE_TOP, console::TITLE_CENTRED,
                            console::ROLE_TITLE, console::TOP_TITLE);
  console::set_window_title(screen, handle, console::EDGE_BOTTOM, console::TITLE_CENTRED,
                            console::ROLE_KEYHELP, console::KEY_HELP);
  velmorad::base::TransactionRecord empty{};
  console::draw_whole_screen(screen, settings, empty, empty, STARTUP_MESSAGE);

  Model model;
  // The interior is taken over as drawn, so start-up text is not checked here; it becomes the
  // baseline that later operations must preserve.
  std::memcpy(model.cells, screen.cells, sizeof model.cells);
  model.window = handle;
  model.titles[console::EDGE_TOP] = console::TOP_TITLE;
  model.title_roles[console::EDGE_TOP] = console::ROLE_TITLE;
  model.titles[console::EDGE_BOTTOM] = console::KEY_HELP;
  model.title_roles[console::EDGE_BOTTOM] = console::ROLE_KEYHELP;
  // Only the frame of this copy is recomputed, so the comparison below can differ in frame cells
  // alone.
  Model drawn = model;
  model_frame(drawn);
  compare(screen, drawn, "the frame after start-up");

  // A deque does not move its elements when it grows at the end, so the c_str pointers kept by the
  // screen and the model stay valid; a vector could move short strings and leave them dangling.
  std::deque<std::string> titles;  // titles are held by reference while the window lives
  // Picking the operation consumes at least one byte, so the loop ends. If the input runs out
  // midway, the provider returns range minimums, false and empty strings.
  while (provider.remaining_bytes() > 0) {
    const int op = provider.ConsumeIntegralInRange(0, 5);
    const uint8_t role = provider.ConsumeBool() ? provider.ConsumeIntegral<uint8_t>()
                                                : static_cast<uint8_t>(console::ROLE_STATUS);
    std::string what;
    switch (op) {
      case 0: {
        const int16_t window = pick_window(provider, handle);
        const int row = pick_position(provider, -2, WINDOW_ROWS + 1);
        const int column = pick_position(provider, -2, WINDOW_COLUMNS + 1);
        const std::string text = take_text(provider, 1000);
        console::put_text(screen, window, row, column, role, text.c_str());
        // For another window the model stays unchanged, so compare demands that the call wrote
        // nothing.
        if (window == console::CURRENT_WINDOW || window == handle) {
          model_write(model, row, column, role, text);
        }
        what = "put_text(" + std::to_string(window) + ", " + std::to_string(row) + ", " +
               std::to_string(column) + ", \"" + escaped(text) + "\")";
        break;
      }
      case 1: {
        const int16_t window = pick_window(provider, handle);
        const int row = pick_position(provider, -2, WINDOW_ROWS + 1);
        const int column = pick_position(provider, -2, WINDOW_COLUMNS + 1);
        const char ch = static_cast<char>(provider.ConsumeIntegral<uint8_t>());
        console::put_char(screen, window, row, column, role, ch);
        if (window == console::CURRENT_WINDOW || window == handle) {
          // A one-character string keeps its length even when ch is NUL, so the model expects a
          // cell with code 0 where a text would have ended.
          model_write(model, row, column, role, std::string(1, ch));
        }
        what = "put_char(" + std::to_string(window) + ", " + std::to_string(row) + ", " +
               std::to_string(column) + ", " + escaped(std::string(1, ch)) + ")";
        break;
      }
      case 2: {
        const int row = pick_position(provider, -2, WINDOW_ROWS + 1);
        const int column = pick_position(provider, -2, WINDOW_COLUMNS + 1);
        const std::string text = take_text(provider, PRINT_TEXT_MAX);
        // The fuzzed text goes in as an argument, never as the format, so percent signs must
        // appear unchanged. There is no window argument, so the model is updated unconditionally.
        console::print_at(screen, row, column, role, "%s", text.c_str());
        model_write(model, row, column, role, text);
        what = "print_at(" + std::to_string(row) + ", " + std::to_string(column) + ", \"%s\", \"" +
               escaped(text) + "\")";
        break;
      }
      case 3: {
        const std::string message = take_text(provider, 120);
        // Saved before the call because these are the direct neighbours of the line: window column
        // 17 is cell 18, and 50 cells end at 67, leaving 17 and 68 outside.
        Cell before_left = screen.cells[13][17];
        Cell before_right = screen.cells[13][68];
        console::show_status(screen, message.c_str(), role);
        what = "show_status(\"" + escaped(message) + "\")";
        // The status line: window row 12, columns 17-66, exactly 50 cells in the role.
        std::string shown = padded(message.substr(0, 50), 50);
        // A short message must also blank the rest: "OK" is expected as two letters and 48 spaces,
        // so nothing of an earlier message remains.
        for (int i = 0; i < 50; ++i) {
          const Cell& cell = screen.cells[13][18 + i];
          FUZZ_CHECK(cell.code == static_cast<uint8_t>(shown[i]) && cell.role == role,
                     "%s: status cell %d is 0x%02x in role %u, expected 0x%02x in role %u",
                     what.c_str(), i, cell.code, cell.role, static_cast<uint8_t>(shown[i]), role);
        }
        FUZZ_CHECK(screen.cells[13][17].code == before_left.code &&
                       screen.cells[13][17].role == before_left.role &&
                       screen.cells[13][68].code == before_right.code &&
                       screen.cells[13][68].role == before_right.role,
                   "%s: a cell beside the 50 of the status line changed", what.c_str());
        model_write(model, 12, 17, role, shown);
        break;
      }
      case 4: {
        // Heap-allocated on its own, so that a read past the record is seen.
        std::unique_ptr<velmorad::base::TransactionRecord> record(
            new velmorad::base::TransactionRecord());
        std::string bytes = provider.ConsumeBytesAsString(sizeof(velmorad::base::TransactionRecord));
        // The provider may return fewer bytes than asked for; the remainder of the record then
        // stays as constructed.
        std::memcpy(record->slots, bytes.data(), bytes.size());
        const bool terminated = provider.ConsumeBool();
        if (terminated) {
          // A NUL in the last byte bounds each slot's text to RECORD_SLOT_SIZE - 1 characters; an
          // earlier NUL may shorten it further.
          for (auto& slot : record->slots) slot[velmorad::base::RECORD_SLOT_SIZE - 1] = '\0';
        }
        // Values start 12 columns after base, so bases 1 and 40 give columns 13 and 52, while the
        // wider range gives -2 to 92, including starts left of the window.
        int base = provider.ConsumeBool() ? (provider.ConsumeBool() ? 1 : 40)
                                          : provider.ConsumeIntegralInRange(-14, 80);
        console::draw_record(screen, *record, base, role);
        what = "draw_record(base " + std::to_string(base) + ")";
        for (std::size_t slot = 0; slot < velmorad::base::RECORD_SLOT_COUNT; ++slot) {
          const int row = 3 + static_cast<int>(slot);
          if (terminated) {
            // The amount gives one cell to the dollar sign: "12.50" becomes "$12.50" and 14
            // spaces, 20 cells in all. Longer text is expected in full, up to the sticking last
            // column.
            std::string text(record->slots[slot]);
            std::string shown = slot == velmorad::base::SLOT_AMOUNT ? "$" + padded(text, 19)
                                                                     : padded(text, 20);
            model_write(model, row, base + 12, role, shown);
          } else if (row >= 0 && base + 12 >= 0 && base + 12 < WINDOW_COLUMNS) {
            // An unterminated slot is outside the contract: what it shows is open, but
            // only its own row from its value column on may change.
            for (int column = base + 12; column < WINDOW_COLUMNS; ++column) {
              // Copying the actual cells makes compare accept whatever appeared here while it
              // still checks the other cells.
              model.cells[row + 1][column + 1] = screen.cells[row + 1][column + 1];
            }
          }
        }
        break;
      }
      case 5: {
        const int16_t window = pick_window(provider, handle);
        // The range goes beyond the two accepted edges, so refusals are exercised too.
        const int edge = provider.ConsumeIntegralInRange(0, 3);
        titles.push_back(take_text(provider, 100));
        const char* title = titles.back().c_str();
        const int16_t result = console::set_window_title(screen, window, edge,
                                                         console::TITLE_CENTRED, role, title);
        const bool good = (window == console::CURRENT_WINDOW || window == handle) &&
                          (edge == console::EDGE_TOP || edge == console::EDGE_BOTTOM);
        // Checked in both directions: a valid window and edge must succeed, and anything else must
        // return a negative result.
        FUZZ_CHECK(good == (result >= 0), "set_window_title(%d, edge %d) gave %d", window, edge,
                   result);
        // Only an accepted edge may index the title arrays. After a refusal the model keeps its
        // old titles, so the frame must not change.
        if (good) {
          model.titles[edge] = title;
          model.title_roles[edge] = role;
          model_frame(model);
        }
        what = "set_window_title(" + std::to_string(window) + ", " + std::to_string(edge) +
               ", \"" + escaped(titles.back()) + "\")";
        break;
      }
    }
    // Comparing after each operation ties a difference to the call named in what, before later
    // writes can cover it.
    compare(screen, model, what);
  }
  return 0;
}
