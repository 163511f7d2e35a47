#!/usr/bin/env python3
"""The POS end of the COM port test: a Linux pseudo-terminal that Wine maps to
COM1, with the Windows test program (com_port_peer.cpp) at the other end.

Run by com_port_test.sh inside a mount namespace with a devpts instance of its own,
so that the pseudo-terminals made here are the only ones Wine can reach.
  com_port_test.py WINE_SH PREFIX LINK PEER_EXE
The bridge's own test under Wine (velmorad_exe_test.py) takes the same arguments
and imports the pseudo-terminal and the COM1 mapping from here.
Exits 0 when every check held, 1 with the checks that failed on standard error.
"""
import os
import select
import subprocess
import sys
import termios
import time

WINE_SH, PREFIX, LINK, PEER = sys.argv[1:5]

# Generous, so that a loaded machine never fails a check that is not about timing.
PATIENT_S = 60

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr, flush=True)
    return condition


def wine(*args):
    subprocess.run([WINE_SH, PREFIX] + list(args), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)


class Pty:
    """A pseudo-terminal whose far end LINK names, as a POS on socat's link= would be."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        name = os.ttyname(self.slave)
        temporary = LINK + ".new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(name, temporary)
        os.replace(temporary, LINK)

    def close(self):
        os.close(self.master)
        os.close(self.slave)

    def read_expected(self, expected):
        """What comes, until it is as long as `expected` or differs from it."""
        got = b""
        give_up = time.monotonic() + PATIENT_S
        while len(got) < len(expected) and expected.startswith(got) and time.monotonic() < give_up:
            ready, _, _ = select.select([self.master], [], [], 1)
            if ready:
                got += os.read(self.master, 4096)
        return got


class Peer:
    """The Windows program's reports, one a line on its standard output."""

    def __init__(self):
        self.process = subprocess.Popen([WINE_SH, PREFIX, "run", PEER], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE)
        self.held = b""

    def report(self):
        # Read from the descriptor itself: a buffered reader would hold lines that
        # select() then no longer sees.
        fd = self.process.stdout.fileno()
        give_up = time.monotonic() + PATIENT_S
        while b"\n" not in self.held and time.monotonic() < give_up:
            ready, _, _ = select.select([fd], [], [], 1)
            if ready:
                got = os.read(fd, 4096)
                if not got:
                    break
                self.held += got
        if b"\n" not in self.held:
            return "(no report)"
        line, self.held = self.held.split(b"\n", 1)
        return line.decode("latin-1").rstrip("\r")

    def expect(self, prefix, what):
        got = self.report()
        check(got.startswith(prefix), "%s: expected a report beginning \"%s\", got \"%s\"" %
              (what, prefix, got))
        return got


def line_settings_are_the_bridges(pty, what):
    # A master's settings calls act on its slave: the line as Wine set it up.
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(pty.master)
    check(ispeed == termios.B9600 and ospeed == termios.B9600, what + ": 9600 baud")
    check(cflag & termios.CSIZE == termios.CS8, what + ": 8 data bits")
    check(cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS) == 0,
          what + ": no parity, 1 stop bit, no hardware flow control")
    check(iflag & (termios.IXON | termios.IXOFF | termios.ICRNL | termios.INLCR | termios.IGNCR |
                   termios.ISTRIP) == 0, what + ": no XON/XOFF and no translation of input")
    check(oflag & termios.OPOST == 0, what + ": no translation of output")
    check(lflag & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN) == 0,
          what + ": raw, no echo")


def hex_line(kind, data):
    return ("%s %s" % (kind, data.hex().upper())).encode("ascii")


def exchange(pty, name, sent, replies):
    """Writes `sent` in one write and expects the replies, each ended by CR LF."""
    os.write(pty.master, sent)
    expected = b"".join(reply + b"\r\n" for reply in replies)
    got = pty.read_expected(expected)
    check(got == expected, "%s: expected %r, got %r" % (name, expected, got))


# Each write the POS side makes, and the lines the Windows end must have framed.
CASES = [
    ("a line", b"RDY\r\n", [hex_line("C", b"RDY")]),
    ("the bytes 0 to 127 in one line", bytes(range(0, 128)) + b"\r\n",
     [hex_line("C", bytes(range(0, 128)))]),
    ("the bytes 128 to 255 in one line", bytes(range(128, 256)) + b"\r\n",
     [hex_line("C", bytes(range(128, 256)))]),
    ("several lines in one write", b"ONE\r\nTWO\r\nTHREE\r\n",
     [hex_line("C", b"ONE"), hex_line("C", b"TWO"), hex_line("C", b"THREE")]),
    ("a CR without LF is data", b"A\rB\r\n", [hex_line("C", b"A\rB")]),
    ("an LF without CR is data", b"A\nB\r\n", [hex_line("C", b"A\nB")]),
    ("CR CR LF", b"A\r\r\n", [hex_line("C", b"A\r")]),
    ("a line without CR LF ends by silence", b"XYZ", [hex_line("T", b"XYZ")]),
    ("253 characters", b"L" * 253 + b"\r\n", [hex_line("C", b"L" * 253)]),
    ("a line too long, and the bytes after it", b"Q" * 300 + b"\r\n",
     [b"O", hex_line("C", b"Q" * 46)]),
    ("the bytes 1 to 255 from the Windows end", b"SENDALL\r\n", [bytes(range(1, 256))]),
]


def flood_line(number):
    return b"F%06d" % number + b"x" * 93 + b"\r\n"


def flood(pty, peer):
    """A POS that reads nothing while the Windows end writes: no line reaches it cut."""
    os.write(pty.master, b"FLOOD\r\n")
    got = peer.expect("", "the flood's first report")
    kind, _, number = got.partition(" ")
    if not check(kind in ("timeout", "part-taken") and number.isdigit(),
                 "the flood stops at a line given up or taken in part: %s" % got):
        return
    number = int(number)
    print("the flood stopped: " + got, flush=True)
    # Given up: lines 0 to N-1 are there and nothing of N. Taken in part: N is
    # finished once the far end reads on.
    lines = number if kind == "timeout" else number + 1
    expected = b"".join(flood_line(n) for n in range(lines))
    received = pty.read_expected(expected)
    check(received == expected, "the flood's %d lines arrive whole and in order (%d bytes of %d)" %
          (lines, len(received), len(expected)))
    if kind == "part-taken":
        peer.expect("finished %d" % number, "the line taken in part is finished")
    peer.expect("flooded", "the flood ends")
    # Nothing of a line given up follows.
    exchange(pty, "a line after the flood", b"RDY\r\n", [hex_line("C", b"RDY")])


def map_com1():
    """COM1 of the prefix made to lead to LINK; False, after a failed check, when it does not."""
    # The mapping is read when Wine's services start: a server of this prefix still
    # running from an earlier run would keep the old one.
    wine("stop")
    wine("run", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM1", "/d", LINK, "/f")
    wine("stop")
    wine("start")
    com1 = os.path.join(PREFIX, "dosdevices", "com1")
    # Never open a serial port of the machine's own.
    return check(os.path.islink(com1) and os.readlink(com1) == LINK,
                 "COM1 leads to %s, not %s" % (os.path.realpath(com1), LINK))


def main():
    pty = Pty()
    if not map_com1():
        return 1

    peer = Peer()
    peer.expect("device \\\\.\\COM1", "SerialPort=COM1 is \\\\.\\COM1")
    peer.expect("lines 0 0", "DTR dropped and RTS raised without an error")
    settings = peer.expect("line ", "the line read back")
    for setting in ["baud=9600", "bits=8", "parity=0", "stop=0", "cts=0", "dsr=0", "xon=00",
                    "null=0", "binary=1"]:
        check(setting in settings.split(), "the line read back has %s: %s" % (setting, settings))
    peer.expect("second -3 In use", "a second open of COM1")
    peer.expect("ready", "the Windows end ready")
    line_settings_are_the_bridges(pty, "the open")
    if failures:
        return 1  # the rest would only wait for what cannot come

    for name, sent, replies in CASES:
        exchange(pty, name, sent, replies)
    flood(pty, peer)

    # The POS's end goes away: the port is lost, and opened again once the name
    # leads to a terminal again.
    pty.close()
    peer.expect("lost", "the far end closed")
    pty = Pty()
    peer.expect("back", "the port opened again")
    line_settings_are_the_bridges(pty, "the open after the loss")
    exchange(pty, "a line after the port came back", b"RDY\r\n", [hex_line("C", b"RDY")])

    exchange(pty, "the last line", b"BYE\r\n", [b"BYE"])
    peer.expect("closed", "the port closed")
    check(peer.process.wait(timeout=PATIENT_S) == 0, "the Windows end exits 0")
    pty.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
