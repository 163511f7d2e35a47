#!/usr/bin/env python3
"""The POS stand-in on Windows: velmorad-pos.exe on COM1, which a Wine prefix maps
to a Linux pseudo-terminal, and this script at the other end playing the bridge.

Run by com_port_test.sh (with pos_com_test.py as its SIDE) in the same mount
namespace and prefix as the COM port's own test.
  pos_com_test.py WINE_SH PREFIX LINK POS_EXE
Two transactions: the first is answered BUSY, then ICOK, ICPROCESS and an
approval; the second ICOK, ICPROCESS and TIMEOUT. The stand-in must send each
line with CR LF, ask again after BUSY, send its request as given, report both
outcomes with the card number masked, and exit 0.
Exits 0 when every check held, 1 with the checks that failed on standard error.
"""
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import com_port_test as com  # noqa: E402  (reads the same four arguments)

CARD = "4111111111111111"
REQUEST = '"SALE","CLERK1","Lane 1","%s","1228","12.50"' % CARD
MASKED = '"SALE","CLERK1","Lane 1","************1111","1228","12.50"'


class Bridge:
    """The bridge's end of the line: the pseudo-terminal's master."""

    def __init__(self, pty):
        self.pty = pty
        self.held = b""

    def line(self):
        """The next line the POS sent, with its CR LF; b"" when none came in time."""
        give_up = time.monotonic() + com.PATIENT_S
        while b"\r\n" not in self.held and time.monotonic() < give_up:
            ready, _, _ = select.select([self.pty.master], [], [], 1)
            if ready:
                self.held += os.read(self.pty.master, 4096)
        if b"\r\n" not in self.held:
            return b""
        line, self.held = self.held.split(b"\r\n", 1)
        return line + b"\r\n"

    def expect(self, expected, what):
        got = self.line()
        com.check(got == expected, "%s: expected %r, got %r" % (what, expected, got))
        return got == expected

    def send(self, text):
        os.write(self.pty.master, text + b"\r\n")


def main():
    pty = com.Pty()
    if not com.map_com1():
        return 1
    pos = subprocess.Popen([com.WINE_SH, com.PREFIX, "run", com.PEER, "--device", "\\\\.\\COM1", "--count", "2",
                            "--interval", "0", "--reply-timeout", str(com.PATIENT_S), "--fields", REQUEST],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    bridge = Bridge(pty)
    steps = [
        (b"RDY\r\n", b"BUSY", "the first RDY"),
        (b"RDY\r\n", b"ICOK", "RDY asked again after BUSY"),
        (REQUEST.encode() + b"\r\n", b"ICPROCESS", "the first request, as given"),
        (None, b'"Y123456"', "the first answer"),
        (b"RDY\r\n", b"ICOK", "the second RDY"),
        (REQUEST.encode() + b"\r\n", b"ICPROCESS", "the second request"),
        (None, b"TIMEOUT", "the second's time-out"),
    ]
    for expected, reply, what in steps:
        if expected is not None and not bridge.expect(expected, what):
            break
        if what == "the first RDY":
            com.line_settings_are_the_bridges(pty, "velmorad-pos's open")
        bridge.send(reply)
    try:
        out, err = pos.communicate(timeout=com.PATIENT_S)
    except subprocess.TimeoutExpired:
        pos.kill()
        out, err = pos.communicate()
    out = out.decode("latin-1").replace("\r", "")
    err = err.decode("latin-1").replace("\r", "")
    print(out, end="", flush=True)
    com.check(pos.returncode == 0, "velmorad-pos exits 0, not %s: %s %s" % (pos.returncode, out, err))
    lines = out.splitlines()
    com.check(len(lines) >= 4 and lines[0].startswith("serial device \\\\.\\COM1 open at 9600 8N1"),
              "the first line names the port: %r" % out)
    transactions = [line for line in lines if line.startswith("#")]
    com.check(len(transactions) == 2, "two transaction lines: %r" % out)
    if len(transactions) == 2:
        com.check(MASKED in transactions[0] and "BUSY x1" in transactions[0] and
                  transactions[0].endswith("approved"), "the first transaction: %r" % transactions[0])
        com.check(transactions[1].endswith("timeout"), "the second transaction: %r" % transactions[1])
    com.check("summary: sent 2, approved 1, declined 0, timed out 1, errors 0, unfinished 0" in out,
              "the summary: %r" % out)
    # No card number beyond its last four: not five of its digits in a row.
    for start in range(len(CARD) - 4):
        digits = CARD[start:start + 5]
        if not com.check(digits not in out and digits not in err, "digits %s of the card in the output" % digits):
            break
    pty.close()
    return 1 if com.failures else 0


if __name__ == "__main__":
    sys.exit(main())
