#include "bridge/check.h"

#include <cerrno>
#include <cstring>

#include "exchange/paths.h"
#include "exchange/probe.h"
#include "link/port.h"

namespace velmorad::bridge {

namespace {

constexpr int EXIT_WOULD_START = 0;
constexpr int EXIT_WOULD_NOT_START = 1;

std::string reason(int error_number) { return std::strerror(error_number); }

void add(CheckReport& report, bool stops_start, const std::string& text) {
  report.findings.push_back(CheckFinding{stops_start, text});
}

// Shows the deadline in force next to the configured one when they differ. With timeout_ms at 0,
// request_timeout_ms gives 360000, so the line reads 360 s and the remark adds Timeout Seconds =
// 0.
std::string deadline_fact(const base::LinkSettings& settings) {
  std::string fact =
      "Request deadline:       " + std::to_string(base::request_timeout_ms(settings) / 1000) + " s";
  if (!settings.timeout_fits || settings.timeout_ms <= 0) {
    fact += " (the built-in 6 minutes; the screen shows Timeout Seconds = " +
            std::to_string(settings.timeout_ms / 1000) + ")";
  }
  return fact;
}

// The device start-up would open, opened and closed as start-up would: the same
// calls, so a device the bridge cannot use fails here for the same reason.
void check_device(CheckReport& report) {
  const base::LinkSettings& settings = report.settings;
  if (link::port_setup(settings.port_index) < 0) {
    // port_index counts from 0, so 0 prints as COM1. The sum is made in int, so an index of 32767
    // prints as COM32768 instead of wrapping.
    report.facts.push_back("Serial port:            COM" + std::to_string(settings.port_index + 1));
    add(report, true,
        "SerialPort=COM" + std::to_string(settings.port_index + 1) +
            " is no port from COM1 to COM" + std::to_string(link::COM_PORT_COUNT) +
            ": start-up stops with \"Error in port setup in file VELMORAD.SET\"");
    return;
  }
  const std::string device = link::port_device_path(settings.port_index, settings.serial_device);
  report.facts.push_back("Serial device:          " + device + " (COM" +
                         std::to_string(settings.port_index + 1) + ")");
  link::PosPort port = link::port_open(settings.port_index, device);
  if (port.status < 0) {
    std::string text = port_failure_text(device, port) + "; start-up stops with \"Error code " +
                       std::to_string(port.status) + ", " + link::port_error_text(port.status) +
                       "\"";
    // Only a permission failure asks for a hint; an empty one adds no line to the finding.
    const std::string hint =
        port.status == link::PORT_ACCESS_DENIED ? link::port_access_hint(device) : std::string();
    if (!hint.empty()) text += "\n" + hint;
    add(report, true, text);
    return;
  }
  // The control lines as the bridge keeps them, so the look leaves the POS as a
  // running bridge would.
  link::port_set_dtr(port, 0);
  link::port_set_rts(port, 1);
  link::port_close(port);
}

}  // namespace

std::string port_failure_text(const std::string& device, const link::PosPort& port) {
  // The lock's EWOULDBLOCK reads "Resource temporarily unavailable", which tells
  // nobody that another program, a running bridge most likely, holds the port.
  if (port.status == link::PORT_IN_USE) {
    const std::vector<std::string> holders = link::port_holders(device);
    std::string named;
    for (const std::string& holder : holders) named += (named.empty() ? ": " : ", ") + holder;
    if (port.open_errno != EBUSY || !holders.empty()) {
      return "the serial device " + device + " cannot be opened: another program has it open" +
             named;
    }
    // EBUSY is the mark of exclusive use, which a program that ended may have left.
    return "the serial device " + device +
           " cannot be opened: it is marked for one program's use alone, but no program this "
           "user may look at has it open; a program that marked it may have ended without "
           "clearing the mark, which a pseudo-terminal keeps until its other end closes";
  }
  return "the serial device " + device + " cannot be opened: " + link::port_open_error_text(port);
}

std::vector<std::string> settings_warnings(const base::LinkSettings& settings,
                                           const base::SettingsSource& source,
                                           const std::vector<base::SettingsNote>& notes,
                                           const exchange::DirectoryLooks* looks) {
  std::vector<std::string> warnings;
  const char* prefix = settings.transaction_directory;
  exchange::ExchangePaths paths;
  exchange::build_exchange_paths(paths, prefix);
  const exchange::DirectoryLooks seen =
      looks != nullptr && looks->taken ? *looks : exchange::look_at_directory(paths);
  const bool directory_without_slash = seen.setting_is_directory;
  // The reader already remarks on a prefix without its /; what only a look at the
  // file system tells goes into that same remark.
  const std::string slash_note = std::string("TransactionDirectory=") + prefix + " does not end in /";
  const std::string slash_advice = std::string(prefix) + " is a directory: write TransactionDirectory=" +
                                   prefix + "/";
  bool advised = false;
  for (const base::SettingsNote& note : notes) {
    std::string line = base::settings_note_line(note, source.path);
    if (directory_without_slash && !advised && note.text.rfind(slash_note, 0) == 0) {
      line += "; " + slash_advice;
      advised = true;
    }
    warnings.push_back(line);
  }
  if (directory_without_slash && !advised) {
    warnings.push_back(std::string("TransactionDirectory=") + prefix + " names the directory " +
                       prefix + " without its /: write TransactionDirectory=" + prefix + "/");
  }
  // A pseudo-terminal's number is the kernel's to give to the next one once both
  // ends have closed: after a restart of either program it may be another
  // program's terminal. Entries of /dev/pts are never links, so the name says it.
  const std::string device = settings.serial_device;
  if (device.rfind("/dev/pts/", 0) == 0) {
    warnings.push_back("SerialDevice=" + device +
                       " names a pseudo-terminal by its number, which another program's "
                       "terminal may have after a restart: give the POS's pseudo-terminal a "
                       "name of its own, a symbolic link such as socat's link=, and set "
                       "SerialDevice= to that link");
  }
  const std::string directory = exchange::path_directory(paths.request);
  const exchange::DirectoryProbe& probe = seen.probe;
  if (!probe.exists) {
    warnings.push_back("the transaction directory " + directory +
                       " is missing: " + reason(probe.error_number));
  } else if (!probe.is_directory) {
    warnings.push_back("the transaction directory " + directory + " is not a directory");
  } else if (!probe.writable) {
    std::string text = "the transaction directory " + directory +
                       " does not let the bridge make files in it: " + reason(probe.error_number);
    // Where the lanes' units run the bridge, the file system is read-only but
    // for the directories they name: the usual cause, and what mends it.
    if (probe.error_number == EROFS) {
      text += " (a lane's unit may write only below /var/lib/velmorad and in its ReadWritePaths=)";
    }
    warnings.push_back(text);
  }
  return warnings;
}

CheckReport check_settings(const Options& options, bool open_device) {
  CheckReport report;
  std::vector<base::SettingsNote> notes;
  report.settings_read = base::read_settings_file(report.settings, options.settings_path.c_str(),
                                                  report.source, &notes);
  // would_start keeps its initial false on this path, and no facts are listed.
  if (!report.settings_read) {
    add(report, true,
        report.source.failure +
            ": start-up stops with \"FILE: VELMORAD.SET not found, caanot continue.\"");  // the
                                                                                          // system's
                                                                                          // own
                                                                                          // text
    return report;
  }
  report.facts.push_back("Settings file:          " + report.source.path);
  // Without open_device the port number goes unchecked too, so would_start then says nothing about
  // the serial port.
  if (open_device) check_device(report);

  exchange::ExchangePaths paths;
  exchange::build_exchange_paths(paths, report.settings.transaction_directory);
  report.facts.push_back(std::string("Transaction directory:  ") +
                         (report.settings.transaction_directory[0] != '\0'
                              ? report.settings.transaction_directory
                              : "(none: the current directory)") +
                         ", request file " + paths.request);
  report.facts.push_back(deadline_fact(report.settings));
  // These are added as warnings only: a missing or unwritable transaction directory does not make
  // would_start false.
  for (const std::string& warning : settings_warnings(report.settings, report.source, notes)) {
    add(report, false, warning);
  }
  report.would_start = true;
  // One finding that stops the start is enough, however many warnings stand beside it.
  for (const CheckFinding& finding : report.findings) {
    if (finding.stops_start) report.would_start = false;
  }
  return report;
}

void print_check_report(const CheckReport& report, FILE* out) {
  for (const std::string& fact : report.facts) std::fprintf(out, "%s\n", fact.c_str());
  std::size_t warnings = 0;
  for (const CheckFinding& finding : report.findings) {
    std::fprintf(out, "%s: %s\n", finding.stops_start ? "error" : "warning", finding.text.c_str());
    if (!finding.stops_start) ++warnings;
  }
  if (report.would_start) {
    // No warnings gives a bare sentence, 1 gives ", with 1 warning" and 2 gives ", with 2
    // warnings". The temporary string behind c_str() lives until the whole fprintf call is done.
    std::fprintf(out, "The bridge would start%s.\n",
                 warnings == 0 ? ""
                               : (", with " + std::to_string(warnings) +
                                  (warnings == 1 ? " warning" : " warnings"))
                                     .c_str());
  } else {
    std::fprintf(out, "The bridge would not start.\n");
  }
  std::fflush(out);
}

int check_settings_report(const Options& options, FILE* out) {
  // open_device is left at its default of true, so this opens the real device for a moment, and a
  // failed open leads to exit code 1.
  const CheckReport report = check_settings(options);
  print_check_report(report, out);
  return report.would_start ? EXIT_WOULD_START : EXIT_WOULD_NOT_START;
}

}  // namespace velmorad::bridge
