#include "base/settings.h"

#include <cstring>

#include "base/local_file.h"

namespace velmorad::base {

namespace {

constexpr char CTRL_Z = 0x1A;

enum SettingKey {
  KEY_SERIAL_PORT,
  KEY_PORT_ADDRESS,
  KEY_PORT_IRQ,
  KEY_TIMEOUT_SECONDS,
  KEY_TRANSACTION_DIRECTORY,
  KEY_SERIAL_DEVICE,
  KEY_END,
  KEY_NONE,
};

struct KeyPrefix {
  const char* text;
  SettingKey key;
};

// Tested in this order; the first that matches decides.
constexpr KeyPrefix KEY_PREFIXES[] = {
    {"SerialPort=COM", KEY_SERIAL_PORT},
    {"PortAddress=", KEY_PORT_ADDRESS},
    {"PortIrq=", KEY_PORT_IRQ},
    {"TimeoutSeconds=", KEY_TIMEOUT_SECONDS},
    {"TransactionDirectory=", KEY_TRANSACTION_DIRECTORY},
    {"SerialDevice=", KEY_SERIAL_DEVICE},
    {"END", KEY_END},
};

// Only A-Z and a-z fold; a byte of another code page never matches a letter.
char fold_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The line is a C string: a NUL byte read from the file ends it, as it would end
// any string routine looking at it.
bool starts_with_prefix(const char* line, const char* prefix) {
  for (; *prefix != '\0'; ++line, ++prefix) {
    if (*line == '\0' || fold_ascii(*line) != fold_ascii(*prefix)) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// White space, an optional sign, digits of `base` (0: C notation), all in 32-bit
// arithmetic that wraps. No digit gives 0.
uint32_t parse_number(const char* text, int base) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  if (base == 0) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text += 2;
    } else if (text[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }
  uint32_t value = 0;
  for (int digit; (digit = digit_value(*text)) < base; ++text) {
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  return negative ? 0u - value : value;
}

int16_t low_16_signed(uint32_t value) {
  const uint32_t low = value & 0xFFFFu;
  return low < 0x8000u ? static_cast<int16_t>(low)
                       : static_cast<int16_t>(static_cast<int32_t>(low) - 0x10000);
}

int32_t as_signed_32(uint32_t value) {
  return value <= 0x7FFFFFFFu ? static_cast<int32_t>(value)
                              : static_cast<int32_t>(value - 0x80000000u) - 0x7FFFFFFF - 1;
}

// The rest of the settings line without its LF, replacing the whole old value.
void store_text(char* field, std::size_t field_size, const char* value) {
  std::size_t length = 0;
  while (length + 1 < field_size && value[length] != '\0' && value[length] != '\n') ++length;
  std::memcpy(field, value, length);
  std::memset(field + length, 0, field_size - length);
}

// Applies one settings line; returns false for "END".
bool apply_settings_line(LinkSettings& settings, const char* line) {
  SettingKey key = KEY_NONE;
  const char* value = line;
  for (const KeyPrefix& prefix : KEY_PREFIXES) {
    if (starts_with_prefix(line, prefix.text)) {
      key = prefix.key;
      value = line + std::strlen(prefix.text);
      break;
    }
  }
  switch (key) {
    case KEY_SERIAL_PORT:
      settings.port_index = low_16_signed(parse_number(value, 10) - 1u);
      break;
    case KEY_PORT_ADDRESS:
      settings.port_address = static_cast<uint16_t>(parse_number(value, 0) & 0xFFFFu);
      break;
    case KEY_PORT_IRQ:
      settings.irq = low_16_signed(parse_number(value, 10));
      break;
    case KEY_TIMEOUT_SECONDS:
      settings.timeout_ms = as_signed_32(parse_number(value, 10) * 1000u);
      break;
    case KEY_TRANSACTION_DIRECTORY:
      store_text(settings.transaction_directory, sizeof settings.transaction_directory, value);
      break;
    case KEY_SERIAL_DEVICE:
      store_text(settings.serial_device, sizeof settings.serial_device, value);
      break;
    case KEY_END:
      return false;
    case KEY_NONE:
      break;
  }
  return true;
}

void finish_piece(SettingsReader& reader) {
  reader.piece[reader.piece_length] = '\0';
  if (!apply_settings_line(*reader.out, reader.piece)) reader.finished = true;
  reader.piece_length = 0;
}

}  // namespace

void settings_reader_begin(SettingsReader& reader, LinkSettings& out) {
  reader = SettingsReader{};
  reader.out = &out;
}

bool settings_reader_feed(SettingsReader& reader, const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && !reader.finished; ++i) {
    const char c = bytes[i];
    if (c == '\r') continue;
    if (c == CTRL_Z) {
      // The end of the file: the line so far is its last line.
      settings_reader_end(reader);
      reader.finished = true;
      break;
    }
    reader.piece[reader.piece_length++] = c;
    if (c == '\n' || reader.piece_length == SETTINGS_PIECE_MAX) finish_piece(reader);
  }
  return !reader.finished;
}

void settings_reader_end(SettingsReader& reader) {
  if (!reader.finished && reader.piece_length > 0) finish_piece(reader);
}

LinkSettings parse_settings_text(const std::string& file_bytes) {
  LinkSettings settings;
  SettingsReader reader;
  settings_reader_begin(reader, settings);
  settings_reader_feed(reader, file_bytes.data(), file_bytes.size());
  settings_reader_end(reader);
  return settings;
}

bool read_settings(LinkSettings& settings, const char* path) {
  base::LocalFile file;
  int error_number = 0;
  if (!base::local_file_open(file, path, error_number)) return false;
  SettingsReader reader;
  settings_reader_begin(reader, settings);
  char chunk[4096];
  for (;;) {
    long got = base::local_file_read(file, chunk, sizeof chunk, error_number);
    // A read error ends the reading as the end of the file does.
    if (got <= 0) break;
    if (!settings_reader_feed(reader, chunk, static_cast<std::size_t>(got))) break;
  }
  settings_reader_end(reader);
  base::local_file_close(file);
  return true;
}

int64_t request_timeout_ms(const LinkSettings& settings) {
  return settings.timeout_ms > 0 ? static_cast<int64_t>(settings.timeout_ms)
                                 : static_cast<int64_t>(BUILTIN_REQUEST_TIMEOUT_MS);
}

}  // namespace velmorad::base
