// What the VPN fabric-session dialer did: dials, selections, candidate
// failures by reason, and per endpoint how often a pooled QUIC connection
// had no free stream slot. The capacity counters feed the next ranking of
// endpoint candidates as capacity pressure; the whole record goes into the
// heartbeat under "dial_stats".
//
// Counter key: the trimmed endpoint id; without one, the transport label,
// "|" and the endpoint (such counters are reported but never reach the
// ranking). At most 32 counters are kept: past that the one seen longest ago
// (then the lowest count, then the endpoint) goes.
//
// Thread-safety: the counters and texts are atomic; the capacity counters
// are guarded by their own mutex, never held across a call out. A report
// reads the counters one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/fabric_transport.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::node_agent {

inline constexpr size_t vpnFabricCapacityCounterLimit = 32;
inline constexpr std::chrono::seconds vpnFabricCapacityPressureMaxAge{120};

// One endpoint's capacity events (also a "capacity_pressure" entry).
struct vpnFabricCapacityCounter {
  std::string EndpointID = {};       // "endpoint_id", omitted when empty
  std::string Endpoint = {};         // "endpoint", omitted when empty
  std::string Transport = {};        // "transport", omitted when empty
  std::int64_t Count = 0;            // "count"
  std::int64_t LastSeenUnixSec = 0;  // "last_seen_unix_sec"

  bool operator==(const vpnFabricCapacityCounter&) const = default;
};
void write_json(json::Writer& w, const vpnFabricCapacityCounter& c);

// A text read and written whole without a lock.
class vpnFabricAtomicText {
 public:
  void store(std::string v) { v_.store(std::make_shared<const std::string>(std::move(v))); }
  std::string load() const {
    auto p = v_.load();
    return p ? *p : std::string();
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

class vpnFabricSessionDialStats {
 public:
  std::atomic<std::int64_t> Attempts{0};
  std::atomic<std::int64_t> Selected{0};
  std::atomic<std::int64_t> CandidateFailures{0};
  std::atomic<std::int64_t> TransportFailures{0};
  std::atomic<std::int64_t> SessionOpenFailures{0};
  std::atomic<std::int64_t> StreamOpenFailures{0};
  std::atomic<std::int64_t> CapacityLimited{0};
  std::atomic<std::int64_t> AllCandidatesFailed{0};
  std::atomic<std::int64_t> QUICSelected{0};
  std::atomic<std::int64_t> PinnedCertSelected{0};
  vpnFabricAtomicText LastTransport;
  vpnFabricAtomicText LastEndpoint;
  vpnFabricAtomicText LastCapacityEndpoint;
  vpnFabricAtomicText LastCapacityTransport;
  vpnFabricAtomicText LastFailureReason;
  std::atomic<std::int64_t> LastSelectedUnixSec{0};
  std::atomic<std::int64_t> LastCapacityUnixSec{0};
  std::atomic<std::int64_t> LastFailureUnixSec{0};

  // One failed candidate; "capacity_limited", "stream_open_failed",
  // "session_open_failed" and "transport_select_failed" (trimmed) also count
  // under their own counter.
  void ObserveCandidateFailure(std::string_view reason);
  // A candidate failure "capacity_limited" and the target's counter.
  void ObserveCapacityLimited(const mesh::FabricTransportTarget& target);
  // A dial in which every target failed.
  void ObserveAllCandidatesFailed();
  // A selection: the label (or "quic"), the endpoint, QUIC and pinned counts.
  void ObserveSelected(const mesh::FabricTransportTarget& target);

  // Pressure by trimmed endpoint id of the counters with an endpoint id, a
  // count and a last sighting no more than `maxAge` ago (0 or less: any; a
  // counter without a time always passes); none when no entry is left or
  // the record is missing.
  static std::optional<mesh::EndpointCandidateCapacityPressures> capacityPressureForScoring(
      const vpnFabricSessionDialStats* s, std::chrono::seconds maxAge);
  // Copies, last seen first, then higher count, endpoint id, endpoint; at
  // most `maxEntries` (all when 0).
  std::vector<vpnFabricCapacityCounter> capacityCountersSnapshot(size_t maxEntries) const;
  // "qim.vpn_fabric_session_dial_stats.v1" at `at` (in UTC; the zero time
  // stays the zero time); none for a missing record.
  static std::optional<json::Object> Report(const vpnFabricSessionDialStats* s, const Time& at);

  // For tests: the clock in Unix seconds.
  void SetClockForTest(std::function<std::int64_t()> nowUnixSec);
  // Keeps the first `maxEntries` counters in the prune order. Caller holds
  // capacityMu.
  void pruneCapacityCountersLocked(size_t maxEntries);

 private:
  std::int64_t now() const;

  std::function<std::int64_t()> clock_;
  mutable std::mutex capacityMu;
  std::map<std::string, vpnFabricCapacityCounter> capacityByEndpoint;
};

// A record with zero counters and no capacity counter.
std::shared_ptr<vpnFabricSessionDialStats> newVPNFabricSessionDialStats();

}  // namespace qim::node_agent
