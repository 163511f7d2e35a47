// The Windows end of the COM port test (com_port_test.py drives the other end, a
// Linux pseudo-terminal that Wine maps to COM1): opens COM1 as the bridge opens
// its port, tells on standard output what it found, and answers every line the
// POS side sends with what the port layer made of it:
//   "C <hex>" a line ended by CR LF, "T <hex>" a line that went silent, "O" a line
//   too long; "SENDALL" is answered by the bytes 1 to 255 as one line, "BYE" by
//   "BYE" before the port is closed; "FLOOD" by lines of 100 characters until the
//   far end, which reads none of them, makes one wait (see flood()). A lost port
//   is reopened until it is back.
// Standard output carries one report a line: "device ...", "line ...", "second ...",
// "ready", "lost", "back", "closed", the flood's reports, or "FAIL ..." for what
// went wrong.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "link/port.h"
#include "link/port_overlapped_win32.h"

namespace {

namespace link = velmorad::link;

constexpr int64_t REOPEN_GIVE_UP_MS = 30000;

int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }

void report(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::string hex(const char* bytes, std::size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Waits on a handle of the port for at most `wait_ms`.
void wait_on(link::PortHandle handle, int64_t wait_ms) {
  if (handle == link::PORT_NO_HANDLE) {
    Sleep(static_cast<DWORD>(wait_ms));
    return;
  }
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(wait_ms));
}

// Writes a line and waits until the driver has all of it, or the port gives it up.
int16_t write_line(link::PosPort& port, const std::string& text) {
  int16_t result = link::port_write_begin(port, text.c_str(), now_ms());
  while (result == link::PORT_WRITE_PENDING) {
    wait_on(link::port_write_wait_handle(port), 100);
    result = link::port_write_more(port, now_ms());
  }
  return result;
}

// The line as the driver runs it, read back from the driver.
std::string line_settings(const link::PosPort& port) {
  DCB line = {};
  line.DCBlength = sizeof line;
  if (!GetCommState(port.os.io->device, &line)) return "unreadable";
  return "baud=" + std::to_string(line.BaudRate) + " bits=" + std::to_string(line.ByteSize) +
         " parity=" + std::to_string(line.Parity) + " stop=" + std::to_string(line.StopBits) +
         " dtr=" + std::to_string(line.fDtrControl) + " rts=" + std::to_string(line.fRtsControl) +
         " cts=" + std::to_string(line.fOutxCtsFlow) + " dsr=" + std::to_string(line.fOutxDsrFlow) +
         " xon=" + std::to_string(line.fOutX) + std::to_string(line.fInX) +
         " null=" + std::to_string(line.fNull) + " binary=" + std::to_string(line.fBinary);
}

std::string flood_line(int number) {
  char head[16];
  std::snprintf(head, sizeof head, "F%06d", number);
  return head + std::string(93, 'x');
}

// Writes lines while the far end reads none, until the driver takes none of one
// for PORT_WRITE_STALL_MS ("timeout N": line N was given up whole), or has taken
// part of one ("part-taken N", then "finished N" once the far end has read on and
// the line went out whole). Then "flooded".
void flood(link::PosPort& port) {
  for (int number = 0; number < 100000; ++number) {
    int16_t result = link::port_write_begin(port, flood_line(number).c_str(), now_ms());
    bool part_taken = false;
    while (result == link::PORT_WRITE_PENDING) {
      if (!part_taken && port.tx_done > 0) {
        report("part-taken " + std::to_string(number));
        part_taken = true;
      }
      wait_on(link::port_write_wait_handle(port), 100);
      result = link::port_write_more(port, now_ms());
    }
    if (result == link::PORT_WRITE_TIMEOUT) {
      report("timeout " + std::to_string(number));
      break;
    }
    if (result != link::PORT_SUCCESS) {
      report("FAIL a flood line's write gave " + std::to_string(result));
      break;
    }
    if (part_taken) {
      report("finished " + std::to_string(number));
      break;
    }
  }
  report("flooded");
}

bool reopen(link::PosPort& port) {
  const int64_t give_up = now_ms() + REOPEN_GIVE_UP_MS;
  while (now_ms() < give_up) {
    if (link::port_reopen(port)) return true;
    Sleep(200);
  }
  return false;
}

// Answers one line; false once the conversation is over.
bool answer(link::PosPort& port, link::PortLine got) {
  std::string reply;
  const std::string text(port.line);
  switch (got) {
    case link::PORT_LINE_COMPLETE:
      if (text == "BYE") {
        write_line(port, "BYE");
        return false;
      }
      if (text == "FLOOD") {
        flood(port);
        return true;
      }
      if (text == "SENDALL") {
        for (int byte = 1; byte < 256; ++byte) reply += static_cast<char>(byte);
      } else {
        reply = "C " + hex(port.line, port.framer.length);
      }
      break;
    case link::PORT_LINE_TIMED_OUT: reply = "T " + hex(port.line, port.framer.length); break;
    case link::PORT_LINE_OVERFLOW: reply = "O"; break;
    default: return true;
  }
  const int16_t written = write_line(port, reply);
  if (written != link::PORT_SUCCESS) report("FAIL write gave " + std::to_string(written));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (link::port_setup(0) != link::PORT_SUCCESS) report("FAIL port_setup(0)");
  const std::string device = link::port_device_path(0, argc > 1 ? argv[1] : "");
  report("device " + device);
  link::PosPort port = link::port_open(0, device);
  if (port.status != link::PORT_SUCCESS) {
    report("FAIL open gave " + std::to_string(port.status) + " " +
           link::port_error_text(port.status) + ": " + link::port_open_error_text(port));
    return 1;
  }
  const int16_t dtr = link::port_set_dtr(port, 0);
  const int16_t rts = link::port_set_rts(port, 1);
  report("lines " + std::to_string(dtr) + " " + std::to_string(rts));
  report("line " + line_settings(port));
  const link::PosPort second = link::port_open(0, device);
  report("second " + std::to_string(second.status) + " " + link::port_error_text(second.status) +
         " (" + link::port_open_error_text(second) + ")");
  report("ready");

  for (;;) {
    const link::PortLine got = link::port_take_line(port, now_ms());
    if (got == link::PORT_LINE_LOST) {
      report("lost");
      if (!reopen(port)) {
        report("FAIL the port did not come back");
        return 1;
      }
      report("back");
      continue;
    }
    if (got != link::PORT_LINE_NONE) {
      if (!answer(port, got)) break;
      continue;
    }
    const int64_t due = link::port_line_deadline(port);
    const int64_t wait = due < 0 ? 1000 : std::max<int64_t>(0, due - now_ms());
    if (!link::port_has_buffered_bytes(port)) wait_on(link::port_wait_handle(port), wait);
    link::port_receive(port, 0);
  }
  link::port_close(port);
  report("closed");
  return 0;
}
