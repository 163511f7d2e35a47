// The settings file VELMORAD.SET and the LinkSettings it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmorad::base {

constexpr const char* SETTINGS_FILE_NAME = "VELMORAD.SET";
constexpr std::size_t SETTINGS_PIECE_MAX = 79;          // characters of one settings line, LF included
constexpr std::size_t SETTINGS_DIRECTORY_SIZE = 60;     // 58 characters and a NUL fit
constexpr std::size_t SETTINGS_DEVICE_SIZE = 67;        // 66 characters (79 - 13) and a NUL
constexpr int32_t BUILTIN_REQUEST_TIMEOUT_MS = 360000;  // when TimeoutSeconds is not positive

struct LinkSettings {
  int16_t port_index = 0;         // 0 stands for COM1
  uint16_t port_address = 0x3F8;  // 0xFFFF reaches port_setup as -1
  int16_t irq = 4;
  int32_t timeout_ms = 300000;
  char transaction_directory[SETTINGS_DIRECTORY_SIZE] = {};  // plain prefix of the exchange paths
  char serial_device[SETTINGS_DEVICE_SIZE] = {};  // empty: COMn opens /dev/ttyS<n-1>
};

// Pure reader: fed the file's bytes in chunks of any size, applies the settings
// lines as they complete. Text-mode rules: CR dropped, Ctrl-Z ends the file.
struct SettingsReader {
  LinkSettings* out = nullptr;
  char piece[SETTINGS_PIECE_MAX + 1] = {};
  std::size_t piece_length = 0;
  bool finished = false;  // "END" seen, or Ctrl-Z met: nothing more is read
};

void settings_reader_begin(SettingsReader& reader, LinkSettings& out);
// Returns false once reading has stopped ("END" or Ctrl-Z); further bytes are ignored.
bool settings_reader_feed(SettingsReader& reader, const char* bytes, std::size_t count);
// End of file: applies a last settings line that had no LF.
void settings_reader_end(SettingsReader& reader);

// Convenience for tests and fuzzing: the settings that a whole file's bytes give.
LinkSettings parse_settings_text(const std::string& file_bytes);

// Reads the settings file at `path` into `settings`. Returns false when the file
// cannot be opened; the caller prints the message and ends the start.
bool read_settings(LinkSettings& settings, const char* path = SETTINGS_FILE_NAME);

// The request time-out that arm_request_deadline applies: TimeoutSeconds when
// positive, otherwise the built-in six minutes.
int64_t request_timeout_ms(const LinkSettings& settings);

}  // namespace velmorad::base
