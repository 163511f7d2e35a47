// The exchange's results as the events the transaction hears: every result the
// exchange has brought becomes one event, queued for the step in the order the
// results came. What a result means for the POS is the step's to say.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

struct Bridge;

// Every result the exchange holds now, taken and queued as events.
void forward_exchange_results(Bridge& bridge, int64_t now_ms);

}  // namespace velmorad::bridge
