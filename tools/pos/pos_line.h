// The POS stand-in's end of the serial line: a device opened as the bridge
// opens one, or a pseudo-terminal whose far end a symbolic link names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "link/port.h"

namespace velmorad::pos {

// A descriptor, the bytes read but not yet framed, and for a pseudo-terminal
// what is needed to tell whether the bridge holds its far end.
// pos_line.cpp and pty_link.cpp on Linux; on Windows pos_line_win32.cpp, where
// the line is the COM port alone, read and written through the port layer.
struct PosLine {
  int fd = -1;  // the device's or the pty's descriptor on Linux; -1 on Windows
  velmorad::link::PosPort port;  // --device: the port as the bridge opens one
  bool is_pty = false;
  int slave_fd = -1;
  std::string slave_name;
  std::string link_path;
  bool link_made = false;
  int inotify_fd = -1;  // IN_OPEN / IN_CLOSE on the far end
  int peer_opens = 0;   // opens of the far end by other programs not yet closed
  std::string pending;  // received bytes after the last complete line
};

// Both return an empty string on success, else the reason.
std::string open_device(PosLine& line, const std::string& path);
std::string open_pty(PosLine& line, const std::string& link_path);

// Closes whatever is open and removes the link, if it still points at our pty.
void close_line(PosLine& line);
void close_pty(PosLine& line);

// Counts the far end's opens and closes that inotify has seen so far.
void note_peer_events(PosLine& line);

// Waits until the far end is open (always so for a device, and for a
// pseudo-terminal whose opens cannot be watched), a stop signal comes, or
// `deadline_ms` passes. Says once in `log` that it is waiting.
bool wait_for_peer(PosLine& line, FILE* log, int64_t deadline_ms, bool& announced);

// Sends `text` and CR LF; false when the line fails or takes over 10 s.
bool send_line(PosLine& line, const std::string& text);

// Throws away whatever the far end has not read yet (a "RDY" sent while no
// bridge listened) and whatever came in that nobody asked for.
void discard_unread(PosLine& line);

enum ReadResult { READ_LINE, READ_TIMEOUT, READ_STOPPED, READ_FAILED };

// One line framed by CR LF, without the CR LF. Empty lines are skipped.
ReadResult read_line(PosLine& line, int64_t deadline_ms, std::string& out);

// The first line framed by CR LF in what has been received, without its CR LF,
// taken out of `pending`; empty lines are skipped. False when none is complete.
bool take_pending_line(PosLine& line, std::string& out);

}  // namespace velmorad::pos
