/*
 * Turns dial outcomes into running totals, last-event details and a per-endpoint table of capacity
 * events. The Observe methods write: a capacity event first passes through the general failure
 * path, then updates the table under its mutex and trims it. Two static readers take the results
 * out, one as pressure for scoring candidates, the other as a JSON object, and both accept a null
 * record. Totals and last-event fields are separate atomics, so a reader running beside a writer
 * can see one field updated and its neighbour not yet.
 */
#include "internal/node/vpndial/vpn_fabric_dial_stats.h"

#include <algorithm>
#include <set>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

// Stands in for a blank transport on capacity events only; a selection with a blank transport is
// labelled "quic" instead.
constexpr std::string_view kLegacyTransport = "legacy_peer_endpoint";

// Expects trimmed fields. Pruning recomputes the key from the stored counter, so the result must
// equal the map key under which that counter sits. With no endpoint id, transport "quic" and
// endpoint "host:443" give "quic|host:443".
std::string counterKey(const vpnFabricCapacityCounter& c) {
  if (!c.EndpointID.empty()) return c.EndpointID;
  return c.Transport + "|" + c.Endpoint;
}

}  // namespace

void write_json(json::Writer& w, const vpnFabricCapacityCounter& c) {
  json::ObjectWriter o(w);
  o.field_omitempty("endpoint_id", c.EndpointID)
      .field_omitempty("endpoint", c.Endpoint)
      .field_omitempty("transport", c.Transport)
      .field("count", c.Count)
      .field("last_seen_unix_sec", c.LastSeenUnixSec);
}

std::shared_ptr<vpnFabricSessionDialStats> newVPNFabricSessionDialStats() {
  return std::make_shared<vpnFabricSessionDialStats>();
}

// The clock is a plain function object with no lock around it, so set it before other threads use
// the record. An empty function restores the system clock.
void vpnFabricSessionDialStats::SetClockForTest(std::function<std::int64_t()> nowUnixSec) {
  clock_ = std::move(nowUnixSec);
}

std::int64_t vpnFabricSessionDialStats::now() const {
  return clock_ ? clock_() : Time::now().unix_seconds();
}

// The total grows for every reason, including one that matches no branch; such a reason still
// becomes the last failure text.
void vpnFabricSessionDialStats::ObserveCandidateFailure(std::string_view reason) {
  ++CandidateFailures;
  const std::string r(strings::TrimSpace(reason));
  if (r == "capacity_limited") {
    ++CapacityLimited;
  } else if (r == "stream_open_failed") {
    ++StreamOpenFailures;
  } else if (r == "session_open_failed") {
    ++SessionOpenFailures;
  } else if (r == "transport_select_failed") {
    ++TransportFailures;
  }
  LastFailureReason.store(r);
  LastFailureUnixSec = now();
}

// Already records the candidate failure, so a caller that also reports "capacity_limited" for the
// same event would count it twice.
void vpnFabricSessionDialStats::ObserveCapacityLimited(const mesh::FabricTransportTarget& target) {
  ObserveCandidateFailure("capacity_limited");
  const std::string endpoint(strings::TrimSpace(target.Endpoint));
  std::string transport(strings::TrimSpace(target.Transport));
  if (transport.empty()) transport = std::string(kLegacyTransport);
  // Read before the mutex is taken, so a replaced clock never runs under the lock.
  const std::int64_t t = now();
  LastCapacityEndpoint.store(endpoint);
  LastCapacityTransport.store(transport);
  LastCapacityUnixSec = t;
  vpnFabricCapacityCounter fresh{.EndpointID = std::string(strings::TrimSpace(target.EndpointID)),
                                 .Endpoint = endpoint,
                                 .Transport = transport};
  std::lock_guard lk(capacityMu);
  // A new key starts with a count of 0, so its first event leaves it at 1.
  vpnFabricCapacityCounter& c = capacityByEndpoint[counterKey(fresh)];
  // Rewritten on each event, so an endpoint id that reappears with another address or transport
  // keeps its count but shows the latest details.
  c.EndpointID = fresh.EndpointID;
  c.Endpoint = fresh.Endpoint;
  c.Transport = fresh.Transport;
  ++c.Count;
  c.LastSeenUnixSec = t;
  // Must come last: pruning may erase the very entry that c refers to.
  pruneCapacityCountersLocked(vpnFabricCapacityCounterLimit);
}

// Leaves the candidate failure total alone, but replaces the last reason left by the individual
// candidates.
void vpnFabricSessionDialStats::ObserveAllCandidatesFailed() {
  ++AllCandidatesFailed;
  LastFailureReason.store("all_candidates_failed");
  LastFailureUnixSec = now();
}

void vpnFabricSessionDialStats::ObserveSelected(const mesh::FabricTransportTarget& target) {
  ++Selected;
  std::string label(strings::TrimSpace(target.Transport));
  if (label.empty()) label = "quic";
  LastTransport.store(label);
  LastEndpoint.store(std::string(strings::TrimSpace(target.Endpoint)));
  LastSelectedUnixSec = now();
  if (mesh::fabricTransportLabelIsQUIC(label)) ++QUICSelected;
  if (!strings::TrimSpace(target.PeerCertSHA256).empty()) ++PinnedCertSelected;
}

// Sorts pointers to the map's own entries, which stay valid because nothing is erased until the
// surviving keys have been copied. The early return also guarantees that the loop over maxEntries
// stays inside the sorted list. With 33 counters and a limit of 32, exactly one is erased.
void vpnFabricSessionDialStats::pruneCapacityCountersLocked(size_t maxEntries) {
  if (capacityByEndpoint.size() <= maxEntries) return;
  std::vector<const vpnFabricCapacityCounter*> order;
  order.reserve(capacityByEndpoint.size());
  for (const auto& [key, c] : capacityByEndpoint) order.push_back(&c);
  // Full ties keep the map's key order, so the choice of survivors is repeatable.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->LastSeenUnixSec != b->LastSeenUnixSec) return a->LastSeenUnixSec > b->LastSeenUnixSec;
    if (a->Count != b->Count) return a->Count > b->Count;
    return a->Endpoint < b->Endpoint;
  });
  std::set<std::string> keep;
  for (size_t i = 0; i < maxEntries; ++i) keep.insert(counterKey(*order[i]));
  std::erase_if(capacityByEndpoint, [&](const auto& kv) { return !keep.contains(kv.first); });
}

// Stale counters are skipped here, not erased, so they still appear in the report. With a maxAge
// of 120 and a clock at 1000, a counter last seen at 880 is 120 seconds old and passes, while one
// seen at 879 is left out.
std::optional<mesh::EndpointCandidateCapacityPressures>
vpnFabricSessionDialStats::capacityPressureForScoring(const vpnFabricSessionDialStats* s,
                                                      std::chrono::seconds maxAge) {
  if (!s) return std::nullopt;
  const std::int64_t t = s->now();
  mesh::EndpointCandidateCapacityPressures out;
  std::lock_guard lk(s->capacityMu);
  for (const auto& [key, c] : s->capacityByEndpoint) {
    const std::string id(strings::TrimSpace(c.EndpointID));
    // Results are keyed by endpoint id, so a counter stored under transport and endpoint has
    // nothing to be matched by.
    if (id.empty() || c.Count <= 0) continue;
    if (maxAge.count() > 0 && c.LastSeenUnixSec != 0 && t - c.LastSeenUnixSec > maxAge.count()) {
      continue;
    }
    out[id] = {.EndpointID = c.EndpointID, .Count = c.Count, .LastSeenUnixSec = c.LastSeenUnixSec};
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Copies under the lock and sorts after releasing it, which keeps writers waiting only for the
// copy.
std::vector<vpnFabricCapacityCounter> vpnFabricSessionDialStats::capacityCountersSnapshot(
    size_t maxEntries) const {
  std::vector<vpnFabricCapacityCounter> out;
  {
    std::lock_guard lk(capacityMu);
    out.reserve(capacityByEndpoint.size());
    for (const auto& [key, c] : capacityByEndpoint) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.LastSeenUnixSec != b.LastSeenUnixSec) return a.LastSeenUnixSec > b.LastSeenUnixSec;
    if (a.Count != b.Count) return a.Count > b.Count;
    if (a.EndpointID != b.EndpointID) return a.EndpointID < b.EndpointID;
    return a.Endpoint < b.Endpoint;
  });
  if (maxEntries > 0 && out.size() > maxEntries) out.resize(maxEntries);
  return out;
}

// Takes no lock itself; the capacity snapshot locks the mutex internally, and since that mutex is
// not recursive, holding it around this call would deadlock.
std::optional<json::Object> vpnFabricSessionDialStats::Report(const vpnFabricSessionDialStats* s,
                                                              const Time& at) {
  if (!s) return std::nullopt;
  auto of = [](const auto& v) { return json::Any::of(v); };
  json::Object r{
      {"schema_version", of(std::string("qim.vpn_fabric_session_dial_stats.v1"))},
      {"observed_at", of(at.is_zero() ? at : at.utc())},
      {"attempts", of(s->Attempts.load())},
      {"selected", of(s->Selected.load())},
      {"candidate_failures", of(s->CandidateFailures.load())},
      {"transport_failures", of(s->TransportFailures.load())},
      {"session_open_failures", of(s->SessionOpenFailures.load())},
      {"stream_open_failures", of(s->StreamOpenFailures.load())},
      {"capacity_limited", of(s->CapacityLimited.load())},
      {"all_candidates_failed", of(s->AllCandidatesFailed.load())},
      {"quic_selected", of(s->QUICSelected.load())},
      {"pinned_cert_selected", of(s->PinnedCertSelected.load())},
      {"last_selected_unix_sec", of(s->LastSelectedUnixSec.load())},
      {"last_capacity_unix_sec", of(s->LastCapacityUnixSec.load())},
      {"last_failure_unix_sec", of(s->LastFailureUnixSec.load())},
      {"capacity_pressure", of(s->capacityCountersSnapshot(vpnFabricCapacityCounterLimit))},
  };
  const std::pair<const char*, const vpnFabricAtomicText*> texts[] = {
      {"last_transport", &s->LastTransport},
      {"last_endpoint", &s->LastEndpoint},
      {"last_capacity_endpoint", &s->LastCapacityEndpoint},
      {"last_capacity_transport", &s->LastCapacityTransport},
      {"last_failure_reason", &s->LastFailureReason},
  };
  // Texts that are still empty are left out, whereas numeric fields appear even at 0.
  for (const auto& [key, text] : texts) {
    if (std::string v = text->load(); !v.empty()) r[key] = of(v);
  }
  return r;
}

}  // namespace qim::node_agent
