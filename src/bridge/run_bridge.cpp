#include "bridge/run_bridge.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "base/clock.h"
#include "bridge/loop.h"
#include "bridge/signals.h"
#include "exchange/request.h"
#include "exchange/watch.h"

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
  if (link::port_setup(bridge.com_table, settings.port_index, settings.irq,
                       static_cast<int16_t>(settings.port_address)) < 0) {
    print_line("Error in port setup in file VELMORAD.SET\n");
    return false;
  }
  const std::string device = link::port_device_path(settings.port_index, settings.serial_device);
  bridge.port = link::port_open(settings.port_index, device, 9600, 'N', 8, 1);
  if (bridge.port.status < 0) {
    print_line("Failed to open serial port\n");
    std::printf("Error code %d, %s\n", bridge.port.status, link::port_error_text(bridge.port.status));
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

// Takes over the terminal and draws the start-up screen. On failure the port is
// closed again and the reason is on standard error.
bool open_console(Bridge& bridge) {
  std::string error;
  if (!console::renderer_open(bridge.renderer, error) ||
      console::open_status_window(bridge.screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                                  console::ROLE_TEXT, console::ROLE_TEXT,
                                  console::FRAME_CHARACTERS) < 0) {
    link::port_close(bridge.port);
    console::renderer_close(bridge.renderer);
    if (!error.empty()) std::fprintf(stderr, "velmorad: %s\n", error.c_str());
    return false;
  }
  const std::string f10 = console::renderer_key_string("kf10");
  const std::string alt_f10 = console::renderer_key_string("kf58");
  if (!f10.empty()) bridge.keys.f10 = f10;
  if (!alt_f10.empty()) bridge.keys.alt_f10 = alt_f10;

  console::set_window_title(bridge.screen, bridge.screen.window, console::EDGE_TOP,
                            console::TITLE_CENTRED, console::ROLE_TITLE, console::TOP_TITLE);
  console::set_window_title(bridge.screen, bridge.screen.window, console::EDGE_BOTTOM,
                            console::TITLE_CENTRED, console::ROLE_KEYHELP, console::KEY_HELP);
  std::memset(&bridge.last_record, 0, sizeof bridge.last_record);
  std::memset(&bridge.current_record, 0, sizeof bridge.current_record);
  console::draw_screen_text(bridge.screen, bridge.settings);
  console::draw_record(bridge.screen, bridge.current_record, 1, console::ROLE_TEXT);
  console::draw_record(bridge.screen, bridge.last_record, 40, console::ROLE_TEXT);
  console::show_status(bridge.screen, console::STARTUP_MESSAGE, console::ROLE_STATUS);
  return true;
}

void shut_down(Bridge& bridge) {
  exchange::exchange_watch_close(bridge.exchange.watch);
  link::port_close(bridge.port);
  console::renderer_close(bridge.renderer);
  remove_shutdown_signals();
}

}  // namespace

int run_bridge(int, char**) {
  auto bridge = std::make_unique<Bridge>();
  if (!base::read_settings(bridge->settings)) {
    print_line("FILE: VELMORAD.SET not found, caanot continue.\n");
    return EXIT_START_FAILED;
  }
  if (!open_pos_port(*bridge)) return EXIT_START_FAILED;
  // From the open port on, the break keys and a closed pipe must not end the bridge
  // behind the operator's back; a shutdown signal goes through the loop.
  if (!install_shutdown_signals()) {
    link::port_close(bridge->port);
    print_line("Cannot set up signal handling\n");
    return EXIT_START_FAILED;
  }
  if (!open_console(*bridge)) {
    remove_shutdown_signals();
    return EXIT_START_FAILED;
  }
  bridge->marker.remembered_seconds = base::seconds_value();
  exchange::arm_request_deadline(*bridge);
  exchange::build_exchange_paths(bridge->paths, bridge->settings.transaction_directory);
  exchange::exchange_watch_open(bridge->exchange.watch, bridge->paths);
  console::renderer_flush(bridge->renderer, bridge->screen);

  run_polling_loop(*bridge);

  shut_down(*bridge);
  return EXIT_STOPPED;
}

}  // namespace velmorad::bridge
