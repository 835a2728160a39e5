// The busiest pooled connections of the shared QUIC carrier, for the
// heartbeat's "quic_capacity_pressure" list: stream slots in use against the
// per-connection limit. A pure function of the snapshot it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/platform/json.h"

namespace qim::node_agent {

// One busy pooled connection (its certificate pin is not copied).
struct vpnFabricQUICPressureEntry {
  std::string PeerID = {};                   // "peer_id", omitted when empty
  std::string Endpoint = {};                 // "endpoint", omitted when empty
  std::int64_t ActiveStreams = 0;            // "active_streams"
  std::int64_t MaxStreams = 0;               // "max_streams"
  std::int64_t CapacityPressurePercent = 0;  // "capacity_pressure_percent"
  bool Saturated = false;                    // "saturated", omitted when false
  std::int64_t LastUsedUnixSec = 0;          // "last_used_unix_sec", omitted when 0

  bool operator==(const vpnFabricQUICPressureEntry&) const = default;
};
void write_json(json::Writer& w, const vpnFabricQUICPressureEntry& e);

// The connections with pressure, active streams or saturation, ordered by
// pressure, then active streams (both descending), peer id and endpoint; at
// most `maxEntries` (all when 0).
std::vector<vpnFabricQUICPressureEntry> vpnFabricQUICPressureReport(
    const mesh::QUICFabricTransportSnapshot& snapshot, size_t maxEntries);

}  // namespace qim::node_agent
