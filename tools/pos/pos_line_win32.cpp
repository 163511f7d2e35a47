// The POS stand-in's line on Windows: a COM port opened, read and written through
// the bridge's own port layer, so that both ends run the same line settings.
// Lines are framed here by CR LF, as on Linux, from the bytes the port's reads
// bring; the port's own framing (its silence and length rules) is the bridge's.
// Windows has no pseudo-terminals: --pty is refused.
#include <windows.h>

#include "base/clock.h"
#include "bridge/signals.h"
#include "pos/pos_line.h"

namespace velmorad::pos {

namespace link = velmorad::link;

namespace {

constexpr int64_t SEND_GIVE_UP_MS = 10000;

// Waits on the handles that are there, at most `wait_ms`.
void wait_on(link::PortHandle first, intptr_t second, int64_t wait_ms) {
  HANDLE handles[2];
  DWORD count = 0;
  if (first != link::PORT_NO_HANDLE) handles[count++] = reinterpret_cast<HANDLE>(first);
  if (second != -1) handles[count++] = reinterpret_cast<HANDLE>(second);
  const DWORD ms = static_cast<DWORD>(wait_ms > 0 ? wait_ms : 0);
  if (count == 0) {
    Sleep(ms);
    return;
  }
  WaitForMultipleObjects(count, handles, FALSE, ms);
}

// Moves the bytes the port's last read brought into `pending`.
void take_received(PosLine& line) {
  link::PosPort& port = line.port;
  line.pending.append(reinterpret_cast<const char*>(port.rx + port.rx_start), port.rx_end - port.rx_start);
  port.rx_start = port.rx_end = 0;
}

}  // namespace

std::string open_device(PosLine& line, const std::string& path) {
  line.port = link::port_open(0, path);
  if (line.port.status < 0) {
    std::string why = link::port_error_text(line.port.status);
    if (line.port.open_errno != 0) why += " (" + link::port_open_error_text(line.port) + ")";
    return "cannot open " + path + ": " + why;
  }
  link::port_set_dtr(line.port, 0);
  link::port_set_rts(line.port, 1);
  return {};
}

std::string open_pty(PosLine&, const std::string&) {
  return "--pty makes a pseudo-terminal, which Windows does not have; give --device COM1 or the like";
}

void close_pty(PosLine&) {}

// The port layer closes a port whatever became of it, and one never opened.
void close_line(PosLine& line) { link::port_close(line.port); }

void note_peer_events(PosLine&) {}

// A COM port has no far end to watch: the bridge is taken to be there.
bool wait_for_peer(PosLine&, FILE*, int64_t, bool&) { return true; }

bool send_line(PosLine& line, const std::string& text) {
  const int64_t give_up = base::ms_clock() + SEND_GIVE_UP_MS;
  int16_t result = link::port_write_begin(line.port, text.c_str(), base::ms_clock());
  while (result == link::PORT_WRITE_PENDING) {
    if (base::ms_clock() > give_up) return false;
    wait_on(link::port_write_wait_handle(line.port), -1, 100);
    result = link::port_write_more(line.port, base::ms_clock());
  }
  return result == link::PORT_SUCCESS;
}

// What has come in by now and nobody asked for: every read the port has
// completed, taken and dropped.
void discard_unread(PosLine& line) {
  for (;;) {
    const link::PortHandle handle = link::port_wait_handle(line.port);
    if (handle == link::PORT_NO_HANDLE || WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) != WAIT_OBJECT_0) {
      break;
    }
    link::port_receive(line.port, 0);
    if (line.port.rx_start == line.port.rx_end) break;
    line.port.rx_start = line.port.rx_end = 0;
  }
  line.pending.clear();
}

ReadResult read_line(PosLine& line, int64_t deadline_ms, std::string& out) {
  for (;;) {
    if (take_pending_line(line, out)) return READ_LINE;
    if (bridge::shutdown_requested()) return READ_STOPPED;
    if (!link::port_usable(line.port)) return READ_FAILED;
    const int64_t left = deadline_ms - base::ms_clock();
    if (left <= 0) return READ_TIMEOUT;
    if (!link::port_has_buffered_bytes(line.port)) {
      wait_on(link::port_wait_handle(line.port), bridge::shutdown_signal_handle(), left > 1000 ? 1000 : left);
      link::port_receive(line.port, 0);
    }
    take_received(line);
  }
}

}  // namespace velmorad::pos
