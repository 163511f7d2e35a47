// The Windows port's handle and its overlapped I/O, shared by the two halves of
// the Windows port layer (port_win32.cpp opens and closes, port_io_win32.cpp reads
// and writes). Private to src/link.
#pragma once

#include <windows.h>

#include <string>

#include "link/port.h"

namespace velmorad::link {

struct PortOverlapped {
  HANDLE device = INVALID_HANDLE_VALUE;
  // The named mutex that marks the port as this opener's while the device is open
  // (see port_win32.cpp); nullptr when not open.
  HANDLE claim = nullptr;
  // The read that is always out while the port is usable: it completes, and sets
  // its event, shortly after bytes arrive (the COMMTIMEOUTS of the open).
  OVERLAPPED read = {};
  bool reading = false;
  unsigned char read_buffer[PORT_RX_BUFFER] = {};
  // The write of what is left of the line being written.
  OVERLAPPED write = {};
  bool writing = false;
  std::string write_bytes;
  // What the device had before the open, put back by port_close.
  DCB found = {};
  COMMTIMEOUTS found_timeouts = {};
  bool found_kept = false;

  PortOverlapped();
  ~PortOverlapped();
  PortOverlapped(const PortOverlapped&) = delete;
  PortOverlapped& operator=(const PortOverlapped&) = delete;
};

// Cancels the read and the write that are out, waits until the system has let go of
// their buffers, and closes the device. Harmless when it is not open.
void close_device(PortOverlapped& io);
// Sends the read that stays out while the port is usable; false when the device
// refuses it (the port is then lost).
bool arm_read(PosPort& port);

}  // namespace velmorad::link
