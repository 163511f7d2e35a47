/*
 * Zeroes the range with SecureZeroMemory, whose volatile writes survive optimisation.
 */
#include "base/wipe.h"

#include <windows.h>

namespace velmorad::base {

void wipe(void* memory, std::size_t length) { SecureZeroMemory(memory, length); }

}  // namespace velmorad::base
