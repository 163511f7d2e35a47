// The journal's outlets on Windows: standard error only. There is no journal and
// no syslog socket to send datagrams to; their outlet never opens, and the journal
// goes on without them as it does on Linux when their sockets are missing.
//
// Standard error is written without ever waiting for a reader: a pipe is set to
// PIPE_NOWAIT, so that a write takes what the pipe has room for and returns; a
// file or a console is written as it is. The mode is the pipe handle's, which
// the processes that share it (the one that started the bridge) share too;
// standard error opens no pipe of the bridge's own on Windows as it does on Linux.
// A pipe that cannot be set so is not written at all: a lane held up by its log
// is worse than the entries lost, which the journal counts.
#include "bridge/journal_outlets.h"

#include <windows.h>

#include "bridge/journal_outlet_put.h"

namespace velmorad::bridge {

namespace {

HANDLE handle_of(const StderrOutlet& outlet) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(outlet.fd));
}

}  // namespace

StderrOutlet stderr_outlet_open() {
  StderrOutlet outlet;
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return outlet;
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_CHAR:
      break;
    case FILE_TYPE_PIPE: {
      DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
      if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) return outlet;
      break;
    }
    default:
      return outlet;  // nothing known to write to
  }
  // Handle values fit 32 bits by Windows' own rule, so that 32- and 64-bit
  // programs can share them.
  outlet.fd = static_cast<int>(HandleToLong(handle));
  return outlet;
}

// Standard error is not the bridge's own: it stays open for whoever else has it.
void stderr_outlet_close(StderrOutlet& outlet) { outlet = StderrOutlet{}; }

OutletWrite stderr_outlet_put(const StderrOutlet& outlet, const char* bytes, std::size_t length, long& written) {
  written = -1;
  DWORD taken = 0;
  if (!WriteFile(handle_of(outlet), bytes, static_cast<DWORD>(length), &taken, nullptr)) {
    // No reader any more (ERROR_NO_DATA, ERROR_BROKEN_PIPE), or a handle that
    // cannot be written.
    return OUTLET_GONE;
  }
  written = static_cast<long>(taken);
  return taken == length ? OUTLET_WRITTEN : OUTLET_FULL;
}

int datagram_outlet_open() { return -1; }

bool datagram_socket_there(const char*) { return false; }

void datagram_outlet_close(int& fd) { fd = -1; }

OutletWrite datagram_outlet_send(int, const char*, const char*, std::size_t) { return OUTLET_GONE; }

}  // namespace velmorad::bridge
