#include "base/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

// A number as the file wrote it: the 32-bit value that the reader stores, and
// what the digits really say, for the remarks.
struct Number {
  uint32_t wrapped = 0;   // computed in 32-bit arithmetic that wraps
  int64_t exact = 0;      // the true value, when not `overflow`
  bool overflow = false;  // more than 32 bits of digits
  std::string written;    // sign and digits as written
  std::string stuck_on;   // what follows the digits up to the next blank: "s" of "30s"
};

// White space, an optional sign, digits of `base` (0: C notation), all in 32-bit
// arithmetic that wraps. No digit gives 0.
Number parse_number_exactly(const char* text, int base) {
  Number number;
  while (is_space(*text)) ++text;
  const char* start = text;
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
  uint64_t magnitude = 0;
  for (int digit; (digit = digit_value(*text)) < base; ++text) {
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    if (!number.overflow) {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      if (magnitude > 0xFFFFFFFFull) number.overflow = true;
    }
  }
  number.wrapped = negative ? 0u - value : value;
  number.exact = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  number.written.assign(start, text);
  const char* end = text;
  while (*end != '\0' && *end != '\n' && !is_space(*end)) ++end;
  number.stuck_on.assign(text, end);
  return number;
}

uint32_t parse_number(const char* text, int base) {
  return parse_number_exactly(text, base).wrapped;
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

SettingKey key_of_line(const char* line, const char** value) {
  for (const KeyPrefix& prefix : KEY_PREFIXES) {
    if (starts_with_prefix(line, prefix.text)) {
      *value = line + std::strlen(prefix.text);
      return prefix.key;
    }
  }
  *value = line;
  return KEY_NONE;
}

// Applies one settings line; returns false for "END".
bool apply_settings_line(LinkSettings& settings, SettingKey key, const char* value) {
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
    case KEY_TIMEOUT_SECONDS: {
      const Number seconds = parse_number_exactly(value, 10);
      settings.timeout_ms = as_signed_32(seconds.wrapped * 1000u);
      settings.timeout_fits = !seconds.overflow && seconds.exact * 1000 == settings.timeout_ms;
      break;
    }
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

// ---------------------------------------------------------------------------
// Remarks for the check and the journal, made once a piece is applied: they look
// at what the reader read and stored, and never change it.

constexpr const char* KEY_NAMES[] = {"SerialPort",     "PortAddress",          "PortIrq",
                                     "TimeoutSeconds", "TransactionDirectory", "SerialDevice"};

const char* key_name(SettingKey key) {
  return key >= KEY_SERIAL_PORT && key <= KEY_SERIAL_DEVICE ? KEY_NAMES[key] : "END";
}

void note(SettingsReader& reader, const std::string& text) {
  reader.notes->push_back(SettingsNote{reader.line, text});
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool same_without_case(const std::string& a, const char* b) {
  return std::strlen(b) == a.size() && starts_with_prefix(a.c_str(), b);
}

// Letters compared without case, as the reader compares keys.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (fold_ascii(a[i - 1]) == fold_ascii(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A line that matched no key but has the look of one: a key name before its "="
// with blanks in or around it, or with a letter or two wrong.
void note_look_alike(SettingsReader& reader, const char* line) {
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) {
    const char* text = line;
    while (is_blank(*text)) ++text;
    if (text == line || !starts_with_prefix(text, "END")) return;
    const char* rest = text + 3;
    while (is_space(*rest)) ++rest;
    if (*rest == '\0') {
      note(reader,
           "\"" + std::string(text, 3) + "\" has a blank before it and does not end the settings");
    }
    return;
  }
  const std::string name(line, equals);
  std::string squeezed;
  for (char c : name) {
    if (is_blank(c)) continue;
    // Any other mark (";", "#", "//") makes the line a remark of its writer.
    if (!is_letter_or_digit(c)) return;
    squeezed += c;
  }
  if (squeezed.empty()) return;
  const std::string shown = "\"" + name + "=\"";
  for (const char* key : KEY_NAMES) {
    if (!same_without_case(squeezed, key)) continue;
    if (squeezed != name) {
      note(reader,
           shown + " has a blank in or around its key, so the line is ignored; write " + key + "=");
    } else {
      // Only SerialPort= can get here: its value must begin with COM.
      note(
          reader,
          shown + " is not followed by COM and a number (SerialPort=COM1), so the line is ignored");
    }
    return;
  }
  const char* nearest = nullptr;
  std::size_t best = 3;
  for (const char* key : KEY_NAMES) {
    const std::size_t distance = edit_distance(squeezed, key);
    if (distance < best) {
      best = distance;
      nearest = key;
    }
  }
  if (nearest != nullptr) {
    note(reader, shown + " looks like a misspelt " + nearest + "=, so the line is ignored");
  }
}

std::string number_shown(SettingKey key, const Number& number) {
  return std::string(key == KEY_SERIAL_PORT ? "SerialPort=COM" : key_name(key)) +
         (key == KEY_SERIAL_PORT ? "" : "=") + number.written;
}

// A number with something stuck to it ("30s", "2F8"): the reader takes the digits
// alone, which the file's author may not have meant.
void note_stuck_on(SettingsReader& reader, SettingKey key, const Number& number) {
  if (number.stuck_on.empty() || number.written.find_first_of("0123456789") == std::string::npos) {
    return;
  }
  const LinkSettings& settings = *reader.out;
  std::string used;
  switch (key) {
    case KEY_TIMEOUT_SECONDS:
      used = std::to_string(settings.timeout_ms / 1000) + " seconds";
      break;
    case KEY_SERIAL_PORT:
      used = "COM" + std::to_string(settings.port_index + 1);
      break;
    case KEY_PORT_IRQ:
      used = std::to_string(settings.irq);
      break;
    case KEY_PORT_ADDRESS: {
      char address[16];
      std::snprintf(address, sizeof address, "0x%x", static_cast<unsigned>(settings.port_address));
      used = address;
      break;
    }
    default:
      return;
  }
  note(reader, number_shown(key, number) + number.stuck_on + " is read as " + used + ": \"" +
                   number.stuck_on + "\" is no part of the number and is ignored");
}

void note_value(SettingsReader& reader, SettingKey key, const Number& number);

void note_number(SettingsReader& reader, SettingKey key, const char* value) {
  const Number number = parse_number_exactly(value, key == KEY_PORT_ADDRESS ? 0 : 10);
  const std::size_t notes_before = reader.notes->size();
  note_value(reader, key, number);
  // One remark per value: a number already remarked on needs no second one.
  if (reader.notes->size() == notes_before) note_stuck_on(reader, key, number);
}

void note_value(SettingsReader& reader, SettingKey key, const Number& number) {
  const LinkSettings& settings = *reader.out;
  char gives[64];
  switch (key) {
    case KEY_TIMEOUT_SECONDS:
      if (!settings.timeout_fits) {
        note(reader, number_shown(key, number) + " does not fit: the built-in 6 minutes apply");
      } else if (settings.timeout_ms <= 0) {
        note(reader, number_shown(key, number) +
                         " is no number of seconds above 0: the built-in 6 minutes apply");
      }
      return;
    case KEY_SERIAL_PORT:
      if (number.overflow || number.exact - 1 != settings.port_index) {
        std::snprintf(gives, sizeof gives, "COM%d", settings.port_index + 1);
        note(reader, number_shown(key, number) + " does not fit: it gives " + gives);
      }
      return;
    case KEY_PORT_IRQ:
      if (number.overflow || number.exact != settings.irq) {
        std::snprintf(gives, sizeof gives, "%d", settings.irq);
        note(reader, number_shown(key, number) + " does not fit in 16 bits: it gives " + gives);
      }
      return;
    case KEY_PORT_ADDRESS:
      if (number.overflow || number.exact < -1 || number.exact > 0xFFFF) {
        std::snprintf(gives, sizeof gives, "0x%x", static_cast<unsigned>(settings.port_address));
        note(reader, number_shown(key, number) + " does not fit in 16 bits: it gives " + gives);
      }
      return;
    default:
      return;
  }
}

void note_text_cut(SettingsReader& reader, const char* piece) {
  if (reader.text_cut_key < 0) return;
  const SettingKey key = static_cast<SettingKey>(reader.text_cut_key);
  reader.text_cut_key = -1;
  // A value that filled its piece exactly is whole when its LF comes next.
  if (std::strcmp(piece, "\n") == 0 || piece[0] == '\0') return;
  const std::size_t kept = SETTINGS_PIECE_MAX - std::strlen(key_name(key)) - 1;
  SettingsNote cut{
      reader.line,
      std::string(key_name(key)) + "= is longer than " + std::to_string(kept) +
          " characters and is cut after the " + std::to_string(kept) + "th" +
          (key == KEY_SERIAL_DEVICE ? "; a udev rule can give the device a shorter name" : "")};
  reader.notes->push_back(cut);
}

void note_piece(SettingsReader& reader, SettingKey key, const char* value) {
  note_text_cut(reader, reader.piece);
  if (key == KEY_NONE) {
    if (reader.piece_of_line == 0) note_look_alike(reader, reader.piece);
    return;
  }
  if (reader.piece_of_line > 0) {
    // The rest of a line longer than 78 characters is read as a line of its own.
    note(reader, "from its " + std::to_string(reader.piece_of_line * SETTINGS_PIECE_MAX + 1) +
                     "th character on, the line is read as a line of its own, and that begins "
                     "with " +
                     key_name(key) + (key == KEY_END ? ", which ends the settings" : ""));
  }
  const bool piece_full =
      reader.piece_length == SETTINGS_PIECE_MAX && reader.piece[SETTINGS_PIECE_MAX - 1] != '\n';
  if ((key == KEY_TRANSACTION_DIRECTORY || key == KEY_SERIAL_DEVICE) && piece_full) {
    reader.text_cut_key = key;
  }
  if (key == KEY_TRANSACTION_DIRECTORY) reader.directory_line = reader.line;
  note_number(reader, key, value);
}

void note_directory(SettingsReader& reader) {
  reader.text_cut_key = -1;
  const char* directory = reader.out->transaction_directory;
  const std::size_t length = std::strlen(directory);
  if (length == 0 || directory[length - 1] == '/') return;
  SettingsNote missing_slash{
      reader.directory_line,
      std::string("TransactionDirectory=") + directory +
          " does not end in /: the exchange files are named " + directory +
          "ICVER001.REQ and so on" +
          (std::strchr(directory, '\\') != nullptr ? " (\\ is no separator here)" : "")};
  reader.notes->push_back(missing_slash);
}

void finish_piece(SettingsReader& reader) {
  reader.piece[reader.piece_length] = '\0';
  const char* value = nullptr;
  const SettingKey key = key_of_line(reader.piece, &value);
  if (!apply_settings_line(*reader.out, key, value)) reader.finished = true;
  if (reader.notes != nullptr) note_piece(reader, key, value);
  if (reader.piece_length > 0 && reader.piece[reader.piece_length - 1] == '\n') {
    ++reader.line;
    reader.piece_of_line = 0;
  } else {
    ++reader.piece_of_line;
  }
  reader.piece_length = 0;
}

}  // namespace

void settings_reader_begin(SettingsReader& reader, LinkSettings& out,
                           std::vector<SettingsNote>* notes) {
  reader = SettingsReader{};
  reader.out = &out;
  reader.notes = notes;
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
  if (reader.notes != nullptr && !reader.closing_notes_made) {
    reader.closing_notes_made = true;
    note_directory(reader);
  }
}

LinkSettings parse_settings_text(const std::string& file_bytes, std::vector<SettingsNote>* notes) {
  LinkSettings settings;
  SettingsReader reader;
  settings_reader_begin(reader, settings, notes);
  settings_reader_feed(reader, file_bytes.data(), file_bytes.size());
  settings_reader_end(reader);
  return settings;
}

bool read_settings_file(LinkSettings& settings, const char* path, SettingsSource& source,
                        std::vector<SettingsNote>* notes) {
  source = SettingsSource{};
  source.path = path;
  base::LocalFile file;
  int error_number = 0;
  std::string not_a_file;
  if (!base::local_file_open(file, path, error_number, &not_a_file)) {
    std::string other;
    if (error_number == ENOENT && local_file_find_without_case(path, other) &&
        base::local_file_open(file, other.c_str(), error_number)) {
      source.path = other;
    } else {
      source.failure = not_a_file.empty()
                           ? std::string(path) + ": " + std::strerror(error_number)
                           : std::string(path) + " is " + not_a_file + ", not a file";
      return false;
    }
  }
  SettingsReader reader;
  settings_reader_begin(reader, settings, notes);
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

bool read_settings(LinkSettings& settings, const char* path) {
  SettingsSource source;
  return read_settings_file(settings, path, source);
}

std::string settings_note_line(const SettingsNote& note, const std::string& file) {
  return file + " line " + std::to_string(note.line) + ": " + note.text;
}

int64_t request_timeout_ms(const LinkSettings& settings) {
  return settings.timeout_fits && settings.timeout_ms > 0
             ? static_cast<int64_t>(settings.timeout_ms)
             : static_cast<int64_t>(BUILTIN_REQUEST_TIMEOUT_MS);
}

}  // namespace velmorad::base
