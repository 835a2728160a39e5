// SyntheticRuntime: carries small control messages along the configured mesh
// routes, hop by hop, to prove that a route works end to end without user
// traffic. This file holds the runtime's configuration and state, route
// lookup, the checks before sending and the route-health probe with its
// per-route record of successes and failures.
//
//   auto rt = NewSyntheticRuntime({.Enabled = true, .Local = local, .Routes = routes,
//                                  .Transport = transport, .Logger = log});
//   Result<SyntheticRouteHealthResult> r =
//       rt->SendRouteHealthProbe(ctx, "r1", "fabric_control", "route-health-r1");
//
// Errors are the mesh sentinels (errors.h): ErrMeshRuntimeDisabled,
// ErrNodeMismatch, ErrRouteIDRequired, ErrRouteNotFound, ErrInvalidRoutePath,
// ErrClusterMismatch, ErrRouteExpired, ErrUnauthorizedChannel,
// ErrSyntheticPeerUnavailable (no transport), or the transport's error as it
// is. Nothing is retried. Events go to the configured logger only; the
// runtime never logs by itself.
//
// Thread-safety: every operation may be called from any task. One mutex
// guards the route maps, the transport, the sequence and the observations;
// it is never held across a call to the transport, the logger or the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/mesh/synthetic_transport.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/synthetic_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::int64_t SyntheticDefaultMaxTTL = 8;
inline constexpr std::int64_t SyntheticDefaultMaxHops = 8;
inline constexpr std::string_view SyntheticDefaultTestOrganizationID = "org-test";
inline constexpr std::int64_t SyntheticDefaultMaxTestPayloadBytes = 4096;
inline constexpr std::string_view SyntheticRouteStateHealthy = "healthy";
inline constexpr std::string_view SyntheticRouteStateFailed = "failed";

// Receives the runtime's event records; one that throws loses that record.
using SyntheticLogger = std::function<void(const SyntheticLogEntry&)>;
using SyntheticClock = std::function<Time()>;

// The runtime's input; zero or empty fields take the defaults noted.
struct SyntheticRuntimeConfig {
  bool Enabled = false;                             // false: every message is refused
  PeerIdentity Local = {};                          // either id empty: every message fails with ErrNodeMismatch
  std::vector<SyntheticRoute> Routes = {};
  std::vector<SyntheticRoute> RouteHealthRoutes = {};  // empty: the routes map serves
  std::vector<std::string> AllowedChannels = {};    // empty: fabric_control, route_control, telemetry
  std::int64_t MaxTTL = 0;                          // 0 or less: 8
  std::int64_t MaxHops = 0;                         // 0 or less: 8
  std::string TestOrganizationID = {};              // empty: "org-test"
  std::int64_t MaxTestPayloadBytes = 0;             // 0 or less: 4096
  std::shared_ptr<SyntheticTransport> Transport = {};  // none: sends fail with ErrSyntheticPeerUnavailable
  SyntheticClock Now = {};                          // none: Time::now() (UTC)
  SyntheticLogger Logger = {};                      // none: no events
};

// What the runtime knows of one route's probes.
struct SyntheticRouteObservation {
  std::string RouteID = {};
  std::string State = {};  // "healthy" after a success, "failed" after a failure
  Time LastSuccessAt = {};
  Time LastFailureAt = {};
  std::string LastFailureReason = {};
  std::uint64_t SuccessCount = 0;
  std::uint64_t FailureCount = 0;
  std::int64_t LastLatencyMs = 0;
  std::string RouteVersion = {};
  std::string PolicyVersion = {};
  std::string PeerDirectoryVersion = {};

  bool operator==(const SyntheticRouteObservation&) const = default;
};

// The outcome of one successful route-health probe.
struct SyntheticRouteHealthResult {
  std::string RequestedRouteID = {};
  std::string SelectedRouteID = {};
  bool FallbackUsed = false;  // always false
  SyntheticEnvelope Ack = {};
  SyntheticRouteObservation Observation = {};
};

class SyntheticRuntime {
 public:
  explicit SyntheticRuntime(SyntheticRuntimeConfig config);
  SyntheticRuntime(const SyntheticRuntime&) = delete;
  SyntheticRuntime& operator=(const SyntheticRuntime&) = delete;

  // Makes `routes` both the routes and the route-health set; replaces the
  // transport only when one is given. Observations and the sequence persist.
  void UpdateConfig(const std::vector<SyntheticRoute>& routes, std::shared_ptr<SyntheticTransport> transport);
  // Makes `routes` the route-health set.
  void UpdateRouteHealthConfig(const std::vector<SyntheticRoute>& routes);

  // Sends one "fabric.route_health" probe along a route of the route-health
  // set and records the outcome (also for rejections). On failure the error
  // is returned and no result.
  Result<SyntheticRouteHealthResult> SendRouteHealthProbe(const Context& ctx, std::string_view routeID,
                                                          std::string_view channel, std::string_view probeID);

  // Handles one envelope another node sent (synthetic_receive.cc): checks it
  // against the node's routes and then answers it (this node is the route's
  // destination) or forwards a copy to the next node and returns that node's
  // answer unchanged. `ctx` is the receiving stream's and bounds the forward.
  // Rejections (enabled check, inbound checks, test-service request, ttl,
  // path) write "fabric_probe_rejected"; a forward failure is the
  // transport's error as it is. On failure no envelope is returned.
  Result<SyntheticEnvelope> Receive(const Context& ctx, const SyntheticEnvelope& envelope);

  // The stored observation of a route, if it was ever probed.
  std::optional<SyntheticRouteObservation> RouteObservation(std::string_view routeID) const;

  // The configuration as fixed at construction, defaults applied.
  const PeerIdentity& Local() const { return local_; }
  std::int64_t MaxTTL() const { return maxTTL_; }
  std::int64_t MaxHops() const { return maxHops_; }
  const std::string& TestOrganizationID() const { return testOrganizationID_; }
  std::int64_t MaxTestPayloadBytes() const { return maxTestPayloadBytes_; }
  bool ChannelAllowed(std::string_view channel) const;

 private:
  using RouteMap = std::map<std::string, SyntheticRoute, std::less<>>;
  struct LookedUpRoute {
    SyntheticRoute route;
    std::vector<std::string> path;
  };

  static std::shared_ptr<const RouteMap> buildMap(const std::vector<SyntheticRoute>& routes);

  Time now() const;
  void log(SyntheticLogEntry entry) const;
  Status ensureEnabled() const;
  Result<LookedUpRoute> routeForMessage(std::string_view routeID, std::string_view messageType) const;
  Status validateRouteForSend(const LookedUpRoute& r, std::string_view channel) const;
  std::int64_t effectiveTTL(const SyntheticRoute& route) const;
  Result<SyntheticEnvelope> sendProbeMessage(const Context& ctx, std::string_view routeID, std::string_view channel,
                                             std::string_view probeID, std::string_view messageType);
  Result<SyntheticEnvelope> send(const Context& ctx, std::string_view nextNodeID, const SyntheticEnvelope& envelope);
  SyntheticRouteObservation recordOutcome(std::string_view routeID, const Time& start, std::string_view messageType,
                                          const Error* failure);
  void reject(std::string_view routeID, std::string_view channel, std::string_view messageType,
              const Error& err) const;
  std::uint64_t nextSequence();
  // Receiving side (synthetic_receive.cc).
  Result<LookedUpRoute> validateInbound(const SyntheticEnvelope& e) const;
  Status validateTestServiceRequest(const SyntheticTestServiceRequest& r) const;
  Result<SyntheticTestServiceRequest> checkedTestServiceRequest(const SyntheticEnvelope& e) const;
  Result<SyntheticEnvelope> ack(const SyntheticEnvelope& e, const SyntheticRoute& route,
                                std::vector<std::string> visited) const;
  Result<SyntheticEnvelope> ackTestService(const SyntheticEnvelope& e, const SyntheticRoute& route,
                                           std::vector<std::string> visited) const;
  SyntheticEnvelope answerEnvelope(const SyntheticEnvelope& received, const SyntheticRoute& route,
                                   std::string_view answerType, std::vector<std::string> visited,
                                   std::string payload) const;

  // Fixed at construction, read without the lock.
  const bool enabled_;
  const PeerIdentity local_;
  const std::set<std::string, std::less<>> allowedChannels_;
  const std::int64_t maxTTL_;
  const std::int64_t maxHops_;
  const std::string testOrganizationID_;
  const std::int64_t maxTestPayloadBytes_;
  const SyntheticClock clock_;
  const SyntheticLogger logger_;

  mutable std::mutex mu_;
  std::shared_ptr<const RouteMap> routes_;
  std::shared_ptr<const RouteMap> routeHealthRoutes_;  // may be the same map as routes_
  std::shared_ptr<SyntheticTransport> transport_;
  std::uint64_t sequence_ = 0;
  std::map<std::string, SyntheticRouteObservation, std::less<>> observations_;  // never pruned
};

// Reads a test-service request from an envelope's payload: an empty payload
// fails with ErrSyntheticRequestInvalid, one that does not decode with the
// decoder's error.
Result<SyntheticTestServiceRequest> decodeTestServiceRequest(const json::Raw& payload);

// A runtime with the defaults applied; never fails.
std::shared_ptr<SyntheticRuntime> NewSyntheticRuntime(SyntheticRuntimeConfig config);

}  // namespace qim::mesh
