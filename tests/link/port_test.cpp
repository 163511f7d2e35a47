/*
 * Tests the serial port layer against pseudo-terminals: the port is opened on the slave device
 * while the test plays the POS at the master end. The layer's calls do not block and take the time
 * as an argument, so small helpers wrap them in poll loops: read_line and wait_for_bytes for
 * receiving, write_line for sending. Tests then check what came across together with the state
 * kept in the handle: status, lost, the descriptor and open_errno. The fixture OpenPort gives the
 * reading, writing and hang-up tests a fresh terminal with the port already open, and the last
 * test follows one handle through loss and reopening.
 */
#include "link/port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace velmorad::link {
namespace {

using velmorad::testing::now_ms;
using velmorad::testing::Pty;
using velmorad::testing::TempDir;
using velmorad::testing::sleep_ms;

// Generous, so that a loaded machine never fails a test that is not about timing.
constexpr int32_t PATIENT_MS = 10000;

// The tests choose the device by its path, so the index stays at 0, a value within the accepted
// range.
PosPort open_port(const std::string& device) { return port_open(0, device); }

// The port as a blocking caller would use it, built on the calls the loop makes:
// 0 when received bytes are held (one read when poll says so), 1 when none are,
// negative when the port is not usable.
int16_t rx_empty(PosPort& port) {
  // Asked before the descriptor: a lost port also has descriptor -1 and would otherwise be
  // reported as PORT_INVALID.
  if (port.lost) return PORT_LOST;
  if (port.os.fd < 0) return PORT_INVALID;
  // Read-ahead comes first, because poll knows only the kernel's bytes and would report nothing
  // while a second line already sits in the handle.
  if (port_has_buffered_bytes(port)) return 0;
  struct pollfd p {port.os.fd, POLLIN, 0};
  // A time-out of 0 makes this a look, not a wait. A failing poll counts as nothing received.
  if (poll(&p, 1, 0) <= 0) return 1;
  port_receive(port, p.revents);
  if (port.lost) return PORT_LOST;
  // Asked again because poll also wakes for events that bring no bytes.
  return port_has_buffered_bytes(port) ? 0 : 1;
}

// Writes a line and waits until the driver has all of it, or the port gives it up.
int16_t write_line(PosPort& port, const char* text) {
  // Whatever fits goes out at once, so the loop runs only for a line the driver could not take
  // whole. Success, a time-out and a lost port all end it.
  int16_t result = port_write_begin(port, text, now_ms());
  while (result == PORT_WRITE_PENDING) {
    struct pollfd p {port.os.fd, POLLOUT, 0};
    // The result of poll is not used: port_write_more must get the current time at least every 100
    // ms even when the line never becomes writable, or its stall limit could not take effect.
    poll(&p, 1, 100);
    result = port_write_more(port, now_ms());
  }
  return result;
}

// Bytes written to the master reach the far end a moment later.
int16_t wait_for_bytes(PosPort& port, int timeout_ms = PATIENT_MS) {
  const int64_t deadline = now_ms() + timeout_ms;
  int16_t result = rx_empty(port);
  // Only 1, nothing yet, is worth another try. A negative code returns at once, and after the
  // deadline the caller gets 1, so checks for 0 fail there.
  while (result == 1 && now_ms() < deadline) {
    sleep_ms(5);
    result = rx_empty(port);
  }
  return result;
}

// Result and text are compared as one value, so a test sees at once when the right text came with
// the wrong verdict.
struct LineRead {
  int16_t result;
  std::string text;
  bool operator==(const LineRead& other) const {
    return result == other.result && text == other.text;
  }
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// LineRead; without it a failed comparison prints raw bytes.
void PrintTo(const LineRead& line, std::ostream* out) {
  *out << "{result " << line.result << ", text \"" << line.text << "\"}";
}

// One line as the loop takes it: framed from what the port holds, the port read
// when poll says so, a silent line handed on after PORT_LINE_SILENCE_MS. The
// results as codes: PORT_SUCCESS, PORT_BUFFER_EMPTY for a silent line (and for
// nothing at all within `limit_ms`), PORT_OVERFLOW, PORT_LOST.
LineRead read_line(PosPort& port, int32_t limit_ms = PATIENT_MS) {
  const int64_t give_up = now_ms() + limit_ms;
  for (;;) {
    // Framing comes before polling: a whole line may already be in the read-ahead, and poll would
    // not wake for it.
    const PortLine got = port_take_line(port, now_ms());
    // Checked on each pass because the returns below build a string from port.line as C text and
    // would run past the buffer without a NUL.
    EXPECT_NE(std::memchr(port.line, '\0', PORT_LINE_SIZE), nullptr) << "no NUL within the line";
    switch (got) {
      case PORT_LINE_COMPLETE: return {PORT_SUCCESS, port.line};
      case PORT_LINE_TIMED_OUT: return {PORT_BUFFER_EMPTY, port.line};
      case PORT_LINE_OVERFLOW: return {PORT_OVERFLOW, port.line};
      // PORT_LINE_LOST stands for two cases, a port that went away and a handle that never opened;
      // the lost flag tells them apart.
      case PORT_LINE_LOST: return {port.lost ? PORT_LOST : PORT_INVALID, port.line};
      case PORT_LINE_NONE: break;
    }
    const int64_t now = now_ms();
    // Negative while no unfinished line is held.
    const int64_t line_due = port_line_deadline(port);
    // The caller's limit counts only while no line has begun. With "RDY" held, a limit of 300 ms
    // does not cut the wait short: the line's own silence deadline decides.
    if (line_due < 0 && now >= give_up) return {PORT_BUFFER_EMPTY, ""};
    const int64_t until = line_due >= 0 ? line_due : give_up;
    struct pollfd p {port.os.fd, POLLIN, 0};
    // The lower bound of 0 matters: a deadline already past would give a negative time-out, which
    // poll takes as waiting without end. When poll times out, the next pass calls port_take_line
    // with the new time, and that hands on the silent line.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, until - now))) > 0) {
      port_receive(port, p.revents);
    }
  }
}

// ---------------------------------------------------------------------------
// Binding and texts

TEST(PortDevicePath, NamedDeviceElseTtySOfTheIndex) {
  struct Case {
    int16_t index;
    const char* serial_device;
    const char* expected;
  };
  // An empty name counts the same as none. The index goes into the name unchanged, 3 giving ttyS3,
  // and plays no part once a device is named, as with index 5 and the by-id path.
  const Case cases[] = {
      {0, nullptr, "/dev/ttyS0"},
      {0, "", "/dev/ttyS0"},
      {3, "", "/dev/ttyS3"},
      {34, nullptr, "/dev/ttyS34"},
      {0, "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {5, "/dev/serial/by-id/usb-x-if00", "/dev/serial/by-id/usb-x-if00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_device_path(c.index, c.serial_device), c.expected) << c.index;
  }
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST(PortOpen, AppliesRaw9600EightNoneOneWithoutFlowControl) {
  Pty pty;
  PosPort port = open_port(pty.device);
  ASSERT_EQ(port.status, PORT_SUCCESS);
  ASSERT_GE(port.os.fd, 0);
  EXPECT_EQ(port.device, pty.device);
  EXPECT_FALSE(port.lost);

  struct termios tio {};
  ASSERT_EQ(tcgetattr(port.os.fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // HUPCL must be off, or the last close would drop the modem control lines.
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  // Any of these would alter the data: ICRNL turns the CR of a line end into LF, and IXON swallows
  // the bytes 0x11 and 0x13.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // With VMIN 1 and VTIME 0 the terminal keeps no timer of its own; how long a line may be silent
  // is decided in port_take_line alone.
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  EXPECT_EQ(port_close(port), PORT_SUCCESS);
}

// A pseudo-terminal has no DTR or RTS to switch. That must count neither as an error in the status
// word nor as a lost port.
TEST(PortOpen, ControlLinesOfAPseudoTerminalAreNoError) {
  Pty pty;
  PosPort port = open_port(pty.device);
  ASSERT_EQ(port.status, PORT_SUCCESS);
  EXPECT_EQ(port_set_dtr(port, 0), PORT_SUCCESS);
  EXPECT_EQ(port_set_rts(port, 1), PORT_SUCCESS);
  EXPECT_EQ(port.status, PORT_SUCCESS);
  EXPECT_FALSE(port.lost);
  port_close(port);
}

TEST(PortClose, PutsBackTheSettingsFoundButLeavesHupclOff) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // Three settings that port_open has to change, so that the check after closing can tell restored
  // values from those the port used.
  before.c_lflag |= ICANON;
  before.c_cflag |= HUPCL;
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

  PosPort port = open_port(pty.device);
  ASSERT_EQ(port.status, PORT_SUCCESS);
  EXPECT_EQ(port_close(port), PORT_SUCCESS);
  EXPECT_EQ(port.os.fd, -1);
  EXPECT_EQ(port_close(port), PORT_SUCCESS) << "a second close is harmless";

  struct termios after {};
  // Read through the slave descriptor: the settings belong to the terminal, not to the descriptor
  // that port_close has given up.
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B38400));
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  // The one exception to putting things back: HUPCL was on before the open, and restoring it would
  // let the last close drop the control lines.
  EXPECT_EQ(after.c_cflag & HUPCL, 0u);
}

TEST(PortOpen, FailuresGiveTheirCodes) {
  TempDir dir;
  velmorad::testing::write_file(dir.file("plain"), "not a terminal\n");
  struct Case {
    const char* name;
    int16_t index;
    std::string device;
    int16_t status;
  };
  const Case cases[] = {
      {"missing device", 0, dir.file("ttyMISSING"), PORT_INVALID},
      {"regular file", 0, dir.file("plain"), PORT_INVALID},
      {"directory", 0, dir.path, PORT_INVALID},
      {"character device that is no terminal", 0, "/dev/null", PORT_INVALID},
      {"no device named", 0, "", PORT_INVALID},
      {"index below COM1", -1, "/dev/null", PORT_INVALID},
      {"index above COM35", 35, "/dev/null", PORT_INVALID},
  };
  for (const Case& c : cases) {
    PosPort port = port_open(c.index, c.device);
    EXPECT_EQ(port.status, c.status) << c.name;
    EXPECT_EQ(port.os.fd, -1) << c.name;
    // An index out of range must leave a reason too, although no system call needs to have failed
    // for it.
    EXPECT_NE(port.open_errno, 0) << c.name;
  }
  PosPort missing = open_port(dir.file("ttyMISSING"));
  EXPECT_EQ(missing.open_errno, ENOENT);
}

// The one line the POS speaks, read back from the device: 9600 8N1, raw, no flow
// control, DTR and RTS left alone at close.
TEST(PortOpen, TheLineIs9600EightDataBitsNoParityOneStopBit) {
  Pty pty;
  PosPort port = open_port(pty.device);
  ASSERT_EQ(port.status, PORT_SUCCESS);
  struct termios tio {};
  ASSERT_EQ(tcgetattr(port.os.fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  const struct {
    const char* name;
    tcflag_t mask;
    tcflag_t want;
  } flags[] = {
      {"8 data bits", CSIZE, CS8},         {"no parity", PARENB, 0u},
      {"1 stop bit", CSTOPB, 0u},          {"no hardware flow control", CRTSCTS, 0u},
      {"lines kept at close", HUPCL, 0u},  {"receiver on", CREAD, CREAD},
  };
  // The masked bits are compared with a wanted value instead of tested for nonzero, because CSIZE
  // is a field of several bits.
  for (const auto& f : flags) EXPECT_EQ(tio.c_cflag & f.mask, f.want) << f.name;
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u) << "no software flow control";
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
  port_close(port);
}

// Both opens happen in one process, so a lock owned by the process, such as a POSIX record lock,
// would not be enough to pass.
TEST(PortOpen, APortHeldByAnotherOpenIsInUse) {
  Pty pty;
  PosPort first = open_port(pty.device);
  ASSERT_EQ(first.status, PORT_SUCCESS);
  PosPort second = open_port(pty.device);
  EXPECT_EQ(second.status, PORT_IN_USE);
  EXPECT_EQ(second.os.fd, -1);
  // Either way of refusing is accepted: EWOULDBLOCK is what flock reports for a held lock, EBUSY
  // what open reports for a terminal in exclusive mode.
  EXPECT_TRUE(second.open_errno == EWOULDBLOCK || second.open_errno == EBUSY) << second.open_errno;

  port_close(first);
  PosPort third = open_port(pty.device);
  EXPECT_EQ(third.status, PORT_SUCCESS) << "closing releases the port";
  port_close(third);
}

TEST(PortOpen, PermissionDeniedHasItsOwnCode) {
  TempDir dir;
  const std::string device = dir.file("ttyLOCKED");
  velmorad::testing::write_file(device, "");
  if (geteuid() != 0) {
    // Mode 0 shuts out even the file's owner, as long as that is not root.
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    PosPort port = open_port(device);
    EXPECT_EQ(port.status, PORT_ACCESS_DENIED);
    EXPECT_EQ(port.open_errno, EACCES);
    return;
  }
  // Root opens anything: the open is tried by a child that has given up root.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  // Only the file may be what refuses user 65534. The directory was made searchable above, since a
  // closed one would give the same EACCES for another reason.
  ASSERT_EQ(chmod(device.c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order is fixed: once setuid has given up root, the groups can no longer be changed. Exit
    // code 3 marks a failure here, apart from 1 for a wrong result of the open.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    PosPort port = open_port(device);
    // The verdict travels in the exit status because a failed check in the child would not reach
    // the parent's results. _exit also keeps the child from flushing stdio buffers copied from the
    // parent.
    _exit(port.status == PORT_ACCESS_DENIED && port.open_errno == EACCES ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// A bridge that ends without closing its port (killed) must leave a pseudo-terminal
// that the next bridge, an ordinary user, can open: the far end stays open, so any
// mark on the terminal would outlive the bridge.
TEST(PortOpen, APseudoTerminalAnOpenLeftBehindCanBeOpenedAgainByAnOrdinaryUser) {
  Pty pty;
  if (geteuid() == 0) {
    // Makes user 65534 the owner of the device, so that file permissions are not what stops the
    // child.
    ASSERT_EQ(chown(pty.device.c_str(), 65534, 65534), 0);
  }
  // Gives the child's exit code: 0 opened, 1 not opened, 3 root not given up, and -1 when it did
  // not exit normally.
  auto in_child_as_user = [&pty](bool close_port) {
    pid_t child = fork();
    if (child == 0) {
      // Root must go for the test to mean anything: a terminal left in exclusive mode still opens
      // for root but gives an ordinary user EBUSY.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(3);
      }
      PosPort port = open_port(pty.device);
      if (close_port) port_close(port);
      _exit(port.status == PORT_SUCCESS ? 0 : 1);  // without closing: the kernel closes it
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  };
  ASSERT_EQ(in_child_as_user(false), 0);
  EXPECT_EQ(in_child_as_user(true), 0) << "the port is free again after an end without closing it";
}

TEST(PortAccessHint, NamesTheGroupAndHowToJoinIt) {
  TempDir dir;
  EXPECT_EQ(port_access_hint(dir.file("ttyMISSING")), "");

  const std::string device = dir.file("ttyUSB0");
  velmorad::testing::write_file(device, "");
  ASSERT_EQ(chmod(device.c_str(), 0660), 0);
  const struct group* dialout = getgrnam("dialout");
  // The null check must come first, as the chown reads dialout. Giving a file to a group takes
  // root or membership, so the test is skipped elsewhere.
  if (dialout == nullptr || chown(device.c_str(), geteuid(), dialout->gr_gid) != 0) {
    GTEST_SKIP() << "cannot give a file to group dialout here";
  }
  std::string hint = port_access_hint(device);
  EXPECT_NE(hint.find(device), std::string::npos) << hint;
  EXPECT_NE(hint.find("group dialout"), std::string::npos) << hint;
  EXPECT_NE(hint.find("sudo usermod -aG dialout $USER"), std::string::npos) << hint;

  // With 0600 the group has no access either, so joining it would not help and the hint has to say
  // something else.
  ASSERT_EQ(chmod(device.c_str(), 0600), 0);
  hint = port_access_hint(device);
  EXPECT_NE(hint.find("may not read and write"), std::string::npos) << hint;

  // Succeeds only with root's rights; for other users this part is left out. Joining the group
  // root must not be proposed.
  if (chown(device.c_str(), 0, 0) == 0) {
    hint = port_access_hint(device);
    EXPECT_NE(hint.find("root"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("usermod -aG root"), std::string::npos) << hint;
  }
}

TEST(PortUse, AHandleThatNeverOpenedRefusesEverything) {
  // A default handle must hold a negative descriptor: 0 would be standard input.
  PosPort port;
  EXPECT_LT(rx_empty(port), 0);
  const LineRead line = read_line(port, 10);
  EXPECT_LT(line.result, 0);
  EXPECT_EQ(line.text, "");
  EXPECT_LT(write_line(port, "ICOK"), 0);
  EXPECT_EQ(port_close(port), PORT_SUCCESS);
}

// A pseudo-terminal with the port opened on its far end, closed at the end.
class OpenPort : public ::testing::Test {
 protected:
  // The port is opened by its member initializer, where a fatal assertion cannot be used, so the
  // result is checked here.
  void SetUp() override { ASSERT_EQ(port.status, PORT_SUCCESS); }
  // Also runs after a test that closed or lost the port, which works because closing again
  // succeeds.
  void TearDown() override { port_close(port); }

  // Writes `bytes` from the far end and waits until they have reached the port.
  int16_t send(const std::string& bytes) {
    pty.write(bytes);
    // Returns as soon as the first bytes are held. The rest of a long text may still be on its
    // way, and read_line collects it.
    return wait_for_bytes(port);
  }

  Pty pty;
  // Must be declared after pty: members are initialized in order, and this one reads pty.device.
  PosPort port = open_port(pty.device);
};

// ---------------------------------------------------------------------------
// Reading

class PortRead : public OpenPort {};

TEST_F(PortRead, CompleteLinesAndTheBytesAfterTheLfWaitForTheNextRead) {
  EXPECT_EQ(rx_empty(port), 1);
  ASSERT_EQ(send("RDY\r\nICOK\r\n"), 0);
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, "RDY"}));
  ASSERT_EQ(wait_for_bytes(port), 0) << "the second line is still waiting";
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, "ICOK"}));
  EXPECT_EQ(rx_empty(port), 1);
  EXPECT_EQ(port.status, PORT_SUCCESS);
}

TEST_F(PortRead, BytesAreDeliveredUnchanged) {
  // Control bytes a terminal in its usual mode would act on, bytes above 0x7F, and a lone LF and
  // CR. Only CR directly followed by LF ends a line, so "\n\r!" stays data.
  const std::string bytes = "\x11\x13\x03\x1A\x7F\xB3\xFF\x1B[A\n\r!";
  ASSERT_EQ(send(bytes + "\r\n"), 0);
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, bytes}));
}

TEST_F(PortRead, TextWithoutLineEndIsHandedOnAfterTheTimeOut) {
  ASSERT_EQ(send("RDY"), 0);
  const int64_t start = now_ms();
  LineRead line = read_line(port, 500);
  const int64_t elapsed = now_ms() - start;
  EXPECT_EQ(line, (LineRead{PORT_BUFFER_EMPTY, "RDY"}));
  EXPECT_EQ(port.status, PORT_SUCCESS) << "a time-out leaves the status word alone";
  // Only a lower limit, as a loaded machine may take longer. The wait is the line's silence time,
  // not the 500 passed above, which no longer counts once "RDY" is held.
  EXPECT_GE(elapsed, 400);
}

TEST_F(PortRead, AHeldCrIsDroppedAtTheTimeOutAndTheLfBeginsTheNextLine) {
  ASSERT_EQ(send("RDY\r"), 0);
  EXPECT_EQ(read_line(port, 300), (LineRead{PORT_BUFFER_EMPTY, "RDY"}));
  ASSERT_EQ(send("\nX\r\n"), 0);
  // The CR was held back in case an LF followed. The silence ended that line and discarded the CR,
  // so the late LF no longer completes a pair and becomes the first byte of "\nX".
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, "\nX"}));
}

TEST_F(PortRead, A253ByteLineFits) {
  // The longest text one line can hold; the CR and LF after it do not count.
  const std::string text(253, 'q');
  ASSERT_EQ(send(text + "\r\n"), 0);
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, text}));
  EXPECT_EQ(port.status, PORT_SUCCESS);
}

TEST_F(PortRead, OverflowFailsOneReadAndTheNextLinesReadAsBefore) {
  const std::string text(253, 'q');
  // The 253 q's fill the line, the X is taken and lost as byte 254, and "tail\r\n" stays behind to
  // be read as a line of its own.
  ASSERT_EQ(send(text + "Xtail\r\n"), 0);
  LineRead line = read_line(port);
  EXPECT_EQ(line.result, PORT_OVERFLOW);
  EXPECT_EQ(port.status, PORT_SUCCESS) << "an overflow is the verdict on one line, not stored";
  EXPECT_EQ(line.text, text) << "the 254th byte is lost";

  ASSERT_EQ(wait_for_bytes(port), 0) << "the bytes after the lost one are waiting";
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, "tail"}));
  EXPECT_EQ(port.status, PORT_SUCCESS);

  ASSERT_EQ(send("RDY\r\n"), 0);
  EXPECT_EQ(read_line(port), (LineRead{PORT_SUCCESS, "RDY"}));
}

TEST_F(PortRead, ALineArrivingInSlowPiecesIsReadWhole) {
  ASSERT_EQ(send("\"SALE"), 0);
  std::thread sender([this] {
    // The cuts fall inside a field and between CR and LF. The 80 ms pauses have to stay below
    // PORT_LINE_SILENCE_MS, or the line would be handed on in parts.
    for (const char* piece : {"\",\"", "101", "\"\r", "\n"}) {
      sleep_ms(80);
      pty.write(piece);
    }
  });
  LineRead line = read_line(port);
  // The thread uses pty, and destroying a std::thread that is not joined ends the program.
  sender.join();
  EXPECT_EQ(line, (LineRead{PORT_SUCCESS, "\"SALE\",\"101\""}));
}

TEST_F(PortRead, MoreThanTheReadAheadHoldsComesThroughInOrder) {
  std::string bytes;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("line " + std::to_string(i) + std::string(60, 'a' + i % 26));
    bytes += lines.back() + "\r\n";
  }
  // Ten lines of 68 bytes and thirty of 69, line ends included, make 2750. Were the buffer larger
  // than that, the test would show nothing.
  ASSERT_GT(bytes.size(), PORT_RX_BUFFER);
  pty.write(bytes);
  for (const std::string& expected : lines) {
    ASSERT_EQ(wait_for_bytes(port), 0);
    // Fatal on purpose: after one lost or doubled byte the remaining lines would fail too.
    ASSERT_EQ(read_line(port), (LineRead{PORT_SUCCESS, expected}));
  }
}

// ---------------------------------------------------------------------------
// Writing

class PortWrite : public OpenPort {};

TEST_F(PortWrite, PutsTheTextAndCrLfOnTheWire) {
  struct Case {
    std::string text;
    std::string wire;
  };
  // CR LF is added whatever the text ends in, so "ERR\n" goes out as "ERR\n\r\n". The 400-byte
  // text shows that the 253-byte limit for received lines does not apply to sending.
  const Case cases[] = {
      {"ICOK", "\x49\x43\x4F\x4B\x0D\x0A"},
      {"", "\x0D\x0A"},
      {"ERR\n", "ERR\n\r\n"},
      {"\"APPROVED\",\"\xB3\"\r", "\"APPROVED\",\"\xB3\"\r\r\n"},
      {std::string(400, 'z'), std::string(400, 'z') + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_line(port, c.text.c_str()), PORT_SUCCESS);
    EXPECT_EQ(pty.read_bytes(c.wire.size(), PATIENT_MS), c.wire) << c.text;
    // Nothing may follow the expected bytes, neither a second line end nor leftovers of the text.
    EXPECT_EQ(pty.drain(50), "") << c.text;
  }
}

TEST_F(PortWrite, RepliesAfterAnOverflowStillEndInCrLf) {
  // The line breaks off at byte 254 and the remaining bytes stay unread, so the reply is written
  // while the receiving side is in the middle of a text.
  ASSERT_EQ(send(std::string(300, 'q')), 0);
  ASSERT_EQ(read_line(port).result, PORT_OVERFLOW);
  EXPECT_EQ(write_line(port, "ERR"), PORT_SUCCESS);
  EXPECT_EQ(pty.read_bytes(5, PATIENT_MS), "ERR\r\n");
}

// Nobody reads the master: the pseudo-terminal's buffers fill and the line stalls.
void fill_the_line(const PosPort& port) {
  // Written straight to the descriptor, past the port layer, so the handle knows of no pending
  // line. This relies on the descriptor being non-blocking; otherwise the last write would never
  // return.
  const std::string block(4096, 'f');
  for (int refused = 0; refused < 3;) {
    bool took = false;
    while (write(port.os.fd, block.data(), block.size()) > 0) took = true;
    // One refusal is not proof of a full line, since the kernel moves bytes to the master's side a
    // little later and frees room. Three in a row, 20 ms apart, are required.
    refused = took ? 0 : refused + 1;
    sleep_ms(20);
  }
}

TEST_F(PortWrite, ALineThatTakesNothingGivesUpWithoutLosingThePort) {
  fill_the_line(port);
  const int64_t start = now_ms();
  ASSERT_EQ(port_write_begin(port, "ICOK", start), PORT_WRITE_PENDING);
  EXPECT_EQ(port_write_deadline(port), start + PORT_WRITE_STALL_MS);
  // The time is an argument, so the stall is tested without waiting for it. Reaching the limit
  // exactly already counts as expired.
  EXPECT_EQ(port_write_more(port, start + PORT_WRITE_STALL_MS), PORT_WRITE_TIMEOUT);
  EXPECT_FALSE(port_write_pending(port)) << "dropped whole";
  EXPECT_FALSE(port.lost);
  EXPECT_EQ(port.status, PORT_SUCCESS) << "a stalled write is not stored in the status word";

  // Once the far end reads again, lines go out as before.
  pty.drain(300, 60000);
  EXPECT_EQ(write_line(port, "ICOK"), PORT_SUCCESS);
  const std::string tail = pty.drain(300, PATIENT_MS);
  // Must hold before the subtraction below, which would wrap around for a shorter text and make
  // substr throw. Only the end is compared, as filler may still come ahead of the line.
  ASSERT_GE(tail.size(), 6u);
  EXPECT_EQ(tail.substr(tail.size() - 6), "ICOK\r\n");
}

TEST_F(PortWrite, ALinePartTakenIsNeverGivenUpAndIsFinishedOnceTheLineMoves) {
  // Longer than the buffers between the two ends: the driver takes the first part.
  std::string text(200000, 'p');
  text.back() = 'E';
  const int64_t start = now_ms();
  ASSERT_EQ(port_write_begin(port, text.c_str(), start), PORT_WRITE_PENDING);
  // This is what separates the case from the one before: bytes the driver has taken cannot be
  // called back, and dropping the rest would leave half a line on the wire for the next one to run
  // into.
  ASSERT_GT(port.tx_done, 0u);
  EXPECT_EQ(port_write_deadline(port), -1) << "no give-up time";
  EXPECT_EQ(port_write_more(port, start + 10 * PORT_WRITE_STALL_MS), PORT_WRITE_PENDING);

  std::string received;
  int16_t result = PORT_WRITE_PENDING;
  // Reading and writing take turns, because each drain makes room for the next part. After 60
  // seconds the loop ends with the result still pending, and the check below fails.
  for (int64_t t = now_ms(); result == PORT_WRITE_PENDING && now_ms() - t < 60000;) {
    received += pty.drain(20, 200);
    result = port_write_more(port, now_ms());
  }
  EXPECT_EQ(result, PORT_SUCCESS);
  received += pty.drain(300, PATIENT_MS);
  EXPECT_EQ(received, text + "\r\n");
}

// ---------------------------------------------------------------------------
// A lost port

void hang_up(Pty& pty) {
  // Closing the master is what a pulled cable looks like to the slave side: the kernel reports a
  // hang-up there.
  close(pty.master);
  // The number may soon belong to another descriptor, so pty must not keep it.
  pty.master = -1;
}

class PortLost : public OpenPort {};

TEST_F(PortLost, AHangUpIsReportedByRxEmptyAndEveryCallAfter) {
  hang_up(pty);
  EXPECT_EQ(wait_for_bytes(port), PORT_LOST);
  EXPECT_TRUE(port.lost);
  EXPECT_EQ(port.status, PORT_LOST);
  EXPECT_EQ(port.os.fd, -1) << "a dead descriptor is not kept for anyone to poll";
  EXPECT_EQ(rx_empty(port), PORT_LOST);
  EXPECT_EQ(read_line(port).result, PORT_LOST);
  EXPECT_EQ(write_line(port, "ICOK"), PORT_LOST);
  EXPECT_EQ(port_set_dtr(port, 0), PORT_LOST);
  // A lost port has no descriptor left to close, and closing it is still a success.
  EXPECT_EQ(port_close(port), PORT_SUCCESS);
}

TEST_F(PortLost, AHangUpDuringAReadEndsIt) {
  ASSERT_EQ(send("RD"), 0);
  std::thread unplug([this] {
    sleep_ms(200);
    hang_up(pty);
  });
  const int64_t start = now_ms();
  // The hang-up after 200 ms has to come before the line's silence ends, or "RD" would be handed
  // on as PORT_BUFFER_EMPTY.
  LineRead line = read_line(port, 60000);
  unplug.join();
  EXPECT_EQ(line, (LineRead{PORT_LOST, "RD"}));
  EXPECT_TRUE(port.lost);
  EXPECT_EQ(port.status, PORT_LOST);
  EXPECT_LT(now_ms() - start, 50000) << "the read did not wait for its deadline";
}

TEST_F(PortLost, AWriteToAHungUpLineLosesThePort) {
  hang_up(pty);
  // No read came first, so the handle still looks usable and the write itself has to discover the
  // loss.
  EXPECT_EQ(write_line(port, "ICOK"), PORT_LOST);
  EXPECT_TRUE(port.lost);
  EXPECT_EQ(port.status, PORT_LOST);
}

// The port is opened through a link here, not on a pseudo-terminal of its own.
TEST(PortReopen, FindsANewDeviceBehindTheSameLink) {
  TempDir dir;
  const std::string link = dir.file("pos");
  auto point_link_at = [&link](const std::string& target) {
    const std::string fresh = link + ".new";
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
    // Replaces the old link in one step; symlink alone fails when the name already exists.
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
  };

  auto first = std::make_unique<Pty>();
  point_link_at(first->device);
  PosPort port = open_port(link);
  ASSERT_EQ(port.status, PORT_SUCCESS);
  // The handle keeps the name it was given, not the terminal behind it, so a reopen follows the
  // link to wherever it points by then.
  EXPECT_EQ(port.device, link);
  first->write("ABC");
  ASSERT_EQ(wait_for_bytes(port), 0);  // read-ahead holds bytes of the old device

  hang_up(*first);
  // The read-ahead is used up before the kernel reports the hang-up.
  LineRead partial = read_line(port, 60000);
  EXPECT_EQ(partial.result, PORT_LOST);
  ASSERT_TRUE(port.lost);

  // The dead device cannot be opened again; nor can a link that points nowhere.
  EXPECT_FALSE(port_reopen(port));
  EXPECT_TRUE(port.lost);
  EXPECT_EQ(port.status, PORT_LOST);
  point_link_at(dir.file("gone"));
  EXPECT_FALSE(port_reopen(port));
  EXPECT_EQ(port.open_errno, ENOENT);
  EXPECT_EQ(port.status, PORT_LOST);
  EXPECT_EQ(port.os.fd, -1);

  Pty second;
  point_link_at(second.device);
  ASSERT_TRUE(port_reopen(port));
  EXPECT_FALSE(port.lost);
  EXPECT_EQ(port.status, PORT_SUCCESS);
  // The "ABC" received before the loss would otherwise be put in front of the first line from the
  // new device.
  EXPECT_EQ(rx_empty(port), 1) << "nothing of the old device is left";

  struct termios tio {};
  // The new terminal has settings of its own, so the reopen must apply the line settings again.
  ASSERT_EQ(tcgetattr(port.os.fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & (CRTSCTS | HUPCL), 0u);

  second.write("RDY\r\n");
  ASSERT_EQ(wait_for_bytes(port), 0);
  LineRead line = read_line(port);
  EXPECT_EQ(line.result, PORT_SUCCESS);
  EXPECT_EQ(line.text, "RDY");
  EXPECT_EQ(write_line(port, "ICOK"), PORT_SUCCESS);
  EXPECT_EQ(second.read_bytes(6, PATIENT_MS), "ICOK\r\n");

  // The link now leads to the second terminal, which port still holds, so this open must be
  // refused.
  PosPort other = open_port(link);
  EXPECT_EQ(other.status, PORT_IN_USE) << "the reopened port is held again";
  port_close(port);
}

}  // namespace
}  // namespace velmorad::link
