// A bridge wired for the transaction tests: its port on a pseudo-terminal that
// plays the POS, its transaction directory a fresh temporary directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/run_bridge.h"
#include "console/cells.h"
#include "exchange/request.h"
#include "exchange/watch.h"
#include "link/port.h"
#include "support/support.h"

namespace velmorad::testing {

constexpr int STATUS_ROW = 12;
constexpr int STATUS_COLUMN = 17;
constexpr int STATUS_WIDTH = 50;
constexpr int RESULT_ROW = 10;
constexpr int RESULT_COLUMN = 40;

struct TestBridge {
  TempDir dir;
  Pty pty;
  std::unique_ptr<bridge::Bridge> bridge = std::make_unique<bridge::Bridge>();

  // `directory` is the transaction directory setting; by default the temporary
  // directory with its trailing slash.
  explicit TestBridge(const std::string* directory = nullptr) {
    bridge::Bridge& b = *bridge;
    std::string setting = directory ? *directory : dir.path + "/";
    std::snprintf(b.settings.transaction_directory, sizeof b.settings.transaction_directory, "%s",
                  setting.c_str());
    console::open_status_window(b.screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                                console::ROLE_TEXT, console::ROLE_TEXT,
                                console::FRAME_CHARACTERS);
    b.port = link::port_open(0, pty.device);
    bridge::start_exchange(b, base::ms_clock());
  }

  bridge::Bridge& b() { return *bridge; }

  // Everything the bridge has sent to the POS so far. The port's writes are
  // complete when they return, so a short quiet time is enough to collect them.
  std::string pos_received() const { return pty.drain(150, 5000); }

  std::string window_text(int row, int column, int width) const {
    std::string text;
    for (int i = 0; i < width; ++i) text.push_back(static_cast<char>(console::window_cell(bridge->screen, row, column + i).code));
    return text;
  }

  std::string status_line() const {
    std::string text = window_text(STATUS_ROW, STATUS_COLUMN, STATUS_WIDTH);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  std::vector<std::string> files() const { return list_directory(dir.path); }
};

// Fills a directory from a short notation: "NAME" a regular file holding "x",
// "NAME/" a directory, "NAME@" a symbolic link to a regular file outside it.
inline void populate(const TempDir& dir, const TempDir& outside,
                     const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::string name = entry.substr(0, entry.size() - 1);
    if (entry.back() == '/') {
      mkdir(dir.file(name).c_str(), 0755);
    } else if (entry.back() == '@') {
      write_file(outside.file("target"), "x");
      symlink(outside.file("target").c_str(), dir.file(name).c_str());
    } else {
      write_file(dir.file(entry), "x");
    }
  }
}

// The busy test as the loop makes it: the directory's events read on the wake first.
inline bool busy_after_wake(bridge::Bridge& b) {
  exchange::exchange_watch_drain(b.exchange.watch, base::ms_clock());
  return exchange::exchange_files_present(b.exchange.watch, b.paths, base::ms_clock());
}

inline std::string slot(const base::TransactionRecord& record, int k) {
  return std::string(record.slots[k]);
}

}  // namespace velmorad::testing
