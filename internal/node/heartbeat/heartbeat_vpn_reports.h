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

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/meshproto/peer_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/vpnflow/flow_scheduler.h"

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
// went: one health observation per endpoint id (source
// "local_vpn_fabric_session", the store's reporter), written by the dialer
// after every candidate it tries and merged into the next ranking.
//
// After every write, snapshot and report the store holds no observation
// older than 30 minutes (exactly 30 stays) and at most 256, the newest.
//
// Every operation may be called on a null store: observing does nothing,
// Snapshot gives an empty map, Report the empty report.
class vpnFabricEndpointObservationStore {
 public:
  static constexpr std::chrono::minutes kMaxAge{30};
  static constexpr size_t kMaxEntries = 256;
  static constexpr std::string_view kSource = "local_vpn_fabric_session";

  // A success: one more success, the latency in whole milliseconds, score
  // 100, no failure reason. Ignored for a blank endpoint id.
  static void ObserveSuccess(vpnFabricEndpointObservationStore* s, std::string_view endpointID,
                             std::chrono::nanoseconds latency);
  // A failure: one more failure, the trimmed reason, score 35; the last
  // latency stays.
  static void ObserveFailure(vpnFabricEndpointObservationStore* s, std::string_view endpointID,
                             std::string_view reason);
  // A capacity event: reason "capacity_limited", score 90 when it had none;
  // no count changes.
  static void ObserveCapacity(vpnFabricEndpointObservationStore* s, std::string_view endpointID);
  // A copy of the observations, pruned at the current time.
  static mesh::EndpointCandidateHealthObservations Snapshot(vpnFabricEndpointObservationStore* s);
  // "qim.vpn_fabric_endpoint_health_report.v1" at `at` (the zero time: now),
  // in UTC: the reporter, the counts ("total", "reported", "dropped") and the
  // observations newest first (equal times by endpoint id), at most
  // `maxEntries` of them (all when 0).
  static json::Object Report(vpnFabricEndpointObservationStore* s, const Time& at,
                             size_t maxEntries);

  void ObserveSuccess(std::string_view endpointID, std::chrono::nanoseconds latency) {
    ObserveSuccess(this, endpointID, latency);
  }
  void ObserveFailure(std::string_view endpointID, std::string_view reason) {
    ObserveFailure(this, endpointID, reason);
  }
  void ObserveCapacity(std::string_view endpointID) { ObserveCapacity(this, endpointID); }
  mesh::EndpointCandidateHealthObservations Snapshot() { return Snapshot(this); }
  json::Object Report(const Time& at, size_t maxEntries) { return Report(this, at, maxEntries); }

  // For tests: the wall clock of observations and snapshots (UTC).
  void SetClockForTest(std::function<Time()> now);
  const std::string& ReporterNodeID() const { return reporterNodeID; }

  // Drops observations older than `maxAge` before `now` (none when `now` is
  // the zero time or `maxAge` is not positive), then keeps the newest
  // `maxEntries` (all when 0). Caller holds `mu`.
  void pruneLocked(const Time& now, std::chrono::nanoseconds maxAge, size_t maxEntries);

 private:
  friend std::shared_ptr<vpnFabricEndpointObservationStore> newVPNFabricEndpointObservationStore(
      std::initializer_list<std::string_view> reporterNodeIDs);
  template <class Edit>
  static void observe(vpnFabricEndpointObservationStore* s, std::string_view endpointID, Edit edit);
  Time now() const;

  std::string reporterNodeID;
  mutable std::mutex mu;
  mesh::EndpointCandidateHealthObservations observations;
  std::function<Time()> clock;
};

// A new, empty store whose reporter is the first id, trimmed (empty when
// none is given). Never fails.
std::shared_ptr<vpnFabricEndpointObservationStore> newVPNFabricEndpointObservationStore(
    std::initializer_list<std::string_view> reporterNodeIDs = {});

}  // namespace qim::node_agent
