// Opening and closing the serial port to the POS on a Windows COM port: exclusive
// use, 9600 8N1 without flow control read back from the driver, the control lines,
// the read that stays out, and the codes and texts of failures.
#include <windows.h>

#include <string>
#include <vector>

#include "link/port.h"
#include "link/port_internal.h"
#include "link/port_overlapped_win32.h"

namespace velmorad::link {

namespace {

// A read completes this many milliseconds after the last byte that came, or when
// its buffer is full; it waits for the first byte as long as it takes. At 9600 baud
// a byte takes about 1 ms, so a line sent in one go comes in one read or a few.
constexpr DWORD READ_INTERVAL_MS = 5;

int16_t open_error_code(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // A COM port opened with no sharing refuses every other opener so.
      return PORT_IN_USE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return PORT_NO_MEMORY;
    default:
      // ERROR_FILE_NOT_FOUND for a COM number the machine does not have, and
      // whatever else keeps the device from opening.
      return PORT_INVALID;
  }
}

// The name of the mark that a port is open: the device's name in capitals and
// without the prefix of the device namespace, so that COM1 and \\.\com1 are one port.
std::wstring claim_name(const std::string& device) {
  std::string name = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
  std::wstring wide = L"Local\\velmorad-port-";
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A backslash would name a namespace in the name.
    wide += byte == '\\' ? L'/' : static_cast<wchar_t>(byte >= 'a' && byte <= 'z' ? byte - 32 : byte);
  }
  return wide;
}

// The driver of a COM port refuses a second opener by itself, but not every
// driver does so: Wine's, for one, lets a second handle read the same line, and
// the two would share its bytes. A named mutex that exists while a port layer has
// the device open keeps out every opener that looks for it, as the lock on the
// descriptor does on POSIX; the system removes it with the last handle, however
// the program ends.
bool claim_port(PortOverlapped& io, const std::string& device) {
  io.claim = CreateMutexW(nullptr, FALSE, claim_name(device).c_str());
  if (io.claim == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(io.claim);
    io.claim = nullptr;
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  return true;
}

// "Incorrect function" is what a device that is no serial port says to the
// calls of one, which tells a technician nothing.
DWORD not_a_port_error(DWORD error) {
  switch (error) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case 0:
      return ERROR_BAD_DEVICE;
    default:
      return error;
  }
}

void fail_open(PosPort& port, int16_t code, DWORD error) {
  if (port.os.io) close_device(*port.os.io);
  port.status = code;
  port.open_errno = static_cast<int>(error);
}

// The line as the bridge drives it: 9600 8N1, binary, no flow control of any kind,
// no byte replaced or dropped, and errors that never stop the reads. DTR and RTS
// are raised here as an open raises them; the bridge's own calls then drop DTR.
DCB wanted_line(const DCB& found) {
  DCB wanted = found;
  wanted.DCBlength = sizeof wanted;
  wanted.BaudRate = CBR_9600;
  wanted.ByteSize = 8;
  wanted.Parity = NOPARITY;
  wanted.StopBits = ONESTOPBIT;
  wanted.fBinary = TRUE;
  wanted.fParity = FALSE;
  wanted.fOutxCtsFlow = FALSE;
  wanted.fOutxDsrFlow = FALSE;
  wanted.fDtrControl = DTR_CONTROL_ENABLE;
  wanted.fDsrSensitivity = FALSE;
  wanted.fTXContinueOnXoff = TRUE;
  wanted.fOutX = FALSE;
  wanted.fInX = FALSE;
  wanted.fErrorChar = FALSE;
  wanted.fNull = FALSE;  // a NUL is data like any other byte
  wanted.fRtsControl = RTS_CONTROL_ENABLE;
  wanted.fAbortOnError = FALSE;
  return wanted;
}

// SetCommState may take less than it was given; only a read-back tells whether
// the device runs as asked.
bool line_matches(const DCB& wanted, const DCB& got) {
  return got.BaudRate == wanted.BaudRate && got.ByteSize == wanted.ByteSize &&
         got.Parity == wanted.Parity && got.StopBits == wanted.StopBits &&
         got.fParity == wanted.fParity && got.fOutxCtsFlow == wanted.fOutxCtsFlow &&
         got.fOutxDsrFlow == wanted.fOutxDsrFlow && got.fOutX == wanted.fOutX &&
         got.fInX == wanted.fInX && got.fNull == wanted.fNull &&
         got.fRtsControl != RTS_CONTROL_HANDSHAKE && got.fDtrControl != DTR_CONTROL_HANDSHAKE;
}

}  // namespace

// Opens port.device with the bridge's line settings and sends the first read.
// Leaves the status word 0, or a negative status and no handle.
void open_device(PosPort& port) {
  port.open_errno = 0;
  port.rx_start = port.rx_end = 0;
  if (!port.os.io) port.os.io = std::make_shared<PortOverlapped>();
  PortOverlapped& io = *port.os.io;
  close_device(io);
  io.found_kept = false;
  if (io.read.hEvent == nullptr || io.write.hEvent == nullptr) {
    fail_open(port, PORT_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  if (port.device.empty()) {
    fail_open(port, PORT_INVALID, ERROR_FILE_NOT_FOUND);
    return;
  }
  if (!claim_port(io, port.device)) {
    const DWORD error = GetLastError();
    fail_open(port, open_error_code(error), error);
    return;
  }
  // Share mode 0: the port is the bridge's alone until it closes it.
  io.device = CreateFileA(port.device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (io.device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    fail_open(port, open_error_code(error), error);
    return;
  }
  // A file, a pipe or NUL by that name is no serial port: it has no line to set up.
  DCB found = {};
  found.DCBlength = sizeof found;
  COMMTIMEOUTS found_timeouts = {};
  if (GetFileType(io.device) != FILE_TYPE_CHAR) {
    fail_open(port, PORT_INVALID, ERROR_BAD_DEVICE);
    return;
  }
  if (!GetCommState(io.device, &found) || !GetCommTimeouts(io.device, &found_timeouts)) {
    fail_open(port, PORT_INVALID, not_a_port_error(GetLastError()));
    return;
  }
  DCB wanted = wanted_line(found);
  COMMTIMEOUTS timeouts = {};
  timeouts.ReadIntervalTimeout = READ_INTERVAL_MS;
  // No write time-out: a write the line does not take is given up by the port
  // layer itself (PORT_WRITE_STALL_MS), which cancels it.
  DCB got = {};
  got.DCBlength = sizeof got;
  if (!SetCommState(io.device, &wanted) || !GetCommState(io.device, &got) ||
      !line_matches(wanted, got) || !SetCommTimeouts(io.device, &timeouts)) {
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_PARAMETER;
    // Put back what the device had; a half-applied change is nobody's setting.
    SetCommState(io.device, &found);
    SetCommTimeouts(io.device, &found_timeouts);
    fail_open(port, PORT_SETUP_FAILED, error);
    return;
  }
  io.found = found;
  io.found_timeouts = found_timeouts;
  io.found_kept = true;
  port.status = PORT_SUCCESS;
  port.lost = false;
  if (!arm_read(port)) {
    const DWORD error = GetLastError();
    port.lost = false;
    fail_open(port, PORT_INVALID, error);
  }
}

namespace {

// The control lines are kept in the driver's DCB, so that a read-back shows them as
// they are and nothing the driver does later raises a dropped line again.
int16_t set_control_line(PosPort& port, bool dtr, int16_t on) {
  if (!port_usable(port)) return unusable_code(port);
  HANDLE device = port.os.io->device;
  DCB line = {};
  line.DCBlength = sizeof line;
  if (!GetCommState(device, &line)) {
    mark_lost(port);
    return PORT_LOST;
  }
  if (dtr) {
    line.fDtrControl = on != 0 ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  } else {
    line.fRtsControl = on != 0 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  }
  if (!SetCommState(device, &line)) return PORT_SETUP_FAILED;  // the line itself still works
  return PORT_SUCCESS;
}

}  // namespace

PortOverlapped::PortOverlapped() {
  read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

PortOverlapped::~PortOverlapped() {
  close_device(*this);
  if (read.hEvent != nullptr) CloseHandle(read.hEvent);
  if (write.hEvent != nullptr) CloseHandle(write.hEvent);
}

void close_device(PortOverlapped& io) {
  if (io.device == INVALID_HANDLE_VALUE) {
    if (io.claim != nullptr) CloseHandle(io.claim);
    io.claim = nullptr;
    return;
  }
  // Until a cancelled read or write has completed, the system may still write
  // into its OVERLAPPED record and buffer.
  DWORD ignored = 0;
  if (io.reading) {
    CancelIoEx(io.device, &io.read);
    GetOverlappedResult(io.device, &io.read, &ignored, TRUE);
    io.reading = false;
  }
  if (io.writing) {
    CancelIoEx(io.device, &io.write);
    GetOverlappedResult(io.device, &io.write, &ignored, TRUE);
    io.writing = false;
  }
  CloseHandle(io.device);
  io.device = INVALID_HANDLE_VALUE;
  // Only once the device is closed: another opener may then have it at once.
  if (io.claim != nullptr) CloseHandle(io.claim);
  io.claim = nullptr;
}

std::string port_device_path(int16_t index, const char* serial_device) {
  if (serial_device != nullptr && serial_device[0] != '\0') return serial_device;
  // The \\.\ form names every COM number; a bare "COM10" and above would be a file.
  return "\\\\.\\COM" + std::to_string(index + 1);
}

int no_such_port_error() { return ERROR_BAD_UNIT; }

int16_t port_set_dtr(PosPort& port, int16_t on) { return set_control_line(port, true, on); }

int16_t port_set_rts(PosPort& port, int16_t on) { return set_control_line(port, false, on); }

bool port_usable(const PosPort& port) {
  return !port.lost && port.os.io && port.os.io->device != INVALID_HANDLE_VALUE;
}

std::string port_open_error_text(const PosPort& port) {
  const DWORD error = static_cast<DWORD>(port.open_errno);
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string words;
  if (length > 0 && text != nullptr) words.assign(text, length);
  if (text != nullptr) LocalFree(text);
  // The system's texts end in a full stop and a line end, which the sentence they
  // go into does not want.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) words = "Windows gives no text for it";
  return words + " (Windows error " + std::to_string(error) + ")";
}

int16_t port_close(PosPort& port) {
  port.rx_start = port.rx_end = 0;
  if (!port.os.io || port.os.io->device == INVALID_HANDLE_VALUE) return PORT_SUCCESS;
  PortOverlapped& io = *port.os.io;
  if (io.found_kept) {
    // DTR and RTS keep the states the bridge gave them, and no handshake takes
    // them over.
    DCB now = {};
    now.DCBlength = sizeof now;
    DCB found = io.found;
    if (GetCommState(io.device, &now)) {
      found.fDtrControl = now.fDtrControl;
      found.fRtsControl = now.fRtsControl;
    }
    if (found.fDtrControl == DTR_CONTROL_HANDSHAKE) found.fDtrControl = DTR_CONTROL_DISABLE;
    if (found.fRtsControl == RTS_CONTROL_HANDSHAKE || found.fRtsControl == RTS_CONTROL_TOGGLE) {
      found.fRtsControl = RTS_CONTROL_ENABLE;
    }
    SetCommState(io.device, &found);
    SetCommTimeouts(io.device, &io.found_timeouts);
  }
  io.found_kept = false;
  close_device(io);
  return PORT_SUCCESS;
}

std::string port_access_hint(const std::string&) { return ""; }

// Nothing of a lost COM port is kept: its name leads to whatever port has it next.
void release_kept_device(PosPort&) {}

bool port_bare_pseudo_terminal(const PosPort&) { return false; }

std::vector<std::string> port_holders(const std::string&) { return {}; }

}  // namespace velmorad::link
