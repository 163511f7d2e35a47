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
// Goes on with the line being written, on a usable port: PORT_SUCCESS once the
// driver has all of it, PORT_WRITE_PENDING, PORT_WRITE_TIMEOUT, PORT_LOST (the
// codes of port_write_more). Each platform has its own.
int16_t write_some(PosPort& port, int64_t now_ms);
// Opens port.device with the bridge's line settings: status 0, or a negative
// status with open_errno and nothing left open. Each platform has its own.
void open_device(PosPort& port);
// The system's number for an index outside COM1 to COM35.
int no_such_port_error();
// Once a lost port is back: lets go of what was kept of the lost device.
void release_kept_device(PosPort& port);
// True for the device number of a pseudo-terminal's slave side: the Unix 98
// majors, and the legacy BSD ttyp* one. POSIX only.
bool is_pseudo_terminal(uint64_t device);

}  // namespace velmorad::link
