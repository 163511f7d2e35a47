// The answer file: any bytes written as the answer in a real (temporary) transaction
// directory, relayed by poll_answer_file to a POS on a real pseudo-terminal. What
// the POS gets must be the file's first line as a DOS text file reads it, and the
// result line must come out of that line by its two forms and stay within them.
//
// Input: one byte of options, one byte of output size for format_result_line, then
// the file's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "exchange/looks.h"
#include "bridge/executor.h"
#include "console/status_screen.h"
#include "fuzz_bridge.h"

namespace base = velmorad::base;
namespace bridge = velmorad::bridge;
namespace vlink = velmorad::link;
namespace console = velmorad::console;
namespace exchange = velmorad::exchange;
using velmorad::fuzz::escaped;

namespace {

constexpr std::size_t ANSWER_LINE_MAX = 254;
constexpr int RESULT_ROW = 10;
constexpr int RESULT_COLUMN = 40;
constexpr std::size_t RESULT_MAX = 36;
constexpr const char* POS_ERROR = "\"POS ERROR\"\r\n";

// The first line as a DOS text file gives it: CR dropped, Ctrl-Z ends the file, the
// line ends after its first LF (kept) or after 254 characters.
struct AnswerLine {
  std::string text;
  bool complete = false;  // LF met or 254 characters taken: no need to wait for more
};

AnswerLine model_first_line(const std::string& file) {
  AnswerLine line;
  for (char c : file) {
    if (c == '\r') continue;
    if (c == 0x1A) break;
    line.text.push_back(c);
    if (c == '\n' || line.text.size() == ANSWER_LINE_MAX) {
      line.complete = true;
      break;
    }
  }
  return line;
}

std::string fit(const std::string& text, std::size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// The result line: the text from the third character to the third-last, in the
// declined form for a capital N as the status letter, else the approved form.
std::string model_result(const char* answer_line) {
  const std::size_t length = std::strlen(answer_line);
  const std::string text = length >= 4 ? std::string(answer_line + 2, length - 4) : std::string();
  if (length >= 2 && answer_line[1] == 'N') return "    Result: " + fit(text, 20);
  return "    Result: APPROVED " + fit(text, 15);
}

void check_format(const char* answer_line, std::size_t out_size) {
  const std::string want = model_result(answer_line);
  FUZZ_CHECK(want.size() <= RESULT_MAX, "a result line of %zu cells", want.size());
  // Exactly out_size bytes: a write past them is a heap overflow.
  std::unique_ptr<char[]> out(new char[out_size > 0 ? out_size : 1]);
  std::memset(out.get(), 0x5A, out_size > 0 ? out_size : 1);
  console::format_result_line(answer_line, out_size > 0 ? out.get() : nullptr, out_size);
  if (out_size == 0) return;
  const std::string got(out.get(), strnlen(out.get(), out_size));
  FUZZ_CHECK(got.size() < out_size, "format_result_line left no NUL in %zu bytes", out_size);
  FUZZ_CHECK(got == want.substr(0, out_size - 1),
             "format_result_line(\"%s\", %zu) gave \"%s\", expected \"%s\"",
             escaped(answer_line).c_str(), out_size, escaped(got).c_str(),
             escaped(want.substr(0, out_size - 1)).c_str());
}

std::string row_text(const bridge::Bridge& bridge, int row, int from, int to) {
  std::string text;
  for (int column = from; column < to; ++column) {
    text.push_back(static_cast<char>(console::window_cell(bridge.screen, row, column).code));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& directory = velmorad::fuzz::temp_directory();
  velmorad::fuzz::PosTerminal& terminal = velmorad::fuzz::pos_terminal();
  velmorad::fuzz::empty_directory(directory);

  FuzzedDataProvider provider(data, size);
  const uint8_t options = provider.ConsumeIntegral<uint8_t>();
  const std::size_t out_size = provider.ConsumeIntegral<uint8_t>() % 64;
  const std::string file = provider.ConsumeRemainingBytesAsString();

  velmorad::fuzz::FuzzBridge bridge_storage = velmorad::fuzz::start_up_bridge();
  bridge::Bridge& bridge = *bridge_storage;
  // An answer is relayed in any state of the link, with or without a transaction.
  bridge.transaction.link_state = static_cast<bridge::LinkState>((options >> 1) % 3);
  if (options & 8) {
    std::strcpy(bridge.current_record.slots[base::SLOT_TYPE], "SALE");
    std::strcpy(bridge.current_record.slots[base::SLOT_AMOUNT], "12.34");
  }
  velmorad::fuzz::draw_records(bridge);
  const base::TransactionRecord current_before = bridge.current_record;
  const std::string result_before = row_text(bridge, RESULT_ROW, 0, console::WINDOW_COLUMNS);
  const std::string status_before = row_text(bridge, 12, 17, 67);

  // Names compare without case: a peer's lower-case answer file is the answer file.
  const char* name = (options & 1) ? "icver001.ans" : "ICVER001.ANS";
  const std::string path = directory + "/" + name;
  velmorad::fuzz::write_whole_file(path, file);

  const AnswerLine line = model_first_line(file);
  const std::string line_text(line.text.c_str());  // the line as a string goes out
  check_format(line_text.c_str(), out_size);

  bridge::poll_answer_file(bridge, base::ms_clock());
  std::string sent = velmorad::fuzz::collect_sent(terminal);
  if (!line.complete && !exchange::view_trusted(bridge.exchange.view)) {
    // Without its LF, and where no event says its writer is done, the answer may
    // still be growing: nothing goes out until its size has held still for the
    // settle time, the longest of them wound back here. (With events the closed file
    // is done.)
    FUZZ_CHECK(sent.empty(), "an answer without its LF (\"%s\") was sent at once as \"%s\"",
               escaped(file).c_str(), escaped(sent).c_str());
    FUZZ_CHECK(!velmorad::fuzz::list_directory(directory).empty(),
               "an answer without its LF was deleted without being sent");
    FUZZ_CHECK(bridge.exchange.settle.tracking, "an answer without its LF is not being watched");
    bridge.exchange.settle.since_ms -= exchange::ANSWER_OPEN_SETTLE_MS;
    bridge::poll_answer_file(bridge, base::ms_clock());
    sent = velmorad::fuzz::collect_sent(terminal);
  }

  const bool unreadable = line.text.empty();
  const std::string want = unreadable ? std::string(POS_ERROR) : line_text + "\r\n";
  FUZZ_CHECK(sent == want, "the answer file \"%s\" sent \"%s\", expected \"%s\"",
             escaped(file).c_str(), escaped(sent).c_str(), escaped(want).c_str());
  FUZZ_CHECK(velmorad::fuzz::list_directory(directory).empty(),
             "the answer file is still there after it was relayed");
  FUZZ_CHECK(bridge.transaction.link_state == bridge::LINK_IDLE, "link state %d after the answer",
             bridge.transaction.link_state);
  FUZZ_CHECK(std::memcmp(&bridge.last_record, &current_before, sizeof current_before) == 0,
             "the transaction did not move into the last record");
  const base::TransactionRecord zero{};
  FUZZ_CHECK(std::memcmp(&bridge.current_record, &zero, sizeof zero) == 0,
             "the current record is not empty after the answer");

  const std::string result_after = row_text(bridge, RESULT_ROW, 0, console::WINDOW_COLUMNS);
  const std::string status_after = row_text(bridge, 12, 17, 67);
  if (unreadable) {
    FUZZ_CHECK(result_after == result_before, "the POS ERROR path changed the result line");
    FUZZ_CHECK(status_after == status_before, "the POS ERROR path changed the status line");
  } else {
    const std::string result = model_result(line_text.c_str());
    std::string expected_row = result_before;
    expected_row.replace(RESULT_COLUMN, result.size(), result);
    FUZZ_CHECK(result_after == expected_row, "result row \"%s\", expected \"%s\" for \"%s\"",
               escaped(result_after).c_str(), escaped(expected_row).c_str(),
               escaped(line_text).c_str());
    for (std::size_t i = 0; i < result.size(); ++i) {
      const console::Cell& cell =
          console::window_cell(bridge.screen, RESULT_ROW, RESULT_COLUMN + static_cast<int>(i));
      FUZZ_CHECK(cell.role == console::ROLE_TEXT, "result cell %zu in role %u", i, cell.role);
    }
    std::string message = "Response received, completing transaction";
    message.resize(50, ' ');
    FUZZ_CHECK(status_after == message, "the status line shows \"%s\" after an answer",
               escaped(status_after).c_str());
  }
  FUZZ_CHECK(!bridge.port.lost, "the port was lost on the way");
  velmorad::fuzz::empty_directory(directory);
  return 0;
}
