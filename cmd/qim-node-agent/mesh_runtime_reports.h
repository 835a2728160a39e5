// Shared pieces of the mesh reports of the heartbeat.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "internal/platform/time.h"

namespace qim::node_agent {

// "" for the zero time; otherwise the time in UTC as RFC 3339 with up to nine
// fractional digits, trailing zeros dropped.
std::string formatOptionalTime(const Time& t);

}  // namespace qim::node_agent
