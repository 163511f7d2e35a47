// Opening and closing the serial port to the POS on the terminal interface of a
// Linux serial device: exclusive use, raw line settings, control lines, the codes
// and texts of failures.
#include "link/port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/port_internal.h"

namespace velmorad::link {

namespace {

static_assert(sizeof(struct termios) <= PORT_SETTINGS_STORAGE,
              "PosPort::found_settings is too small for the terminal settings");


// ---------------------------------------------------------------------------
// Opening

int16_t open_errno_code(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTTY:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return PORT_INVALID;
    case EBUSY:
    case EWOULDBLOCK:
      return PORT_IN_USE;
    case EACCES:
    case EPERM:
    case EROFS:
      return PORT_ACCESS_DENIED;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
      return PORT_NO_MEMORY;
    default:
      // Whatever else keeps the device from opening (EIO from a dying adapter, for
      // one) leaves the bridge without a port it can use.
      return PORT_INVALID;
  }
}

// The settings the bridge wants, built on those the device had: 9600 baud, 8 data
// bits, no parity, 1 stop bit, raw, no flow control, the lines left alone at close,
// reads that never wait in the kernel.
void build_line_settings(const struct termios& found, struct termios& wanted) {
  wanted = found;
  cfmakeraw(&wanted);
  wanted.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
#ifdef CMSPAR
  wanted.c_cflag &= ~CMSPAR;
#endif
  wanted.c_cflag |= CS8 | CLOCAL | CREAD;
  // Parity errors and breaks come through as data, as the bridge takes them.
  wanted.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | IGNBRK | BRKINT);
  // VMIN 1: with O_NONBLOCK an empty read then says EAGAIN, and a read of 0 bytes
  // can only mean the device hung up.
  wanted.c_cc[VMIN] = 1;
  wanted.c_cc[VTIME] = 0;
  cfsetispeed(&wanted, B9600);
  cfsetospeed(&wanted, B9600);
}

// tcsetattr succeeds when any part of a change took; only a read-back tells
// whether the device really runs as asked.
bool settings_match(const struct termios& wanted, const struct termios& got) {
  tcflag_t cflags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD | HUPCL;
#ifdef CMSPAR
  cflags |= CMSPAR;
#endif
  const tcflag_t iflags = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK;
  const tcflag_t lflags = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
  return cfgetospeed(&got) == cfgetospeed(&wanted) && cfgetispeed(&got) == cfgetispeed(&wanted) &&
         (got.c_cflag & cflags) == (wanted.c_cflag & cflags) &&
         (got.c_iflag & iflags) == (wanted.c_iflag & iflags) &&
         (got.c_oflag & OPOST) == (wanted.c_oflag & OPOST) &&
         (got.c_lflag & lflags) == (wanted.c_lflag & lflags) &&
         got.c_cc[VMIN] == wanted.c_cc[VMIN] && got.c_cc[VTIME] == wanted.c_cc[VTIME];
}

void fail_open(PosPort& port, int fd, int16_t code, int error) {
  if (fd >= 0) close(fd);  // also drops a lock taken on it
  port.os.fd = -1;
  port.status = code;
  port.open_errno = error;
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Opens port.device with the line settings recorded in the port. Leaves the
// status word 0 and a descriptor in port.os.fd, or a negative status and no descriptor.
void open_device(PosPort& port) {
  port.os.fd = -1;
  port.open_errno = 0;
  port.os.found_settings_kept = false;
  port.os.exclusive = false;
  port.rx_start = port.rx_end = 0;
  if (port.device.empty()) {
    fail_open(port, -1, PORT_INVALID, ENOENT);
    return;
  }

  int fd;
  do {
    fd = open(port.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    fail_open(port, -1, open_errno_code(error), error);
    return;
  }
  if (!isatty(fd)) {
    fail_open(port, fd, PORT_INVALID, ENOTTY);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    fail_open(port, fd, PORT_INVALID, error);
    return;
  }

  // The lock is what keeps out a second bridge, or any program that locks its
  // ports the same way; it goes with the descriptor, however the bridge ends.
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno != EINVAL && errno != ENOSYS) {
    const int error = errno;
    fail_open(port, fd, open_errno_code(error), error);
    return;
  }
  // TIOCEXCL also keeps out programs that take no lock, but on a pseudo-terminal
  // it outlives the bridge for as long as the other end stays open: a bridge that
  // was killed would leave its own lane unable to open the port again. A real
  // port drops the mark with its last close.
  const bool pseudo_terminal = is_pseudo_terminal(st.st_rdev);
  if (!pseudo_terminal && ioctl(fd, TIOCEXCL) == 0) port.os.exclusive = true;

  struct termios found {};
  if (tcgetattr(fd, &found) != 0) {
    const int error = errno;
    if (port.os.exclusive) ioctl(fd, TIOCNXCL);
    port.os.exclusive = false;
    fail_open(port, fd, PORT_INVALID, error);
    return;
  }
  struct termios wanted {};
  build_line_settings(found, wanted);
  struct termios got {};
  errno = 0;
  if (tcsetattr(fd, TCSANOW, &wanted) != 0 || tcgetattr(fd, &got) != 0 ||
      !settings_match(wanted, got)) {
    const int error = errno != 0 ? errno : EINVAL;
    // Put back what the device had; a half-applied change is nobody's setting.
    tcsetattr(fd, TCSANOW, &found);
    if (port.os.exclusive) ioctl(fd, TIOCNXCL);
    port.os.exclusive = false;
    fail_open(port, fd, PORT_SETUP_FAILED, error);
    return;
  }

  std::memcpy(port.os.found_settings, &found, sizeof found);
  port.os.found_settings_kept = true;
  port.os.fd = fd;
  port.os.pseudo_terminal = pseudo_terminal;
  port.status = PORT_SUCCESS;
  port.lost = false;
}

namespace {

int16_t set_modem_line(PosPort& port, int line, int16_t on) {
  if (!port_usable(port)) return unusable_code(port);
  int bits = line;
  for (;;) {
    if (ioctl(port.os.fd, on != 0 ? TIOCMBIS : TIOCMBIC, &bits) == 0) return PORT_SUCCESS;
    if (errno == EINTR) continue;
    // A pseudo-terminal has no control lines; the bridge runs on it all the same.
    if (errno == EINVAL || errno == ENOTTY) return PORT_SUCCESS;
    if (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF) {
      mark_lost(port);
      return PORT_LOST;
    }
    return PORT_SETUP_FAILED;  // reported, not stored: the line itself still works
  }
}

}  // namespace

bool is_pseudo_terminal(uint64_t device) {
  const unsigned int number = major(static_cast<dev_t>(device));
  return (number >= 136 && number <= 143) || number == 3;
}

// ---------------------------------------------------------------------------

std::string port_device_path(int16_t index, const char* serial_device) {
  if (serial_device != nullptr && serial_device[0] != '\0') return serial_device;
  return "/dev/ttyS" + std::to_string(index);
}

int no_such_port_error() { return ENODEV; }

int16_t port_set_dtr(PosPort& port, int16_t on) { return set_modem_line(port, TIOCM_DTR, on); }

int16_t port_set_rts(PosPort& port, int16_t on) { return set_modem_line(port, TIOCM_RTS, on); }

std::string port_open_error_text(const PosPort& port) { return std::strerror(port.open_errno); }

int16_t port_close(PosPort& port) {
  port.rx_start = port.rx_end = 0;
  if (port.os.fd < 0) return PORT_SUCCESS;
  if (port.os.found_settings_kept) {
    struct termios found {};
    std::memcpy(&found, port.os.found_settings, sizeof found);
    // DTR and RTS keep the states the bridge gave them: HUPCL stays off, hardware
    // flow control would hand RTS back to the driver, and a speed of 0 would drop
    // both lines, so those three parts of the found settings are not put back.
    found.c_cflag &= ~(HUPCL | CRTSCTS);
    if (cfgetospeed(&found) == B0) {
      cfsetospeed(&found, B9600);
      cfsetispeed(&found, B9600);
    }
    tcsetattr(port.os.fd, TCSANOW, &found);
  }
  // TIOCNXCL before the unlock: once unlocked, another bridge may open the port
  // and mark it exclusive for itself. A mark the bridge did not set is not its own.
  if (port.os.exclusive) ioctl(port.os.fd, TIOCNXCL);
  port.os.exclusive = false;
  flock(port.os.fd, LOCK_UN);
  int closed = close(port.os.fd);
  port.os.fd = -1;
  port.os.found_settings_kept = false;
  return closed == 0 ? PORT_SUCCESS : PORT_INVALID;
}

std::string port_access_hint(const std::string& device) {
  struct stat st {};
  if (device.empty() || stat(device.c_str(), &st) != 0) return "";
  std::string group;
  if (const struct group* entry = getgrgid(st.st_gid)) {
    group = entry->gr_name;
  } else {
    group = std::to_string(st.st_gid);
  }
  if (st.st_gid == 0) {
    return "The device " + device + " belongs to group root, which no user should join; give it\n"
           "a serial group such as dialout with a udev rule, then add the user to that group";
  }
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    return "The device " + device + " belongs to group " + group +
           ", but that group may not read and write it; let the group read and write it\n"
           "(a udev rule with MODE=\"0660\"), then add the user to group " + group;
  }
  return "The device " + device + " belongs to group " + group +
         "; add the user to it with: sudo usermod -aG " + group + " $USER, then log in again";
}

void release_kept_device(PosPort& port) {
  if (port.os.kept_fd >= 0) close(port.os.kept_fd);
  port.os.kept_fd = -1;
}

bool port_bare_pseudo_terminal(const PosPort& port) {
  return port.os.pseudo_terminal && !is_symbolic_link(port.device);
}

}  // namespace velmorad::link
