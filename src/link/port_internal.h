// What the two halves of the port layer share: how a port is found unusable and
// marked lost. Private to src/link.
#pragma once

#include <cstdint>

#include "link/port.h"

namespace velmorad::link {

// Closes the descriptor of a device that went away and marks the port lost.
void mark_lost(PosPort& port);
// True while the port has a descriptor and is not lost.
bool port_usable(const PosPort& port);
// The status code for an operation on a port that is not usable.
int16_t unusable_code(const PosPort& port);
// True for the device number of a pseudo-terminal's slave side: the Unix 98
// majors, and the legacy BSD ttyp* one.
bool is_pseudo_terminal(uint64_t device);

}  // namespace velmorad::link
