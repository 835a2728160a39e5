// The agent's only way to the control plane: one operation per control-plane
// call, each one HTTP request under the caller's context.
//
// Every call appends its path to the base URL (the configuration's
// BackendURL, already trimmed and without a trailing "/"). Nothing is
// retried, cached, queued or logged here, and no call carries a credential:
// a POST carries only "Content-Type" ("application/json", or
// "application/octet-stream" for the packet relay), a GET no header at all.
// The one exception is the operator's own: a base URL with user information
// ("https://user:password@host/...") makes libcurl send it as
// "Authorization: Basic" on every call.
//
// Replies: any status from 200 to 299 is success. Another status fails with
// "backend returned status <n>" without the body being read. Where a reply
// record is read, the first JSON value of the body is decoded (what follows
// is ignored): an empty body fails with "empty reply from control plane: EOF"
// (ErrEmptyReply), one cut short with "unexpected EOF", a record that does
// not fit with the decoder's error. A JSON reply body is read up to
// kMaxJSONReplyBytes; a longer one fails that call with ErrReplyTooLarge
// (the packet relay's replies keep their own limit, vpnPacketBatchMaxBytes).
//
// Redirects follow the HTTP client's rules, except for the two enrollment
// calls, whose body holds the join token: they follow a redirect only to the
// same scheme, host and port, and fail with the redirect's status otherwise.
// Failures to send (bad URL, refused connection, the 15 s whole-request
// time-out, a done context) are the HTTP client's errors. On error every
// other result is empty.
//
// Ids filled into a path (join request, cluster, node, VPN connection, lease,
// service type) are each sent as exactly one path segment: "/", "?", "#", "%",
// blanks, control and non-ASCII bytes are percent-encoded, and a segment that
// is exactly "." or ".." is sent as "%2E" / "%2E%2E", so an id can never
// reach another resource. Unreserved characters, sub-delimiters, ":" and "@"
// are sent as they are, so ordinary ids go out byte for byte.
//
// Thread-safety: a Client holds no mutable state besides the HTTP client's
// connection pool; every operation may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/enrollment_records.h"
#include "internal/client/heartbeat_records.h"
#include "internal/client/mesh_config_records.h"
#include "internal/client/packet_batch.h"
#include "internal/client/vpn_workload_records.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qim::platform::httpclient {
class Client;
}

namespace qim::client {

// Whole-request limit of every call: connecting, sending, redirects and
// reading the reply body. It bounds the packet relay's long polls too.
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};

// Most bytes read of a JSON reply body: far above the largest legitimate
// reply (a mesh configuration of about 1 MB), low enough that a faulty or
// hostile control plane cannot exhaust the agent's memory.
inline constexpr size_t kMaxJSONReplyBytes = 64 << 20;

// A JSON reply body longer than kMaxJSONReplyBytes:
// "control plane reply too large: more than 67108864 bytes".
extern const Error ErrReplyTooLarge;
// A success reply without a body where a record is read; wraps the decoder's
// "EOF": "empty reply from control plane: EOF".
extern const Error ErrEmptyReply;

class Client {
 public:
  // A client for `baseURL` with the default time-out (kRequestTimeout).
  explicit Client(std::string baseURL);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& baseURL() const { return baseURL_; }
  // Changes the whole-request time-out (tests shorten it).
  void setTimeout(std::chrono::milliseconds timeout);

  // POST "/node-agents/enroll"; the reply's status and raw join request.
  Result<EnrollResponse> Enroll(const Context& ctx, const EnrollRequest& req) const;
  // POST "/node-agents/enrollments/{joinRequestID}/bootstrap"; the reply's
  // status, raw join request and bootstrap (absent when missing).
  Result<EnrollmentBootstrapResponse> BootstrapEnrollment(
      const Context& ctx, std::string_view joinRequestID,
      const EnrollmentBootstrapRequest& req) const;
  // POST "/clusters/{clusterID}/nodes/{nodeID}/heartbeats"; the reply is
  // written into `out`, which is set to the zero record on any error.
  Status Heartbeat(const Context& ctx, std::string_view clusterID, std::string_view nodeID,
                   const HeartbeatRequest& req, HeartbeatResponse& out) const;
  // POST "/clusters/{clusterID}/nodes/{nodeID}/telemetry"; reply body not read.
  Status ReportTelemetry(const Context& ctx, std::string_view clusterID, std::string_view nodeID,
                         const TelemetryRequest& req) const;
  // POST "/clusters/{clusterID}/mesh/links"; reply body not read.
  Status ReportMeshLink(const Context& ctx, std::string_view clusterID,
                        const MeshLinkObservationRequest& req) const;
  // GET "/clusters/{clusterID}/nodes/{nodeID}/mesh/synthetic-config": the
  // record under "synthetic_mesh_config" with its exact bytes in Raw (a zero
  // record with an empty Raw when the key is missing).
  Result<qim::client::SyntheticMeshConfig> SyntheticMeshConfig(const Context& ctx,
                                                               std::string_view clusterID,
                                                               std::string_view nodeID) const;
  // GET "/clusters/{clusterID}/nodes/{nodeID}/workloads/desired": the list
  // under "desired_workloads" (empty when missing).
  Result<std::vector<DesiredWorkload>> DesiredWorkloads(const Context& ctx,
                                                        std::string_view clusterID,
                                                        std::string_view nodeID) const;
  // POST "/clusters/{clusterID}/nodes/{nodeID}/workloads/{serviceType}/status".
  Status ReportWorkloadStatus(const Context& ctx, std::string_view clusterID,
                              std::string_view nodeID, std::string_view serviceType,
                              const WorkloadStatusRequest& req) const;
  // GET "/clusters/{clusterID}/nodes/{nodeID}/vpn/assignments": the list
  // under "vpn_assignments" (empty when missing).
  Result<std::vector<NodeVPNAssignment>> NodeVPNAssignments(const Context& ctx,
                                                            std::string_view clusterID,
                                                            std::string_view nodeID) const;
  // POST ".../vpn/assignments/{vpnConnectionID}/status".
  Status ReportNodeVPNAssignmentStatus(const Context& ctx, std::string_view clusterID,
                                       std::string_view nodeID, std::string_view vpnConnectionID,
                                       const NodeVPNAssignmentStatusRequest& req) const;
  // POST ".../vpn/assignments/{vpnConnectionID}/lease/acquire": the lease
  // under "lease" (a zero lease when missing).
  Result<NodeVPNAssignmentLease> AcquireNodeVPNAssignmentLease(
      const Context& ctx, std::string_view clusterID, std::string_view nodeID,
      std::string_view vpnConnectionID, const NodeVPNAssignmentLeaseAcquireRequest& req) const;
  // POST ".../vpn/assignments/{vpnConnectionID}/lease/{leaseID}/renew" with
  // {"ttl_seconds": ttlSeconds}; reply body not read.
  Status RenewNodeVPNAssignmentLease(const Context& ctx, std::string_view clusterID,
                                     std::string_view nodeID, std::string_view vpnConnectionID,
                                     std::string_view leaseID, std::int64_t ttlSeconds) const;
  // POST "/clusters/{clusterID}/vpn-connections/{vpnConnectionID}/tunnel/gateway/packets?batch=true"
  // with the packet batch body. Empty packets are dropped; when none is left
  // nothing is sent and the call succeeds.
  Status SendVPNGatewayPacketBatch(const Context& ctx, std::string_view clusterID,
                                   std::string_view vpnConnectionID,
                                   std::span<const Packet> packets) const;
  // GET ".../tunnel/gateway/packets?batch=true&timeout_ms={wait in whole ms}".
  // 204 or an empty body gives no packets; at most vpnPacketBatchMaxBytes of
  // the body are read (a longer one is cut there, usually failing its last
  // item as truncated); a body that does not decode fails with the batch
  // errors of packet_batch.h.
  Result<std::vector<Packet>> ReceiveVPNGatewayPacketBatch(const Context& ctx,
                                                           std::string_view clusterID,
                                                           std::string_view vpnConnectionID,
                                                           std::chrono::nanoseconds wait) const;

 private:
  std::string baseURL_;
  std::unique_ptr<platform::httpclient::Client> http_;
};

// The Client for `baseURL` (the configuration's BackendURL).
Client New(std::string baseURL);

// One path segment for `id` (see the file comment): percent-encodes what
// would end or escape the segment, keeps ordinary ids byte for byte.
std::string escapePathSegment(std::string_view id);

}  // namespace qim::client
