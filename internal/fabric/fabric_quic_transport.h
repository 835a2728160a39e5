// QUICFabricTransport: the one shared QUIC carrier of the process.
//
// It dials peers with the ALPN "qim-fabric-data-session-v1", checks a pinned
// SHA-256 of the peer's leaf certificate, keeps one pooled connection per
// (peer, endpoint, pin), and opens one bidirectional stream per fabric
// session. Targets with a blank peer id or endpoint get an unpooled
// connection that lives exactly as long as its one session.
//
// One dial per pool key at a time: concurrent first sessions to a peer wait
// for the dial under way (each within its own deadline) and share its
// connection or its error. A dial the peer refuses for capacity is tried
// again after a jittered backoff (20 ms doubling to 1 s) within the caller's
// deadline (one handshake time-out without one).
//
// A pooled connection's session slots are shared by the upstreams they are
// opened for (FabricUpstreamScope: the peer a relay forwards for; the
// node's own sends are one upstream): below the bound any upstream gets a
// slot; at it a waiting upstream holding fewest gets the next one freed, and
// past a short wait the upstream holding the most gives one up, unless it
// is the caller's own (then the caller is refused).
//
// Thread-safety: all operations may be called from any thread. One mutex
// guards the pool, the dials under way, the counters and the two limits; it
// is never held across a dial or a stream opening.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/fabric/fabric_transport.h"
#include "internal/platform/chan.h"
#include "internal/platform/quic/config.h"

namespace qim::mesh {

inline constexpr const char* FabricQUICALPN = "qim-fabric-data-session-v1";
inline constexpr std::chrono::seconds defaultQUICFabricConnIdleTTL{300};
inline constexpr int defaultQUICFabricMaxStreamsPerConn = 64;

// "quic fabric stream limit reached"; compared through any wrapping.
extern const Error errQUICFabricStreamLimitReached;

// True when a dial was refused by the peer's listener for capacity (QUIC
// CONNECTION_REFUSED): the peer is busy, not failed. Callers back off and
// retry; they do not quarantine the endpoint or count a connect failure.
bool isFabricCapacityRefusal(const Error& err);

// Counters since creation.
struct QUICFabricTransportStats {
  std::uint64_t Opens = 0;
  std::uint64_t Reuses = 0;
  std::uint64_t OpenFailures = 0;
  std::uint64_t ClosedEvicted = 0;
  std::uint64_t CloseAllCalls = 0;
  std::uint64_t IdleEvicted = 0;
  std::uint64_t StreamOpens = 0;
  std::uint64_t StreamCloses = 0;
  std::uint64_t StreamLimitRejects = 0;
};

struct QUICFabricConnSnapshot {
  std::string PeerID;
  std::string Endpoint;
  std::string CertSHA256;
  std::int64_t ActiveStreams = 0;
  std::int64_t MaxStreams = 0;
  std::int64_t CapacityPressurePercent = 0;
  bool Saturated = false;
  std::int64_t LastUsedUnixSec = 0;
};

struct QUICFabricTransportSnapshot {
  std::string SchemaVersion = "qim.quic_fabric_transport.v1";
  std::int64_t ActiveCount = 0;
  std::int64_t ActiveStreams = 0;
  std::int64_t MaxStreamsPerConn = 0;
  std::int64_t SaturatedConnections = 0;
  std::int64_t CapacityPressurePercent = 0;
  std::vector<QUICFabricConnSnapshot> Connections;
  QUICFabricTransportStats Stats;
};

// Report JSON: keys in field order, "connections" omitted when empty.
std::string QUICFabricTransportStatsJSON(const QUICFabricTransportStats& s);
std::string QUICFabricTransportSnapshotJSON(const QUICFabricTransportSnapshot& s);

// Trims blanks, lower-cases, deletes every "sha256:" and ":".
std::string normalizeCertSHA256(std::string_view pin);
// Trims the endpoint and removes one leading "quic://" in any letter case.
// The carrier choice and Connect share this so "QUIC://h:1" dials as "h:1".
std::string normalizeQUICFabricEndpoint(std::string_view endpoint);
// Peer id, NUL, endpoint, NUL, normalised pin; empty when peer or endpoint is blank.
std::string quicFabricConnKey(const FabricTransportTarget& target);
struct QUICFabricConnKeyParts {
  std::string PeerID, Endpoint, CertSHA256;
};
QUICFabricConnKeyParts parseQUICFabricConnKey(std::string_view key);

class QUICFabricTransport final : public FabricTransport {
 public:
  using WallClock = std::chrono::system_clock;

  // IdleTTL 5 minutes, MaxStreamsPerConn 64, empty pool.
  explicit QUICFabricTransport(std::optional<platform::quic::Config> config = std::nullopt);
  // Every session holds its owning transport: the pooled connections close
  // (0 "closed") once this handle and every session it made are gone.
  ~QUICFabricTransport() override;
  QUICFabricTransport(const QUICFabricTransport&) = delete;
  QUICFabricTransport& operator=(const QUICFabricTransport&) = delete;

  // A session on its own stream; its frames are read on the threads that
  // wait for them (Receive, Frames, Errors), so it owns no thread. The
  // target's Timeout bounds the wait for each frame while someone waits; a
  // session nobody reads learns of its stream's end at its next wait or
  // send, and holds its slot until then or its Close. A connection that
  // carries its limit of sessions makes the caller wait up to 2 s (within
  // its context) for a slot before another upstream's session gives way or
  // the caller gets errQUICFabricStreamLimitReached (see above); a session
  // that gave way ends with that error at its next wait or send. A
  // new stream waits for the peer's stream credit (within the context and
  // the target's Timeout, 10 s without one). Never throws: a
  // session that cannot be made is an error, with its stream reset and its
  // slot released.
  Result<std::shared_ptr<FabricTransportSession>> Connect(
      const Context& ctx, const FabricTransportTarget& target) override;
  // Closes every pooled connection with 0 "closed" and lets the client
  // endpoint go (its loop threads and sockets end now, not when the last
  // holder of this transport lets go of it); the transport stays usable and
  // its next dial makes a new endpoint. Sessions on them end at their next
  // wait or send.
  Status Close() override;

  // The pool report; prunes idle entries and drops ended ones first.
  QUICFabricTransportSnapshot Snapshot();
  QUICFabricTransportStats Stats() const;

  // Limits; zero or less means the default. Safe while in use; the stream
  // limit applies to connections pooled from then on.
  void SetIdleTTL(std::chrono::nanoseconds ttl);
  void SetMaxStreamsPerConn(int n);
  std::chrono::nanoseconds IdleTTL() const;
  int MaxStreamsPerConn() const;

  // For tests: the clock for last-used times and idle pruning.
  void SetClockForTest(std::function<WallClock::time_point()> now);
  // For tests: runs after a pooled dial succeeded, before its connection is pooled
  // and handed to the callers waiting for it.
  void SetAfterDialHookForTest(std::function<void()> hook);
  // For tests: runs once the stream is open, before the session is made (may throw).
  void SetBeforeSessionHookForTest(std::function<void()> hook);

  struct Core;

 private:
  Result<std::shared_ptr<FabricTransportSession>> connect(const Context& ctx,
                                                          const FabricTransportTarget& target);

  std::shared_ptr<Core> core_;
};

// An absent transport reports only the schema version.
QUICFabricTransportSnapshot SnapshotOf(QUICFabricTransport* transport);

}  // namespace qim::mesh

namespace qim::mesh {

// The carrier for a target and the target adjusted for it: the label is the
// target's Transport trimmed and lower-cased; a "quic://" endpoint prefix (in
// any letter case) is removed and, with an empty label, gives the label
// "quic". The eight QUIC labels get `quicTransport`, or a new transport of
// their own when none is given (such callers share no pool). Any other label
// fails with "unsupported fabric transport %q: quic is required", quoting the
// Transport text as given. The adjusted target is returned in both cases.
struct FabricTransportChoice {
  std::shared_ptr<FabricTransport> Transport;  // empty on failure
  FabricTransportTarget Target;
  std::optional<Error> Err;
};
FabricTransportChoice FabricTransportForTarget(const FabricTransportTarget& target,
                                               std::shared_ptr<QUICFabricTransport> quicTransport);

// True for the eight QUIC transport labels (after trimming and lower-casing).
bool fabricTransportLabelIsQUIC(std::string_view label);

}  // namespace qim::mesh
