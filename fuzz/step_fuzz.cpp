// The transaction's step function itself: each input byte chooses the next event
// among those its world allows (a POS line, a result of the exchange work coming
// back in place, late or failed, the authorizer, the clock, the port, a reply
// taken or not), and every rule of the transaction is checked after each step.
// No pty and no directory: the rule book alone, at the speed of a function call.
#include <cstddef>
#include <cstdint>

#include "bridge/step_model.h"
#include "fuzz_support.h"

namespace {

using velmorad::bridge::model::CHOICE_COUNT;
using velmorad::bridge::model::Choice;
using velmorad::bridge::model::World;

// A transaction and what may follow it take a few dozen events; longer inputs only
// repeat what shorter ones reach.
constexpr std::size_t CHOICES_MAX = 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static World world;  // reused: its strings keep their room between inputs
  velmorad::bridge::model::start(world);
  for (std::size_t i = 0; i < size && i < CHOICES_MAX; ++i) {
    Choice open[CHOICE_COUNT];
    const std::size_t count = velmorad::bridge::model::open_choices(world, open);
    if (count == 0) break;
    velmorad::bridge::model::choose(world, open[data[i] % count]);
    FUZZ_CHECK(world.violation.empty(), "%s, after %zu choices", world.violation.c_str(), i + 1);
  }
  return 0;
}
