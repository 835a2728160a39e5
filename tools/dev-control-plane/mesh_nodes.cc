/*
 * Turns a fixed chain of node names into mesh configurations, published through MeshConfigService
 * as the nodes become known. An enrollment ties a name to its node and cluster ids, and a
 * heartbeat adds the QUIC address and certificate pin. Each change that matters ends in
 * publish_locked, which rebuilds the configuration of every enrolled node, because a change in one
 * node shows in its peers' copies. One mutex guards all this state, and methods ending in _locked
 * expect the caller to hold it.
 */
#include "tools/dev-control-plane/mesh_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/time.h"

namespace qim::devcp {

namespace {

const std::vector<std::string> kRouteChannels = {"vpn_packet", "fabric_control", "route_control"};

// The reported address as peers dial it: an unspecified host (a node
// listening on ":19443" or "[::]:19443") is reached on loopback here.
// An address of another form ("" when it is none) is not taken: it lands in
// configurations and log lines.
std::string dialable(std::string_view addr) {
  addr = strings::TrimSpace(addr);
  // The last colon starts the port, so "[::1]:19443" splits into "[::1]" and "19443". An address
  // with no colon or nothing after it is refused.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return "";
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return "";
  // The character set leaves out blanks, quotes and control characters, since heartbeat writes the
  // address to its log line unquoted.
  if (!std::all_of(host.begin(), host.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' ||
               ch == ':' || ch == '[' || ch == ']';
      }))
    return "";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // With the brackets off, "[::]:19443" has the host "::" and becomes "[::1]:19443" below; other
    // IPv6 hosts get their brackets back.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // In "::1:19443" nothing tells whether the last group is a port or part of the address.
    return "";  // an IPv6 host without brackets
  }
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1:" + std::string(port);
  if (host == "::") return "[::1]:" + std::string(port);
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  auto m = v.find(key);
  if (!m || m->kind() != json::Kind::String) return std::nullopt;
  auto s = m->as_string();
  if (!s) return std::nullopt;
  return *s;
}

// The path must not be empty and must hold enrolled nodes: its first is the source, its last the
// destination, and the hops list both ends too. The cluster id is taken from the first node.
client::SyntheticMeshRouteConfig route(std::string_view id,
                                       const std::vector<const MeshNode*>& path,
                                       const Time& expires) {
  client::SyntheticMeshRouteConfig r;
  r.RouteID = std::string(id);
  r.ClusterID = path.front()->cluster_id;
  r.SourceNodeID = path.front()->node_id;
  r.DestinationNodeID = path.back()->node_id;
  std::vector<std::string> hops;
  for (const MeshNode* n : path) hops.push_back(n->node_id);
  r.Hops = std::move(hops);
  r.AllowedChannels = kRouteChannels;
  r.ExpiresAt = expires;
  r.MaxTTL = MeshRouteMaxTTL;
  return r;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits, in either case.
bool hex_pin(std::string_view pin) {
  return pin.size() == 64 && std::all_of(pin.begin(), pin.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

}  // namespace

std::string MeshDialableAddr(std::string_view addr) { return dialable(addr); }
void MeshNodes::set_direct_down(bool on) {
  std::lock_guard lk(mu_);
  direct_down_ = on;
  // Before any node has enrolled this publishes nothing, so the switch can be set at startup.
  publish_locked();
}

MeshNodes::MeshNodes(MeshConfigService& configs, std::vector<std::string> names, LogFunc log)
    : configs_(configs), log_(std::move(log)) {
  // The order of the names is the order of the chain. The list does not grow afterwards, so
  // pointers to its elements stay valid while routes are built.
  for (auto& name : names) nodes_.push_back(MeshNode{.name = std::move(name)});
}

// Blanks around names are dropped, so "a, b" names a and b. "a,,b" and "a,b," are refused for
// their blank name, "a,a" for the repeat, and "a" alone because a route needs two ends.
Result<std::vector<std::string>> MeshNodes::parse_names(std::string_view list) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  while (true) {
    const auto comma = list.find(',');
    const std::string name(strings::TrimSpace(list.substr(0, comma)));
    if (name.empty()) return fail("mesh node names must not be blank");
    if (!seen.insert(name).second) return fail(errorf("mesh node {} is named twice", name));
    names.push_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (names.size() < 2) return fail("a mesh needs at least two node names");
  return names;
}

void MeshNodes::attach(EnrollmentService& enrollment) {
  // The hook keeps a pointer to this object, as does the heartbeat hook below, so it must outlive
  // the calls of both.
  enrollment.set_on_approved([this](const client::EnrollRequest& req, const std::string& node_id) {
    enrolled(req, node_id);
  });
}

CoreRouteOptions MeshNodes::core_route_options() {
  return {.synthetic_links_enabled = true,
          .on_heartbeat = [this](const Params& p, std::string_view body) {
            heartbeat(p.at("cluster_id"), p.at("node_id"), body);
          }};
}

MeshNode* MeshNodes::find_locked(std::string_view name) {
  auto it =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const MeshNode& n) { return n.name == name; });
  return it == nodes_.end() ? nullptr : &*it;
}

void MeshNodes::enrolled(const client::EnrollRequest& req, const std::string& node_id) {
  std::lock_guard lk(mu_);
  MeshNode* n = find_locked(req.NodeName);
  if (!n) return;
  // The same approval heard again changes nothing, and the endpoint already learned is kept.
  if (n->node_id == node_id && n->cluster_id == req.ClusterID) return;
  // A node enrolled anew is a new node: what was heard of the old one is gone.
  if (!n->node_id.empty()) configs_.remove_config(n->cluster_id, n->node_id);
  n->cluster_id = req.ClusterID;
  n->node_id = node_id;
  // Without an address the node is left out of its peers' lists until its next heartbeat reports
  // one.
  n->quic_addr.clear();
  n->tls_cert_sha256.clear();
  n->advertised.clear();
  if (log_) {
    log_(fmt::format("dev_control_plane_mesh_node event=enrolled name={} node_id={} cluster_id={}",
                     n->name, strings::Quote(n->node_id), strings::Quote(n->cluster_id)));
  }
  publish_locked();
}

// An empty result means the report has no list of connections, "-" that the list held nothing to
// count. Otherwise active streams are summed per peer: two connections to node b with 2 and 3
// streams give "b:5".
std::string MeshNodes::vpn_quic_sessions_locked(const json::Value& report) const {
  auto sessions = report.find("quic_sessions");
  if (!sessions || sessions->kind() != json::Kind::Object) return "";
  auto conns = sessions->find("connections");
  if (!conns || conns->kind() != json::Kind::Array) return "";
  std::map<std::string, std::int64_t> by_peer;
  for (const json::Value& c : conns->items()) {
    if (c.kind() != json::Kind::Object) continue;
    auto streams = c.find("active_streams");
    if (!streams) continue;
    auto n = streams->as_int<std::int64_t>();
    if (!n) continue;
    std::string peer = string_at(c, "peer_id").value_or("");
    auto it = std::find_if(nodes_.begin(), nodes_.end(),
                           [&](const MeshNode& m) { return !peer.empty() && m.node_id == peer; });
    // A peer in the chain is shown by its name, another by its id, and one without an id as "-".
    if (it != nodes_.end()) peer = it->name;
    by_peer[peer.empty() ? "-" : peer] += *n;
  }
  std::string out;
  // The map is sorted by peer, so the text does not depend on the order of the connections, and
  // heartbeat can compare it with the last one.
  for (const auto& [peer, n] : by_peer) {
    out += fmt::format("{}{}:{}", out.empty() ? "" : ",", peer, n);
  }
  return out.empty() ? "-" : out;
}

void MeshNodes::heartbeat(const std::string& cluster_id, const std::string& node_id,
                          std::string_view body) {
  auto doc = json::Document::parse(body);
  // A body that cannot be read is ignored, and the node keeps what was last heard of it.
  if (!doc || doc->root().kind() != json::Kind::Object) return;
  std::optional<json::Value> quic;
  if (auto meta = doc->root().find("metadata"); meta && meta->kind() == json::Kind::Object) {
    if (auto report = meta->find("fabric_session_endpoint_report");
        report && report->kind() == json::Kind::Object) {
      quic = report->find("quic");
    }
    if (auto report = meta->find("vpn_fabric_session_transport_report");
        report && report->kind() == json::Kind::Object) {
      // This part has its own lock scope, which ends before the mutex is taken again for the
      // endpoint; a std::mutex cannot be locked twice by one thread. It also comes before the
      // return for a missing "quic" object, which would skip it.
      std::lock_guard lk(mu_);
      std::string sessions = vpn_quic_sessions_locked(*report);
      auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const MeshNode& n) {
        return n.node_id == node_id && n.cluster_id == cluster_id;
      });
      // exchange stores the new text and returns the old one, so a line is logged only when the
      // sessions change. The first report differs from the initial "" and is logged as well.
      if (!sessions.empty() && it != nodes_.end() &&
          std::exchange(vpn_quic_sessions_[it->name], sessions) != sessions) {
        if (log_) {
          log_(fmt::format(
              "dev_control_plane_vpn event=quic_sessions name={} node_id={} sessions={}",
              it->name, strings::Quote(it->node_id), sessions));
        }
      }
    }
  }
  if (!quic || quic->kind() != json::Kind::Object) return;
  const std::string addr = dialable(string_at(*quic, "effective_listen_addr").value_or(""));
  const std::string pin(strings::TrimSpace(string_at(*quic, "tls_cert_sha256").value_or("")));
  // A missing pin is accepted, but a malformed one drops the whole endpoint report, and the
  // earlier address and pin stay in use.
  if (addr.empty() || (!pin.empty() && !hex_pin(pin))) return;

  std::lock_guard lk(mu_);
  // Matched by ids rather than by name, so a heartbeat under an id that a new enrollment has
  // replaced finds nothing.
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const MeshNode& n) {
    return n.node_id == node_id && n.cluster_id == cluster_id;
  });
  if (it == nodes_.end()) return;
  // Outside advertised mode the stored list is compared with itself and so never counts as a
  // change.
  std::vector<client::PeerEndpointCandidate> advertised =
      advertised_ ? advertised_candidates(doc->root(), node_id, loopback_only_) : it->advertised;
  // Most heartbeats repeat the same endpoint; they stop here, without a log line or a rebuild of
  // every configuration.
  if (it->quic_addr == addr && it->tls_cert_sha256 == pin && it->advertised == advertised) return;
  it->quic_addr = addr;
  it->tls_cert_sha256 = pin;
  it->advertised = std::move(advertised);
  if (log_) {
    log_(
        fmt::format("dev_control_plane_mesh_node event=endpoint name={} node_id={} quic_addr={} "
                    "tls_cert_sha256={}",
                    it->name, strings::Quote(it->node_id), addr, pin.empty() ? "-" : pin));
  }
  publish_locked();
}

Status MeshNodes::set_production_forwarding(std::string_view name, bool on) {
  std::lock_guard lk(mu_);
  MeshNode* n = find_locked(name);
  if (!n) return fail(errorf("mesh node {} is not in the chain", name));
  // The flag goes into this node's configuration only, where MeshConfigService also derives
  // "control_plane_only" from it.
  n->production_forwarding = on;
  publish_locked();
  return ok();
}

Status MeshNodes::set_up_route_id(std::string_view route_id) {
  const std::string id(strings::TrimSpace(route_id));
  // The up and down routes sit side by side in one configuration, so they must not share an id.
  if (id.empty() || id == MeshRouteDown)
    return fail(errorf("mesh route id \"{}\" is not usable", id));
  std::lock_guard lk(mu_);
  up_route_id_ = id;
  publish_locked();
  return ok();
}

Status MeshNodes::register_routes(ControlPlane& cp) {
  return cp.route(
      std::string(MeshUpRouteRoute), "PUT", "/dev/mesh/up-route",
      [this](platform::http::ResponseWriter& w, platform::http::Request& r, const Params&) {
        // The body is the bare id as text, not JSON. One that cannot be read and an id that
        // set_up_route_id refuses both answer 400, and success has no body.
        auto body = r.read_body(256);
        if (!body) return platform::http::error(w, "invalid route id", 400);
        if (Status st = set_up_route_id(*body); !st)
          return platform::http::error(w, st.error().message(), 400);
        w.write_header(204);
      });
}

std::vector<MeshNode> MeshNodes::nodes() const {
  std::lock_guard lk(mu_);
  return nodes_;
}

std::optional<MeshNode> MeshNodes::node(std::string_view name) const {
  std::lock_guard lk(mu_);
  for (const MeshNode& n : nodes_)
    if (n.name == name) return n;
  return std::nullopt;
}

std::optional<client::SyntheticMeshConfig> MeshNodes::config(std::string_view name) const {
  std::lock_guard lk(mu_);
  // Gives a copy of the configuration last published under the name, without the authority members
  // MeshConfigService adds when replying.
  auto it = published_.find(std::string(name));
  if (it == published_.end()) return std::nullopt;
  return it->second;
}

// Builds from the current state with the lock held. Though const, it may move routes_expire_at_,
// which all nodes share.
client::SyntheticMeshConfig MeshNodes::build_locked(const MeshNode& local, const Time& now) const {
  client::SyntheticMeshConfig c;
  c.Enabled = true;
  c.SchemaVersion = std::string(MeshConfigSchemaVersion);
  c.ClusterID = local.cluster_id;
  c.LocalNodeID = local.node_id;
  c.AuthorityRequired = true;
  c.ProductionForwarding = local.production_forwarding;

  std::map<std::string, std::string> peers;
  for (const MeshNode& n : nodes_) {
    // A peer is listed once it has enrolled in the same cluster, has reported an address and is
    // not hidden from this node. The address is required in advertised mode too, although the
    // peer's own candidates are sent there.
    if (&n == &local || n.node_id.empty() || n.cluster_id != local.cluster_id ||
        n.quic_addr.empty() || hidden_locked(local, n))
      continue;
    if (advertised_) {
      // The peer's own candidates, as it advertised them.
      if (n.advertised.empty()) continue;
      // A peer has one endpoint but may have several candidates: the first stands for it here, and
      // the whole list goes along as candidates.
      peers[n.node_id] = n.advertised.front().Address;
      c.PeerEndpointCandidates[n.node_id] = n.advertised;
      continue;
    }
    const std::string endpoint = "quic://" + n.quic_addr;
    peers[n.node_id] = endpoint;
    std::string metadata;
    if (!n.tls_cert_sha256.empty()) {
      json::append_string(metadata, n.tls_cert_sha256);
      metadata = R"({"tls_cert_sha256":)" + metadata + "}";
    }
    // The family can be told from the first character because dialable puts every IPv6 host in
    // brackets; a host name counts as "ipv4". Without a pin the metadata text stays empty.
    c.PeerEndpointCandidates[n.node_id] = {client::PeerEndpointCandidate{
        .EndpointID = n.node_id + "-direct-quic",
        .NodeID = n.node_id,
        .Transport = "direct_quic",
        .Address = endpoint,
        .AddressFamily = n.quic_addr.starts_with('[') ? "ipv6" : "ipv4",
        .Reachability = "public",
        .ConnectivityMode = "direct",
        .Priority = 100,
        .Metadata = json::Raw(metadata)}};
  }
  c.PeerEndpoints = std::move(peers);

  // The routes name every node by id, so they exist once all have enrolled.
  const bool all_enrolled = std::all_of(nodes_.begin(), nodes_.end(), [&](const MeshNode& n) {
    return !n.node_id.empty() && n.cluster_id == local.cluster_id;
  });
  if (all_enrolled) {
    std::vector<const MeshNode*> path;
    for (const MeshNode& n : nodes_) path.push_back(&n);
    // For the chain a, b, c the up route is a, b, c, and the down route, built after the reversal,
    // is c, b, a. The zero times are placeholders that keep the expiry out of the version hash.
    client::SyntheticMeshRouteConfig up = route(up_route_id_, path, Time());
    std::reverse(path.begin(), path.end());
    client::SyntheticMeshRouteConfig down = route(MeshRouteDown, path, Time());
    c.Routes = std::vector<client::SyntheticMeshRouteConfig>{std::move(up)};
    if (direct_down_) {
      // The path is already reversed, so its front is the last node: for a, b, c this route goes
      // from c straight to a.
      c.Routes->push_back(route(MeshRouteDownDirect, {path.front(), path.back()}, Time()));
    }
    c.Routes->push_back(std::move(down));
    for (const auto& [id, names] : extra_routes_) {
      std::vector<const MeshNode*> hops;
      // A name outside the chain would give a null pointer, which route dereferences, so extra
      // routes may name chain nodes only.
      for (const std::string& name : names) hops.push_back(find_locked(name));
      c.Routes->push_back(route(id, hops, Time()));
    }
  }
  // Has to come before the hash, so that a change in what it adds gives a new version.
  add_discovery_locked(local, c);

  // The version covers everything but the routes' expiry, which moves with
  // every rebuild.
  auto content = json::marshal(c);
  c.ConfigVersion = "mesh-" + crypto::sha256_hex(content.value_or("")).substr(0, 16);
  // One end for every node's routes, moved on only once half the lifetime
  // is gone: a node that takes a rebuilt configuration seconds after its
  // neighbours (a restart, a changed endpoint) then holds the same end as
  // they do, so no hop refuses the others' envelopes as outliving its copy.
  if (routes_expire_at_.is_zero() || routes_expire_at_ - now < MeshRouteLifetime / 2) {
    routes_expire_at_ = now + MeshRouteLifetime;
  }
  if (c.Routes) {
    for (auto& r : *c.Routes) r.ExpiresAt = routes_expire_at_;
  }
  // Done after the hash, like the expiry, so these times do not change the version.
  set_lease_times_locked(local, now, c);
  return c;
}

void MeshNodes::publish_locked() {
  // One time for the whole round, so all nodes' configurations are built against the same clock.
  const Time now = Time::now().utc();
  for (const MeshNode& n : nodes_) {
    if (n.node_id.empty()) continue;
    client::SyntheticMeshConfig c = build_locked(n, now);
    // set_config takes the lock of MeshConfigService while mu_ is held. That order is fine as long
    // as the service does not call back into this class with its own lock held.
    auto text = json::marshal(c);
    // A record of our own making always encodes; a failure would be a bug
    // here, and the node keeps its last configuration.
    if (!text || !configs_.set_config(n.cluster_id, n.node_id, *text)) continue;
    auto last = published_.find(n.name);
    // A rebuild that only moves times keeps its version and is not logged, but it is still
    // published and stored.
    const bool changed = last == published_.end() || last->second.ConfigVersion != c.ConfigVersion;
    if (log_ && changed) {
      log_(fmt::format(
          "dev_control_plane_mesh_config name={} node_id={} config_version={} peers={} routes={} "
          "production_forwarding={}",
          n.name, strings::Quote(n.node_id), c.ConfigVersion, c.PeerEndpoints->size(),
          c.Routes ? c.Routes->size() : 0, c.ProductionForwarding));
    }
    // Comes last because the move empties c, which the log line above still reads.
    published_[n.name] = std::move(c);
  }
}

}  // namespace qim::devcp
