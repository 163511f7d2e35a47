#include "bridge/run_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/check.h"
#include "bridge/journal.h"
#include "bridge/loop.h"
#include "bridge/options.h"
#include "bridge/report.h"
#include "bridge/run_bridge_platform.h"
#include "bridge/service.h"
#include "bridge/signals.h"
#include "bridge/status_texts.h"
#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "exchange/worker.h"

namespace velmorad::bridge {

namespace {

constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_START_FAILED = 1;

// The console messages of a failed start go to standard error, where the service
// manager's journal finds them; standard output is the screen's terminal. Each
// text of the bridge's own is followed by one line saying what failed and why,
// under the program's name.
// Where the journal does not read standard error, it gets the same lines.
bool journal_reads_stderr() {
  const JournalTarget target = journal_target();
  return target == JOURNAL_STDERR || target == JOURNAL_STDERR_PREFIXED ||
         (target == JOURNAL_SYSTEMD && journal_environment(false, -1).journal_stream);
}

void start_failure(const char* console_text, const std::string& reason) {
  std::fputs(console_text, stderr);
  // The bridge's own explanation is told from the specified texts by its name.
  std::string explained;
  for (std::size_t begin = 0; begin < reason.size();) {
    std::size_t end = reason.find('\n', begin);
    if (end == std::string::npos) end = reason.size();
    explained += "velmorad: " + reason.substr(begin, end - begin) + "\n";
    begin = end + 1;
  }
  std::fputs(explained.c_str(), stderr);
  std::fflush(stderr);
  if (journal_reads_stderr()) return;
  std::string text = console_text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  journal(JOURNAL_ERR, "%s%s%s", text.c_str(), reason.empty() ? "" : ": ", reason.c_str());
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return buffer;
}

std::string pos_device(const Bridge& bridge) {
  return link::port_device_path(bridge.settings.port_index, bridge.settings.serial_device);
}

std::string transaction_directory(const Bridge& bridge) {
  return exchange::path_directory(bridge.paths.request);
}

// Binds the COM number, opens the port and sets the control lines. On failure the
// console message has been printed.
bool open_pos_port(Bridge& bridge, const std::string& settings_path) {
  const base::LinkSettings& settings = bridge.settings;
  if (link::port_setup(settings.port_index) < 0) {
    start_failure(CONSOLE_PORT_SETUP,
                  printed("%s: SerialPort=COM%d is no port from COM1 to COM%d",
                          settings_path.c_str(), settings.port_index + 1, link::COM_PORT_COUNT));
    return false;
  }
  const std::string device = pos_device(bridge);
  bridge.port = link::port_open(settings.port_index, device);
  if (bridge.port.status < 0) {
    std::string lines = printed(CONSOLE_PORT_CODE, bridge.port.status,
                                link::port_error_text(bridge.port.status));
    lines.insert(0, CONSOLE_PORT_OPEN);
    std::string reason = port_failure_text(device, bridge.port);
    const std::string hint = bridge.port.status == link::PORT_ACCESS_DENIED
                                 ? link::port_access_hint(device)
                                 : std::string();
    if (!hint.empty()) reason += "\n" + hint;
    start_failure(lines.c_str(), reason);
    return false;
  }
  link::port_set_dtr(bridge.port, 0);
  link::port_set_rts(bridge.port, 1);
  return true;
}

// Takes over the terminal and draws the start-up screen; headless, only the cell
// store is drawn, so that the status texts still flow. On failure the reason is
// on standard error.
bool open_console(Bridge& bridge) {
  if (bridge.headless) {
    console::open_status_window(bridge.screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                                console::ROLE_TEXT, console::ROLE_TEXT, console::FRAME_CHARACTERS);
    draw_start_up_screen(bridge);
    return true;
  }
  std::string error;
  if (!console::renderer_open(bridge.renderer, error) ||
      console::open_status_window(bridge.screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                                  console::ROLE_TEXT, console::ROLE_TEXT,
                                  console::FRAME_CHARACTERS) < 0) {
    if (!error.empty()) std::fprintf(stderr, "velmorad: %s\n", error.c_str());
    if (!error.empty() && !journal_reads_stderr()) journal(JOURNAL_ERR, "%s", error.c_str());
    return false;
  }
  const std::string f10 = console::renderer_key_string("kf10");
  const std::string alt_f10 = console::renderer_key_string("kf58");
  if (!f10.empty()) bridge.keys.f10 = f10;
  if (!alt_f10.empty()) bridge.keys.alt_f10 = alt_f10;
  draw_start_up_screen(bridge);
  return true;
}

// One bridge per transaction directory. False when the lock cannot be had: another
// bridge holds it (the message names the directory and that bridge's PID), or no
// lock can be taken there (the lock file and the reason). A bridge that cannot
// tell it is alone on the directory does not start: a second lane on it would
// have its requests replaced by the first's. Under the units a new start follows
// 10 s later, so a directory that is not there yet is taken once it is.
bool take_lane_lock(Bridge& bridge) {
  pid_t holder = 0;
  int error_number = 0;
  const exchange::LaneLockResult taken =
      exchange::lane_lock_take(bridge.lane_lock, bridge.paths, holder, error_number);
  const std::string directory = transaction_directory(bridge);
  const std::string lock = " (lock " + bridge.lane_lock.path + ")";
  switch (taken) {
    case exchange::LANE_LOCK_TAKEN:
      if (bridge.lane_lock.read_only) {
        journal(JOURNAL_NOTICE,
                "the lock file %s is not writable for this user: locked all the same, but a "
                "second bridge cannot be told this one's PID",
                bridge.lane_lock.path.c_str());
      }
      return true;
    case exchange::LANE_LOCK_HELD:
      start_failure("", (holder > 0 ? printed("another bridge (PID %ld) serves the transaction directory %s",
                                              static_cast<long>(holder), directory.c_str())
                                    : printed("another bridge serves the transaction directory %s",
                                              directory.c_str())) +
                            lock);
      return false;
    case exchange::LANE_LOCK_UNAVAILABLE:
      start_failure("", printed("the transaction directory %s cannot be locked against a second "
                                "bridge: %s",
                                directory.c_str(), std::strerror(error_number)) +
                            lock);
      return false;
    case exchange::LANE_LOCK_NOT_ANSWERING:
      start_failure("", printed("the transaction directory %s is not answering: its lock was not "
                                "taken within %lld s",
                                directory.c_str(),
                                static_cast<long long>(exchange::LANE_LOCK_ANSWER_MS / 1000)) +
                            lock);
      return false;
  }
  return false;
}

const char* end_text(LoopEnd end) {
  switch (end) {
    case LOOP_ALT_ESC:
      return "Alt-Esc";
    case LOOP_STOP_SIGNAL:
      return "a stop signal";
    case LOOP_HANG_UP:
      return "the terminal hung up";
    case LOOP_QUIT_SIGNAL:
      return "SIGQUIT";
    case LOOP_SHARE_LOST:
      return "the process for the transaction directory ended";
  }
  return "";
}

}  // namespace

int exit_status_for(LoopEnd end) {
  switch (end) {
    case LOOP_ALT_ESC:
    case LOOP_STOP_SIGNAL:
      return EXIT_STOPPED;
    case LOOP_HANG_UP:
      return EXIT_HANG_UP;
    case LOOP_QUIT_SIGNAL:
      return EXIT_QUIT_SIGNAL;
    case LOOP_SHARE_LOST:
      return EXIT_SHARE_LOST;
  }
  return EXIT_STOPPED;
}

void draw_start_up_screen(Bridge& bridge) {
  console::set_window_title(bridge.screen, bridge.screen.window, console::EDGE_TOP,
                            console::TITLE_CENTRED, console::ROLE_TITLE, console::TOP_TITLE);
  console::set_window_title(bridge.screen, bridge.screen.window, console::EDGE_BOTTOM,
                            console::TITLE_CENTRED, console::ROLE_KEYHELP, console::KEY_HELP);
  std::memset(&bridge.last_record, 0, sizeof bridge.last_record);
  std::memset(&bridge.current_record, 0, sizeof bridge.current_record);
  console::draw_whole_screen(bridge.screen, bridge.settings, bridge.current_record,
                             bridge.last_record, STATUS_STARTUP);
}

int start_share_process(Bridge& bridge) {
  exchange::build_exchange_paths(bridge.paths, bridge.settings.transaction_directory);
  return exchange::exchange_start(bridge.exchange, bridge.paths);
}

void start_exchange(Bridge& bridge, int64_t now_ms) {
  bridge.marker.remembered_seconds = base::seconds_value();
  transaction_start(bridge.transaction, base::request_timeout_ms(bridge.settings), now_ms);
  exchange::build_exchange_paths(bridge.paths, bridge.settings.transaction_directory);
  // A directory that the lock's keeper found on a file system that reports only
  // this machine's changes (a share) gets no watch: opening one would look at the
  // share from this process, and its events would tell nothing.
  const exchange::DirectoryLooks& seen = bridge.lane_lock.looks;
  const bool remote_seen = seen.taken && seen.identity.error == 0 &&
                           !exchange::file_system_reports_changes(seen.identity.fs_type);
  exchange::exchange_open(bridge.exchange, bridge.paths, remote_seen, now_ms);
}

void shut_down(Bridge& bridge) {
  exchange::exchange_close(bridge.exchange);
  link::port_close(bridge.port);
  console::renderer_close(bridge.renderer);
  exchange::lane_lock_release(bridge.lane_lock);
  remove_shutdown_signals();
}

int run_bridge(int argc, char** argv) {
  Options options;
  const OptionsResult parsed = parse_options(argc, argv, options);
  if (!parsed.run) return parsed.exit_status;
  if (options.check) return check_settings_report(options, stdout);
  if (options.report) return run_report(options, stdout, stderr);

  // Before the first card number can reach memory.
  const bool out_of_core = keep_out_of_core_dumps();
  auto bridge = std::make_unique<Bridge>();
  bridge->headless = options.headless;
  journal_open_for(options.headless, options.headless ? -1 : STDOUT_FILENO);
  if (!out_of_core) {
    journal(JOURNAL_WARNING, "the bridge could not keep itself out of core dumps: %s",
            std::strerror(errno));
  }

  base::SettingsSource source;
  std::vector<base::SettingsNote> notes;
  if (!base::read_settings_file(bridge->settings, options.settings_path.c_str(), source, &notes)) {
    start_failure(CONSOLE_NO_SETTINGS, source.failure);
    return EXIT_START_FAILED;
  }
  exchange::build_exchange_paths(bridge->paths, bridge->settings.transaction_directory);
  if (!take_lane_lock(*bridge)) return EXIT_START_FAILED;
  const int share_error = start_share_process(*bridge);
  if (share_error != 0) {
    shut_down(*bridge);
    start_failure("", printed("the process for the transaction directory %s cannot be started: %s",
                              transaction_directory(*bridge).c_str(), std::strerror(share_error)));
    return EXIT_START_FAILED;
  }
  // From the keeper's looks: this process makes none that could wait on a share.
  for (const std::string& warning :
       settings_warnings(bridge->settings, source, notes, &bridge->lane_lock.looks)) {
    journal(JOURNAL_WARNING, "%s", warning.c_str());
  }

  if (!open_pos_port(*bridge, source.path)) {
    shut_down(*bridge);
    return EXIT_START_FAILED;
  }
  // From the open port on, the break keys and a closed pipe must not end the bridge
  // behind the operator's back; a shutdown signal goes through the loop.
  if (!install_shutdown_signals()) {
    shut_down(*bridge);
    start_failure(CONSOLE_SIGNALS, std::string("a pipe: ") + std::strerror(errno));
    return EXIT_START_FAILED;
  }
  ignore_terminal_stop();
  if (!open_console(*bridge)) {
    shut_down(*bridge);
    return EXIT_START_FAILED;
  }
  const int64_t started_ms = base::ms_clock();
  start_exchange(*bridge, started_ms);
  console::renderer_flush(bridge->renderer, bridge->screen);

  service_open(bridge->service, started_ms);
  service_ready(bridge->service);
  service_status(bridge->service, STATUS_STARTUP);
  journal(JOURNAL_NOTICE,
          "%s started%s: serial device %s, transaction directory %s (request file %s), "
          "request deadline %lld s, settings %s",
          version_text(), bridge->headless ? " headless" : "", pos_device(*bridge).c_str(),
          transaction_directory(*bridge).c_str(), bridge->paths.request,
          static_cast<long long>(base::request_timeout_ms(bridge->settings) / 1000),
          source.path.c_str());

  const LoopEnd end = run_polling_loop(*bridge);
  if (end == LOOP_SHARE_LOST) {
    journal(JOURNAL_ERR,
            "the process that works on the transaction directory %s ended (%s): the bridge "
            "ends so that a new start brings it back",
            transaction_directory(*bridge).c_str(), share_end_text(bridge->exchange.worker).c_str());
  }

  service_stopping(bridge->service);
  shut_down(*bridge);
  const int status = exit_status_for(end);
  journal(end == LOOP_ALT_ESC || end == LOOP_STOP_SIGNAL ? JOURNAL_NOTICE : JOURNAL_WARNING,
          "%s stopped: %s, exit status %d", version_text(), end_text(end), status);
  journal_close();
  return status;
}

}  // namespace velmorad::bridge
