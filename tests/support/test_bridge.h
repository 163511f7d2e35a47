// A bridge wired for the transaction tests: its port on a pseudo-terminal that
// plays the POS, its transaction directory a fresh temporary directory.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/run_bridge.h"
#include "console/cells.h"
#include "bridge/executor.h"
#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "exchange/worker.h"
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
  // With `events` false the bridge looks for itself through its worker, as on a share.
  explicit TestBridge(const std::string* directory = nullptr, bool events = true) {
    bridge::Bridge& b = *bridge;
    b.exchange.events = events;
    std::string setting = directory ? *directory : dir.path + "/";
    std::snprintf(b.settings.transaction_directory, sizeof b.settings.transaction_directory, "%s",
                  setting.c_str());
    console::open_status_window(b.screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                                console::ROLE_TEXT, console::ROLE_TEXT,
                                console::FRAME_CHARACTERS);
    EXPECT_EQ(bridge::start_share_process(b), 0);
    b.port = link::port_open(0, pty.device);
    bridge::start_exchange(b, base::ms_clock());
  }

  ~TestBridge() {
    exchange::exchange_close(bridge->exchange);
  }
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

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
// Where events are not trusted, as the worker's busy look makes it.
inline bool busy_after_wake(bridge::Bridge& b) {
  bridge::take_exchange_news(b);
  exchange::view_check_identity(b.exchange.view);
  const exchange::ViewBusy seen = exchange::view_busy(b.exchange.view);
  if (seen.known) return seen.busy;
  exchange::ExchangeListing listing;
  const exchange::BusyLook look = exchange::look_busy(b.paths, listing, base::ms_clock(), 0);
  return look.error == 0 && look.busy;
}

// The request file written as the executor writes it: the view's names for its
// other spellings.
inline bool write_request_file(bridge::Bridge& b, const char* line) {
  bridge::take_exchange_news(b);
  const std::vector<std::string> names = exchange::view_names(b.exchange.view);
  return exchange::write_request(b.paths, line, std::strlen(line), exchange::request_file_mode(),
                                 &names)
             .error == 0;
}

// Answer passes at `now_ms` until the worker has nothing outstanding: each job's
// result is waited for (up to a second) and acted on, as the loop's wakes would.
inline void answer_passes(bridge::Bridge& b, int64_t now_ms) {
  for (int round = 0; round < 8; ++round) {
    bridge::poll_answer_file(b, now_ms);
    bool waiting = false;
    for (int kind = 0; kind < exchange::JOB_KIND_COUNT; ++kind) {
      waiting = waiting || exchange::worker_busy(b.exchange.worker, static_cast<exchange::JobKind>(kind));
    }
    if (!waiting) return;
    struct pollfd fd = {exchange::worker_fd(b.exchange.worker), POLLIN, 0};
    poll(&fd, 1, 1000);
  }
}

inline std::string slot(const base::TransactionRecord& record, int k) {
  return std::string(record.slots[k]);
}

}  // namespace velmorad::testing
