// The link protocol: any sequence of lines against a fresh bridge whose port is a
// real pseudo-terminal and whose transaction directory is a real (temporary) one.
// A model of the transition table says what each line must bring: the reply on the
// line, the status message, the next state and the request file, byte for byte.
//
// Input: one byte of options (bit i: after line i mod 8 the authorizer takes the
// request, so the directory empties), then the lines, separated by NUL bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/executor.h"
#include "fuzz_bridge.h"
#include "link/protocol.h"

namespace base = velmorad::base;
namespace bridge = velmorad::bridge;
namespace vlink = velmorad::link;
namespace console = velmorad::console;
using velmorad::fuzz::escaped;

namespace {

constexpr std::size_t POS_LINE_MAX = 253;  // the longest line the serial framing delivers
constexpr const char* REQUEST_NAME = "ICVER001.REQ";

// The parser as its rules state it, on a table cleared first.
int model_parse(vlink::FieldTable& table, const char* line) {
  // The clearing also ends each field: a quote still open when the line ends has no closing quote
  // to write its NUL, yet the line is accepted.
  std::memset(&table, 0, sizeof table);
  std::size_t row = 0, column = 0;
  bool inside = false;
  for (const char* p = line; *p; ++p) {
    if (*p == '"') {
      if (!inside) {
        inside = true;
        continue;
      }
      table.rows[row][column] = '\0';
      // Twelve closed fields pass. The thirteenth closing quote takes row from 12 to 13 and
      // rejects the line, while a thirteenth field that is opened and never closed does not.
      if (++row > 12) return 0;
      column = 0;
      inside = false;
    } else if (inside) {
      table.rows[row][column] = *p;
      // A field holds at most 29 characters. The 30th is stored first and then rejects the line,
      // so on that path the row has no NUL left.
      if (++column >= 30) return 0;
    }
  }
  return 1;
}

// Runs the bridge's parser and the model on the same line and compares both the verdict and the
// table, including what a rejected line leaves behind.
void check_parser(const char* line) {
  vlink::FieldTable got;
  vlink::FieldTable want;
  std::memset(&got, 0x5A, sizeof got);  // anything left from before must not show
  int got_result = vlink::parse_quoted_fields(got, line);
  int want_result = model_parse(want, line);
  FUZZ_CHECK(got_result == want_result, "parse_quoted_fields gave %d, the model %d, for \"%s\"",
             got_result, want_result, escaped(line).c_str());
  for (std::size_t row = 0; row < vlink::FIELD_ROWS; ++row) {
    // known_finding is asked only when the NUL is missing. Setting "field-nul" aside skips this
    // check alone; the comparison below still runs.
    FUZZ_CHECK(std::memchr(got.rows[row], 0, vlink::FIELD_WIDTH) != nullptr ||
                   velmorad::fuzz::known_finding("field-nul"),
               "parse_quoted_fields left row %zu without a NUL, for \"%s\"", row,
               escaped(line).c_str());
    // The first 29 bytes: what a rejected line leaves in the 30th is only held to the NUL.
    FUZZ_CHECK(std::memcmp(got.rows[row], want.rows[row], vlink::FIELD_WIDTH - 1) == 0,
               "parse_quoted_fields row %zu is \"%s\", the model \"%s\", for \"%s\"", row,
               escaped(std::string(got.rows[row], vlink::FIELD_WIDTH)).c_str(),
               escaped(std::string(want.rows[row], vlink::FIELD_WIDTH)).c_str(),
               escaped(line).c_str());
  }
}

// The request file is the line with a CR put before every LF. The character before the LF is not
// looked at, so a CR LF in the line comes out as CR CR LF.
std::string request_bytes(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool slot_terminated(const char* slot) {
  return std::memchr(slot, 0, base::RECORD_SLOT_SIZE) != nullptr;
}

void check_record(const base::TransactionRecord& record, const char* which) {
  for (std::size_t slot = 0; slot < base::RECORD_SLOT_COUNT; ++slot) {
    // This has to pass for every slot before the digit loop below, which runs until it meets a
    // NUL.
    FUZZ_CHECK(slot_terminated(record.slots[slot]), "%s record: slot %zu has no NUL in 25 bytes",
               which, slot);
  }
  int run = 0;
  for (const char* p = record.slots[base::SLOT_ACCOUNT]; *p; ++p) {
    // Anything but a digit restarts the count: 1234*5678 passes with two runs of four, 12345 fails
    // at the 5.
    run = (*p >= '0' && *p <= '9') ? run + 1 : 0;
    FUZZ_CHECK(run <= 4, "%s record: the Account # slot \"%s\" shows more than 4 digits in a row",
               which, escaped(record.slots[base::SLOT_ACCOUNT]).c_str());
  }
}

// Reads the 50 cells of the status message back from the bridge's screen, row 12, columns 17 to
// 66, and insists that each one still has the status role.
std::string status_line(const bridge::Bridge& bridge) {
  std::string text;
  for (int column = 17; column < 67; ++column) {
    const console::Cell& cell = console::window_cell(bridge.screen, 12, column);
    FUZZ_CHECK(cell.role == console::ROLE_STATUS, "status cell %d is in role %u", column,
               cell.role);
    text.push_back(static_cast<char>(cell.code));
  }
  return text;
}

// Blanks up to the full 50 columns make the comparison catch the tail of a longer, earlier
// message. "Received error" has 14 characters and gets 36 blanks.
std::string padded(const char* message) {
  std::string text(message);
  text.resize(50, ' ');
  return text;
}

// What one line must bring about. The defaults describe a line that is ignored: nothing sent,
// nothing shown, the link still idle.
struct Expected {
  const char* message = nullptr;  // nullptr: no message and no reply
  const char* reply = nullptr;
  bridge::LinkState next = bridge::LINK_IDLE;
  bool accepted = false;
};

// The transition table. It needs the state from before the line was handled, and files_present is
// the model's own record of the request file, not a look at the directory.
Expected expect(bridge::LinkState state, const std::string& line, bool files_present) {
  Expected e;
  switch (state) {
    case bridge::LINK_IDLE:
      if (line == "RDY") {
        if (files_present) {
          e = {"Received ready request - BUSY", "BUSY", bridge::LINK_IDLE, false};
        } else {
          e = {"Received ready request", "ICOK", bridge::LINK_READY, false};
        }
      } else if (line.size() >= 3) {
        e = {"Received error", "ERR", bridge::LINK_IDLE, false};
      }
      break;
    case bridge::LINK_READY: {
      vlink::FieldTable table;
      // In this state the parser alone decides, and the presence of a file plays no part. A second
      // RDY has no quotes, parses, and is accepted as a request.
      if (model_parse(table, line.c_str())) {
        e = {"Received transaction request", "ICPROCESS", bridge::LINK_PENDING, true};
      } else {
        e = {"Received error", "ERR", bridge::LINK_IDLE, false};
      }
      break;
    }
    case bridge::LINK_WRITING:
      // Not reached here (a local request is in place before the next line), but its
      // rule is this: "ERR" aside, the request on its way untouched.
      e = {"Received error", "ERR", bridge::LINK_WRITING, false};
      break;
    case bridge::LINK_PENDING:
      // Any line, even an empty one, drops the link back to idle. The request file stays, so an
      // RDY after that gets BUSY until the file has been taken.
      e = {"Received error", "ERR", bridge::LINK_IDLE, false};
      break;
  }
  return e;
}

void check_directory(const std::string& directory, bool request_expected,
                     const std::string& request_expected_bytes, const std::string& line) {
  std::vector<std::string> names = velmorad::fuzz::list_directory(directory);
  for (const std::string& name : names) {
    FUZZ_CHECK(name == REQUEST_NAME, "after the line \"%s\" the directory holds \"%s\"",
               escaped(line).c_str(), escaped(name).c_str());
  }
  // Other names have failed above, so a directory that is not empty holds just the request file.
  FUZZ_CHECK(request_expected == !names.empty(),
             "after the line \"%s\" the request file is %s, expected %s", escaped(line).c_str(),
             names.empty() ? "missing" : "there", request_expected ? "there" : "missing");
  if (!request_expected) return;
  std::string bytes;
  velmorad::fuzz::read_whole_file(directory + "/" + REQUEST_NAME, bytes);
  FUZZ_CHECK(bytes == request_expected_bytes, "the request file holds \"%s\", expected \"%s\"",
             escaped(bytes).c_str(), escaped(request_expected_bytes).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& directory = velmorad::fuzz::temp_directory();
  velmorad::fuzz::PosTerminal& terminal = velmorad::fuzz::pos_terminal();
  vlink::PosPort& port = velmorad::fuzz::pos_port();
  // The directory outlives a single input, and a file left in it would turn the first RDY into
  // BUSY.
  velmorad::fuzz::empty_directory(directory);

  // Without an options byte there is nothing to run, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  // c_str() ends at the first NUL, so this covers the first line before it is cut to 253 bytes.
  check_parser(raw.c_str());  // the parser on the raw bytes, however long

  velmorad::fuzz::FuzzBridge bridge_storage = velmorad::fuzz::start_up_bridge();
  bridge::Bridge& bridge = *bridge_storage;
  velmorad::fuzz::draw_records(bridge);

  // The model's view of the directory, carried from line to line: whether the request file is
  // there and which bytes it must hold.
  bool request_there = false;
  std::string request_contents;
  std::size_t index = 0;
  std::size_t at = 0;
  // With <= the text after a final NUL counts as a line too: "RDY" and a NUL give RDY and then an
  // empty line, and an input of options alone gives one empty line.
  while (at <= raw.size()) {
    std::size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(at, end - at);
    at = end + 1;
    if (line.size() > POS_LINE_MAX) line.resize(POS_LINE_MAX);
    check_parser(line.c_str());

    // State, status line and current record are taken before the call, because handling the line
    // may change all three.
    const bridge::LinkState before = bridge.transaction.link_state;
    const Expected want = expect(before, line, request_there);
    const std::string status_before = status_line(bridge);
    const base::TransactionRecord current_before = bridge.current_record;

    bridge::handle_pos_line(bridge, line.c_str(), base::ms_clock());

    // collect_sent reads up to its own marker, so an empty result proves that the bridge stayed
    // silent, and nothing is left over for the next line's check.
    const std::string sent = velmorad::fuzz::collect_sent(terminal);
    const std::string reply = want.reply ? std::string(want.reply) + "\r\n" : std::string();
    FUZZ_CHECK(sent == reply, "state %d, line \"%s\": the POS got \"%s\", expected \"%s\"", before,
               escaped(line).c_str(), escaped(sent).c_str(), escaped(reply).c_str());
    FUZZ_CHECK(bridge.transaction.link_state >= bridge::LINK_IDLE && bridge.transaction.link_state <= bridge::LINK_PENDING,
               "link_state is %d", bridge.transaction.link_state);
    FUZZ_CHECK(bridge.transaction.link_state == want.next, "state %d, line \"%s\": next state %d, expected %d",
               before, escaped(line).c_str(), bridge.transaction.link_state, want.next);
    const std::string status_after = status_line(bridge);
    if (want.message) {
      FUZZ_CHECK(status_after == padded(want.message),
                 "state %d, line \"%s\": the status line shows \"%s\", expected \"%s\"", before,
                 escaped(line).c_str(), escaped(status_after).c_str(), want.message);
    } else {
      FUZZ_CHECK(status_after == status_before, "line \"%s\" changed the status line to \"%s\"",
                 escaped(line).c_str(), escaped(status_after).c_str());
    }

    for (std::size_t row = 0; row < vlink::FIELD_ROWS; ++row) {
      FUZZ_CHECK(std::memchr(bridge.transaction.fields.rows[row], 0, vlink::FIELD_WIDTH) != nullptr ||
                     velmorad::fuzz::known_finding("field-nul"),
                 "after the line \"%s\" field row %zu has no NUL in 30 bytes",
                 escaped(line).c_str(), row);
    }
    check_record(bridge.current_record, "current");
    check_record(bridge.last_record, "last");

    if (want.accepted) {
      request_there = true;
      request_contents = request_bytes(line);
      // The snapshot from before the call is needed here, as the current record already holds the
      // new request.
      FUZZ_CHECK(std::memcmp(&bridge.last_record, &current_before, sizeof current_before) == 0,
                 "acceptance did not copy the current record over the last record");
      vlink::FieldTable fields;
      model_parse(fields, line.c_str());
      for (std::size_t slot = 0; slot < base::RECORD_SLOT_COUNT; ++slot) {
        std::string field(fields.rows[slot]);
        // A field can have 29 characters but a slot only 24 and its NUL, so the longest field
        // loses its last five.
        if (field.size() > base::RECORD_SLOT_SIZE - 1) field.resize(base::RECORD_SLOT_SIZE - 1);
        const char* got = bridge.current_record.slots[slot];
        // The account number is not shown as it came, so only its length is compared here;
        // check_record has already limited its digit runs.
        if (slot == base::SLOT_ACCOUNT) {
          FUZZ_CHECK(std::strlen(got) == field.size(),
                     "the Account # slot \"%s\" is not as long as the field \"%s\" cut to 24",
                     escaped(got).c_str(), escaped(fields.rows[slot]).c_str());
        } else {
          FUZZ_CHECK(field == got, "slot %zu holds \"%s\", expected \"%s\" from the line \"%s\"",
                     slot, escaped(got).c_str(), escaped(field).c_str(), escaped(line).c_str());
        }
      }
    } else {
      FUZZ_CHECK(std::memcmp(&bridge.current_record, &current_before, sizeof current_before) == 0,
                 "the line \"%s\" changed the current record without an acceptance",
                 escaped(line).c_str());
    }
    // Checked after every line, accepted or not, so a refused line must also leave an earlier
    // request file as it was.
    check_directory(directory, request_there, request_contents, line);

    if (options & (1u << (index % 8))) {
      // The authorizer takes the request away: the next "RDY" finds the directory empty.
      velmorad::fuzz::empty_directory(directory);
      request_there = false;
    }
    ++index;
  }
  // The bridge works on a copy of the shared port, and the next input's bridge gets the same
  // descriptor, so it must still be the one in use.
  FUZZ_CHECK(!bridge.port.lost && bridge.port.os.fd == port.os.fd, "the port was lost on the way");
  velmorad::fuzz::empty_directory(directory);
  return 0;
}
