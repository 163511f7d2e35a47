// The transaction's step function itself: each input byte chooses the next event
// among those its world allows (a POS line, a result of the exchange work coming
// back in place, late or failed, the authorizer, the clock, the port, a reply
// taken or not), and every rule of the transaction is checked after each step.
// No pty and no directory: the rule book alone, at the speed of a function call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/step_model.h"
#include "fuzz_support.h"

namespace {

using velmorad::bridge::model::World;

// A transaction and what may follow it take a few dozen events; longer inputs only
// repeat what shorter ones reach.
constexpr std::size_t CHOICES_MAX = 48;

}  // namespace

// One byte is one choice and no more than CHOICES_MAX are read: libFuzzer is told
// so, unless the command line says otherwise (its last word on a flag holds), so
// that it mutates no bytes that are never read.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::string max_len = "-max_len=" + std::to_string(CHOICES_MAX);
  static char** with_max_len = new char*[static_cast<std::size_t>(*argc) + 2];
  with_max_len[0] = (*argv)[0];
  with_max_len[1] = &max_len[0];
  for (int i = 1; i <= *argc; ++i) with_max_len[i + 1] = (*argv)[i];  // and the closing null
  *argv = with_max_len;
  ++*argc;
  return 0;
}

// The harness's own branches are no coverage of the step's.
extern "C" STEP_MODEL_UNTRACED int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static World world;  // reused: its strings keep their room between inputs
  velmorad::bridge::model::start(world);
  for (std::size_t i = 0; i < size && i < CHOICES_MAX; ++i) {
    const auto open = velmorad::bridge::model::open_choices(world);
    if (open == 0) break;
    velmorad::bridge::model::choose(world, velmorad::bridge::model::nth_open(open, data[i]));
    FUZZ_CHECK(world.violation.empty(), "%s, after %zu choices", world.violation.c_str(), i + 1);
  }
  return 0;
}
