// The settings file: any bytes, fed to the reader in chunks whose sizes come from
// the input, must give the same settings as the whole file at once, the same as an
// independent reading of the file rules, and never a text that overruns its field.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "fuzz_support.h"

using velmorad::base::LinkSettings;
using velmorad::fuzz::escaped;

namespace {

constexpr std::size_t DIRECTORY_MAX = 58;
constexpr std::size_t DEVICE_MAX = 66;
constexpr std::size_t PIECE_MAX = 79;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_prefix(const std::string& piece, const char* prefix) {
  std::size_t length = std::strlen(prefix);
  if (piece.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (lower(piece[i]) != lower(prefix[i])) return false;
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

// A number after the prefix: white space, a sign, digits of the base; wraps in 32 bits.
uint32_t model_number(const std::string& value, bool c_notation) {
  std::size_t i = 0;
  while (i < value.size() && is_space(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int base = 10;
  if (c_notation) {
    if (i + 1 < value.size() && value[i] == '0' && (value[i + 1] == 'x' || value[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (i < value.size() && value[i] == '0') {
      base = 8;
    }
  }
  uint32_t n = 0;
  for (; i < value.size() && digit_value(value[i]) < base; ++i) {
    n = n * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit_value(value[i]));
  }
  return negative ? 0u - n : n;
}

// The text value: the rest of the settings line up to its LF, at most `limit` characters.
void model_text(const std::string& value, char* field, std::size_t size, std::size_t limit) {
  std::string text = value;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() > limit) text.resize(limit);
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

// The file rules read again, straight from their statement: CR dropped, Ctrl-Z ends
// the file, pieces of at most 79 characters (LF included), prefixes tested in order.
LinkSettings model_settings(const std::string& file) {
  LinkSettings s;
  std::string text;
  for (char c : file) {
    if (c == '\r') continue;
    if (c == 0x1A) break;
    text.push_back(c);
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::string piece;
    while (at < text.size() && piece.size() < PIECE_MAX) {
      char c = text[at++];
      piece.push_back(c);
      if (c == '\n') break;
    }
    if (has_prefix(piece, "SerialPort=COM")) {
      s.port_index = static_cast<int16_t>(model_number(piece.substr(14), false) - 1u);
    } else if (has_prefix(piece, "PortAddress=")) {
      s.port_address = static_cast<uint16_t>(model_number(piece.substr(12), true));
    } else if (has_prefix(piece, "PortIrq=")) {
      s.irq = static_cast<int16_t>(model_number(piece.substr(8), false));
    } else if (has_prefix(piece, "TimeoutSeconds=")) {
      s.timeout_ms = static_cast<int32_t>(model_number(piece.substr(15), false) * 1000u);
    } else if (has_prefix(piece, "TransactionDirectory=")) {
      model_text(piece.substr(21), s.transaction_directory, sizeof s.transaction_directory,
                 DIRECTORY_MAX);
    } else if (has_prefix(piece, "SerialDevice=")) {
      model_text(piece.substr(13), s.serial_device, sizeof s.serial_device, DEVICE_MAX);
    } else if (has_prefix(piece, "END")) {
      break;
    }
  }
  return s;
}

void check_bounded(const LinkSettings& s, const char* which) {
  const void* dir_nul = std::memchr(s.transaction_directory, 0, sizeof s.transaction_directory);
  FUZZ_CHECK(dir_nul != nullptr, "%s: transaction_directory has no NUL in its %zu bytes", which,
             sizeof s.transaction_directory);
  std::size_t dir_length = std::strlen(s.transaction_directory);
  FUZZ_CHECK(dir_length <= DIRECTORY_MAX, "%s: transaction_directory holds %zu characters (> %zu)",
             which, dir_length, DIRECTORY_MAX);
  const void* dev_nul = std::memchr(s.serial_device, 0, sizeof s.serial_device);
  FUZZ_CHECK(dev_nul != nullptr, "%s: serial_device has no NUL in its %zu bytes", which,
             sizeof s.serial_device);
  std::size_t dev_length = std::strlen(s.serial_device);
  FUZZ_CHECK(dev_length <= DEVICE_MAX, "%s: serial_device holds %zu characters (> %zu)", which,
             dev_length, DEVICE_MAX);
}

void check_same(const LinkSettings& a, const LinkSettings& b, const char* what,
                const std::string& file) {
  bool same = a.port_index == b.port_index && a.port_address == b.port_address && a.irq == b.irq &&
              a.timeout_ms == b.timeout_ms &&
              std::strcmp(a.transaction_directory, b.transaction_directory) == 0 &&
              std::strcmp(a.serial_device, b.serial_device) == 0;
  if (same) return;
  velmorad::fuzz::fail(
      "%s differ for file \"%s\":\n"
      "  port_index %d / %d, port_address 0x%x / 0x%x, irq %d / %d, timeout_ms %d / %d\n"
      "  directory \"%s\" / \"%s\"\n  device \"%s\" / \"%s\"",
      what, escaped(file).c_str(), a.port_index, b.port_index, a.port_address, b.port_address,
      a.irq, b.irq, a.timeout_ms, b.timeout_ms, escaped(a.transaction_directory).c_str(),
      escaped(b.transaction_directory).c_str(), escaped(a.serial_device).c_str(),
      escaped(b.serial_device).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // The first bytes say where to cut the file; the rest is the file.
  std::vector<uint8_t> cuts = provider.ConsumeBytes<uint8_t>(provider.ConsumeIntegralInRange(0, 16));
  std::string file = provider.ConsumeRemainingBytesAsString();

  LinkSettings whole = velmorad::base::parse_settings_text(file);
  check_bounded(whole, "whole");

  LinkSettings chunked;
  velmorad::base::SettingsReader reader;
  velmorad::base::settings_reader_begin(reader, chunked);
  std::size_t at = 0;
  std::size_t cut = 0;
  bool reading = true;
  bool last_was_empty = false;
  while (at < file.size()) {
    std::size_t step = cuts.empty() ? 1 : cuts[cut++ % cuts.size()];
    // A chunk of no bytes is allowed too, but never twice running: the loop must end.
    if (step == 0 && last_was_empty) step = 1;
    last_was_empty = step == 0;
    if (step > file.size() - at) step = file.size() - at;
    bool more = velmorad::base::settings_reader_feed(reader, file.data() + at, step);
    FUZZ_CHECK(reader.piece_length <= velmorad::base::SETTINGS_PIECE_MAX,
               "reader holds a piece of %zu characters", reader.piece_length);
    FUZZ_CHECK(reading || !more, "the reader took bytes again after it had stopped");
    reading = more;
    at += step;
    check_bounded(chunked, "chunked");
  }
  velmorad::base::settings_reader_end(reader);
  check_bounded(chunked, "chunked");

  check_same(whole, chunked, "whole and chunked readings", file);
  check_same(whole, model_settings(file), "reader and model", file);
  return 0;
}
