// The mesh state's record of its last lease-driven configuration refresh.
//
// Thread-safety: a plain value, written on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/time.h"

namespace qim::node_agent {

struct meshRendezvousLeaseRefreshState {
  std::string Status = {};  // "attempted", "succeeded", "failed" or "unsupported"
  std::string Reason = {};
  std::string Error = {};
  Time AttemptedAt = {};  // zero when unset
  Time CompletedAt = {};  // zero when unset
  std::int64_t PreviousLeaseCount = 0;
  std::int64_t RefreshedLeaseCount = 0;
  std::string ConfigVersion = {};

  bool operator==(const meshRendezvousLeaseRefreshState&) const = default;
};

}  // namespace qim::node_agent
