// Where the journal's entries leave the process: standard error, the journal's
// socket and the syslog socket. Every write is one that cannot wait: an outlet
// that takes nothing now loses the entry, and the journal counts what was lost.
#pragma once

#include <cstddef>
#include <string>

namespace velmorad::bridge {

enum OutletWrite {
  OUTLET_WRITTEN,  // the whole entry went out
  OUTLET_FULL,     // the reader takes nothing now: the entry is lost
  OUTLET_GONE,     // nobody is there (a socket removed, a pipe without reader)
};

// Standard error as the bridge writes it. A pipe, a FIFO or a terminal is opened
// anew through /proc with O_NONBLOCK, so the flag is on a file description of the
// bridge's own and the parent's stays as it was; a socket is sent to with
// MSG_DONTWAIT. A regular file is written as it is: it never waits for a reader.
// On Windows a pipe is set to PIPE_NOWAIT, a file or a console written as it is,
// and only `fd` and `mid_line` are used.
struct StderrOutlet {
  int fd = -1;            // the descriptor written (on Windows the HANDLE as HandleToLong
                          // gives it); -1 when closed
  bool own = false;       // `fd` is the bridge's own and is closed with the outlet
  bool socket = false;    // send() with MSG_DONTWAIT
  bool look_first = false;  // no description of its own: poll before every write
  bool mid_line = false;    // an entry went out in part: its line is ended before the next
};

StderrOutlet stderr_outlet_open();
void stderr_outlet_close(StderrOutlet& outlet);
// One entry, at most PIPE_BUF bytes, so that a pipe takes it whole or not at all.
// A terminal or a stream socket may take part of it; the line is then ended
// before the next entry, so that no two entries run together.
OutletWrite stderr_outlet_write(StderrOutlet& outlet, const char* bytes, std::size_t length);

// A datagram socket, not connected, from which entries are sent to `path` without
// waiting: a reader that restarts is found again by the next entry.
// On Windows there is none: the open gives -1, a send OUTLET_GONE.
int datagram_outlet_open();
// True when `path` is a socket that entries can be sent to; never on Windows.
bool datagram_socket_there(const char* path);
void datagram_outlet_close(int& fd);
OutletWrite datagram_outlet_send(int fd, const char* path, const char* bytes, std::size_t length);

// The journal's native form of one field: "NAME=value\n", or for a value with a
// line end in it the name, a line end, the length in 64 bits little-endian, the
// value and a line end.
void native_field(std::string& entry, const char* name, const std::string& value);

}  // namespace velmorad::bridge
