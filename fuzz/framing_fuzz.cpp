// The serial line framing: any bytes in chunks, with read time-outs between them,
// against a buffer of any size. The framer must agree line for line with a model of
// the CR LF rules and never store past its buffer.
//
// Input: two bytes of buffer size, then a stream of control bytes, each followed by
// its chunk: a control byte of 0xF0 or more is a read time-out, any other one is a
// chunk of (control & 0x7F) + 1 bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "link/framing.h"

using velmorad::fuzz::escaped;
using velmorad::link::FrameResult;
using velmorad::link::LineFramer;

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr unsigned char POISON = 0xA5;  // what a byte never written by the framer holds

// The CR LF rules of the serial line read, one byte at a time.
struct ModelFramer {
  std::string stored;
  std::size_t room = 0;
  bool cr_held = false;
};

void model_begin(ModelFramer& model, uint16_t size) {
  model.stored.clear();
  model.room = size > 0 ? size - 1u : 0u;
  model.cr_held = false;
}

FrameResult model_feed(ModelFramer& model, uint8_t byte) {
  if (model.cr_held) {
    model.cr_held = false;
    if (byte == LF) return velmorad::link::FRAME_LINE;
    if (model.room == 0) return velmorad::link::FRAME_OVERFLOW;  // the CR and this byte are lost
    model.stored.push_back(static_cast<char>(CR));
    --model.room;
  }
  if (byte == CR) {
    model.cr_held = true;
    return velmorad::link::FRAME_MORE;
  }
  if (model.room == 0) return velmorad::link::FRAME_OVERFLOW;
  model.stored.push_back(static_cast<char>(byte));
  --model.room;
  return velmorad::link::FRAME_MORE;
}

const char* result_name(FrameResult result) {
  switch (result) {
    case velmorad::link::FRAME_MORE: return "MORE";
    case velmorad::link::FRAME_LINE: return "LINE";
    case velmorad::link::FRAME_OVERFLOW: return "OVERFLOW";
  }
  return "?";
}

struct Run {
  uint16_t size = 0;
  char* buffer = nullptr;  // exactly `size` bytes (1 for size 0), so a store past it is caught
  LineFramer framer;
  ModelFramer model;
  std::string fed;  // the bytes of the line in progress, for the report
};

void check_state(const Run& run, const char* when) {
  const LineFramer& f = run.framer;
  const std::size_t room_at_start = run.size > 0 ? run.size - 1u : 0u;
  FUZZ_CHECK(f.length <= room_at_start, "%s: %zu bytes stored in a buffer of size %u", when,
             f.length, run.size);
  FUZZ_CHECK(f.length + f.room == room_at_start,
             "%s: stored %zu + room %zu is not size - 1 = %zu", when, f.length, f.room,
             room_at_start);
  FUZZ_CHECK(f.length == run.model.stored.size(),
             "%s: framer stored %zu bytes, the model %zu, after \"%s\"", when, f.length,
             run.model.stored.size(), escaped(run.fed).c_str());
  FUZZ_CHECK(f.cr_held == run.model.cr_held, "%s: framer holds CR %d, the model %d, after \"%s\"",
             when, f.cr_held, run.model.cr_held, escaped(run.fed).c_str());
  if (run.size > 0 && f.length > 0) {
    FUZZ_CHECK(std::memcmp(run.buffer, run.model.stored.data(), f.length) == 0,
               "%s: framer stored \"%s\", the model \"%s\"", when,
               escaped(std::string(run.buffer, f.length)).c_str(),
               escaped(run.model.stored).c_str());
  }
}

void check_terminated(const Run& run, const char* when) {
  if (run.size == 0) return;  // no room even for the NUL: nothing may be written
  FUZZ_CHECK(run.framer.length < run.size, "%s: length %zu leaves no room for the NUL", when,
             run.framer.length);
  FUZZ_CHECK(run.buffer[run.framer.length] == '\0',
             "%s: no NUL after the %zu stored bytes (buffer size %u), after \"%s\"", when,
             run.framer.length, run.size, escaped(run.fed).c_str());
}

void start_line(Run& run) {
  velmorad::link::framer_begin(run.framer, run.buffer, run.size);
  model_begin(run.model, run.size);
  run.fed.clear();
  check_state(run, "after framer_begin");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Run run;
  run.size = provider.ConsumeIntegral<uint16_t>();
  if (run.size > 1024 && !(run.size & 1)) run.size %= 300;  // mostly buffers of useful sizes
  std::unique_ptr<char[]> storage(new char[run.size > 0 ? run.size : 1]);
  std::memset(storage.get(), POISON, run.size > 0 ? run.size : 1);
  // A zero-size buffer is handed over as a real pointer all the same: nothing may
  // touch it, which the poisoned byte shows at the end.
  run.buffer = storage.get();
  start_line(run);

  while (provider.remaining_bytes() > 0) {
    uint8_t control = provider.ConsumeIntegral<uint8_t>();
    if (control >= 0xF0) {
      velmorad::link::framer_time_out(run.framer);
      run.model.cr_held = false;
      check_state(run, "after framer_time_out");
      check_terminated(run, "after framer_time_out");
      start_line(run);
      continue;
    }
    std::vector<uint8_t> chunk = provider.ConsumeBytes<uint8_t>((control & 0x7F) + 1u);
    for (uint8_t byte : chunk) {
      run.fed.push_back(static_cast<char>(byte));
      FrameResult got = velmorad::link::framer_feed(run.framer, byte);
      FrameResult want = model_feed(run.model, byte);
      FUZZ_CHECK(got == want, "framer said %s, the model %s, after \"%s\" (buffer size %u)",
                 result_name(got), result_name(want), escaped(run.fed).c_str(), run.size);
      check_state(run, "after framer_feed");
      if (got != velmorad::link::FRAME_MORE) {
        check_terminated(run, got == velmorad::link::FRAME_LINE ? "after a line"
                                                                  : "after an overflow");
        start_line(run);
      }
    }
  }
  if (run.size == 0) {
    FUZZ_CHECK(static_cast<unsigned char>(storage[0]) == POISON,
               "the framer wrote into a buffer of size 0");
  }
  return 0;
}
