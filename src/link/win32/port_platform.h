// The Windows part of the serial port record: the COM port's handle and its
// overlapped reads and writes. The build's include path chooses this file or the
// POSIX one beside it (../posix/).
#pragma once

#include <memory>

namespace velmorad::link {

// The device's HANDLE, the events and OVERLAPPED records of the read and the write
// that may be pending, and the buffers they fill and drain. On the heap because the
// system writes into them while the I/O is pending, however often the record that
// points at them is moved or copied; the last copy's end cancels what is still
// pending before the buffers go (port_win32.cpp).
struct PortOverlapped;

struct PortSystem {
  std::shared_ptr<PortOverlapped> io;  // empty until the first open
};

}  // namespace velmorad::link
