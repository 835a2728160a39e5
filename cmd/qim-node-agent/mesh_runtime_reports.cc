/*
 * Formats times as UTC text, leaving the zero time empty.
 */
#include "cmd/qim-node-agent/mesh_runtime_reports.h"

namespace qim::node_agent {

std::string formatOptionalTime(const Time& t) {
  if (t.is_zero()) return {};
  return t.utc().format_rfc3339();
}

}  // namespace qim::node_agent
