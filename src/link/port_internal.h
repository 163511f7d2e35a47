// What the platform halves of the port layer share: how a port is found unusable
// and marked lost, and the bookkeeping of the line being read and the line being
// written. Private to src/link.
#pragma once

#include <cstdint>

#include "link/port.h"

namespace velmorad::link {

// Closes the descriptor or handle of a device that went away and marks the port lost.
void mark_lost(PosPort& port);
// The status code for an operation on a port that is not usable.
int16_t unusable_code(const PosPort& port);
// Forgets the bytes held of a device that went away. A line begun on it is not
// finished on the next: what had come of it stands terminated in port.line,
// handed on to nobody.
void drop_received(PosPort& port);
// Puts the text and CR LF in the port as the line to write, none of it taken yet.
void begin_line(PosPort& port, const char* text, int64_t now_ms);
// Forgets the line being written.
void drop_line(PosPort& port);
// True for the device number of a pseudo-terminal's slave side: the Unix 98
// majors, and the legacy BSD ttyp* one. POSIX only.
bool is_pseudo_terminal(uint64_t device);

}  // namespace velmorad::link
