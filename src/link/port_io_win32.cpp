// Reading and writing lines on a Windows COM port without ever waiting: one
// overlapped read is always out and sets its event when bytes have come; a line is
// written by overlapped writes whose event says when to go on. PosPort::rx holds
// the bytes of the last completed read that the framer has not used yet.
#include <windows.h>

#include <cstring>

#include "link/port.h"
#include "link/port_internal.h"
#include "link/port_overlapped_win32.h"

namespace velmorad::link {

void mark_lost(PosPort& port) {
  // Whatever the device says next, a handle that failed once is of no use.
  if (port.os.io) close_device(*port.os.io);
  port.lost = true;
  port.status = PORT_LOST;
  drop_received(port);
}

bool arm_read(PosPort& port) {
  PortOverlapped& io = *port.os.io;
  // A read that completes at once sets its event too: the loop learns of both alike.
  if (ReadFile(io.device, io.read_buffer, sizeof io.read_buffer, nullptr, &io.read) ||
      GetLastError() == ERROR_IO_PENDING) {
    io.reading = true;
    return true;
  }
  return false;
}

PortHandle port_wait_handle(const PosPort& port) {
  if (!port_usable(port)) return PORT_NO_HANDLE;
  return reinterpret_cast<PortHandle>(port.os.io->read.hEvent);
}

PortHandle port_write_wait_handle(const PosPort& port) {
  if (!port_usable(port) || !port.os.io->writing) return PORT_NO_HANDLE;
  return reinterpret_cast<PortHandle>(port.os.io->write.hEvent);
}

void port_receive(PosPort& port, short) {
  if (!port_usable(port)) return;
  if (port.rx_start < port.rx_end) return;  // still bytes to frame; the event stays set
  PortOverlapped& io = *port.os.io;
  if (io.reading) {
    DWORD got = 0;
    if (!GetOverlappedResult(io.device, &io.read, &got, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) return;
      // ERROR_OPERATION_ABORTED, ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND, ...: an
      // adapter unplugged, or a driver that gave up on the port.
      io.reading = false;
      mark_lost(port);
      return;
    }
    io.reading = false;
    std::memcpy(port.rx, io.read_buffer, got);
    port.rx_start = 0;
    port.rx_end = got;
  }
  if (!arm_read(port)) mark_lost(port);
}

namespace {

// Hands what is left of the line to the driver, the text and its CR LF together.
// A copy goes out, not port.tx itself: the record may move while the write is out.
bool send_rest(PosPort& port) {
  PortOverlapped& io = *port.os.io;
  io.write_bytes.assign(port.tx, port.tx_done, std::string::npos);
  if (WriteFile(io.device, io.write_bytes.data(), static_cast<DWORD>(io.write_bytes.size()),
                nullptr, &io.write) ||
      GetLastError() == ERROR_IO_PENDING) {
    io.writing = true;
    return true;
  }
  return false;
}

}  // namespace

// Goes on with the line: sends the rest when no write is out, takes a finished
// write's count, and gives up a write the line has taken nothing of by its due time.
int16_t write_some(PosPort& port, int64_t now_ms) {
  PortOverlapped& io = *port.os.io;
  for (;;) {
    if (!io.writing && !send_rest(port)) {
      mark_lost(port);
      return PORT_LOST;
    }
    DWORD sent = 0;
    if (!GetOverlappedResult(io.device, &io.write, &sent, FALSE)) {
      if (GetLastError() != ERROR_IO_INCOMPLETE) {
        io.writing = false;
        mark_lost(port);
        return PORT_LOST;
      }
      // A line the driver has taken part of is never given up: the POS would get
      // its first part glued to the start of the next line. Only a loss ends it.
      if (port.tx_done > 0 || now_ms < port.write_due_ms) return PORT_WRITE_PENDING;
      // Due: what the line has taken of it by now is only known once the write is
      // called off. Cancelled, it ends with the count of the bytes that went out.
      CancelIoEx(io.device, &io.write);
      GetOverlappedResult(io.device, &io.write, &sent, TRUE);
    }
    io.writing = false;
    if (sent > 0) {
      port.tx_done += sent;
      port.write_due_ms = now_ms + PORT_WRITE_STALL_MS;
    }
    if (port.tx_done >= port.tx.size()) {
      drop_line(port);
      return PORT_SUCCESS;
    }
    if (sent == 0) {
      if (port.tx_done == 0 && now_ms >= port.write_due_ms) {
        drop_line(port);
        return PORT_WRITE_TIMEOUT;
      }
      // A write that ended with nothing sent before its time: out again, and its
      // event says when to look once more.
      if (!send_rest(port)) {
        mark_lost(port);
        return PORT_LOST;
      }
      return PORT_WRITE_PENDING;
    }
    // Part of it went: the rest goes out at once, and may go as quickly.
  }
}

}  // namespace velmorad::link
