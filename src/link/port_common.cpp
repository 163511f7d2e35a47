// The part of the port layer that is the same on every platform: binding a COM
// number, the texts of the codes, framing the bytes held into lines, and the
// bookkeeping of a line being written. The platform's files open the device and
// move the bytes (port_open.cpp and port_io.cpp, or port_win32.cpp and
// port_io_win32.cpp).
#include "link/framing.h"
#include "link/port.h"
#include "link/port_internal.h"

namespace velmorad::link {

int16_t port_setup(int16_t index) {
  return index < 0 || index >= COM_PORT_COUNT ? PORT_INVALID : PORT_SUCCESS;
}

PosPort port_open(int16_t index, const std::string& device) {
  PosPort port;
  port.device = device;
  if (index < 0 || index >= COM_PORT_COUNT) {
    port.status = PORT_INVALID;
    port.open_errno = no_such_port_error();
    return port;
  }
  open_device(port);
  return port;
}

const char* port_error_text(int16_t code) {
  switch (code) {
    case PORT_SUCCESS: return "Success";
    case PORT_INVALID: return "Invalid port";
    case PORT_IN_USE: return "In use";
    case PORT_NO_MEMORY: return "No memory available";
    case PORT_BUFFER_EMPTY: return "Buffer empty";
    case PORT_OVERFLOW: return "User buffer overflow";
    case PORT_ACCESS_DENIED: return "Permission denied";
    case PORT_SETUP_FAILED: return "Line settings rejected";
    case PORT_LOST: return "Serial port lost";
    case PORT_WRITE_TIMEOUT: return "Write timed out";
    default: return "Unknown error code";
  }
}

int16_t unusable_code(const PosPort& port) {
  if (port.lost) return PORT_LOST;
  return port.status < 0 ? port.status : PORT_INVALID;
}

void drop_received(PosPort& port) {
  port.rx_start = port.rx_end = 0;
  if (port.line_due_ms >= 0) {
    port.framer.buffer = port.line;
    framer_time_out(port.framer);
  }
  port.line_due_ms = base::NO_DEADLINE;
}

void begin_line(PosPort& port, const char* text, int64_t now_ms) {
  if (text == nullptr) text = "";
  port.tx.assign(text);
  port.tx.append("\r\n");
  port.tx_done = 0;
  port.write_due_ms = now_ms + PORT_WRITE_STALL_MS;
}

void drop_line(PosPort& port) {
  port.tx.clear();
  port.tx_done = 0;
  port.write_due_ms = base::NO_DEADLINE;
}

bool port_reopen(PosPort& port) {
  // On a device that went away the restoring calls fail and only the close counts;
  // on one that is still there they leave it unlocked for the open that follows.
  port_close(port);
  open_device(port);
  if (port.status == PORT_SUCCESS && port_set_dtr(port, 0) != PORT_LOST &&
      port_set_rts(port, 1) != PORT_LOST) {
    port.lost = false;
    release_kept_device(port);
    return true;
  }
  // Every failure, permission denied too, means "not back yet": a replugged
  // adapter belongs to root until its group is set, and a driver may take a moment
  // before it lets the port be opened.
  port_close(port);
  port.lost = true;
  port.status = PORT_LOST;
  return false;
}

int16_t port_write_begin(PosPort& port, const char* text, int64_t now_ms) {
  if (!port_usable(port)) return unusable_code(port);
  begin_line(port, text, now_ms);
  return write_some(port, now_ms);
}

int16_t port_write_more(PosPort& port, int64_t now_ms) {
  if (!port_usable(port)) {
    drop_line(port);
    return unusable_code(port);
  }
  if (port.tx.empty()) return PORT_SUCCESS;
  return write_some(port, now_ms);
}

PortLine port_take_line(PosPort& port, int64_t now_ms) {
  // The port record may have been copied since the line began: the framer writes
  // into this record's own buffer.
  port.framer.buffer = port.line;
  if (!port_usable(port)) return PORT_LINE_LOST;
  while (port.rx_start < port.rx_end) {
    if (port.line_due_ms < 0) {
      framer_begin(port.framer, port.line, static_cast<uint16_t>(PORT_LINE_SIZE));
      port.line_due_ms = now_ms + PORT_LINE_SILENCE_MS;
    }
    switch (framer_feed(port.framer, port.rx[port.rx_start++])) {
      case FRAME_MORE:
        break;
      case FRAME_LINE:
        port.line_due_ms = base::NO_DEADLINE;
        return PORT_LINE_COMPLETE;
      case FRAME_OVERFLOW:
        // The verdict on one line: the bytes after it begin the next.
        port.line_due_ms = base::NO_DEADLINE;
        return PORT_LINE_OVERFLOW;
    }
  }
  if (base::is_deadline(port.line_due_ms) && now_ms >= port.line_due_ms) {
    framer_time_out(port.framer);
    port.line_due_ms = base::NO_DEADLINE;
    return PORT_LINE_TIMED_OUT;
  }
  return PORT_LINE_NONE;
}

int64_t port_line_deadline(const PosPort& port) { return port.line_due_ms; }

bool port_has_buffered_bytes(const PosPort& port) {
  return port_usable(port) && port.rx_start < port.rx_end;
}

bool port_write_pending(const PosPort& port) { return !port.tx.empty(); }

int64_t port_write_deadline(const PosPort& port) {
  return port.tx.empty() || port.tx_done > 0 ? base::NO_DEADLINE : port.write_due_ms;
}

}  // namespace velmorad::link
