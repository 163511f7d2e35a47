// The serial port to the POS, one face for both platforms: termios (port_open.cpp,
// port_io.cpp, port_holders.cpp) or Win32 (port_win32.cpp), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "link/framing.h"
// PortSystem, the platform's own part of the record: from link/posix/ or
// link/win32/, whichever the build puts on the include path.
#include "port_platform.h"

namespace velmorad::link {

// Status codes of the port layer; 0 is success.
constexpr int16_t PORT_SUCCESS = 0;
constexpr int16_t PORT_INVALID = -2;         // "Invalid port": no such device, or not a terminal
constexpr int16_t PORT_IN_USE = -3;          // "In use": another program holds the port
constexpr int16_t PORT_NO_MEMORY = -5;       // "No memory available"
constexpr int16_t PORT_BUFFER_EMPTY = -8;    // "Buffer empty": a line read ran out of time
constexpr int16_t PORT_OVERFLOW = -31;       // "User buffer overflow": line longer than the buffer
constexpr int16_t PORT_ACCESS_DENIED = -40;  // permission denied on the device
constexpr int16_t PORT_SETUP_FAILED = -41;   // the line settings could not be applied
constexpr int16_t PORT_LOST = -42;           // hang-up or I/O error: the device went away
constexpr int16_t PORT_WRITE_TIMEOUT = -43;  // the line took no bytes for too long; not stored
constexpr int16_t PORT_WRITE_PENDING = 1;    // the driver took part of a line; the rest waits

constexpr int COM_PORT_COUNT = 35;  // COM1 to COM35
constexpr std::size_t PORT_RX_BUFFER = 1024;
constexpr std::size_t PORT_LINE_SIZE = 254;     // a line of 253 characters and its NUL
constexpr int64_t PORT_LINE_SILENCE_MS = 500;   // a line without CR LF ends this long after it began
constexpr int64_t PORT_WRITE_STALL_MS = 2000;   // a line that takes no byte this long is given up

// What a wait for the port waits on, as an integer of a pointer's size: a
// descriptor for poll() on POSIX, an event HANDLE on Windows.
using PortHandle = intptr_t;
constexpr PortHandle PORT_NO_HANDLE = -1;  // nothing to wait on: the port is not usable

struct PosPort {
  PortSystem os;                  // the descriptor or handle, and what only the platform needs
  int16_t status = PORT_INVALID;  // 0 once open; the negative code of the last failure
  // The system's number for why the last open failed: errno on POSIX, GetLastError()
  // on Windows; port_open_error_text words it. 0 when the open succeeded.
  int open_errno = 0;
  std::string device;             // the device path that was opened
  // Bytes taken from the kernel but not yet consumed by a line read, in order.
  unsigned char rx[PORT_RX_BUFFER] = {};
  std::size_t rx_start = 0;
  std::size_t rx_end = 0;
  bool lost = false;  // the device reported a hang-up or an I/O error
  // The line being received, kept across passes: its framer, its text, and when it
  // ends without its CR LF (NO_DEADLINE: no line begun).
  LineFramer framer;
  char line[PORT_LINE_SIZE] = {};
  int64_t line_due_ms = base::NO_DEADLINE;
  // The rest of a line the driver has taken part of, finished before anything else
  // is written; a line it has taken nothing of is given up at write_due_ms.
  std::string tx;
  std::size_t tx_done = 0;
  int64_t write_due_ms = base::NO_DEADLINE;
};

// The device a COM number opens: `serial_device` when it is not empty, else
// /dev/ttyS<index> on POSIX and \\.\COM<index + 1> on Windows.
std::string port_device_path(int16_t index, const char* serial_device);

// Binds a COM number: PORT_INVALID for an index outside COM1 to COM35. The address
// and IRQ of the settings file have nothing to drive on this platform.
int16_t port_setup(int16_t index);
// Opens `device` (see port_device_path) raw at 9600 baud, 8 data bits, no parity,
// 1 stop bit, the settings read back. The status word of the result tells success
// (0) or failure (negative).
PosPort port_open(int16_t index, const std::string& device);
// Drops (0) or raises (1) DTR / RTS; a pseudo-terminal without control lines succeeds.
int16_t port_set_dtr(PosPort& port, int16_t on);
int16_t port_set_rts(PosPort& port, int16_t on);

// What port_take_line found.
enum PortLine {
  PORT_LINE_NONE,       // no line yet: nothing held, or a line still coming
  PORT_LINE_COMPLETE,   // port.line holds a line ended by CR LF, without it
  PORT_LINE_TIMED_OUT,  // port.line holds the text of a line that went silent
  PORT_LINE_OVERFLOW,   // a line longer than 253 characters: dropped
  PORT_LINE_LOST,       // the device went away
};

// Call once per wake in which the wait reported the port_wait_handle ready (poll's
// `revents` on POSIX; Windows has none to give and ignores it): takes what the
// system holds into the read-ahead (nothing while the read-ahead still holds
// bytes), or marks the port lost on a hang-up.
void port_receive(PosPort& port, short revents);
// What the loop waits on for received bytes: the descriptor (POLLIN), or the event
// the pending read sets when it completes. Waited on only while the read-ahead is
// empty; PORT_NO_HANDLE while the port is not usable.
PortHandle port_wait_handle(const PosPort& port);
// Frames the bytes held, up to the first line end; a begun line that is still
// without its CR LF at its due time (port_line_deadline) is handed on as it stands.
// Never reads, never waits.
PortLine port_take_line(PosPort& port, int64_t now_ms);
// When the line being received ends without its CR LF; NO_DEADLINE when none is begun.
int64_t port_line_deadline(const PosPort& port);
// True while the read-ahead holds bytes not framed yet.
bool port_has_buffered_bytes(const PosPort& port);

// Starts writing the text and CR LF without waiting: PORT_SUCCESS once the driver
// took it all, PORT_WRITE_PENDING with the rest kept in the port, PORT_LOST.
int16_t port_write_begin(PosPort& port, const char* text, int64_t now_ms);
// Goes on with a pending line (when poll says POLLOUT, or at port_write_deadline):
// PORT_SUCCESS once finished, PORT_WRITE_PENDING, PORT_WRITE_TIMEOUT when the driver
// took none of it for PORT_WRITE_STALL_MS (it is dropped whole), PORT_LOST. A line
// the driver has taken part of stays pending until it is finished or the port lost.
int16_t port_write_more(PosPort& port, int64_t now_ms);
// True while a line the driver has taken part of waits to be finished.
bool port_write_pending(const PosPort& port);
// What the loop waits on while a line is pending: the descriptor (POLLOUT), or the
// event the pending write sets. PORT_NO_HANDLE when no line is pending.
PortHandle port_write_wait_handle(const PosPort& port);
// When a pending line is given up; NO_DEADLINE when none is pending or it is
// part-taken.
int64_t port_write_deadline(const PosPort& port);

// True while the port is open and not lost.
bool port_usable(const PosPort& port);

// The operator's text for a status code.
const char* port_error_text(int16_t code);
// The system's own words for why the last open failed (port.open_errno), e.g.
// "No such file or directory".
std::string port_open_error_text(const PosPort& port);
// Gives the device back with the settings it had; the control lines stay as set.
int16_t port_close(PosPort& port);

// For a failed open with PORT_ACCESS_DENIED: one or two lines that name the group
// owning `device` and how to join it. Empty when the device cannot be looked at,
// and on Windows, where no group owns a COM port.
std::string port_access_hint(const std::string& device);

// After a loss: closes the old descriptor if it is still open and opens port.device
// again with the same line settings, DTR off and RTS on. A symbolic link leads to
// whatever it points to now; the bare name of a lost pseudo-terminal only to that
// same terminal, whose number stays the lane's (PortSystem::kept_fd). True when the
// port is back (status 0, lost false); false otherwise, the port still lost.
bool port_reopen(PosPort& port);
// True when port.device is the bare name of a pseudo-terminal (no link to one): once
// its other end has closed, that terminal is gone and the name never leads back.
// Never on Windows.
bool port_bare_pseudo_terminal(const PosPort& port);

// The programs that have `device` open, as "name (pid N)", the calling process left
// out; only those whose descriptors this user may look at. Empty when none is seen,
// and always on Windows, which tells no program's name for a port in use.
std::vector<std::string> port_holders(const std::string& device);

}  // namespace velmorad::link
