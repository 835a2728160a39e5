/*
 * Turns a recovery plan into connection intents, one for each candidate with a non-blank id. The
 * public planning overloads differ in their inputs and in how they find a peer's cache entry; they
 * all end in planIntents, which merges candidate and entry, classifies how the peer can be
 * reached, and tries to attach a rendezvous lease where a relay is needed. Sorting and counting
 * come after that, because a lease changes an intent's mode and flags. Overloads that reuse a
 * caller's plan overwrite its intents in place, so each field has to be assigned on every pass.
 */
#include "internal/peers/peer_connection_intent.h"

#include <algorithm>
#include <unordered_map>

#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using strings::TrimLower;
using strings::TrimSpace;

// Spaces go first, so that slashes in front of them are found: "h:1// " becomes "h:1". Text made
// only of slashes becomes empty.
std::string cleanEndpoint(std::string_view endpoint) {
  std::string_view s = TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Counts are made once per intent; intents number at most a plan's candidates.
void countIntent(PeerConnectionIntentPlan& plan, const PeerConnectionIntent& intent) {
  // Adds to the counters without clearing them, so the plan's counts must be zero before the first
  // intent.
  if (intent.Action == "maintain") ++plan.MaintainCount;
  if (intent.Action == "probe") ++plan.ProbeCount;
  if (intent.Action == "recover") ++plan.RecoverCount;
  // Each mode has its own counter except "unknown", so the mode counts can add up to less than the
  // number of intents.
  const std::string& m = intent.TransportMode;
  if (m == "direct") ++plan.DirectCount;
  if (m == "private_lan") ++plan.PrivateLANCount;
  if (m == "corporate_lan") ++plan.CorporateLANCount;
  if (m == "outbound_only") ++plan.OutboundOnlyCount;
  if (m == "relay_required") ++plan.RelayRequiredCount;
  if (m == "relay_control") ++plan.RelayControlCount;
  if (intent.RequiresRendezvous) ++plan.RendezvousRequiredCount;
  if (intent.RendezvousResolved) ++plan.RendezvousResolvedCount;
  // Can exceed the resolved count: an intent takes over the lease id of its cache entry even when
  // it is classified as direct and no lease is applied.
  if (!intent.RendezvousLeaseID.empty()) ++plan.RendezvousLeaseCount;
}

}  // namespace

// Reasons are matched exactly, without trimming or case folding. Any other reason, including an
// empty one, means "probe".
std::string connectionIntentAction(const PeerRecoveryCandidate& candidate) {
  const std::string& r = candidate.Reason;
  if (r == "recover_degraded" || r == "recover_warm" || r == "recover_seed" ||
      r == "recover_peer") {
    return "recover";
  }
  if (r == "maintain_ready") return "maintain";
  return "probe";
}

std::set<std::string> lowerStringSet(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const std::string& v : values) {
    std::string lower = TrimLower(v);
    // Blankness is tested after trimming, and the set merges duplicates and sorts: {" A", "a", "
    // "} gives {"a"}.
    if (!lower.empty()) out.insert(std::move(lower));
  }
  return out;
}

bool endpointHasPrivateHost(std::string_view endpoint) {
  std::string_view trimmed = TrimSpace(endpoint);
  if (trimmed.empty()) return false;
  const std::optional<std::string> urlHost = netaddr::URLHost(trimmed);
  std::string_view host = urlHost && !urlHost->empty() ? std::string_view(*urlHost) : trimmed;
  const auto hp = netaddr::SplitHostPort(host);
  if (hp) host = hp->first;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Host names are not resolved. One that is not an IP literal fails to parse and counts as not
  // private.
  auto ip = netaddr::ParseIP(host);
  return ip && (ip->IsPrivate() || ip->IsLoopback() || ip->IsLinkLocalUnicast());
}

namespace {

// classifyPeerTransport, with endpointHasPrivateHost of the intent's endpoint
// given when known.
PeerTransportClass classify(const PeerConnectionIntent& intent, std::string_view preferredRegion,
                            std::optional<bool> privateEndpointHost) {
  // Labels and tags are compared trimmed and under ASCII case folding, in
  // place: every planned peer is classified on every cycle.
  using strings::ContainsFoldASCII;
  using strings::EqualFoldASCII;
  const std::string_view t = TrimSpace(intent.Transport);
  const std::string_view c = TrimSpace(intent.ConnectivityMode);
  const std::string_view r = TrimSpace(intent.Reachability);
  const std::string_view g = TrimSpace(intent.Region);
  const std::string_view p = TrimSpace(preferredRegion);
  // Trims only the tag from the intent; the argument has to be trimmed already.
  auto hasTag = [&](std::string_view lower) {
    return std::any_of(
        intent.PolicyTags.begin(), intent.PolicyTags.end(),
        [&](const std::string& tag) { return EqualFoldASCII(TrimSpace(tag), lower); });
  };

  // The order of the checks decides between conflicting labels. Relay signs come first and beat
  // any tag: a peer tagged "corp-lan" with transport "relay_quic" still needs a relay. Transport
  // is searched for the word, while the other two labels must match whole.
  if (ContainsFoldASCII(t, "relay") || EqualFoldASCII(c, "relay_required") ||
      EqualFoldASCII(r, "relay")) {
    return {"relay_required", true, false};
  }
  if (EqualFoldASCII(c, "outbound_only") || EqualFoldASCII(r, "outbound_only")) {
    return {"outbound_only", true, false};
  }
  // These tags settle the matter before address and region are looked at, so such a peer counts as
  // directly reachable even from another region.
  if (hasTag("corp-lan") || hasTag("same-site")) return {"corporate_lan", false, true};
  // The endpoint is parsed last, and only when neither the tag nor the reachability decided and
  // the caller passed no known answer.
  const bool isPrivate =
      hasTag("private-lan") || EqualFoldASCII(r, "private") ||
      (privateEndpointHost ? *privateEndpointHost : endpointHasPrivateHost(intent.Endpoint));
  if (isPrivate) {
    if (p.empty() || g.empty() || EqualFoldASCII(g, p)) {
      return {"private_lan", false, true};
    }
    return {"relay_required", true, false};
  }
  // Tested after the private case, so "direct_quic" to a 10.x address ends as "private_lan", not
  // "direct".
  if (ContainsFoldASCII(t, "direct") || EqualFoldASCII(r, "public") ||
      EqualFoldASCII(c, "direct")) {
    return {"direct", false, true};
  }
  // With no usable sign neither flag is set, so the planner looks for no lease for such a peer.
  return {"unknown", false, false};
}

}  // namespace

PeerTransportClass classifyPeerTransport(const PeerConnectionIntent& intent,
                                         std::string_view preferredRegion) {
  // No known answer is passed, so the endpoint's host is parsed here if the labels leave it open.
  return classify(intent, preferredRegion, std::nullopt);
}

std::optional<PeerRendezvousLease> rendezvousLeaseForPeer(
    const std::vector<PeerRendezvousLease>& leases, std::string_view peerNodeID, const Time& now) {
  const Time t = normalizedNow(now);
  // Holds pointers into the caller's list, so that only the winning lease is copied.
  std::vector<const PeerRendezvousLease*> qualifying;
  for (const PeerRendezvousLease& l : leases) {
    // Only the lease's side is trimmed; the caller's id has to match as it stands.
    if (TrimSpace(l.PeerNodeID) != peerNodeID) continue;
    if (TrimSpace(l.RelayEndpoint).empty() || TrimSpace(l.RelayNodeID).empty()) continue;
    if (!l.ControlPlaneOnly) continue;
    // A zero expiry does not mean unlimited, and a lease expiring exactly now is already out.
    if (l.ExpiresAt.is_zero() || !l.ExpiresAt.after(t)) continue;
    qualifying.push_back(&l);
  }
  if (qualifying.empty()) return std::nullopt;
  // An unset priority ranks in the middle: 50 beats 0, which counts as 100, and 0 beats 200.
  auto rank = [](const PeerRendezvousLease* l) { return l->Priority <= 0 ? 100 : l->Priority; };
  std::stable_sort(qualifying.begin(), qualifying.end(),
                   [&](const PeerRendezvousLease* a, const PeerRendezvousLease* b) {
                     if (rank(a) != rank(b)) return rank(a) < rank(b);
                     if (a->ExpiresAt != b->ExpiresAt) return a->ExpiresAt > b->ExpiresAt;
                     return a->LeaseID < b->LeaseID;
                   });
  return *qualifying.front();
}

void applyRendezvousLease(PeerConnectionIntent& intent, const PeerRendezvousLease& lease) {
  const std::string relay = cleanEndpoint(lease.RelayEndpoint);
  // The peer's own endpoint is replaced, so from here on the intent dials the relay.
  intent.Endpoint = relay;
  intent.RelayEndpoint = relay;
  std::string_view transport = TrimSpace(lease.Transport);
  intent.Transport = transport.empty() ? "relay_quic" : std::string(transport);
  intent.TransportMode = "relay_control";
  // Clearing this while setting the resolved flag moves the intent from the required count to the
  // resolved one.
  intent.RequiresRendezvous = false;
  intent.RendezvousResolved = true;
  intent.DirectCandidate = false;
  intent.RelayCandidate = true;
  intent.RendezvousLeaseID = lease.LeaseID;
  intent.RelayNodeID = lease.RelayNodeID;
  intent.ControlPlaneOnly = true;
  // A lease without a pin leaves the one taken from the cache entry in place.
  if (std::string pin = rendezvousLeasePeerCertSHA256(lease); !pin.empty()) {
    intent.BestPeerCertSHA256 = std::move(pin);
  }
  if (!lease.ConnectivityMode.empty()) intent.ConnectivityMode = lease.ConnectivityMode;
}

PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerConnectionIntentPlanConfig& config) {
  return PlanPeerConnectionIntents(config.PeerCache, config.RecoveryPlan, config.RendezvousLeases,
                                   config.PreferredRegion, config.Now);
}

namespace {

// The plan, with `entryOf(id)` giving a candidate's cache entry (null for
// none), written over `plan` (every field; texts and lists assigned, so a
// plan written over keeps their storage). With `kept`, each intent's entry
// is kept there, in intent order.
template <class EntryOf>
void planIntents(PeerConnectionIntentPlan& plan, const PeerRecoveryPlan& recovery,
                 const std::vector<PeerRendezvousLease>& leases, std::string_view preferredRegion,
                 const Time& planTime, const EntryOf& entryOf,
                 std::vector<const PeerCacheEntry*>* kept = nullptr,
                 const PeerCache* rows = nullptr) {
  // Fixed once, so that the expiry checks and all the timestamps of one plan agree.
  const Time now = normalizedNow(planTime);
  // Stands in for a peer without a cache entry, so the assignments below read empty fields and
  // need no null checks.
  const PeerCacheEntry absent{};
  // The counts start again from zero; the intents keep their storage.
  std::vector<PeerConnectionIntent> reused = std::move(plan.Intents);
  // The intents were moved out first because this assignment would otherwise discard them and the
  // storage to be reused.
  plan = PeerConnectionIntentPlan{};
  plan.Intents = std::move(reused);
  plan.Intents.reserve(recovery.Candidates.size());
  std::size_t made = 0;
  if (kept) {
    kept->clear();
    kept->reserve(recovery.Candidates.size());
  }
  for (const PeerRecoveryCandidate& c : recovery.Candidates) {
    // Skipped before anything is appended, so that `kept` and the intents keep matching indexes.
    if (TrimSpace(c.NodeID).empty()) continue;
    const PeerCacheEntry* found = entryOf(c.NodeID);
    if (kept) kept->push_back(found);
    const PeerCacheEntry& e = found ? *found : absent;
    if (made == plan.Intents.size()) plan.Intents.emplace_back();
    // The slot may still hold a peer of the previous plan. Every field is therefore assigned
    // below, empty ones too; a field added to the struct needs its line here or it would carry
    // over old data.
    PeerConnectionIntent& intent = plan.Intents[made++];
    intent.NodeID.assign(c.NodeID);
    intent.Action.assign(connectionIntentAction(c));
    intent.Reason.assign(c.Reason);
    intent.Endpoint.assign(c.Endpoint);
    intent.ConnectionState.assign(c.ConnectionState);
    // The recovery candidate's value wins, and the cache entry only fills the gap. The best
    // candidate id below follows the same rule.
    intent.Transport.assign(strings::FirstNonEmpty({c.BestTransport, e.BestTransport}));
    intent.TransportMode.clear();
    intent.Reachability.assign(e.BestReachability);
    intent.ConnectivityMode.assign(e.BestConnectivity);
    intent.NATType.assign(e.BestNATType);
    intent.Region.assign(e.BestRegion);
    intent.PolicyTags = e.BestPolicyTags;
    intent.RequiresRendezvous = false;
    intent.RendezvousResolved = false;
    intent.DirectCandidate = false;
    intent.RelayCandidate = e.RelayControl;
    intent.BestCandidateID.assign(strings::FirstNonEmpty({c.BestCandidateID, e.BestCandidateID}));
    intent.BestPeerCertSHA256.assign(e.BestPeerCertSHA256);
    intent.RendezvousLeaseID.assign(e.RendezvousLeaseID);
    intent.RelayNodeID.assign(e.RelayNodeID);
    intent.RelayEndpoint.assign(e.RelayEndpoint);
    intent.ControlPlaneOnly = e.RelayControl;
    intent.RecoverySeed = c.RecoverySeed || e.RecoverySeed;
    intent.Priority = c.Priority;
    intent.GeneratedAt = now;
    // The cache knows whether its entry's endpoint has a private host; the
    // candidate's endpoint is that one trimmed unless the plan came from elsewhere.
    std::optional<bool> privateHost;
    // The stored answer belongs to the cache entry's endpoint, so it is used only when the intent
    // has that same address; otherwise classify parses the intent's own.
    if (rows && found && intent.Endpoint == TrimSpace(found->Endpoint)) {
      const std::vector<PeerCacheEntry>& all = rows->View().Entries;
      // The row index is the entry's offset in the cache's list, so `found` has to point into the
      // list of `rows` itself, not to a copy.
      privateHost =
          rows->PlanRows()[static_cast<std::size_t>(found - all.data())].PrivateEndpointHost;
    }
    PeerTransportClass cls = classify(intent, preferredRegion, privateHost);
    intent.TransportMode.assign(cls.Mode);
    intent.RequiresRendezvous = cls.RequiresRendezvous;
    intent.DirectCandidate = cls.DirectCandidate;
    // Runs after classification because only a mode that needs a relay asks for a lease. If none
    // qualifies, the intent keeps its mode and RequiresRendezvous stays true.
    if (intent.RequiresRendezvous) {
      if (auto lease = rendezvousLeaseForPeer(leases, intent.NodeID, now)) {
        applyRendezvousLease(intent, *lease);
      }
    }
  }
  // Drops slots left from a longer earlier plan: with 10 old intents and 7 new ones, the last 3
  // go.
  plan.Intents.resize(made);
  // Highest priority first, and equal priorities by ascending node id.
  auto before = [](const PeerConnectionIntent& a, const PeerConnectionIntent& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.NodeID < b.NodeID;
  };
  // A recovery plan lists its peers in this order already; moving intents
  // through a sort then only costs.
  if (!std::is_sorted(plan.Intents.begin(), plan.Intents.end(), before)) {
    if (kept) {
      // The entries follow their intents.
      std::vector<std::size_t> order(plan.Intents.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts indexes instead of intents, so that one permutation can be applied to both lists.
      // The comparison reads the intents, so none may be moved until the sort is done.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return before(plan.Intents[a], plan.Intents[b]);
      });
      std::vector<PeerConnectionIntent> intents;
      std::vector<const PeerCacheEntry*> entries;
      intents.reserve(order.size());
      entries.reserve(order.size());
      for (std::size_t i : order) {
        intents.push_back(std::move(plan.Intents[i]));
        entries.push_back((*kept)[i]);
      }
      plan.Intents = std::move(intents);
      *kept = std::move(entries);
    } else {
      std::stable_sort(plan.Intents.begin(), plan.Intents.end(), before);
    }
  }
  plan.Mode = recovery.Mode;
  plan.IntentCount = static_cast<std::int64_t>(plan.Intents.size());
  plan.GeneratedAt = now;
  // Counted last, when leases have settled the modes. An intent that started as "relay_required"
  // and got a lease counts under "relay_control".
  for (const PeerConnectionIntent& intent : plan.Intents) countIntent(plan, intent);
}

// planIntents into a new plan.
template <class... Args>
PeerConnectionIntentPlan newPlan(Args&&... args) {
  PeerConnectionIntentPlan plan;
  planIntents(plan, std::forward<Args>(args)...);
  return plan;
}

}  // namespace

PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerCacheSnapshot& cache,
                                                   const PeerRecoveryPlan& recovery,
                                                   const std::vector<PeerRendezvousLease>& leases,
                                                   std::string_view preferredRegion,
                                                   const Time& now) {
  // Only the plan's peers are looked up: index those and walk the cache once
  // (the last entry of an id wins).
  std::unordered_map<std::string_view, const PeerCacheEntry*> entries;
  entries.reserve(recovery.Candidates.size());
  // The keys are views of the candidates' ids, so `recovery` has to outlive the map. The null
  // marks a peer that is wanted but not yet found, and it stays null if the cache lacks that peer.
  for (const PeerRecoveryCandidate& c : recovery.Candidates) entries.emplace(c.NodeID, nullptr);
  if (!entries.empty()) {
    for (const PeerCacheEntry& e : cache.Entries) {
      if (TrimSpace(e.NodeID).empty()) continue;
      // Overwriting on each match is what makes the last entry win; peers outside the plan are
      // passed over.
      if (auto it = entries.find(e.NodeID); it != entries.end()) it->second = &e;
    }
  }
  return newPlan(recovery, leases, preferredRegion, now,
                 [&](std::string_view id) -> const PeerCacheEntry* {
                   auto it = entries.find(id);
                   return it == entries.end() ? nullptr : it->second;
                 });
}

PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerCache& cache,
                                                   const PeerRecoveryPlan& recovery,
                                                   const std::vector<PeerRendezvousLease>& leases,
                                                   std::string_view preferredRegion,
                                                   const Time& now) {
  // An unordered cache takes the snapshot walk. The ordered path looks up each peer directly and
  // also hands over the cache, so classification can use its stored private-host answers.
  if (!cache.Ordered()) {
    return PlanPeerConnectionIntents(cache.View(), recovery, leases, preferredRegion, now);
  }
  // One entry per id: the index finds the one the walk would.
  return newPlan(
      recovery, leases, preferredRegion, now, [&](std::string_view id) { return cache.Find(id); },
      nullptr, &cache);
}

PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerCache& cache,
                                                   const PeerRecoveryPlan& recovery,
                                                   const std::vector<PeerRendezvousLease>& leases,
                                                   std::string_view preferredRegion,
                                                   const Time& now,
                                                   std::vector<const PeerCacheEntry*>& entries) {
  PeerConnectionIntentPlan plan;
  // Starts from an empty plan, so nothing is reused; `entries` is refilled, not appended to.
  PlanPeerConnectionIntents(cache, recovery, leases, preferredRegion, now, entries, plan);
  return plan;
}

void PlanPeerConnectionIntents(const PeerCache& cache, const PeerRecoveryPlan& recovery,
                               const std::vector<PeerRendezvousLease>& leases,
                               std::string_view preferredRegion, const Time& now,
                               std::vector<const PeerCacheEntry*>& entries,
                               PeerConnectionIntentPlan& plan) {
  if (!cache.Ordered()) {
    // The plan takes the last entry of a repeated id, Find the first.
    plan = PlanPeerConnectionIntents(cache.View(), recovery, leases, preferredRegion, now);
    entries.clear();
    entries.reserve(plan.Intents.size());
    // The intents are already sorted here, so looking them up in turn keeps entry i with intent i.
    // The pointers lead into the cache and are valid only as long as its entries are.
    for (const PeerConnectionIntent& intent : plan.Intents) {
      entries.push_back(cache.Find(intent.NodeID));
    }
    return;
  }
  // Here the entries are collected during planning and reordered together with the intents, so no
  // second lookup is needed.
  planIntents(
      plan, recovery, leases, preferredRegion, now,
      [&](std::string_view id) { return cache.Find(id); }, &entries, &cache);
}

}  // namespace qim::mesh
