/*
 * Holds the state of a mesh node's synthetic runtime and the sending side of its probes.
 * SendRouteHealthProbe looks up and checks a route, sends an envelope to the second node of the
 * path, waits for the answer and records the outcome as the route's observation. Routes,
 * transport, observations and the sequence counter are guarded by one mutex. It is held just long
 * enough to copy or swap values, never while the transport, the logger or the clock runs. Route
 * maps are replaced whole rather than edited.
 */
#include "internal/mesh/synthetic_runtime.h"

#include <algorithm>

#include "internal/meshproto/errors.h"

namespace qim::mesh {

namespace {

// Defaults apply only when the list itself is empty. A list holding nothing but blank entries
// gives an empty set, and then no channel is allowed.
std::set<std::string, std::less<>> channelSet(const std::vector<std::string>& configured) {
  static const std::vector<std::string> defaults = {"fabric_control", "route_control", "telemetry"};
  const std::vector<std::string>& list = configured.empty() ? defaults : configured;
  std::set<std::string, std::less<>> out;
  // Compared exactly: no trimming or case folding, blank entries skipped.
  for (const std::string& c : list) {
    if (!c.empty()) out.insert(c);
  }
  return out;
}

// Zero and negative values both count as unset, so a limit can't be switched off by configuring 0.
std::int64_t orDefault(std::int64_t v, std::int64_t def) { return v <= 0 ? def : v; }

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here.
// routes_ must therefore be declared before routeHealthRoutes_, which shares its map when no
// separate list is configured.
SyntheticRuntime::SyntheticRuntime(SyntheticRuntimeConfig c)
    : enabled_(c.Enabled),
      local_(c.Local),
      allowedChannels_(channelSet(c.AllowedChannels)),
      maxTTL_(orDefault(c.MaxTTL, SyntheticDefaultMaxTTL)),
      maxHops_(orDefault(c.MaxHops, SyntheticDefaultMaxHops)),
      testOrganizationID_(c.TestOrganizationID.empty() ? std::string(SyntheticDefaultTestOrganizationID)
                                                       : c.TestOrganizationID),
      maxTestPayloadBytes_(orDefault(c.MaxTestPayloadBytes, SyntheticDefaultMaxTestPayloadBytes)),
      clock_(c.Now ? std::move(c.Now) : SyntheticClock([] { return Time::now(); })),
      logger_(std::move(c.Logger)),
      routes_(buildMap(c.Routes)),
      routeHealthRoutes_(c.RouteHealthRoutes.empty() ? routes_ : buildMap(c.RouteHealthRoutes)),
      transport_(std::move(c.Transport)) {}

std::shared_ptr<SyntheticRuntime> NewSyntheticRuntime(SyntheticRuntimeConfig config) {
  return std::make_shared<SyntheticRuntime>(std::move(config));
}

// Routes without an id are skipped, as they could not be looked up. The result is handed out as a
// pointer to const, so changing routes means building a new map and swapping the pointer.
std::shared_ptr<const SyntheticRuntime::RouteMap> SyntheticRuntime::buildMap(
    const std::vector<SyntheticRoute>& routes) {
  auto m = std::make_shared<RouteMap>();
  for (const SyntheticRoute& r : routes) {
    if (!r.RouteID.empty()) m->insert_or_assign(r.RouteID, r);  // the later of two equal ids stays
  }
  return m;
}

// Both lookups are pointed at the new map, which discards an earlier separate route-health list.
// To keep one, call UpdateRouteHealthConfig afterwards. The map is built before the lock is taken,
// so message handling waits only for the swap. A null transport keeps the current one.
void SyntheticRuntime::UpdateConfig(const std::vector<SyntheticRoute>& routes,
                                    std::shared_ptr<SyntheticTransport> transport) {
  auto m = buildMap(routes);
  std::lock_guard lk(mu_);
  routes_ = m;
  routeHealthRoutes_ = m;
  if (transport) transport_ = std::move(transport);
}

// Unlike in the constructor, an empty list does not fall back to the general routes: it leaves an
// empty map, and route-health lookups then fail with ErrRouteNotFound.
void SyntheticRuntime::UpdateRouteHealthConfig(const std::vector<SyntheticRoute>& routes) {
  auto m = buildMap(routes);
  std::lock_guard lk(mu_);
  routeHealthRoutes_ = std::move(m);
}

// Reads a set filled in by the constructor, hence no lock.
bool SyntheticRuntime::ChannelAllowed(std::string_view channel) const {
  return allowedChannels_.find(channel) != allowedChannels_.end();
}

// Returns a copy, so the caller's value doesn't change when a later probe updates the entry. No
// value means no outcome has been recorded for this id.
std::optional<SyntheticRouteObservation> SyntheticRuntime::RouteObservation(std::string_view routeID) const {
  std::lock_guard lk(mu_);
  auto it = observations_.find(routeID);
  if (it == observations_.end()) return std::nullopt;
  return it->second;
}

Time SyntheticRuntime::now() const { return clock_(); }

// Fills in the node id and, where the caller set no time, the current one. It is called without
// mu_ held, so a logger may call back into methods that take the lock.
void SyntheticRuntime::log(SyntheticLogEntry entry) const {
  if (!logger_) return;
  entry.LocalNodeID = local_.NodeID;
  entry.OccurredAt = entry.OccurredAt.is_zero() ? now() : entry.OccurredAt;
  // A logger that throws loses its record, never the message's outcome.
  try {
    logger_(entry);
  } catch (...) {
  }
}

// An empty identity is refused along with a disabled runtime, since an empty node id would
// otherwise match an envelope addressed to nobody.
Status SyntheticRuntime::ensureEnabled() const {
  if (!enabled_) return fail(ErrMeshRuntimeDisabled);
  if (local_.ClusterID.empty() || local_.NodeID.empty()) return fail(ErrNodeMismatch);
  return ok();
}

// Used for both sending and receiving. It returns copies, so the caller works on one consistent
// route even if the maps are replaced meanwhile.
Result<SyntheticRuntime::LookedUpRoute> SyntheticRuntime::routeForMessage(std::string_view routeID,
                                                                          std::string_view messageType) const {
  if (routeID.empty()) return fail(ErrRouteIDRequired);
  LookedUpRoute r;
  {
    std::lock_guard lk(mu_);
    // A reference to the member pointer, so it may be used only while the lock is held.
    const auto& map = messageType == SyntheticMessageRouteHealth ? routeHealthRoutes_ : routes_;
    auto it = map->find(routeID);
    if (it == map->end()) return fail(ErrRouteNotFound);
    r.route = it->second;
  }
  r.path = routePath(r.route);
  // Callers build on this: sendProbeMessage reads path[1], and Receive needs the path to end at
  // the destination.
  if (r.path.size() < 2 || r.path.front() != r.route.SourceNodeID || r.path.back() != r.route.DestinationNodeID) {
    return fail(ErrInvalidRoutePath);
  }
  // The receiving side has compared the envelope with the local cluster. Here the route itself
  // must belong to it too.
  if (r.route.ClusterID.empty() || r.route.ClusterID != local_.ClusterID) return fail(ErrClusterMismatch);
  // A zero expiry never expires here; a route expires at its expiry instant.
  if (!r.route.ExpiresAt.is_zero() && !r.route.ExpiresAt.after(now())) return fail(ErrRouteExpired);
  return r;
}

// The route's value replaces the node's and is not capped by it: with maxTTL_ 8 and a route value
// of 12, the result is 12.
std::int64_t SyntheticRuntime::effectiveTTL(const SyntheticRoute& route) const {
  return route.MaxTTL > 0 ? route.MaxTTL : maxTTL_;
}

// Holds the checks that apply only at the start of a route. Forwarding nodes use validateInbound
// instead.
Status SyntheticRuntime::validateRouteForSend(const LookedUpRoute& r, std::string_view channel) const {
  if (r.route.SourceNodeID != local_.NodeID) return fail(ErrNodeMismatch);
  const std::int64_t maxHops = r.route.MaxHops > 0 ? r.route.MaxHops : maxHops_;
  // Hops are the steps between nodes, one fewer than the nodes: a, b, c has three entries and two
  // hops.
  if (static_cast<std::int64_t>(r.path.size()) - 1 > maxHops) return fail(ErrInvalidRoutePath);
  if (channel.empty() || !ChannelAllowed(channel)) return fail(ErrUnauthorizedChannel);
  const auto& allowed = r.route.AllowedChannels;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), channel) == allowed.end()) {
    return fail(ErrUnauthorizedChannel);
  }
  return ok();
}

// Only writes the record. The caller still has to return the error. The cluster logged is the
// local one, whatever the message claimed.
void SyntheticRuntime::reject(std::string_view routeID, std::string_view channel, std::string_view messageType,
                              const Error& err) const {
  log(SyntheticLogEntry{.Event = "fabric_probe_rejected",
                        .RouteID = std::string(routeID),
                        .ClusterID = local_.ClusterID,
                        .Channel = std::string(channel),
                        .MessageType = std::string(messageType),
                        .Reason = err.message()});
}

// Increment and read happen under one lock, so probes sent at the same time get different numbers.
std::uint64_t SyntheticRuntime::nextSequence() {
  std::lock_guard lk(mu_);
  return ++sequence_;
}

// The pointer is copied under the lock and the call made outside it, so a slow peer doesn't block
// other users of the runtime. The copy also keeps the transport alive if UpdateConfig replaces it
// during the call.
Result<SyntheticEnvelope> SyntheticRuntime::send(const Context& ctx, std::string_view nextNodeID,
                                                 const SyntheticEnvelope& envelope) {
  std::shared_ptr<SyntheticTransport> transport;
  {
    std::lock_guard lk(mu_);
    transport = transport_;
  }
  if (!transport) return fail(ErrSyntheticPeerUnavailable);
  return transport->SendSynthetic(ctx, nextNodeID, envelope);
}

// The three checks log a rejection when they fail. Later failures, from encoding or from the
// transport, are only returned, since by then the probe was accepted for sending.
Result<SyntheticEnvelope> SyntheticRuntime::sendProbeMessage(const Context& ctx, std::string_view routeID,
                                                             std::string_view channel, std::string_view probeID,
                                                             std::string_view messageType) {
  if (auto st = ensureEnabled(); !st) {
    reject(routeID, channel, messageType, st.error());
    return fail(st.error());
  }
  auto looked = routeForMessage(routeID, messageType);
  if (!looked) {
    reject(routeID, channel, messageType, looked.error());
    return fail(looked.error());
  }
  if (auto st = validateRouteForSend(*looked, channel); !st) {
    reject(routeID, channel, messageType, st.error());
    return fail(st.error());
  }
  const SyntheticRoute& route = looked->route;
  // Refers into looked, which must outlive the send at the end.
  const std::string& next = looked->path[1];
  const std::int64_t ttl = effectiveTTL(route);
  log(SyntheticLogEntry{.Event = "fabric_route_selected",
                        .RouteID = route.RouteID,
                        .ClusterID = route.ClusterID,
                        .NextNodeID = next,
                        .Channel = std::string(channel),
                        .MessageType = std::string(messageType),
                        .TTL = ttl});

  auto payload = json::marshal(SyntheticProbePayload{.ProbeID = std::string(probeID), .SentAt = now()});
  if (!payload) return fail(payload.error());
  // HopCount 1 and Visited with just this node are what the next node, at index 1, expects. The
  // sequence number is drawn only here, so a refused probe uses none.
  SyntheticEnvelope env{.ProtocolVersion = std::string(SyntheticProtocolVersion),
                        .RouteID = route.RouteID,
                        .ClusterID = route.ClusterID,
                        .From = local_,
                        .To = PeerIdentity{.ClusterID = route.ClusterID, .NodeID = next},
                        .Channel = std::string(channel),
                        .MessageType = std::string(messageType),
                        .TTL = ttl,
                        .HopCount = 1,
                        .Visited = {local_.NodeID},
                        .Sequence = nextSequence(),
                        .SentAt = now()};
  env.Payload.bytes = std::move(*payload);
  log(SyntheticLogEntry{.Event = "fabric_probe_sent",
                        .RouteID = env.RouteID,
                        .ClusterID = env.ClusterID,
                        .NextNodeID = env.To.NodeID,
                        .Channel = env.Channel,
                        .MessageType = env.MessageType,
                        .TTL = env.TTL,
                        .HopCount = env.HopCount});
  return send(ctx, next, env);
}

// failure is null on success and is only read during the call. The route is looked up again to get
// its versions, so they are the ones configured when the outcome is recorded.
SyntheticRouteObservation SyntheticRuntime::recordOutcome(std::string_view routeID, const Time& start,
                                                          std::string_view messageType, const Error* failure) {
  SyntheticRoute versions;  // stays empty when the route cannot be looked up
  if (auto looked = routeForMessage(routeID, messageType)) versions = looked->route;
  const Time at = now();
  SyntheticRouteObservation stored;
  {
    std::lock_guard lk(mu_);
    // Creates the entry on the first outcome. This includes ids that match no route, so a probe
    // for an unknown route leaves a failed observation too.
    SyntheticRouteObservation& ob = observations_[std::string(routeID)];
    ob.RouteID = std::string(routeID);
    // Success clears the last failure reason but keeps its time, and failure keeps the time of the
    // last success. The counts only grow.
    if (failure == nullptr) {
      ob.State = std::string(SyntheticRouteStateHealthy);
      ob.LastSuccessAt = at;
      ob.LastFailureReason.clear();
      ++ob.SuccessCount;
    } else {
      ob.State = std::string(SyntheticRouteStateFailed);
      ob.LastFailureAt = at;
      ob.LastFailureReason = failure->message();
      ++ob.FailureCount;
    }
    // Whole milliseconds, rounded down: 1.9 ms is stored as 1.
    ob.LastLatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
    ob.RouteVersion = versions.RouteVersion;
    ob.PolicyVersion = versions.PolicyVersion;
    ob.PeerDirectoryVersion = versions.PeerDirectoryVersion;
    // Copied while the lock is held, because another probe may change the entry as soon as it is
    // released.
    stored = ob;
  }
  // Carries the same instant as the observation, so log keeps it instead of reading the clock
  // again.
  SyntheticLogEntry entry{.Event = failure == nullptr ? "fabric_route_delivery_succeeded" : "fabric_route_marked_failed",
                          .RouteID = std::string(routeID),
                          .ClusterID = local_.ClusterID,
                          .MessageType = std::string(messageType),
                          .OccurredAt = at};
  if (failure != nullptr) entry.Reason = failure->message();
  log(std::move(entry));
  return stored;
}

// The latency runs from before the checks to the moment of recording, so it covers the whole round
// trip. Both outcomes are recorded before returning, and a probe refused locally counts as a
// failure of the route.
Result<SyntheticRouteHealthResult> SyntheticRuntime::SendRouteHealthProbe(const Context& ctx,
                                                                          std::string_view routeID,
                                                                          std::string_view channel,
                                                                          std::string_view probeID) {
  const Time start = now();
  auto ack = sendProbeMessage(ctx, routeID, channel, probeID, SyntheticMessageRouteHealth);
  if (!ack) {
    recordOutcome(routeID, start, SyntheticMessageRouteHealth, &ack.error());
    return fail(ack.error());
  }
  SyntheticRouteObservation ob = recordOutcome(routeID, start, SyntheticMessageRouteHealth, nullptr);
  return SyntheticRouteHealthResult{.RequestedRouteID = std::string(routeID),
                                    .SelectedRouteID = std::string(routeID),
                                    .FallbackUsed = false,
                                    .Ack = std::move(*ack),
                                    .Observation = std::move(ob)};
}

}  // namespace qim::mesh
