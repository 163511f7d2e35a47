#include "bridge/run_bridge.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/loop.h"
#include "bridge/signals.h"
#include "bridge/status_texts.h"
#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "exchange/worker.h"

namespace velmorad::bridge {

namespace {

constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_START_FAILED = 1;

void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Binds the COM number, opens the port and sets the control lines. On failure the
// console message has been printed.
bool open_pos_port(Bridge& bridge) {
  const base::LinkSettings& settings = bridge.settings;
  if (link::port_setup(settings.port_index) < 0) {
    print_line(CONSOLE_PORT_SETUP);
    return false;
  }
  const std::string device = link::port_device_path(settings.port_index, settings.serial_device);
  bridge.port = link::port_open(settings.port_index, device);
  if (bridge.port.status < 0) {
    print_line(CONSOLE_PORT_OPEN);
    std::printf(CONSOLE_PORT_CODE, bridge.port.status, link::port_error_text(bridge.port.status));
    const std::string hint = bridge.port.status == link::PORT_ACCESS_DENIED
                                 ? link::port_access_hint(device)
                                 : std::string();
    if (!hint.empty()) std::printf("%s\n", hint.c_str());
    std::fflush(stdout);
    return false;
  }
  link::port_set_dtr(bridge.port, 0);
  link::port_set_rts(bridge.port, 1);
  return true;
}

// Takes over the terminal and draws the start-up screen. On failure the reason is
// on standard error.
bool open_console(Bridge& bridge) {
  std::string error;
  if (!console::renderer_open(bridge.renderer, error) ||
      console::open_status_window(bridge.screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                                  console::ROLE_TEXT, console::ROLE_TEXT,
                                  console::FRAME_CHARACTERS) < 0) {
    if (!error.empty()) std::fprintf(stderr, "velmorad: %s\n", error.c_str());
    return false;
  }
  const std::string f10 = console::renderer_key_string("kf10");
  const std::string alt_f10 = console::renderer_key_string("kf58");
  if (!f10.empty()) bridge.keys.f10 = f10;
  if (!alt_f10.empty()) bridge.keys.alt_f10 = alt_f10;
  draw_start_up_screen(bridge);
  return true;
}

}  // namespace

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

void start_exchange(Bridge& bridge, int64_t now_ms) {
  bridge.marker.remembered_seconds = base::seconds_value();
  transaction_start(bridge.transaction, base::request_timeout_ms(bridge.settings), now_ms);
  exchange::build_exchange_paths(bridge.paths, bridge.settings.transaction_directory);
  // Taken before any thread starts: reading the umask sets it for a moment.
  const mode_t mode = exchange::request_file_mode();
  bridge.exchange.request_mode = mode;
  const exchange::ViewTrust trust = exchange::view_open(bridge.view, bridge.paths, bridge.exchange.events);
  bridge.exchange.remote = trust == exchange::VIEW_REMOTE_FS;
  exchange::worker_start(bridge.worker, bridge.paths, mode);
  // Where events are not trusted the busy look has a listing ready from the start.
  if (!exchange::view_trusted(bridge.view)) {
    exchange::worker_submit(bridge.worker, exchange::JOB_LISTING);
    bridge.exchange.next_listing_ms = now_ms + exchange::LISTING_REFRESH_MS;
  }
}

void shut_down(Bridge& bridge) {
  exchange::worker_stop(bridge.worker);
  exchange::view_close(bridge.view);
  link::port_close(bridge.port);
  console::renderer_close(bridge.renderer);
  remove_shutdown_signals();
}

int run_bridge(int, char**) {
  auto bridge = std::make_unique<Bridge>();
  if (!base::read_settings(bridge->settings)) {
    print_line(CONSOLE_NO_SETTINGS);
    return EXIT_START_FAILED;
  }
  if (!open_pos_port(*bridge)) return EXIT_START_FAILED;
  // From the open port on, the break keys and a closed pipe must not end the bridge
  // behind the operator's back; a shutdown signal goes through the loop.
  if (!install_shutdown_signals()) {
    shut_down(*bridge);
    print_line(CONSOLE_SIGNALS);
    return EXIT_START_FAILED;
  }
  if (!open_console(*bridge)) {
    shut_down(*bridge);
    return EXIT_START_FAILED;
  }
  start_exchange(*bridge, base::ms_clock());
  console::renderer_flush(bridge->renderer, bridge->screen);

  run_polling_loop(*bridge);

  shut_down(*bridge);
  return EXIT_STOPPED;
}

}  // namespace velmorad::bridge
