// Mesh mode of the dev control plane: a chain of named nodes (a,b,c) that
// the control plane wires into a mesh as they show up.
//
// It learns each node's id when the node's enrollment is approved (matched by
// its node name), and the node's QUIC fabric address and certificate hash
// from the "quic" object of the heartbeat's "fabric_session_endpoint_report".
// After every change it hands each enrolled node's configuration to the
// MeshConfigService, which signs and serves it:
//   - routes "r-up" (first name to last, through every name between) and
//     "r-down" (the reverse), once every named node has enrolled in one
//     cluster: channels "vpn_packet", "fabric_control", "route_control",
//     expiring 24 h after they were built, max TTL 8;
//   - production forwarding on (unless turned off for the node);
//   - for every other node heard from (its QUIC address known): a peer
//     endpoint "quic://host:port" and one "direct_quic" candidate pinned to
//     its certificate by "tls_cert_sha256";
//   - "config_version" a hash of the rest of the configuration (route expiry
//     left out), so an unchanged mesh keeps its version.
// The heartbeat route answers with synthetic links on (see CoreRouteOptions).
//
// Peer discovery (off until use_advertised_candidates): each node's
// candidates are then the other nodes' own, as their heartbeats advertise
// them ("endpoint_candidates" of the "mesh_endpoint_report"), and tests add
// per node what the control plane would know besides (MeshNodeExtras):
// directory rows, recovery seeds, rendezvous leases with times relative to
// the build, peers left out, route path decisions; and routes beside the
// chain's (add_route).
//
//   MeshNodes mesh(mesh_config, {"a", "b", "c"});
//   mesh.attach(enrollment);
//   register_core_routes(cp, mesh.core_route_options());
//
// Thread-safety: every operation may be called from any thread, also while
// requests are served.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/enrollment_records.h"
#include "internal/client/mesh_config_records.h"
#include "internal/client/mesh_policy_records.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/enrollment.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::devcp {

inline constexpr std::string_view MeshRouteUp = "r-up";
inline constexpr std::string_view MeshRouteDown = "r-down";
inline constexpr std::string_view MeshRouteDownDirect = "r-down-direct";
inline constexpr std::chrono::hours MeshRouteLifetime{24};
inline constexpr std::int64_t MeshRouteMaxTTL = 8;
inline constexpr std::string_view MeshUpRouteRoute = "mesh_up_route";
inline constexpr std::string_view MeshConfigSchemaVersion = "qim.synthetic_mesh_config.v1";

// A rendezvous lease, by node names: the relay endpoint and the lease's pin
// ("tls_cert_sha256" of its metadata) are the relay's QUIC fabric address
// and certificate as last heard. Times are taken from the build time.
struct MeshLeaseSpec {
  std::string lease_id{};
  std::string peer{};
  std::string relay{};
  std::chrono::seconds issued{0};  // negative: in the past
  std::chrono::seconds expires{std::chrono::minutes(10)};
  bool control_plane_only = true;
  std::int64_t priority = 0;

  bool operator==(const MeshLeaseSpec&) const = default;
};

// What one node's configuration carries beyond the chain's peers and routes.
// Node ids in `directory` and `seeds` are given as names (an empty seed
// endpoint becomes the peer's "quic://" address); `path_decisions` is sent
// as given, with the cluster and local node filled in where empty.
struct MeshNodeExtras {
  std::vector<std::string> hidden_peers{};  // names: no endpoint or candidate for them
  std::vector<client::PeerDirectoryEntry> directory{};
  std::vector<client::PeerRecoverySeed> seeds{};
  std::vector<MeshLeaseSpec> leases{};
  std::optional<client::RoutePathDecisionReport> path_decisions{};

  bool operator==(const MeshNodeExtras&) const = default;
};

// What mesh mode knows of one named node.
struct MeshNode {
  std::string name{};
  std::string cluster_id{};       // empty until enrolled
  std::string node_id{};          // empty until enrolled
  std::string quic_addr{};        // "host:port", empty until a heartbeat reported it
  std::string tls_cert_sha256{};  // as reported with the address
  bool production_forwarding = true;
  // The candidates of the node's last "mesh_endpoint_report" (peer
  // discovery), dialable ones only, without their verification time.
  std::vector<client::PeerEndpointCandidate> advertised{};
  MeshNodeExtras extras{};

  bool operator==(const MeshNode&) const = default;
};

// "host:port" as peers dial it from here (an unspecified host on loopback,
// an IPv6 host in brackets); "" for an address of another form.
std::string MeshDialableAddr(std::string_view addr);

class MeshNodes {
 public:
  // `names`: the nodes in "r-up" order. `configs` must outlive this object.
  // `log` gets one line per node learned, endpoint heard and configuration
  // version handed out ("dev_control_plane_mesh_node ...", "dev_control_plane_mesh_config ..."),
  // and one whenever the sessions a node's VPN fabric-session carrier holds
  // per peer change as its heartbeats report them
  // ("dev_control_plane_vpn event=quic_sessions name=c node_id=... sessions=a:1,b:0";
  // peers by name where known, "-" for a carrier without connections).
  MeshNodes(MeshConfigService& configs, std::vector<std::string> names, LogFunc log = {});

  // "a,b,c" into its names, each trimmed. Errors: fewer than two names, a
  // blank name or a name given twice.
  static Result<std::vector<std::string>> parse_names(std::string_view list);

  // Learns node ids from `enrollment`'s approvals (replaces its approval
  // observer).
  void attach(EnrollmentService& enrollment);
  // Heartbeats answered with synthetic links on, each one read for the
  // node's QUIC endpoint.
  CoreRouteOptions core_route_options();

  // What the hooks call: an approved enrollment of `req.NodeName` as
  // `node_id` (names not in the chain are ignored), and a heartbeat body of
  // `node_id` (bodies that do not parse, carry no QUIC address, or an
  // address or certificate hash of another form than "host:port" and 64
  // hexadecimal digits, change nothing).
  void enrolled(const client::EnrollRequest& req, const std::string& node_id);
  void heartbeat(const std::string& cluster_id, const std::string& node_id, std::string_view body);

  // Turns production forwarding off (or on again) in the node's
  // configuration. Errors for a name not in the chain.
  Status set_production_forwarding(std::string_view name, bool on);
  // Serves the first-to-last route under `route_id` instead of "r-up" (same
  // path), so a running mesh sees its route set change. Errors for a blank
  // id or the reverse route's.
  Status set_up_route_id(std::string_view route_id);
  // Registers that as the route MeshUpRouteRoute on `cp`:
  //   PUT /dev/mesh/up-route   body: the new route id -> 204 (400 when unusable)
  Status register_routes(ControlPlane& cp);

  // Peer discovery on: candidates from the nodes' endpoint reports, each
  // address's host as dialed from here (an unspecified host on loopback);
  // with `loopback_only` a candidate on any other host is left out, so tests
  // dial nothing beyond loopback.
  void use_advertised_candidates(bool loopback_only = true);
  // Replaces what the node's configuration carries besides the chain.
  // Errors for a name not in the chain.
  Status set_extras(std::string_view name, MeshNodeExtras extras);
  // A route beside "r-up" and "r-down" along `path` (names, first the
  // source), with the same channels, lifetime and TTL, in every
  // configuration once all nodes enrolled. Errors for an unknown name or a
  // path shorter than two.
  Status add_route(std::string id, std::vector<std::string> path);
  // Also serves "r-down-direct" (last node straight to the first), listed
  // before "r-down", so the last node's VPN traffic goes to the first node
  // in one hop (a fabric session's next hop is then the entry).
  void set_direct_down(bool on);

  std::vector<MeshNode> nodes() const;
  std::optional<MeshNode> node(std::string_view name) const;
  // The configuration last handed to the service for the node (unsigned),
  // nullopt before it enrolled.
  std::optional<client::SyntheticMeshConfig> config(std::string_view name) const;

 private:
  MeshNode* find_locked(std::string_view name);
  client::SyntheticMeshConfig build_locked(const MeshNode& local, const Time& now) const;
  void publish_locked();
  const MeshNode* find_locked(std::string_view name) const;
  // Peer discovery (mesh_nodes_discovery.cc): the candidates of a
  // heartbeat body's endpoint report; the local node's extras added to `c`
  // (leases without times, so the version does not move with the clock);
  // then their times from `now`; whether `peer` is left out for `local`.
  static std::vector<client::PeerEndpointCandidate> advertised_candidates(
      const json::Value& body, const std::string& node_id, bool loopback_only);
  void add_discovery_locked(const MeshNode& local, client::SyntheticMeshConfig& c) const;
  static void set_lease_times_locked(const MeshNode& local, const Time& now,
                                     client::SyntheticMeshConfig& c);
  bool hidden_locked(const MeshNode& local, const MeshNode& peer) const;
  // "peer:sessions,..." of a "vpn_fabric_session_transport_report" ("-"
  // with no connection), "" when it carries no carrier snapshot.
  std::string vpn_quic_sessions_locked(const json::Value& report) const;

  MeshConfigService& configs_;
  const LogFunc log_;
  mutable std::mutex mu_;
  std::vector<MeshNode> nodes_;  // in "r-up" order
  bool advertised_ = false;
  bool loopback_only_ = true;
  bool direct_down_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> extra_routes_;  // by names
  std::string up_route_id_{MeshRouteUp};
  // The end every route is handed out with, the same to every node (see
  // build_locked).
  mutable Time routes_expire_at_{};
  std::map<std::string, client::SyntheticMeshConfig> published_;                // by name
  // Each node's VPN fabric-session carrier sessions per peer as last logged.
  std::map<std::string, std::string> vpn_quic_sessions_;  // by name
};

}  // namespace qim::devcp
