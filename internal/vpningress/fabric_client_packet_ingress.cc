// The client packet ingress record: construction, readers, recorders,
// configuration updates and the report. The send path is in
// fabric_client_packet_send.cc, route choice in fabric_client_route_choice.cc.
#include "internal/vpningress/fabric_client_packet_ingress.h"

#include <algorithm>

#include "internal/platform/strings.h"

namespace qim::vpnruntime {

// The list is moved once into a shared const vector, and each call of the supplier hands out
// another reference to it. Calls therefore copy no routes, and the list lives as long as a
// supplier copy or a caller holds it.
FabricClientRouteSupplier fixedFabricClientRoutes(std::vector<mesh::SyntheticRoute> routes) {
  auto list = std::make_shared<const std::vector<mesh::SyntheticRoute>>(std::move(routes));
  return [list] { return list; };
}

// The route manager and the preference map start as default-made objects, not null: Snapshot(),
// routeManager() and routeQualityPreferences() dereference them unchecked, and the update methods
// store only freshly made objects. The flow scheduler may be null here; it is created on first
// need.
FabricClientPacketIngress::FabricClientPacketIngress(FabricClientPacketIngressOptions options)
    : sendPool_(std::move(options.SendPool)),
      now_(std::move(options.Now)),
      forwardTransport_(std::move(options.ForwardTransport)),
      inbox_(std::move(options.Inbox)),
      routes_(std::move(options.Routes)),
      flowScheduler_(std::move(options.FlowScheduler)),
      maxParallelFlowSends_(options.MaxParallelFlowSends),
      preventLastRouteWithdrawal_(options.PreventLastRouteWithdrawal),
      clusterID_(std::move(options.ClusterID)),
      localNodeID_(std::move(options.LocalNodeID)),
      routeManager_(std::make_shared<const FabricServiceChannelRouteManager>()),
      routeQualityPreferences_(std::make_shared<const PreferenceMap>()) {}

FabricClientPacketIngressPtr NewFabricClientPacketIngress(
    FabricClientPacketIngressOptions options) {
  return std::make_shared<FabricClientPacketIngress>(std::move(options));
}

// A clock from the options takes precedence, and its time is converted to UTC; without one
// Time::now() is used.
Time FabricClientPacketIngress::now() const { return now_ ? now_().utc() : Time::now(); }

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

std::shared_ptr<mesh::ProductionForwardTransport> FabricClientPacketIngress::forwardTransport()
    const {
  // Hands out a shared copy, so the transport a caller works with stays alive even if
  // UpdateRuntime() replaces it meanwhile.
  std::lock_guard lk(mu_);
  return forwardTransport_;
}

FabricPacketInboxPtr FabricClientPacketIngress::inbox() const {
  std::lock_guard lk(mu_);
  return inbox_;
}

// Copies the supplier so that it can be called with mu_ released, as routeProvenance() does. The
// supplier's own code then never runs under this lock there.
FabricClientRouteSupplier FabricClientPacketIngress::routesFunc() const {
  std::lock_guard lk(mu_);
  return routes_;
}

std::string FabricClientPacketIngress::clusterID() const {
  std::lock_guard lk(mu_);
  // The trimmed text is a view into clusterID_, so it is copied while mu_ is still held. A
  // returned view could change or dangle when UpdateRuntime() assigns a new id.
  return std::string(strings::TrimSpace(clusterID_));
}

std::string FabricClientPacketIngress::localNodeID() const {
  std::lock_guard lk(mu_);
  return std::string(strings::TrimSpace(localNodeID_));
}

// Creates the scheduler on the first call when the options gave none, which is why this reader is
// not const. Check and store share one lock hold, so concurrent callers get the same scheduler.
// Snapshot() reads the field directly and creates none.
FabricFlowSchedulerPtr FabricClientPacketIngress::flowScheduler() {
  std::lock_guard lk(mu_);
  if (!flowScheduler_) flowScheduler_ = NewFabricFlowScheduler(0, 0);
  return flowScheduler_;
}

std::int64_t FabricClientPacketIngress::maxParallelFlowSends() const {
  std::lock_guard lk(mu_);
  // Values below 1 read as 1: 0 and -3 both give 1, while 8 stays 8. The field itself is left
  // unchanged here.
  return std::max<std::int64_t>(maxParallelFlowSends_, 1);
}

// Copies the whole manager; routeManagerPtr() shares the const object instead.
FabricServiceChannelRouteManager FabricClientPacketIngress::routeManager() const {
  return *routeManagerPtr();
}

// The lock covers just the pointer copy. The object behind it is const, and UpdateRouteManager()
// swaps in a new one rather than changing it, so a caller reads without mu_ and keeps one
// consistent set of decisions across an update.
std::shared_ptr<const FabricServiceChannelRouteManager> FabricClientPacketIngress::routeManagerPtr()
    const {
  std::lock_guard lk(mu_);
  return routeManager_;
}

std::shared_ptr<const FabricClientPacketIngress::PreferenceMap>
FabricClientPacketIngress::preferencesPtr() const {
  std::lock_guard lk(mu_);
  return routeQualityPreferences_;
}

std::map<std::string, FabricServiceChannelRouteQualityPreference>
FabricClientPacketIngress::routeQualityPreferences() const {
  const auto p = preferencesPtr();
  // Built from iterators because PreferenceMap uses another comparator than the returned map, so a
  // plain copy would not compile.
  return {p->begin(), p->end()};
}

std::optional<FabricServiceChannelRouteQualityPreference>
FabricClientPacketIngress::routeQualityPreference(std::string_view routeID) const {
  // Stored ids were trimmed by UpdateRouteQualityPreferences(), so the requested id is trimmed too
  // before the exact lookup: " r1 " finds "r1".
  routeID = strings::TrimSpace(routeID);
  if (routeID.empty()) return std::nullopt;
  const auto p = preferencesPtr();
  if (auto it = p->find(routeID); it != p->end()) return it->second;
  return std::nullopt;
}

std::string FabricClientPacketIngress::lastRouteID() const {
  std::lock_guard lk(mu_);
  return lastSelectedRouteID_;
}

std::string FabricClientPacketIngress::lastNextHop() const {
  std::lock_guard lk(mu_);
  return lastSelectedNextHop_;
}

std::string FabricClientPacketIngress::lastError() const {
  std::lock_guard lk(mu_);
  return lastError_;
}

bool FabricClientPacketIngress::preventLastRouteWithdrawal() const {
  std::lock_guard lk(mu_);
  return preventLastRouteWithdrawal_;
}

void FabricClientPacketIngress::SetPreventLastRouteWithdrawal(bool on) {
  std::lock_guard lk(mu_);
  preventLastRouteWithdrawal_ = on;
}

std::string FabricClientPacketIngress::recoveryPolicyFingerprint() const {
  std::lock_guard lk(mu_);
  return std::string(strings::TrimSpace(recoveryPolicyFingerprint_));
}

// ---------------------------------------------------------------------------
// Recorders
// ---------------------------------------------------------------------------

void FabricClientPacketIngress::recordSendBatch(std::uint64_t packets) {
  std::lock_guard lk(mu_);
  ++sendBatches_;
  sendPackets_ += packets;
}

void FabricClientPacketIngress::recordRouteAttempt() {
  std::lock_guard lk(mu_);
  ++sendRouteAttempts_;
}

void FabricClientPacketIngress::recordRouteFailure(const std::optional<Error>& err) {
  std::lock_guard lk(mu_);
  ++sendRouteFailures_;
  // A failure without an error still counts but leaves the earlier message in place.
  if (err) lastError_ = err->message();
}

// Also clears lastError_, whether recordRouteFailure() or recordError() set it, so the report
// shows an error only if no route success was recorded after it.
void FabricClientPacketIngress::recordRouteSuccess(std::string_view routeID,
                                                   std::string_view nextHop) {
  std::lock_guard lk(mu_);
  lastSelectedRouteID_.assign(routeID);
  lastSelectedNextHop_.assign(nextHop);
  lastError_.clear();
}

void FabricClientPacketIngress::recordFlowBatch(std::uint64_t packets) {
  std::lock_guard lk(mu_);
  ++sendFlowBatches_;
  sendFlowPackets_ += packets;
}

void FabricClientPacketIngress::recordFlowDropped(std::uint64_t packets) {
  std::lock_guard lk(mu_);
  sendFlowDropped_ += packets;
}

// Adds a whole set of counts to the running sum, which Snapshot() later breaks down by kind of
// drop.
void FabricClientPacketIngress::RecordClientUploadDropped(const vpnqueue::DropCounts& drops) {
  std::lock_guard lk(mu_);
  sendQueueDrops_ += drops;
}

void FabricClientPacketIngress::recordFlowParallel() {
  std::lock_guard lk(mu_);
  ++sendFlowParallel_;
}

void FabricClientPacketIngress::recordReceiveBatch(std::uint64_t packets) {
  std::lock_guard lk(mu_);
  ++receiveBatches_;
  receivePackets_ += packets;
}

void FabricClientPacketIngress::recordReceiveEmpty() {
  std::lock_guard lk(mu_);
  ++receiveEmpty_;
}

void FabricClientPacketIngress::recordError(const std::optional<Error>& err) {
  if (!err) return;
  std::lock_guard lk(mu_);
  lastError_ = err->message();
}

// Changes the selected route without a send: no counter moves and lastError_ stays. The next hop
// belonged to the earlier choice, so it stays blank until recordRouteSuccess() sets one. A blank
// id is ignored and does not clear the selection.
void FabricClientPacketIngress::PreferClientRoute(std::string_view routeID) {
  routeID = strings::TrimSpace(routeID);
  if (routeID.empty()) return;
  std::lock_guard lk(mu_);
  lastSelectedRouteID_.assign(routeID);
  lastSelectedNextHop_.clear();
}

// ---------------------------------------------------------------------------
// Configuration updates
// ---------------------------------------------------------------------------

void FabricClientPacketIngress::UpdateRuntime(
    std::shared_ptr<mesh::ProductionForwardTransport> forwardTransport, FabricPacketInboxPtr inbox,
    std::string_view clusterID, std::string_view localNodeID, FabricClientRouteSupplier routes,
    std::string_view recoveryPolicyFingerprint,
    const std::vector<FabricServiceChannelAdaptivePolicy>& adaptivePolicies) {
  // Only the first policy is used; an empty list selects the default. The copy is made before mu_
  // is taken, which keeps the lock short.
  const FabricServiceChannelAdaptivePolicy policy =
      adaptivePolicies.empty() ? defaultFabricServiceChannelAdaptivePolicy()
                               : adaptivePolicies.front();
  // The fields change under one lock hold, so Snapshot(), which reads the ids and the inbox under
  // one hold too, sees either the old set or the new one. Separate getter calls lock anew each
  // time and can straddle an update.
  std::lock_guard lk(mu_);
  forwardTransport_ = std::move(forwardTransport);
  inbox_ = std::move(inbox);
  clusterID_.assign(clusterID);
  localNodeID_.assign(localNodeID);
  routes_ = std::move(routes);
  recoveryPolicyFingerprint_.assign(strings::TrimSpace(recoveryPolicyFingerprint));
  // An existing scheduler is kept across updates and just receives the new policy. Creating a
  // missing one here is what makes the dereference below valid.
  if (!flowScheduler_) flowScheduler_ = NewFabricFlowScheduler(0, 0);
  // The one nested lock: the ingress's, then the scheduler's.
  flowScheduler_->ConfigureAdaptivePolicy(policy);
  // The field itself is replaced, so from here on maxParallelFlowSends() returns the default
  // rather than its floor of 1. A limit of 1 or more is left alone.
  if (maxParallelFlowSends_ < 1)
    maxParallelFlowSends_ = defaultFabricClientRuntimeParallelFlowSends;
}

// Builds the new manager without the lock, swaps it in and adjusts the selected route under mu_,
// then informs the scheduler with mu_ released. Readers that hold the old manager keep it until
// they let go.
void FabricClientPacketIngress::UpdateRouteManager(
    const std::vector<FabricServiceChannelRouteManagerDecision>& decisions,
    std::string_view generation, const Time& observedAt) {
  auto next = std::make_shared<const FabricServiceChannelRouteManager>(
      NewFabricServiceChannelRouteManager(decisions, generation, observedAt));
  std::set<std::string, std::less<>> withdrawn = next->withdrawnRouteIDs();
  FabricFlowSchedulerPtr scheduler;
  {
    std::lock_guard lk(mu_);
    // Compares the outgoing manager with the incoming one, so it must run before routeManager_ is
    // overwritten.
    auto transition =
        newFabricServiceChannelRouteManagerTransition(*routeManager_, *next, observedAt);
    routeManager_ = next;
    // A selected route that the new decisions withdraw gives way to its replacement. With r1
    // selected and r2 replacing it, ClearedSelectedRouteID becomes r1, the selected id becomes r2,
    // and the next hop is blanked because it belonged to r1. The old id has to be saved before it
    // is overwritten.
    if (!lastSelectedRouteID_.empty() && next->isWithdrawn(lastSelectedRouteID_)) {
      transition.ClearedSelectedRouteID = lastSelectedRouteID_;
      lastSelectedRouteID_ = next->replacementRouteID(lastSelectedRouteID_);
      lastSelectedNextHop_.clear();
    }
    routeManagerTransition_ = std::move(transition);
    scheduler = flowScheduler_;
  }
  // Runs outside mu_, so the scheduler's work does not hold up users of the ingress; the shared
  // copy keeps the scheduler alive meanwhile.
  if (scheduler) scheduler->ClearQualityPreferencesForRoutes(withdrawn);
}

namespace {

// A usable expiry that is not after `observedAt` drops the preference; an
// unparsable text or the zero time means none.
bool preferenceExpired(std::string_view expiresAt, const Time& observedAt) {
  if (expiresAt.empty()) return false;
  auto t = Time::parse_rfc3339(expiresAt);
  if (!t || t->is_zero()) return false;
  // An expiry at the very moment of observation counts as expired: observed at 12:00:00, an expiry
  // of 12:00:00 drops the preference and one of 12:00:01 keeps it.
  return !(*t > observedAt);
}

}  // namespace

// Replaces the whole map instead of merging, so a preference absent from the new list is gone and
// an empty list removes them all. The map is built without the lock and then swapped in, so
// readers get the old set or the new one, never a mix.
void FabricClientPacketIngress::UpdateRouteQualityPreferences(
    const std::vector<FabricServiceChannelRouteQualityPreference>& preferences,
    const Time& observedAt) {
  // Against a zero time, ordinary expiries would all look as if they lay ahead and nothing would
  // be dropped, so the current time is used instead.
  const Time at = observedAt.is_zero() ? Time::now() : observedAt;
  auto next = std::make_shared<PreferenceMap>();
  for (const auto& given : preferences) {
    FabricServiceChannelRouteQualityPreference p = given;
    p.RouteID.assign(strings::TrimSpace(p.RouteID));
    p.FeedbackStatus.assign(strings::TrimSpace(p.FeedbackStatus));
    // Zero and negative adjustments are skipped, so each stored preference has a positive
    // adjustment and a nonblank route id.
    if (p.RouteID.empty() || p.ScoreAdjustment <= 0) continue;
    // A blank status passes just like "healthy". The comparison is exact, so "Healthy" is skipped.
    if (!p.FeedbackStatus.empty() && p.FeedbackStatus != "healthy") continue;
    if (preferenceExpired(p.ExpiresAt, at)) continue;
    // A raw value that is not positive takes over the adjustment: 20 with a raw value of 0 is
    // stored as 20 and 20.
    if (p.RawScoreAdjustment <= 0) p.RawScoreAdjustment = p.ScoreAdjustment;
    p.Reasons = dedupeStrings(p.Reasons);
    // The key is a copy because the stored preference must keep its own RouteID, which
    // routeQualityPreferenceSlice() uses for sorting. If an id repeats, the later entry wins, but
    // one skipped by a check above does not displace an earlier one.
    std::string id = p.RouteID;
    (*next)[std::move(id)] = std::move(p);
  }
  // Collected before the map is moved into the field, as the scheduler needs the ids after that.
  std::set<std::string, std::less<>> keep;
  for (const auto& [id, p] : *next) keep.insert(id);
  FabricFlowSchedulerPtr scheduler;
  {
    std::lock_guard lk(mu_);
    routeQualityPreferences_ = std::move(next);
    scheduler = flowScheduler_;
  }
  if (scheduler) scheduler->ClearQualityPreferencesNotIn(keep);
}

// ---------------------------------------------------------------------------
// Provenance and report
// ---------------------------------------------------------------------------

namespace {

// The route's policy version, or its route version when that is blank.
std::string routePolicyVersion(const mesh::SyntheticRoute& route) {
  std::string_view v = strings::TrimSpace(route.PolicyVersion);
  if (v.empty()) v = strings::TrimSpace(route.RouteVersion);
  return std::string(v);
}

}  // namespace

fabricFlowRouteProvenance FabricClientPacketIngress::routeProvenanceFor(
    const mesh::SyntheticRoute& route) const {
  fabricFlowRouteProvenance p;
  p.PolicyVersion = routePolicyVersion(route);
  // Generation repeats the policy version: with a blank PolicyVersion and RouteVersion "v7", both
  // become "v7". The fingerprint below is the ingress's current one, not a property of the route.
  p.Generation = p.PolicyVersion;
  p.RecoveryPolicyFingerprint = recoveryPolicyFingerprint();
  return p;
}

// Collects versions by route id for the cluster's routes that start at this node. An empty
// clusterID or a blank local node id switches its filter off. A missing supplier or a null list
// gives an empty map, and if an id repeats, the last route wins.
std::map<std::string, fabricRouteProvenance> FabricClientPacketIngress::routeProvenance(
    std::string_view clusterID) const {
  std::map<std::string, fabricRouteProvenance> out;
  const auto supplier = routesFunc();
  if (!supplier) return out;
  const std::string local = localNodeID();
  const FabricClientRouteList routes = supplier();
  if (!routes) return out;
  for (const auto& r : *routes) {
    if (strings::TrimSpace(r.RouteID).empty()) continue;
    if (!clusterID.empty() && r.ClusterID != clusterID) continue;
    if (!local.empty() && r.SourceNodeID != local) continue;
    fabricRouteProvenance p;
    p.PolicyVersion = routePolicyVersion(r);
    p.Generation = p.PolicyVersion;
    out[r.RouteID] = std::move(p);
  }
  return out;
}

// Fills in only what is known: an empty fingerprint, or a route id not found in byRoute, leaves
// the matching fields of the stat as they were.
void annotateFabricFlowStatProvenance(FabricFlowStat& stat,
                                      const std::map<std::string, fabricRouteProvenance>& byRoute,
                                      std::string_view recoveryPolicyFingerprint) {
  if (!recoveryPolicyFingerprint.empty()) {
    stat.RecoveryPolicyFingerprint.assign(recoveryPolicyFingerprint);
  }
  if (auto it = byRoute.find(stat.LastRouteID); it != byRoute.end()) {
    stat.RoutePolicyVersion = it->second.PolicyVersion;
    stat.RouteGeneration = it->second.Generation;
  }
  if (auto it = byRoute.find(stat.LastFailedRouteID); it != byRoute.end()) {
    stat.LastFailedRoutePolicyVersion = it->second.PolicyVersion;
    stat.LastFailedRouteGeneration = it->second.Generation;
    // The failed route stands in when the stat still has no version of its own. If LastRouteID is
    // not in byRoute and the failed route has "v2", an empty RoutePolicyVersion becomes "v2"; one
    // already set stays.
    if (stat.RoutePolicyVersion.empty()) stat.RoutePolicyVersion = it->second.PolicyVersion;
    if (stat.RouteGeneration.empty()) stat.RouteGeneration = it->second.Generation;
  }
}

// Applies the provenance to a finished scheduler snapshot, whereas
// FabricClientPacketIngress::Snapshot() passes the same step to the scheduler as a callback.
void annotateFabricFlowSchedulerProvenance(
    FabricFlowSchedulerSnapshot& snapshot,
    const std::map<std::string, fabricRouteProvenance>& byRoute,
    std::string_view recoveryPolicyFingerprint) {
  for (auto& [id, stat] : snapshot.ChannelStats) {
    annotateFabricFlowStatProvenance(stat, byRoute, recoveryPolicyFingerprint);
  }
  snapshot.ChannelStatsJSON.clear();  // the stats changed
}

std::vector<FabricServiceChannelRouteQualityPreference> routeQualityPreferenceSlice(
    const std::map<std::string, FabricServiceChannelRouteQualityPreference, std::less<>>& prefs) {
  std::vector<FabricServiceChannelRouteQualityPreference> out;
  if (prefs.empty()) return out;
  out.reserve(prefs.size());
  for (const auto& [id, p] : prefs) {
    out.push_back(p);
    out.back().Reasons = dedupeStrings(p.Reasons);
  }
  // Highest adjustment first, ties by route id, so the report's order is repeatable: a with 10, c
  // with 30 and b with 30 come out as b, c, a.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.ScoreAdjustment != b.ScoreAdjustment) return a.ScoreAdjustment > b.ScoreAdjustment;
    return a.RouteID < b.RouteID;
  });
  return out;
}

FabricClientPacketIngressSnapshot FabricClientPacketIngress::Snapshot(FabricClientPacketIngress* in,
                                                                      std::string_view clusterID) {
  // Lets a caller report on an absent ingress: null gives a default snapshot.
  if (in == nullptr) return FabricClientPacketIngressSnapshot{};
  return in->Snapshot(clusterID);
}

// Copies the ingress's own state in one lock hold, so its counters agree with each other. The
// candidates, inbox, provenance and scheduler are read afterwards and may already reflect later
// changes.
FabricClientPacketIngressSnapshot FabricClientPacketIngress::Snapshot(std::string_view clusterID) {
  FabricClientPacketIngressSnapshot s;
  std::string fingerprint;
  FabricPacketInboxPtr inbox;
  FabricFlowSchedulerPtr scheduler;
  {
    std::lock_guard lk(mu_);
    // The caller's cluster id takes precedence; a blank one falls back to the configured id. The
    // result then selects the candidates and provenance below.
    s.ClusterID = firstNonEmpty({clusterID, clusterID_});
    s.LocalNodeID = localNodeID_;
    s.LastSelectedRouteID = lastSelectedRouteID_;
    s.LastSelectedNextHop = lastSelectedNextHop_;
    s.LastError = lastError_;
    s.SendBatches = sendBatches_;
    s.SendPackets = sendPackets_;
    s.SendRouteAttempts = sendRouteAttempts_;
    s.SendRouteFailures = sendRouteFailures_;
    s.SendFallbackLocal = sendFallbackLocal_;
    s.SendFlowBatches = sendFlowBatches_;
    s.SendFlowPackets = sendFlowPackets_;
    s.SendFlowDropped = sendFlowDropped_;
    s.SendQueueDropped = sendQueueDrops_.total();
    s.SendQueueExpired = sendQueueDrops_.waited();
    s.SendQueueStandingDrops = sendQueueDrops_.standing;
    s.SendQueueStalledDrops = sendQueueDrops_.stalled;
    s.SendQueueFullDrops = sendQueueDrops_.full;
    s.SendFlowParallel = sendFlowParallel_;
    s.MaxParallelFlowSends = std::max<std::int64_t>(maxParallelFlowSends_, 1);
    s.ReceiveBatches = receiveBatches_;
    s.ReceivePackets = receivePackets_;
    s.ReceiveEmpty = receiveEmpty_;
    s.RouteManager = routeManager_->snapshot();
    s.RouteManagerTransition = routeManagerTransition_.snapshot();
    s.RouteQualityPreferenceCount = static_cast<std::int64_t>(routeQualityPreferences_->size());
    s.RouteQualityPreferences = routeQualityPreferenceSlice(*routeQualityPreferences_);
    fingerprint.assign(strings::TrimSpace(recoveryPolicyFingerprint_));
    // Shared copies keep the inbox and scheduler alive for the reads below, even if
    // UpdateRuntime() replaces the inbox in between.
    inbox = inbox_;
    scheduler = flowScheduler_;
  }
  // From here on mu_ is free, as it must be for routeProvenance(), whose readers lock it
  // themselves and which calls the route supplier.
  s.RouteCandidateCount = static_cast<std::int64_t>(routeCandidates(s.ClusterID).size());
  s.Inbox = FabricPacketInbox::Snapshot(inbox.get());
  const std::map<std::string, fabricRouteProvenance> byRoute = routeProvenance(s.ClusterID);
  // The callback uses byRoute and fingerprint by reference, so both are complete before the
  // scheduler is asked. It adds route versions to the stats it is given.
  s.FlowScheduler = FabricFlowScheduler::Snapshot(scheduler.get(), [&](FabricFlowStat& stat) {
    annotateFabricFlowStatProvenance(stat, byRoute, fingerprint);
  });
  // Starts from the limit already raised to at least 1 above, not from the raw field.
  s.RecommendedParallelFlowSends =
      FabricFlowScheduler::RecommendedParallelSendWindowForTrafficClass(scheduler.get(), "bulk",
                                                                        s.MaxParallelFlowSends);
  return s;
}

// Counters are written even when zero, while the ids, the last error and the preference list go
// through field_omitempty. The keys form the report's format, and not all mirror the member names:
// SendFlowParallel is written as "send_flow_parallel_batches".
void write_json(json::Writer& w, const FabricClientPacketIngressSnapshot& s) {
  json::ObjectWriter o(w);
  o.field("schema_version", s.SchemaVersion)
      .field_omitempty("cluster_id", s.ClusterID)
      .field_omitempty("local_node_id", s.LocalNodeID)
      .field("route_candidate_count", s.RouteCandidateCount)
      .field_omitempty("last_selected_route_id", s.LastSelectedRouteID)
      .field_omitempty("last_selected_next_hop", s.LastSelectedNextHop)
      .field_omitempty("last_error", s.LastError)
      .field("send_batches", s.SendBatches)
      .field("send_packets", s.SendPackets)
      .field("send_route_attempts", s.SendRouteAttempts)
      .field("send_route_failures", s.SendRouteFailures)
      .field("send_fallback_local", s.SendFallbackLocal)
      .field("send_flow_batches", s.SendFlowBatches)
      .field("send_flow_packets", s.SendFlowPackets)
      .field("send_flow_dropped", s.SendFlowDropped)
      .field("send_queue_dropped", s.SendQueueDropped)
      .field("send_queue_expired", s.SendQueueExpired)
      .field("send_queue_standing_drops", s.SendQueueStandingDrops)
      .field("send_queue_stalled_drops", s.SendQueueStalledDrops)
      .field("send_queue_full_drops", s.SendQueueFullDrops)
      .field("send_flow_parallel_batches", s.SendFlowParallel)
      .field("max_parallel_flow_sends", s.MaxParallelFlowSends)
      .field("recommended_parallel_flow_sends", s.RecommendedParallelFlowSends)
      .field("receive_batches", s.ReceiveBatches)
      .field("receive_packets", s.ReceivePackets)
      .field("receive_empty", s.ReceiveEmpty)
      .field("inbox", s.Inbox)
      .field("flow_scheduler", s.FlowScheduler)
      .field("route_manager", s.RouteManager)
      .field("route_manager_transition", s.RouteManagerTransition)
      .field("route_quality_preference_count", s.RouteQualityPreferenceCount)
      .field_omitempty("route_quality_preferences", s.RouteQualityPreferences);
}

bool containsString(const std::vector<std::string>& items, std::string_view value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

// Blank items count as empty, and the winner is returned trimmed: "  " followed by " c1 " gives
// "c1". With nothing usable the result is an empty string. It is an owned copy, so it may outlive
// the views passed in.
std::string firstNonEmpty(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) {
    item = strings::TrimSpace(item);
    if (!item.empty()) return std::string(item);
  }
  return {};
}

}  // namespace qim::vpnruntime
