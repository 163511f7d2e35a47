// A datagram socket standing for the journal's own (or syslog's): the bridge's
// journal is opened on it, and the test reads what the bridge sent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bridge/journal.h"
#include "support/support.h"

namespace velmorad::testing {

struct JournalSocket {
  // Binds the socket in `dir` and opens the journal on it as `target`.
  JournalSocket(const TempDir& dir, bridge::JournalTarget target = bridge::JOURNAL_SYSTEMD);
  ~JournalSocket();  // closes the journal too
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  // Opens the journal on the socket again, as `target`: a lane is named afresh.
  void reopen(bridge::JournalTarget target = bridge::JOURNAL_SYSTEMD) const;
  // Every datagram waiting, one entry each, without waiting for more.
  std::vector<std::string> take() const;

  std::string path;
  int fd = -1;
};

// The fields of an entry in the journal's native form, by name.
std::map<std::string, std::string> native_fields(const std::string& entry);

}  // namespace velmorad::testing
