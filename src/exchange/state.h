// Run-wide state of the file exchange beyond the paths and the deadline.
#pragma once

#include <cstdint>

#include "exchange/watch.h"

namespace velmorad::exchange {

// What the relay remembers between passes: the answer file seen growing, and the
// files it has already acted on but could not delete.
struct ExchangeState {
  ExchangeWatch watch;
};

}  // namespace velmorad::exchange
