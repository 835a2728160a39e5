// The VPN side's figures that the heartbeat reports also without a mesh
// state: the flow scheduler's pressure verdict, rendered by
// vpnFabricFlowPressureReport, and the node's own endpoint health
// observations, reported by vpnFabricEndpointObservationStore.
//
// Without a client packet ingress the heartbeat reports an empty scheduler
// snapshot whose pressure level is "nominal"; without an observation store,
// a new empty store whose reporter is the node's id.
//
// Thread-safety: vpnFabricFlowPressureReport is a pure function; a store's
// operations may be called from any thread (its mutex guards its map).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mesh/peer_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/vpnruntime/flow_scheduler.h"

namespace qim::node_agent {

// The flow scheduler's snapshot and its history samples.
using FabricFlowPressureHistorySample = vpnruntime::FabricFlowPressureHistorySample;
using FabricFlowSchedulerSnapshot = vpnruntime::FabricFlowSchedulerSnapshot;

// "qim.vpn_fabric_flow_pressure.v1": the verdict, history and channel figures
// of `snapshot`, every one of its 22 keys always present; an empty level
// reads "nominal", an empty action "observe", absent lists and maps are
// empty ones. Lists and maps are copies.
json::Object vpnFabricFlowPressureReport(const FabricFlowSchedulerSnapshot& snapshot);

// The node's memory of how its VPN fabric-session dials to peer endpoints
// went: one health observation per endpoint id.
class vpnFabricEndpointObservationStore {
 public:
  // "qim.vpn_fabric_endpoint_health_report.v1" at `at` (the zero time: now),
  // in UTC: the reporter, the counts ("total", "reported", "dropped") and the
  // observations newest first (equal times by endpoint id), at most
  // `maxEntries` of them (all when 0).
  json::Object Report(const Time& at, size_t maxEntries) const;

 private:
  friend std::shared_ptr<vpnFabricEndpointObservationStore> newVPNFabricEndpointObservationStore(
      std::initializer_list<std::string_view> reporterNodeIDs);

  std::string reporterNodeID;
  mutable std::mutex mu;
  mesh::EndpointCandidateHealthObservations observations;
};

// A new, empty store whose reporter is the first id, trimmed (empty when
// none is given). Never fails.
std::shared_ptr<vpnFabricEndpointObservationStore> newVPNFabricEndpointObservationStore(
    std::initializer_list<std::string_view> reporterNodeIDs = {});

}  // namespace qim::node_agent
