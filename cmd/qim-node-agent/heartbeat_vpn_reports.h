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

namespace qim::node_agent {

// One change of the flow scheduler's pressure verdict.
struct FabricFlowPressureHistorySample {
  std::string ObservedAt = {};                    // "observed_at": RFC 3339 in UTC
  std::string PressureLevel = {};                 // "pressure_level"
  std::int64_t PressureScore = 0;                 // "pressure_score", always written
  std::vector<std::string> PressureReasons = {};  // "pressure_reasons", omitted when empty
  std::string RecommendedAction = {};             // "recommended_action"

  bool operator==(const FabricFlowPressureHistorySample&) const = default;
};

void write_json(json::Writer& w, const FabricFlowPressureHistorySample& s);

// The flow scheduler's figures that its pressure report renders.
struct FabricFlowSchedulerSnapshot {
  bool BackpressureActive = false;
  std::string PressureLevel = {};  // "nominal", "warning" or "critical"
  std::int64_t PressureScore = 0;  // 0 to 100
  std::vector<std::string> PressureReasons = {};
  std::string RecommendedAction = {};
  std::vector<FabricFlowPressureHistorySample> PressureHistory = {};  // oldest first
  bool AdaptiveBackpressureActive = false;
  std::string AdaptiveBackpressureReason = {};
  std::map<std::string, std::int64_t> RecommendedParallelWindows = {};  // by traffic class
  std::string AdaptivePolicyFingerprint = {};
  bool BulkPressureActive = false;
  std::int64_t BulkPressureChannelCount = 0;
  std::int64_t InteractiveOrControlCount = 0;
  std::int64_t RouteRecoveredChannelCount = 0;
  std::uint64_t RouteSwitchCount = 0;
  std::int64_t RouteRecoveryMaxMillis = 0;
  std::int64_t RouteRecoveryAvgMillis = 0;
  std::map<std::string, std::int64_t> RouteSwitchReasonCounts = {};
  std::int64_t QualityWindowFailureCount = 0;
  std::int64_t QualityWindowSlowCount = 0;
  std::int64_t QualityWindowDropCount = 0;
};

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
