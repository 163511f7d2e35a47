#!/usr/bin/env python3
"""velmorad.exe end to end under Wine: COM1 of a prefix of this test's own leads to
a Linux pseudo-terminal at which this program is the POS, and the transaction
directory is a folder of the prefix's drive C:, where this program is the
authorizer. Twice headless (a transaction answered, one timed out, each ended by
SIGINT), once more headless with the directory on the network drive N: (a
transaction answered through the worker's timed looks), then once with its
screen in a tmux pane, ended by Alt-Esc.

Run by com_port_test.sh inside a mount namespace with a devpts instance of its own.
  velmorad_exe_test.py WINE_SH PREFIX LINK VELMORAD_EXE
Exits 0 when every check held, 1 with the checks that failed on standard error.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import com_port_test as com
from com_port_test import PATIENT_S, PREFIX, WINE_SH, check

EXE = sys.argv[4]
CARD = "4111111111111111"
REQUEST = b'"SALE","CLERK1","Lane 1","' + CARD.encode() + b'","1228","12.50"'
# A transaction directory: the folder on this side, and as the settings name it.
LANE = (os.path.join(PREFIX, "drive_c", "velmorad-lane"), "C:/velmorad-lane/")
# On N:, which scripts/wine.sh makes a drive of the type remote.
NETWORK_LANE = (os.path.join(PREFIX, "network-drive", "velmorad-lane"), "N:/velmorad-lane/")
RUN = os.path.join(PREFIX, "drive_c", "velmorad-run")


class Bridge:
    """velmorad.exe --headless, started in RUN with its settings there."""

    @staticmethod
    def prepare(timeout_seconds, lane=LANE):
        """Both folders made empty, and the settings written."""
        for folder in (lane[0], RUN):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        with open(os.path.join(RUN, "VELMORAD.SET"), "w", newline="") as settings:
            settings.write("SerialPort=COM1\r\nTimeoutSeconds=%d\r\n"
                           "TransactionDirectory=%s\r\n" % (timeout_seconds, lane[1]))

    def __init__(self, timeout_seconds, lane=LANE):
        Bridge.prepare(timeout_seconds, lane)
        # Standard error to a file: Wine cannot set the non-waiting mode on a Linux
        # pipe, and the journal writes no pipe that would make it wait.
        self.journal_path = os.path.join(RUN, "journal.txt")
        with open(self.journal_path, "wb") as journal:
            self.process = subprocess.Popen([WINE_SH, PREFIX, "run", EXE, "--headless"], cwd=RUN,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=journal)
        self.journal = b""
        self.out = b""

    def read_journal_until(self, text):
        """Standard error as it is written, until `text` is in it or the bridge ended."""
        give_up = time.monotonic() + PATIENT_S
        out = self.process.stdout.fileno()
        while time.monotonic() < give_up:
            with open(self.journal_path, "rb") as journal:
                self.journal = journal.read()
            if text.encode() in self.journal:
                return True
            ready, _, _ = select.select([out], [], [], 0.2)
            if ready:
                got = os.read(out, 4096)
                self.out += got
                if not got and self.process.poll() is not None:
                    break
        with open(self.journal_path, "rb") as journal:
            self.journal = journal.read()
        return text.encode() in self.journal

    def stop_with_sigint(self, what):
        # Wine makes a console's Ctrl-C event of it.
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=PATIENT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.read_journal_until("stopped")
        check(status == 0, "%s: SIGINT ends velmorad.exe with exit status 0, not %s" % (what, status))
        check(b"stopped: a stop signal, exit status 0" in self.journal,
              "%s: the journal says it stopped: %r" % (what, self.journal[-300:]))
        check(CARD.encode() not in self.journal and CARD[:12].encode() not in self.journal,
              "%s: no card number in the journal" % what)
        check(self.out == b"", "%s: nothing on standard output: %r" % (what, self.out))


def lane_file(name, lane=LANE):
    return os.path.join(lane[0], name)


def wait_for_file(path, there):
    give_up = time.monotonic() + PATIENT_S
    while os.path.exists(path) != there and time.monotonic() < give_up:
        time.sleep(0.05)
    return os.path.exists(path) == there


def send_and_expect(pty, what, sent, expected):
    os.write(pty.master, sent + b"\r\n")
    got = pty.read_expected(expected)
    return check(got == expected, "%s: expected %r, got %r" % (what, expected, got))


def started(bridge, what):
    if check(bridge.read_journal_until("started headless"),
             "%s: velmorad.exe says it started: %r" % (what, bridge.journal)):
        return True
    bridge.process.kill()
    bridge.process.wait()
    return False


def answered_transaction(pty, lane=LANE, what="the answered run"):
    bridge = Bridge(300, lane)
    if not started(bridge, what):
        return
    check(b"serial device \\\\.\\COM1" in bridge.journal and lane[1].encode() in bridge.journal,
          "%s: the start names COM1 and the directory: %r" % (what, bridge.journal))
    if send_and_expect(pty, "RDY", b"RDY", b"ICOK\r\n") and \
            send_and_expect(pty, "the request line", REQUEST, b"ICPROCESS\r\n"):
        request = lane_file("ICVER001.REQ", lane)
        if check(wait_for_file(request, True), "%s: the request file ICVER001.REQ is written" % what):
            with open(request, "rb") as written:
                check(written.read() == REQUEST, "%s: the request file holds the request line" % what)
            # The authorizer takes the request and puts its answer there whole.
            os.unlink(request)
            temporary = lane_file("answer.tmp", lane)
            with open(temporary, "wb") as answer:
                answer.write(b'"Y123456"\r\n')
            os.rename(temporary, lane_file("ICVER001.ANS", lane))
            got = pty.read_expected(b'"Y123456"\n\r\n')
            check(got == b'"Y123456"\n\r\n', "%s: the answer line on the POS's line: %r" % (what, got))
            check(wait_for_file(lane_file("ICVER001.ANS", lane), False),
                  "%s: the answer file deleted once relayed" % what)
    bridge.stop_with_sigint(what)


def unanswered_transaction(pty):
    bridge = Bridge(2)
    if not started(bridge, "the unanswered run"):
        return
    if send_and_expect(pty, "RDY", b"RDY", b"ICOK\r\n") and \
            send_and_expect(pty, "the request line", REQUEST, b"ICPROCESS\r\n"):
        got = pty.read_expected(b"TIMEOUT\r\n")
        check(got == b"TIMEOUT\r\n", "an unanswered request times out: %r" % got)
        check(wait_for_file(lane_file("ICVER001.REQ"), False), "the request file deleted on the time-out")
    bridge.stop_with_sigint("the unanswered run")


def pane_shows(tmux, text):
    """Whether the pane comes to show `text` (the console as tmux has it)."""
    give_up = time.monotonic() + PATIENT_S
    while time.monotonic() < give_up:
        pane = subprocess.run(tmux + ["capture-pane", "-p", "-t", "lane"], capture_output=True,
                              text=True).stdout
        if text in pane:
            return True
        time.sleep(0.2)
    return False


def exit_status_in(path):
    """The exit status the pane's shell writes to `path`, None when none comes."""
    give_up = time.monotonic() + PATIENT_S
    while time.monotonic() < give_up:
        if os.path.exists(path):
            with open(path) as status:
                text = status.read()
            if text.endswith("\n"):
                return text.strip()
        time.sleep(0.05)
    return None


def on_the_console(pty):
    """velmorad.exe with its screen, in an 80x25 tmux pane: a ready request's
    status shown, and Alt-Esc ends it with 0."""
    if shutil.which("tmux") is None:
        check(os.environ.get("CI") != "true", "tmux is missing; CI must run the console's run")
        print("the console's run skipped: tmux is missing (on Debian: sudo apt-get install tmux)")
        return
    Bridge.prepare(300)
    exit_path = os.path.join(RUN, "exit.txt")
    tmux = ["tmux", "-S", os.path.join(RUN, "tmux.socket"), "-f", "/dev/null"]
    # The pane stays after the program ends; its exit status goes to a file.
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25", "-s", "lane",
                           "cd '%s' && '%s' '%s' run '%s' 2>journal.txt; echo $? >'%s'; sleep 600" %
                           (RUN, WINE_SH, PREFIX, EXE, exit_path)], check=True)
    try:
        if check(pane_shows(tmux, "Press ALT-ESC to quit"), "the status screen shows on the console"):
            send_and_expect(pty, "RDY on the console's run", b"RDY", b"ICOK\r\n")
            check(pane_shows(tmux, "Current Status: Received ready request"),
                  "the status line says \"Received ready request\"")
            subprocess.run(tmux + ["send-keys", "-t", "lane", "M-Escape"], check=True)
            status = exit_status_in(exit_path)
            check(status is not None, "Alt-Esc ends velmorad.exe")
            check(status == "0", "Alt-Esc gives exit status 0, not %s" % status)
            with open(os.path.join(RUN, "journal.txt"), "rb") as journal:
                check(b"stopped: Alt-Esc, exit status 0" in journal.read(), "the journal says Alt-Esc")
    finally:
        subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)


def main():
    pty = com.Pty()
    if not com.map_com1():
        return 1
    answered_transaction(pty)
    unanswered_transaction(pty)
    answered_transaction(pty, NETWORK_LANE, "the run on the network drive")
    on_the_console(pty)
    pty.close()
    return 1 if com.failures else 0


if __name__ == "__main__":
    sys.exit(main())
