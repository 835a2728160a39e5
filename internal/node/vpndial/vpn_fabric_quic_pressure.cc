/*
 * Turns a snapshot of pooled QUIC connections into a short list of the busy ones and writes each
 * entry as JSON. The report filters first, then sorts, then cuts, so the limit drops the least
 * loaded connections. It works on copies and keeps no state between calls.
 */
#include "internal/node/vpndial/vpn_fabric_quic_pressure.h"

#include <algorithm>

namespace qim::node_agent {

void write_json(json::Writer& w, const vpnFabricQUICPressureEntry& e) {
  json::ObjectWriter o(w);
  o.field_omitempty("peer_id", e.PeerID)
      .field_omitempty("endpoint", e.Endpoint)
      .field("active_streams", e.ActiveStreams)
      .field("max_streams", e.MaxStreams)
      .field("capacity_pressure_percent", e.CapacityPressurePercent)
      .field_omitempty("saturated", e.Saturated)
      .field_omitempty("last_used_unix_sec", e.LastUsedUnixSec);
}

std::vector<vpnFabricQUICPressureEntry> vpnFabricQUICPressureReport(
    const mesh::QUICFabricTransportSnapshot& snapshot, size_t maxEntries) {
  std::vector<vpnFabricQUICPressureEntry> out;
  for (const mesh::QUICFabricConnSnapshot& c : snapshot.Connections) {
    // Active streams are tested besides the percentage because a small load can round to zero: 1
    // of 200 streams is 0 percent, yet the connection is in use.
    if (c.CapacityPressurePercent <= 0 && c.ActiveStreams <= 0 && !c.Saturated) continue;
    out.push_back({.PeerID = c.PeerID,
                   .Endpoint = c.Endpoint,
                   .ActiveStreams = c.ActiveStreams,
                   .MaxStreams = c.MaxStreams,
                   .CapacityPressurePercent = c.CapacityPressurePercent,
                   .Saturated = c.Saturated,
                   .LastUsedUnixSec = c.LastUsedUnixSec});
  }
  // Peer id and endpoint break ties so that equal loads come out in the same order whatever the
  // snapshot's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.CapacityPressurePercent != b.CapacityPressurePercent) {
      return a.CapacityPressurePercent > b.CapacityPressurePercent;
    }
    if (a.ActiveStreams != b.ActiveStreams) return a.ActiveStreams > b.ActiveStreams;
    if (a.PeerID != b.PeerID) return a.PeerID < b.PeerID;
    return a.Endpoint < b.Endpoint;
  });
  // Must follow the sort, or busy connections late in the snapshot would be lost.
  if (maxEntries > 0 && out.size() > maxEntries) out.resize(maxEntries);
  return out;
}

}  // namespace qim::node_agent
