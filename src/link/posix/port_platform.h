// The POSIX part of the serial port record: the terminal device's descriptor and
// what the terminal interface needs kept for the run. The build's include path
// chooses this file or the Windows one beside it (../win32/).
#pragma once

#include <cstddef>

namespace velmorad::link {

// Room for the device's own terminal settings, kept opaque so that the terminal
// interface stays inside the port layer.
constexpr std::size_t PORT_SETTINGS_STORAGE = 128;

struct PortSystem {
  int fd = -1;
  // Whether what was opened is a pseudo-terminal, and whether the bridge marked it
  // for its own use alone (TIOCEXCL).
  bool pseudo_terminal = false;
  bool exclusive = false;
  // A lost pseudo-terminal's descriptor, kept without its lock: while it is open
  // the kernel gives the terminal's number to no new pseudo-terminal, so the name
  // can only ever lead back to this one. Closed once the port is back.
  int kept_fd = -1;
  // The settings the device had before the open, put back by port_close.
  unsigned char found_settings[PORT_SETTINGS_STORAGE] = {};
  bool found_settings_kept = false;
};

}  // namespace velmorad::link
