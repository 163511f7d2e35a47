/*
 * Decides a request and puts the outcome into the transaction directory. The caller keeps one
 * CodeGenerator across requests, passes it with the fields to decide(), and gives the returned
 * text to write_answer(); a declined request leaves the generator untouched. File errors are
 * logged, and write_answer() also reports them by returning false.
 */
#include "authorizer/answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "authorizer/exchange_files.h"
#include "base/clock.h"
#include "common/log.h"
#include "common/request_fields.h"

namespace velmorad::authorizer {

namespace {

// The state must not be zero on entry, since shifts and xors would keep it there. The remainder
// keeps the result between 0 and 999999.
uint32_t next_code(CodeGenerator& codes) {
  // xorshift64*: enough to make codes look like codes.
  codes.state ^= codes.state >> 12;
  codes.state ^= codes.state << 25;
  codes.state ^= codes.state >> 27;
  return static_cast<uint32_t>((codes.state * 2685821657736338717ULL) >> 32) % 1000000U;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CodeGenerator seeded_code_generator() {
  CodeGenerator codes;
  codes.state = static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ULL ^
                static_cast<uint64_t>(getpid()) << 17 ^ static_cast<uint64_t>(base::ms_clock());
  if (codes.state == 0) codes.state = 1;  // xorshift stays at zero for ever
  return codes;
}

std::string decide(CodeGenerator& codes, const std::vector<std::string>& fields) {
  // A missing field becomes an empty string, which luhn_valid() refuses, so a request without a
  // card field is declined instead of being read past its end.
  std::string card = fields.size() > tools::CARD_FIELD ? fields[tools::CARD_FIELD] : std::string();
  std::string amount = fields.size() > tools::AMOUNT_FIELD ? fields[tools::AMOUNT_FIELD] : std::string();
  if (!tools::luhn_valid(card)) return "NDECLINED LUHN";
  // The test is on text, not on value: "5.01" is declined here while "5.010" is not.
  if (ends_with(amount, ".01")) return "NDECLINED AMOUNT";
  char code[16];
  // Zero padding keeps the length fixed: 42 gives "Y000042".
  std::snprintf(code, sizeof code, "Y%06u", next_code(codes));
  return code;
}

bool write_answer(const std::string& dir, const std::string& text, FILE* log) {
  // The temporary file lies in the same directory as the answer because rename() cannot cross file
  // systems.
  std::string temp = path_in(dir, "." + std::string(ANSWER_NAME) + "." + std::to_string(getpid()));
  std::string final_path = path_in(dir, ANSWER_NAME);
  std::string bytes = "\"" + text + "\"\n";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    tools::log_stamped(log, "cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close() stands on the left so that the descriptor is closed even after a short or failed
  // write.
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), final_path.c_str()) == 0) return true;
  tools::log_stamped(log, "cannot write " + final_path + ": " + std::strerror(errno));
  unlink(temp.c_str());
  return false;
}

void create_hold(const std::string& dir, FILE* log) {
  std::string path = path_in(dir, HOLD_NAME);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    tools::log_stamped(log, "cannot create " + path + ": " + std::strerror(errno));
    return;
  }
  close(fd);
}

void remove_hold(const std::string& dir) { unlink(path_in(dir, HOLD_NAME).c_str()); }

}  // namespace velmorad::authorizer
