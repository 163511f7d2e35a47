// The report where the bridge is built without libsystemd: there is no journal to read.
#include "bridge/report.h"

namespace velmorad::bridge {

bool read_report_entries(const ReportQuery&, std::vector<ReportEntry>&, std::string& error) {
  error = "this velmorad is built without libsystemd";
  return false;
}

}  // namespace velmorad::bridge
