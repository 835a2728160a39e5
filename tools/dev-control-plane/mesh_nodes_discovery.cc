// Peer discovery in mesh mode: candidates from the nodes' endpoint reports,
// and the directory rows, seeds, leases, hidden peers, path decisions and
// extra routes tests give (see mesh_nodes.h).
#include <algorithm>

#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "tools/dev-control-plane/mesh_nodes.h"

namespace qim::devcp {

namespace {

bool loopback_host(std::string_view hostport) {
  return hostport.starts_with("127.") || hostport.starts_with("[::1]:");
}

// The candidate's address with its host as dialed from here; "" when it is
// not of the form "[scheme://]host:port" or (with `loopback_only`) not on
// loopback.
std::string dialable_address(std::string_view address, bool loopback_only) {
  address = strings::TrimSpace(address);
  while (address.ends_with('/')) address.remove_suffix(1);
  std::string_view scheme;
  // The scheme is kept with its "://" so that it can be put back unchanged; an address without one
  // is returned without one.
  if (auto at = address.find("://"); at != std::string_view::npos) {
    scheme = address.substr(0, at + 3);
    address.remove_prefix(at + 3);
  }
  const std::string hostport = MeshDialableAddr(address);
  if (hostport.empty() || (loopback_only && !loopback_host(hostport))) return "";
  return std::string(scheme) + hostport;
}

// The result points into `extras`, so it holds only as long as that lease list is unchanged. With
// a repeated id the first lease wins.
const MeshLeaseSpec* lease_spec(const MeshNodeExtras& extras, std::string_view lease_id) {
  for (const MeshLeaseSpec& l : extras.leases)
    if (l.lease_id == lease_id) return &l;
  return nullptr;
}

}  // namespace

// Reads no member state; the caller passes the host filter in. A missing or mistyped section gives
// an empty list, the same result as a report without usable candidates.
std::vector<client::PeerEndpointCandidate> MeshNodes::advertised_candidates(
    const json::Value& body, const std::string& node_id, bool loopback_only) {
  std::vector<client::PeerEndpointCandidate> out;
  auto meta = body.find("metadata");
  if (!meta || meta->kind() != json::Kind::Object) return out;
  auto report = meta->find("mesh_endpoint_report");
  if (!report || report->kind() != json::Kind::Object) return out;
  auto list = report->find("endpoint_candidates");
  // Decoded into a list of its own, so a decode that fails part way contributes no candidates at
  // all.
  std::vector<client::PeerEndpointCandidate> got;
  if (!list || !json::unmarshal(list->raw(), got)) return out;
  for (client::PeerEndpointCandidate& c : got) {
    // Only the node's own candidates; the verification time moves with
    // every heartbeat and would make every report a change.
    if (c.NodeID != node_id) continue;
    c.Address = dialable_address(c.Address, loopback_only);
    if (c.Address.empty()) continue;
    c.LastVerifiedAt.reset();
    out.push_back(std::move(c));
  }
  return out;
}

// Call with mu_ held, and use the pointer only while it stays held, since it refers to an element
// of nodes_.
const MeshNode* MeshNodes::find_locked(std::string_view name) const {
  for (const MeshNode& n : nodes_)
    if (n.name == name) return &n;
  return nullptr;
}

// Matches by name and in one direction only: `local` not seeing `peer` says nothing about what
// `peer` sees.
bool MeshNodes::hidden_locked(const MeshNode& local, const MeshNode& peer) const {
  const auto& hidden = local.extras.hidden_peers;
  return std::find(hidden.begin(), hidden.end(), peer.name) != hidden.end();
}

// Sets the two flags and publishes; lists stored earlier are not filtered again here, because
// `loopback_only` is applied in advertised_candidates while a report is decoded.
void MeshNodes::use_advertised_candidates(bool loopback_only) {
  std::lock_guard lk(mu_);
  advertised_ = true;
  loopback_only_ = loopback_only;
  publish_locked();
}

// Replaces the extras as a whole. Names inside them are not checked here: they are resolved when a
// configuration is built, so they may refer to nodes that enroll later.
Status MeshNodes::set_extras(std::string_view name, MeshNodeExtras extras) {
  std::lock_guard lk(mu_);
  MeshNode* n = find_locked(name);
  if (!n) return fail(errorf("mesh node {} is not in the chain", name));
  n->extras = std::move(extras);
  publish_locked();
  return ok();
}

Status MeshNodes::add_route(std::string id, std::vector<std::string> path) {
  std::lock_guard lk(mu_);
  if (path.size() < 2) return fail(errorf("mesh route {} needs at least two nodes", id));
  // Every name is checked before anything is stored, so a refused path leaves the routes as they
  // were.
  for (const std::string& name : path)
    if (!find_locked(name)) return fail(errorf("mesh node {} is not in the chain", name));
  extra_routes_.emplace_back(std::move(id), std::move(path));
  publish_locked();
  return ok();
}

void MeshNodes::add_discovery_locked(const MeshNode& local, client::SyntheticMeshConfig& c) const {
  const MeshNodeExtras& x = local.extras;
  // Gives "" for an unknown name, a node of another cluster and a node not yet enrolled, so
  // callers need a single emptiness test.
  auto id_of = [&](std::string_view name) {
    const MeshNode* n = find_locked(name);
    return n && n->cluster_id == local.cluster_id ? n->node_id : std::string();
  };
  // Rows are copied because NodeID changes from a name to an id; the stored extras must keep the
  // name for the next build to look up.
  for (client::PeerDirectoryEntry row : x.directory) {
    row.NodeID = id_of(row.NodeID);
    if (!row.NodeID.empty()) c.PeerDirectory.push_back(std::move(row));
  }
  for (client::PeerRecoverySeed seed : x.seeds) {
    const MeshNode* peer = find_locked(seed.NodeID);
    if (!peer || peer->node_id.empty() || peer->cluster_id != local.cluster_id) continue;
    seed.NodeID = peer->node_id;
    // Only a seed without an endpoint depends on the peer's reported address; one given explicitly
    // goes out as soon as the peer has enrolled.
    if (seed.Endpoint.empty()) {
      if (peer->quic_addr.empty()) continue;
      seed.Endpoint = "quic://" + peer->quic_addr;
    }
    c.RecoverySeeds.push_back(std::move(seed));
  }
  for (const MeshLeaseSpec& spec : x.leases) {
    const std::string peer = id_of(spec.peer);
    const MeshNode* relay = find_locked(spec.relay);
    // A lease names the relay's endpoint, so it waits until that is known.
    if (peer.empty() || !relay || relay->node_id.empty() || relay->quic_addr.empty()) continue;
    // append_string writes the quoted value first, which is then wrapped into an object. Without a
    // reported hash the metadata stays empty, so the lease carries no pin.
    std::string metadata;
    if (!relay->tls_cert_sha256.empty()) {
      json::append_string(metadata, relay->tls_cert_sha256);
      metadata = R"({"tls_cert_sha256":)" + metadata + "}";
    }
    // IssuedAt and ExpiresAt are left unset here; set_lease_times_locked fills them in later,
    // finding the spec by LeaseID.
    c.RendezvousLeases.push_back(
        client::PeerRendezvousLease{.LeaseID = spec.lease_id,
                                    .PeerNodeID = peer,
                                    .RelayNodeID = relay->node_id,
                                    .RelayEndpoint = "quic://" + relay->quic_addr,
                                    .Transport = "relay_quic",
                                    .ConnectivityMode = "relay_required",
                                    .Priority = spec.priority,
                                    .ControlPlaneOnly = spec.control_plane_only,
                                    .Reason = "dev_control_plane_test_lease",
                                    .Metadata = json::Raw(metadata)});
  }
  // Works on a copy and fills only blanks, so a decision that names its own cluster or local node
  // keeps it.
  if (x.path_decisions) {
    client::RoutePathDecisionReport report = *x.path_decisions;
    for (client::RoutePathDecision& d : report.Decisions) {
      if (d.ClusterID.empty()) d.ClusterID = local.cluster_id;
      if (d.LocalNodeID.empty()) d.LocalNodeID = local.node_id;
    }
    c.RoutePathDecisions = std::move(report);
  }
}

void MeshNodes::set_lease_times_locked(const MeshNode& local, const Time& now,
                                       client::SyntheticMeshConfig& c) {
  // Matched by id rather than position, because add_discovery_locked may have skipped specs. Lease
  // ids therefore have to be distinct within one node's extras, or two leases would get the first
  // one's times.
  for (client::PeerRendezvousLease& l : c.RendezvousLeases) {
    const MeshLeaseSpec* spec = lease_spec(local.extras, l.LeaseID);
    if (!spec) continue;
    // Both offsets count from the same `now`, not from each other: issued -50 min and expires 10
    // min make a lease spanning 60 min.
    l.IssuedAt = now + spec->issued;
    l.ExpiresAt = now + spec->expires;
  }
}

}  // namespace qim::devcp
