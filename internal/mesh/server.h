// The mesh server record: what this node does with mesh messages other
// nodes send it, and the HTTP surface it serves on its mesh listener.
//
// Production forwarding: `ForwardProduction` checks a production envelope
// that arrived from the previous hop, records it, and either hands it over
// (this node is the destination) or passes it to the next hop and returns
// that hop's answer.
//
//   Server s{.Local = local, .ProductionForwardingEnabled = true,
//            .ProductionForwardTransport = transport, .ProductionRoutes = routes};
//   Result<ProductionForwardResult> r = s.ForwardProduction(streamCtx, envelope);
//
// Errors, returned unchanged so the QUIC fabric server sends their text to
// the previous hop: ErrForwardDisabled; the two envelope checks' errors
// (production_envelope.h, production_route_config.h); ErrForwardObservationFailed
// and ErrForwardDeliveryFailed (the callback's own error is not passed on);
// ErrLoopDetected, ErrForwardRuntimeUnavailable and ErrTTLExhausted for an
// envelope in transit; the transport's error for the next hop. Nothing is
// retried here: retries over other routes happen inside the transport.
//
// The context is the request stream's: when the previous hop gives up on
// the request (resets or stops its stream, or the connection ends) the
// forward to the next hop ends with it.
//
// The HTTP surface: `Handler()` builds the multiplexer the mesh listener
// serves, from a private copy of the record:
//
//   "/mesh/v1/health"            always          peer health (HealthMessage -> HealthAck)
//   "/mesh/v1/forward"           always          405 / 410: forwarding runs over QUIC only
//   "/mesh/v1/synthetic/probe"   always          405 / 410: probes run over QUIC only
//   "/mesh/v1/remote-workspace/adapter-sessions/"
//                                RemoteWorkspaceFrameSink set: the adapter-session API
//   "/api/v1/clusters/"          VPNPacketIngress set or BackendProxyBaseURL non-empty:
//                                the cluster API dispatcher
//   "/api/v1/", "/api/v1",       BackendProxyBaseURL non-empty: the backend proxy
//   "/downloads/", "/downloads"
//
// The dispatcher tries, in order, the remote-workspace service-channel route
// (remote_workspace_ingress.h), the service-channel VPN packet routes and the direct
// VPN packet routes (both only with a VPNPacketIngress, vpn_packet_http.h);
// any other path goes to the backend proxy, or gets 404 "404 page not found"
// without one. The multiplexer cleans paths first: a path with ".", ".." or
// "//" is redirected (301) to its clean form and reaches no handler.
//
// The backend proxy (platform/http/reverse_proxy.h) sends each request to the
// base URL's scheme and host, with the path and query the client sent (the
// base URL's own path is not prefixed), "X-QIM-Entry-Node" and
// "X-QIM-Entry-Cluster" set to `Local`'s ids in place of any the client sent,
// and streams the answer back; 502 with an empty body when the control plane
// cannot be reached, when the request's Host is the base URL's host itself
// (the request would loop back here) and for a protocol upgrade (not
// relayed). A base URL without a scheme or host makes every proxied request
// 503 "backend proxy misconfigured". Nothing is logged.
//
// Thread-safety: the record is read-only once built; ForwardProduction and
// the HTTP handlers run on many tasks at once, so the callbacks, the
// transport and the ingress must be safe for parallel use. A callback that
// throws is contained: it counts as a failed observation or delivery; a
// logger that throws loses that record. A configuration refresh builds a new
// record and a new multiplexer; requests already running keep theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/mesh/production_transport.h"
#include "internal/mesh/service_channel.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/mesh/vpn_packet_websocket.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/production_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/mux.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/workspace/remote_workspace_sink.h"

namespace qim::mesh {

// Records each accepted envelope (the observation sink's Observe).
using ProductionEnvelopeObserver =
    std::function<Status(const Context&, const ProductionEnvelopeObservation&)>;
// Hands an envelope addressed to this node to its consumer.
using ProductionEnvelopeDelivery = std::function<Status(const Context&, const ProductionEnvelope&)>;

// One forwarding event, describing the envelope as this node received it.
// Every key but "occurred_at" is omitted when empty or zero.
struct ProductionForwardLogEntry {
  std::string Event = {};              // "event"
  std::string RouteID = {};            // "route_id"
  std::string MessageID = {};          // "message_id"
  std::string ClusterID = {};          // "cluster_id"
  std::string LocalNodeID = {};        // "local_node_id"
  std::string SourceNodeID = {};       // "source_node_id"
  std::string DestinationNodeID = {};  // "destination_node_id"
  std::string CurrentHopNodeID = {};   // "current_hop_node_id"
  std::string NextHopNodeID = {};      // "next_hop_node_id"
  std::string ChannelClass = {};       // "channel_class"
  std::string MessageType = {};        // "message_type"
  std::string Reason = {};             // "reason": failure text
  std::int64_t StatusCode = 0;         // "status_code": 200, 500 or 0
  std::int64_t TTL = 0;                // "ttl"
  std::int64_t HopCount = 0;           // "hop_count"
  std::int64_t RoutePathLength = 0;    // "route_path_length"
  std::int64_t VisitedCount = 0;       // "visited_count"
  std::int64_t PayloadLength = 0;      // "payload_length"
  Time OccurredAt = {};                // "occurred_at": UTC, always written

  bool operator==(const ProductionForwardLogEntry&) const = default;
};
void write_json(json::Writer& w, const ProductionForwardLogEntry& e);

// Receives one record per forwarding event.
using ProductionForwardLogger = std::function<void(const ProductionForwardLogEntry&)>;

// Event names of the forwarding log.
inline constexpr std::string_view ProductionForwardEventAccepted = "production_forward_accepted";
inline constexpr std::string_view ProductionForwardEventDelivered = "production_forward_delivered";
inline constexpr std::string_view ProductionForwardEventForwarded = "production_forward_forwarded";
inline constexpr std::string_view ProductionForwardEventRejected = "production_forward_rejected";

// The mesh protocol version of health messages and their answers.
inline constexpr std::string_view MeshControlProtocolVersion = "mesh-control-v1";
// Sent on every request this node makes to the control plane for a client.
inline constexpr std::string_view EntryNodeHeader = "X-QIM-Entry-Node";
inline constexpr std::string_view EntryClusterHeader = "X-QIM-Entry-Cluster";

// The body of a peer health request ("POST /mesh/v1/health"). The two
// optional numbers are left out unless set (a set 0 is written).
struct HealthMessage {
  std::string ProtocolVersion = {};               // "protocol_version"
  PeerIdentity From = {};                         // "from": the probing node
  PeerIdentity To = {};                           // "to": the node probed
  Time ObservedAt = {};                           // "observed_at"
  std::string LinkStatus = {};                    // "link_status"
  std::optional<std::int64_t> LatencyMs = {};     // "latency_ms"
  std::optional<std::int64_t> QualityScore = {};  // "quality_score"

  static constexpr std::string_view kGoType = "mesh.HealthMessage";
  bool operator==(const HealthMessage&) const = default;
};
void write_json(json::Writer& w, const HealthMessage& m);
Status read_json(const json::Value& v, HealthMessage& m, const json::Scope& at);

// The answer to an accepted health request.
struct HealthAck {
  std::string ProtocolVersion = {};  // "protocol_version"
  bool Accepted = false;             // "accepted"
  PeerIdentity By = {};              // "by": the answering node

  static constexpr std::string_view kGoType = "mesh.HealthAck";
  bool operator==(const HealthAck&) const = default;
};
void write_json(json::Writer& w, const HealthAck& a);
Status read_json(const json::Value& v, HealthAck& a, const json::Scope& at);

// The message warm-peer probing posts: this protocol version, the two
// identities unchanged, observed now (UTC), link status "reachable", latency
// and quality absent.
HealthMessage NewHealthMessage(const PeerIdentity& from, const PeerIdentity& to);

// A plain value record, filled by the mesh assembly; every callback, pointer
// and text may be absent.
struct Server {
  PeerIdentity Local = {};  // this node
  std::shared_ptr<::qim::mesh::SyntheticRuntime> SyntheticRuntime = {};
  bool ProductionForwardingEnabled = false;  // the production forwarding gate
  ::qim::mesh::ProductionEnvelopeObserver ProductionEnvelopeObserver = {};
  ::qim::mesh::ProductionEnvelopeDelivery ProductionEnvelopeDelivery = {};
  std::shared_ptr<::qim::mesh::ProductionForwardTransport> ProductionForwardTransport = {};
  ::qim::mesh::ProductionForwardLogger ProductionForwardLogger = {};
  bool DisableHTTPDataPlane = false;  // data plane over QUIC only
  // Service-channel access and violation records.
  FabricServiceChannelAccessLogger FabricServiceChannelLogger = {};
  // The remote-workspace adapter sink; when set, accepted probes are handed
  // to it and the adapter-session API is mounted (remote_workspace_ingress.h).
  std::shared_ptr<::qim::mesh::RemoteWorkspaceFrameSink> RemoteWorkspaceFrameSink = {};
  std::vector<SyntheticRoute> ProductionRoutes = {};  // routes every envelope is checked against
  // The client-side VPN packet path; when set, the VPN packet routes are served.
  std::shared_ptr<::qim::mesh::VPNPacketIngress> VPNPacketIngress = {};
  // The control plane's base URL as configured (ending with the API prefix).
  // Non-empty: the backend proxy is mounted, VPN packet routes may pass
  // requests on and service-channel tokens can be introspected.
  std::string BackendProxyBaseURL = {};
  // The bound on each call passed on to the control plane.
  std::chrono::milliseconds VPNPassOnTimeout = vpnPassOnCallTimeout;
  // The VPN WebSocket's ping interval (its read deadline is
  // vpnWebSocketReadDeadlinePings of them), and the discipline of the
  // upload lanes its uploads wait in for their sends. Shorter in tests.
  std::chrono::milliseconds VPNWebSocketPingInterval = vpnWebSocketPingInterval;
  vpnqueue::CoDelParams VPNWebSocketUploadQueue = {};
  // The VPN WebSocket places; null: the process's own (vpnWebSocketMaxPlaces).
  std::shared_ptr<::qim::mesh::VPNWebSocketPlaces> VPNWebSocketPlaces = {};
  std::string ClusterAuthorityPublicKey = {};  // base64 Ed25519 key of signed leases
  // Packets received for a download but not yet answered; one per process.
  std::shared_ptr<::qim::mesh::VPNPacketDownloadBacklog> VPNPacketDownloadBacklog = {};

  // Checks, records and delivers or forwards one envelope (see the file
  // comment). On error no result is returned.
  Result<ProductionForwardResult> ForwardProduction(const Context& ctx,
                                                    const ProductionEnvelope& envelope) const;

  // The HTTP surface (see the file comment), working on a copy of this record.
  std::shared_ptr<platform::http::ServeMux> Handler() const;

  // "/mesh/v1/health": 405 (empty) for a method other than POST; 400
  // "invalid health message" for a body that is no JSON health message
  // within 65536 bytes; 400 "unsupported mesh protocol version"; 403 with
  // the text of ErrClusterMismatch unless both cluster ids are non-empty and
  // equal; 403 with the text of ErrNodeMismatch for an empty "from" node or
  // a non-empty "to" node other than this one; else 200 with the HealthAck
  // as JSON ("application/json") and a line feed.
  void handleHealth(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // "/mesh/v1/forward": 405 (empty) for a method other than POST, else 410
  // "mesh data-plane forwarding requires QUIC fabric transport"; the body is
  // never read.
  void handleForward(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // "/mesh/v1/synthetic/probe": 405 (empty) for a method other than POST,
  // else 410 "mesh synthetic probes require QUIC fabric transport".
  void handleSyntheticProbe(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // The backend proxy for BackendProxyBaseURL (see the file comment).
  platform::http::HandlerPtr backendProxy() const;

 private:
  void logForward(std::string_view event, const ProductionEnvelope& envelope,
                  std::string_view reason, std::int64_t status) const;
};

// The copy a forwarding node passes on: current hop = the received next hop
// N, next hop = the entry after N in the route path (N itself when last; the
// destination without a path or when N is not in it), ttl one less, hop
// count one more (saturating), visited extended by `localNodeID`; all else unchanged.
ProductionEnvelope forwardedProductionEnvelope(const ProductionEnvelope& received,
                                               std::string_view localNodeID);

}  // namespace qim::mesh
