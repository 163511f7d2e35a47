// The serial port to the POS: termios lives here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

constexpr int LINE_TERMINATOR_CRLF = -2;
constexpr int COM_PORT_COUNT = 35;  // COM1 to COM35
constexpr std::size_t PORT_RX_BUFFER = 1024;
// Room for the device's own terminal settings, kept opaque so that the terminal
// interface stays inside the port layer.
constexpr std::size_t PORT_SETTINGS_STORAGE = 128;

struct ComBinding {
  int16_t address = 0;
  int16_t irq = 0;
};

// What port_setup records for each COM number; shown, never used to drive a port.
// Starts with the standard values of COM1 to COM4.
struct ComTable {
  ComBinding entries[COM_PORT_COUNT] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
};

struct PosPort {
  int fd = -1;
  int16_t status = PORT_INVALID;  // 0 once open; the negative code of the last failure
  int open_errno = 0;             // errno of a failed open, for the start-up message
  std::string device;             // the device path that was opened
  // Bytes taken from the kernel but not yet consumed by a line read, in order.
  unsigned char rx[PORT_RX_BUFFER] = {};
  std::size_t rx_start = 0;
  std::size_t rx_end = 0;
  bool lost = false;  // the device reported a hang-up or an I/O error
  // The line settings asked of port_open, applied again by port_reopen.
  int32_t baud = 9600;
  char parity = 'N';
  int16_t data_bits = 8;
  int16_t stop_bits = 1;
  // The settings the device had before the open, put back by port_close.
  unsigned char found_settings[PORT_SETTINGS_STORAGE] = {};
  bool found_settings_kept = false;
};

// The device a COM number opens: `serial_device` when it is not empty, else /dev/ttyS<index>.
std::string port_device_path(int16_t index, const char* serial_device);

int16_t port_setup(ComTable& table, int16_t index, int16_t irq, int16_t address);
// Opens `device` (see port_device_path) raw at the given line settings. The status
// word of the result tells success (0) or failure (negative).
PosPort port_open(int16_t index, const std::string& device, int32_t baud, char parity,
                  int16_t data_bits, int16_t stop_bits);
int16_t port_set_dtr(PosPort& port, int16_t on);
int16_t port_set_rts(PosPort& port, int16_t on);
// 1 when no received byte is waiting, 0 when at least one is, negative on error.
int16_t port_rx_empty(PosPort& port);
// Reads one line framed by CR LF into `buffer` (at most size - 1 bytes and a NUL),
// waiting at most `timeout_ms` while no byte comes.
int16_t port_read_line(PosPort& port, char* buffer, uint16_t size, int terminator,
                       int32_t timeout_ms);
// Writes the text, then CR LF; returns once every byte is handed to the driver.
int16_t port_write_line(PosPort& port, const char* text, int terminator);
const char* port_error_text(int16_t code);
int16_t port_close(PosPort& port);

// For a failed open with PORT_ACCESS_DENIED: one or two lines that name the group
// owning `device` and how to join it. Empty when the device cannot be looked at.
std::string port_access_hint(const std::string& device);

// After a loss: closes the old descriptor if it is still open and opens port.device
// again with the same line settings, DTR off and RTS on. True when the port is
// back (status 0, lost false); false otherwise, the port still lost.
bool port_reopen(PosPort& port);

// Opens port.device again after a loss, with the same line settings, DTR off and
// RTS on. True when the port is back; any failure is passing and is retried later.
bool port_reopen(PosPort& port);
// For a permission failure: which group owns the device and how to join it.
std::string port_access_hint(const std::string& device);

}  // namespace velmorad::link
