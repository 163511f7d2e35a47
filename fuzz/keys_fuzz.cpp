// The key decoder: any terminal bytes at any times, expiries and key reads in any
// order. Pending bytes stay bounded, every key is a key value the loop knows how to
// take, and ESC ESC after whatever came before still ends up as Alt-Esc.
//
// Input: one byte of options, then operations of one or two bytes: the low two bits
// of the first say feed (the next byte), let time pass, expire, or read a key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/keys.h"
#include "fuzz_support.h"

using velmorad::base::KeyDecoder;
using velmorad::fuzz::escaped;

namespace {

constexpr uint8_t ESC = 0x1B;

// The decoder's own bound on an undecided key, and never less than the longest key
// string it waits on (ESC then F10 included).
std::size_t pending_bound(const KeyDecoder& decoder) {
  std::size_t bound = velmorad::base::KEY_PENDING_MAX;
  if (decoder.alt_f10.size() > bound) bound = decoder.alt_f10.size();
  if (decoder.f10.size() + 1 > bound) bound = decoder.f10.size() + 1;
  return bound;
}

bool valid_key(uint16_t key) { return (key & 0xFF00) == 0 || (key & 0x00FF) == 0; }

struct Run {
  KeyDecoder decoder;
  int64_t now = 1000;
  std::string fed;  // every byte fed, for the report
};

void check_decoder(const Run& run, const char* when) {
  const KeyDecoder& d = run.decoder;
  FUZZ_CHECK(d.pending.size() <= pending_bound(d),
             "%s: %zu bytes pending (bound %zu): \"%s\" after \"%s\"", when, d.pending.size(),
             pending_bound(d), escaped(d.pending).c_str(), escaped(run.fed).c_str());
  int64_t deadline = velmorad::base::key_decoder_deadline(d);
  FUZZ_CHECK((deadline == -1) == d.pending.empty(),
             "%s: deadline %lld with %zu bytes pending, after \"%s\"", when,
             static_cast<long long>(deadline), d.pending.size(), escaped(run.fed).c_str());
  FUZZ_CHECK(d.keys.size() <= velmorad::base::KEY_QUEUE_MAX, "%s: %zu keys queued (bound %zu)",
             when, d.keys.size(), velmorad::base::KEY_QUEUE_MAX);
  FUZZ_CHECK(velmorad::base::key_waiting(d) == !d.keys.empty(),
             "%s: key_waiting disagrees with the %zu keys held", when, d.keys.size());
  for (uint16_t key : d.keys) {
    FUZZ_CHECK(valid_key(key), "%s: key value 0x%04x is neither a character nor a scan code",
               when, key);
  }
}

uint16_t take_key(Run& run) {
  uint16_t key = velmorad::base::read_key(run.decoder);
  FUZZ_CHECK(valid_key(key), "read_key gave 0x%04x, neither a character nor a scan code", key);
  return key;
}

void feed(Run& run, uint8_t byte) {
  const bool idle = run.decoder.pending.empty();
  const std::size_t keys_before = run.decoder.keys.size();
  run.fed.push_back(static_cast<char>(byte));
  velmorad::base::key_decoder_feed(run.decoder, byte, run.now);
  check_decoder(run, "after key_decoder_feed");
  // An ASCII byte other than ESC, with nothing pending, is its own key at once.
  if (idle && byte != ESC && byte < 0x80 && keys_before < velmorad::base::KEY_QUEUE_MAX) {
    FUZZ_CHECK(run.decoder.pending.empty() && run.decoder.keys.size() == keys_before + 1 &&
                   run.decoder.keys.back() == byte,
               "the byte 0x%02x with nothing pending did not give the key 0x%04x at once", byte,
               byte);
  }
}

void expire(Run& run) {
  velmorad::base::key_decoder_expire(run.decoder, run.now);
  check_decoder(run, "after key_decoder_expire");
  int64_t deadline = velmorad::base::key_decoder_deadline(run.decoder);
  FUZZ_CHECK(deadline == -1 || deadline > run.now,
             "after key_decoder_expire at %lld the deadline %lld has already passed (pending "
             "\"%s\")",
             static_cast<long long>(run.now), static_cast<long long>(deadline),
             escaped(run.decoder.pending).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Run run;
  uint8_t options = provider.ConsumeIntegral<uint8_t>();
  // Terminals without one of the two F10 strings in their terminfo.
  if (options & 1) run.decoder.f10.clear();
  if (options & 2) run.decoder.alt_f10.clear();
  if (options & 4) run.decoder.alt_f10 = "\x1b[21;3~";

  while (provider.remaining_bytes() > 0) {
    uint8_t op = provider.ConsumeIntegral<uint8_t>();
    switch (op & 3) {
      case 0:
        feed(run, provider.ConsumeIntegral<uint8_t>());
        break;
      case 1:
        // Time passes: a little (within the escape delay) or a lot.
        run.now += (op & 0x80) ? (op >> 2) * 97 : (op >> 2);
        break;
      case 2:
        expire(run);
        break;
      case 3:
        if (velmorad::base::key_waiting(run.decoder)) take_key(run);
        break;
    }
  }

  // Whatever came before, ESC ESC and the delay give Alt-Esc: the operator can
  // always quit.
  while (velmorad::base::key_waiting(run.decoder)) take_key(run);
  feed(run, ESC);
  feed(run, ESC);
  bool quit = false;
  for (int round = 0; round < 4 && !quit; ++round) {
    while (velmorad::base::key_waiting(run.decoder)) {
      if (take_key(run) == velmorad::base::KEYV_ALT_ESC) quit = true;
    }
    run.now += velmorad::base::KEY_ESCAPE_DELAY_MS;
    expire(run);
  }
  while (velmorad::base::key_waiting(run.decoder)) {
    if (take_key(run) == velmorad::base::KEYV_ALT_ESC) quit = true;
  }
  FUZZ_CHECK(quit, "ESC ESC after \"%s\" never gave Alt-Esc", escaped(run.fed).c_str());
  FUZZ_CHECK(run.decoder.pending.empty(), "bytes \"%s\" still pending after the delay",
             escaped(run.decoder.pending).c_str());
  return 0;
}
