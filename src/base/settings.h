// The settings file VELMORAD.SET and the LinkSettings it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmorad::base {

constexpr const char* SETTINGS_FILE_NAME = "VELMORAD.SET";
constexpr std::size_t SETTINGS_PIECE_MAX = 79;       // characters of one settings line, LF included
constexpr std::size_t SETTINGS_DIRECTORY_SIZE = 60;  // 58 characters and a NUL fit
constexpr std::size_t SETTINGS_DEVICE_SIZE = 67;     // 66 characters (79 - 13) and a NUL
constexpr int32_t BUILTIN_REQUEST_TIMEOUT_MS = 360000;  // when TimeoutSeconds is not positive

struct LinkSettings {
  int16_t port_index = 0;         // 0 stands for COM1
  uint16_t port_address = 0x3F8;  // 0xFFFF reaches port_setup as -1
  int16_t irq = 4;
  int32_t timeout_ms = 300000;
  char transaction_directory[SETTINGS_DIRECTORY_SIZE] = {};  // plain prefix of the exchange paths
  char serial_device[SETTINGS_DEVICE_SIZE] = {};             // empty: COMn opens /dev/ttyS<n-1>
  // False when TimeoutSeconds wrapped: its milliseconds do not fit a signed 32-bit
  // value, or the number itself ran past 32 bits. timeout_ms keeps the wrapped
  // value, which the screen shows; the deadline takes the built-in six minutes.
  bool timeout_fits = true;
};

// A remark on the settings file for the check and the journal: a line that looks
// like a setting but is ignored, a value that was cut or wrapped. The reader's
// results are the same with or without them.
struct SettingsNote {
  int line = 0;  // line of the file, from 1
  std::string text;
};

// Pure reader: fed the file's bytes in chunks of any size, applies the settings
// lines as they complete. Text-mode rules: CR dropped, Ctrl-Z ends the file.
struct SettingsReader {
  LinkSettings* out = nullptr;
  char piece[SETTINGS_PIECE_MAX + 1] = {};
  std::size_t piece_length = 0;
  bool finished = false;  // "END" seen, or Ctrl-Z met: nothing more is read
  // Remarks, when wanted, and what making them needs to know.
  std::vector<SettingsNote>* notes = nullptr;
  int line = 1;            // line of the file the current piece belongs to
  int piece_of_line = 0;   // pieces of that line finished before the current one
  int text_cut_key = -1;   // a text value filled its piece: cut unless an LF follows
  int directory_line = 0;  // the line that gave the transaction directory
  bool closing_notes_made = false;
};

void settings_reader_begin(SettingsReader& reader, LinkSettings& out,
                           std::vector<SettingsNote>* notes = nullptr);
// Returns false once reading has stopped ("END" or Ctrl-Z); further bytes are ignored.
bool settings_reader_feed(SettingsReader& reader, const char* bytes, std::size_t count);
// End of file: applies a last settings line that had no LF.
void settings_reader_end(SettingsReader& reader);

// Convenience for tests and fuzzing: the settings that a whole file's bytes give.
LinkSettings parse_settings_text(const std::string& file_bytes,
                                 std::vector<SettingsNote>* notes = nullptr);

// Where the settings came from, or why none were read.
struct SettingsSource {
  std::string path;     // the file read: the path asked for, or the name found without case
  std::string failure;  // when not read: one line naming the path and the reason
};

// Reads the settings file at `path` into `settings`. Only a regular file counts;
// where `path` is missing, a regular file of that name in any case is read
// instead. Returns false when no file could be read; `source.failure` then says
// why, and the caller prints the message and ends the start.
bool read_settings_file(LinkSettings& settings, const char* path, SettingsSource& source,
                        std::vector<SettingsNote>* notes = nullptr);
bool read_settings(LinkSettings& settings, const char* path = SETTINGS_FILE_NAME);

// One remark as a line for the check and the journal: "VELMORAD.SET line 3: ...".
std::string settings_note_line(const SettingsNote& note, const std::string& file);

// The request time-out that arm_request_deadline applies: TimeoutSeconds when
// positive and not wrapped, otherwise the built-in six minutes.
int64_t request_timeout_ms(const LinkSettings& settings);

}  // namespace velmorad::base
