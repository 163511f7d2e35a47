/*
 * Zeroes the range with explicit_bzero; a length of 0 writes nothing.
 */
#include "base/wipe.h"

#include <string.h>

namespace velmorad::base {

void wipe(void* memory, std::size_t length) { explicit_bzero(memory, length); }

}  // namespace velmorad::base
