/*
 * Builds the node's endpoint candidates from the config, the identity and a snapshot of the mesh
 * state. advertisedEndpointCandidates decodes the operator's JSON first, appends one source after
 * another with fields left empty where a default applies, then makes a single pass that fills the
 * gaps, normalises and checks each address and adds the certificate pin. Interface discovery has
 * its own gates and filters, and its results go through that same final pass. The position in the
 * list matters, since generated IDs and default priorities are derived from it. The remaining
 * functions are small helpers for metadata JSON, ports, address families and ID parts; nothing is
 * kept between calls.
 */
#include "internal/node/meshruntime/mesh_advertised_endpoints.h"

#include <fmt/format.h>

#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/listeners/mesh_listener.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/platform/log.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {
namespace {

using strings::TrimSpace;

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string withoutTrailingSlashes(std::string_view s) {
  std::string_view t = TrimSpace(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

// A failed encoding becomes an empty Raw instead of an error. Callers rely on that:
// endpointMetadataWithTLSCert falls back to its input, and the final pass of
// advertisedEndpointCandidates treats empty metadata as not set.
json::Raw encode(const json::Object& o) {
  auto out = json::marshal(o);
  if (!out) return {};
  return json::Raw(std::move(*out));
}

// Reads a member as a string. An absent key, a value that does not parse and a value of another
// JSON kind (a number, null) all give "", so callers cannot tell them apart and need only test for
// blank.
std::string textMember(const json::Object& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end()) return {};
  // Members are held as encoded JSON, so the value is parsed again to drop the quotes and resolve
  // escapes.
  auto doc = json::Document::parse(std::string(it->second.json()));
  if (!doc || doc->root().kind() != json::Kind::String) return {};
  return doc->root().as_string().value_or(std::string());
}

}  // namespace

std::optional<AdvertisedEndpointMeshView> advertisedEndpointMeshViewOf(
    const HeartbeatMeshState* mesh) {
  if (!mesh) return std::nullopt;
  AdvertisedEndpointMeshView v;
  const HeartbeatMeshState::QUICFabricEndpoint q = mesh->quicFabricEndpoint();
  v.QUICFabricListenAddr = q.effective_listen_addr;
  v.QUICFabricCertSHA256 = q.tls_cert_sha256;
  // Without a listener report the status stays empty, which interfaceEndpointCandidatesFrom treats
  // as a listener that is not running.
  if (auto l = mesh->listenerReport()) {
    v.ListenerStatus = l->status;
    v.ConfiguredListenAddr = textMember(l->report, "configured_listen_addr");
    v.EffectiveListenAddr = textMember(l->report, "effective_listen_addr");
  }
  return v;
}

json::Object advertisedEndpointMetadataMap(const config::Config& cfg, std::string_view source,
                                           std::string_view relayEndpoint) {
  json::Object m{
      {"source", text(TrimSpace(source))},
      {"runtime", text("c17z25")},
      {"synthetic_runtime", json::Any::of(cfg.MeshSyntheticRuntimeEnabled)},
      {"production_forwarding", json::Any::of(cfg.MeshProductionForwardingEnabled)},
      {"vpn_fabric_session", json::Any::of(cfg.VPNFabricSessionTransportEnabled)},
  };
  // The members from here on are left out when their setting is empty, so a reader of the metadata
  // sees a missing key and not an empty string.
  if (!cfg.MeshLocalSegmentID.empty()) m["local_segment_id"] = text(cfg.MeshLocalSegmentID);
  if (!cfg.MeshNATGroupID.empty()) m["nat_group_id"] = text(cfg.MeshNATGroupID);
  if (!cfg.MeshSTUNServer.empty()) {
    m["stun_server"] = text(cfg.MeshSTUNServer);
    // The foundation is derived from the server text alone, so the same server gives the same
    // value each time: "Stun.Example:3478" becomes "stun-example-3478".
    m["ice_foundation"] = text(safeEndpointIDPart(cfg.MeshSTUNServer));
  }
  if (!cfg.MeshRelayNodeID.empty()) m["relay_node_id"] = text(cfg.MeshRelayNodeID);
  // The argument wins over the configured relay and is stored without trailing slashes. A blank
  // argument, or one made only of slashes, falls back to the configured endpoint, which is copied
  // as it stands.
  const std::string relay = withoutTrailingSlashes(relayEndpoint);
  if (!relay.empty()) {
    m["relay_endpoint"] = text(relay);
  } else if (!cfg.MeshRelayEndpoint.empty()) {
    m["relay_endpoint"] = text(cfg.MeshRelayEndpoint);
  }
  return m;
}

json::Raw advertisedEndpointMetadata(const config::Config& cfg, std::string_view source,
                                     std::string_view relayEndpoint) {
  return encode(advertisedEndpointMetadataMap(cfg, source, relayEndpoint));
}

json::Raw quicFabricEndpointMetadata(const config::Config& cfg, std::string_view certSHA256) {
  // Starts from the object form, not from advertisedEndpointMetadata, so the pin can be added
  // before the one encoding.
  json::Object m = advertisedEndpointMetadataMap(cfg, "node-agent-quic-fabric-listener", "");
  if (!blank(certSHA256)) m["tls_cert_sha256"] = text(TrimSpace(certSHA256));
  return encode(m);
}

// Metadata that is empty, does not parse or is not an object is replaced by a new object holding
// only the pin: "[1]" with pin " p " gives {"tls_cert_sha256":"p"}.
json::Raw endpointMetadataWithTLSCert(const json::Raw& metadata, std::string_view certSHA256) {
  if (blank(certSHA256)) return metadata;
  json::Object m;
  if (!metadata.empty()) {
    auto doc = json::Document::parse(metadata.bytes, {.strict = true});
    if (doc && doc->root().kind() == json::Kind::Object) {
      // Clearing after a failed decode keeps partly read members out of the result.
      if (!json::decode(doc->root(), m, {})) m.clear();
    }
  }
  // Either key counts as a pin of the candidate's own and is kept. A blank or non-string value
  // does not count, since textMember returns "" for it.
  if (blank(textMember(m, "tls_cert_sha256")) && blank(textMember(m, "peer_cert_sha256"))) {
    m["tls_cert_sha256"] = text(TrimSpace(certSHA256));
  }
  json::Raw out = encode(m);
  return out.empty() ? metadata : out;
}

// Matching is by prefix, except for "tailscale" and "zerotier", which may stand anywhere in the
// name. The groups are tried in order and the first match wins, so "br-zerotier" is a container
// bridge and not a VPN. A name such as "en0" matches no prefix and is "unknown", which still
// yields candidates.
std::string classifyNetworkInterface(std::string_view name) {
  const std::string n = strings::TrimLower(name);
  auto starts = [&](std::initializer_list<std::string_view> ps) {
    for (std::string_view p : ps)
      if (n.starts_with(p)) return true;
    return false;
  };
  if (starts({"docker", "br-", "veth", "virbr", "cni", "flannel", "calico", "kube"})) {
    return "container";
  }
  if (starts({"tun", "tap", "wg", "zt"}) || n.find("tailscale") != std::string::npos ||
      n.find("zerotier") != std::string::npos) {
    return "vpn";
  }
  if (starts({"eth", "ens", "eno", "enp", "wlan", "wl", "bond"})) return "physical";
  return "unknown";
}

// The order of the input is the order of preference. Blank entries and entries without a port are
// passed over, so {"", "h", ":19131"} gives "19131".
std::string listenerPort(const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    std::string_view t = TrimSpace(a);
    if (t.empty()) continue;
    if (auto hp = netaddr::SplitHostPort(t); hp && !hp->second.empty()) return hp->second;
    // Catches ":port" text that the split did not accept; the size test keeps a lone ":" from
    // counting as a port.
    if (t.starts_with(':') && t.size() > 1) return std::string(t.substr(1));
  }
  return {};
}

std::string endpointAddress(std::string_view transport, const netaddr::IP& ip,
                            std::string_view port) {
  const char* scheme = fabricTransportLabelIsQUIC(transport) ? "quic" : "http";
  if (ip.Is4()) return fmt::format("{}://{}:{}", scheme, ip.String(), port);
  return fmt::format("{}://[{}]:{}", scheme, ip.String(), port);
}

// Works on the text only and looks up no names, so a host such as "gateway" gives "". Text with
// "://" is read as a URL, other text as host:port, and if neither reading works the whole text is
// tried as an IP.
std::string addressFamilyForEndpoint(std::string_view endpoint) {
  std::string host(TrimSpace(endpoint));
  if (host.find("://") != std::string::npos) {
    if (auto h = netaddr::URLHost(host)) host = netaddr::URLHostname(*h);
  } else if (auto hp = netaddr::SplitHostPort(host)) {
    host = hp->first;
  }
  // Brackets are removed so that an IPv6 host written as "[2001:db8::9]" can be parsed as an IP.
  std::string_view bare = host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  auto ip = netaddr::ParseIP(bare);
  if (!ip) return {};
  return ip->Is4() ? "ipv4" : "ipv6";
}

// A separator is only remembered in `dash` and written before the next letter or digit. Leading
// runs therefore vanish because `out` is still empty, and trailing ones because nothing follows:
// "Edge_Gateway #2" gives "edge-gateway-2". Bytes outside a-z and 0-9 count as separators, so
// different inputs can give the same part, as "eth.0" and "eth-0" do.
std::string safeEndpointIDPart(std::string_view value) {
  const std::string lower = strings::TrimLower(value);
  std::string out;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "iface" : out;
}

// A private IPv6 address on a physical interface at offset 0 gives 30 + 5 + 20 = 55. Values that
// are not recognised take the highest step, 40 for reachability and 10 for the interface class.
std::int64_t endpointPriority(std::string_view reachability, std::string_view addressFamily,
                              std::string_view interfaceType, std::int64_t offset) {
  std::int64_t p = reachability == "public" ? 20 : reachability == "private" ? 30 : 40;
  p += interfaceType == "vpn" ? 0 : interfaceType == "physical" ? 5 : 10;
  if (addressFamily == "ipv6") p += 20;
  return p + offset;
}

AdvertisedCandidates interfaceEndpointCandidatesFrom(
    const config::Config& cfg, const state::Identity& identity,
    const std::optional<AdvertisedEndpointMeshView>& mesh, const Time& observedAt,
    const Result<std::vector<netif::Interface>>& interfaces) {
  AdvertisedCandidates out;
  if (!mesh) return out;
  // Only these two statuses mean that a port is open to advertise; any other text, the empty one
  // included, yields no candidates.
  if (mesh->ListenerStatus != "listening" && mesh->ListenerStatus != "auto_rebound") return out;
  if (cfg.MeshConnectivityMode == "outbound_only") return out;
  const std::string port =
      listenerPort({mesh->EffectiveListenAddr, mesh->ConfiguredListenAddr, cfg.MeshListenAddr});
  if (port.empty()) return out;
  // A listing failure is logged and not returned, so the candidates from the other sources are
  // still advertised.
  if (!interfaces) {
    logf("mesh interface discovery skipped: {}", interfaces.error().message());
    return out;
  }
  const Time at = observedAt.utc();
  // The label is not checked here. The final pass of advertisedEndpointCandidates rejects one that
  // is not QUIC.
  const std::string transport = defaultString(cfg.MeshAdvertiseTransport, "quic");
  for (const netif::Interface& iface : *interfaces) {
    if (!iface.Up || iface.Loopback) continue;
    const std::string kind = classifyNetworkInterface(iface.Name);
    // Skips the whole interface whatever its addresses, since a bridge such as docker0 can hold an
    // ordinary private address that peers on other hosts cannot use.
    if (kind == "container") continue;
    for (const netaddr::IP& ip : iface.Addresses) {
      // Drops addresses that name no single host reachable from elsewhere. An IPv6 link-local
      // address such as fe80::1 also has meaning only together with an interface of the local
      // host.
      if (ip.IsLoopback() || ip.IsUnspecified() || ip.IsMulticast() || ip.IsLinkLocalMulticast() ||
          ip.IsLinkLocalUnicast()) {
        continue;
      }
      const std::string family = ip.Is4() ? "ipv4" : "ipv6";
      std::string mode = defaultString(cfg.MeshConnectivityMode, "direct");
      std::string reach = "public";
      // Only the mode "direct" is narrowed to "private_lan"; another configured mode, such as
      // "relay_required", is kept for private addresses too.
      if (ip.IsPrivate()) {
        reach = "private";
        if (mode == "direct") mode = "private_lan";
      }
      // Unlike advertisedEndpointMetadataMap, this writes the segment and NAT group even when
      // empty. The three "_filtered" flags are constants that describe the checks above and have
      // to be changed together with them.
      json::Object meta{
          {"source", text("node-agent-interface-discovery")},
          {"runtime", text("c17z24")},
          {"local_segment_id", text(cfg.MeshLocalSegmentID)},
          {"nat_group_id", text(cfg.MeshNATGroupID)},
          {"interface_name", text(iface.Name)},
          {"interface_index", json::Any::of(static_cast<std::int64_t>(iface.Index))},
          {"interface_type", text(kind)},
          {"listen_effective_addr", text(mesh->EffectiveListenAddr)},
          {"listen_configured_addr", text(mesh->ConfiguredListenAddr)},
          {"loopback_filtered", json::Any::of(true)},
          {"link_local_filtered", json::Any::of(true)},
          {"container_iface_filtered", json::Any::of(true)},
          {"operator_override_allowed", json::Any::of(true)},
          {"observed_at", text(at.format_rfc3339())},
      };
      // The number of candidates so far is the priority offset, so candidates of equal rank keep
      // the listing order. A private IPv4 on eth0 found first gets 30 + 5 + 0 = 35, a public one
      // found second 20 + 5 + 1 = 26.
      const auto n = static_cast<std::int64_t>(out.size());
      // Built from node, interface name and address, not from the list position, so the ID stays
      // the same when the listing order changes between heartbeats.
      out.push_back({.EndpointID = fmt::format("{}-if-{}-{}-{}", identity.NodeID,
                                               safeEndpointIDPart(iface.Name),
                                               safeEndpointIDPart(ip.String()), family),
                     .NodeID = identity.NodeID,
                     .Transport = transport,
                     .Address = endpointAddress(transport, ip, port),
                     .AddressFamily = family,
                     .Reachability = reach,
                     .NATType = defaultString(cfg.MeshNATType, "unknown"),
                     .ConnectivityMode = mode,
                     .Region = cfg.MeshRegion,
                     .Priority = endpointPriority(reach, family, kind, n),
                     .PolicyTags = {"auto_discovered", "non_loopback", kind},
                     .LastVerifiedAt = at,
                     .Metadata = encode(meta)});
    }
  }
  return out;
}

AdvertisedCandidates interfaceEndpointCandidates(
    const config::Config& cfg, const state::Identity& identity,
    const std::optional<AdvertisedEndpointMeshView>& mesh, const Time& observedAt) {
  // Returns before netif::Interfaces() runs, so the host is not queried when there is no mesh
  // state.
  if (!mesh) return {};
  return interfaceEndpointCandidatesFrom(cfg, identity, mesh, observedAt, netif::Interfaces());
}

Result<AdvertisedCandidates> advertisedEndpointCandidates(
    const config::Config& cfg, const state::Identity& identity,
    const std::optional<AdvertisedEndpointMeshView>& mesh, const Time& observedAt) {
  const Time at = observedAt.utc();
  const std::string& node = identity.NodeID;
  AdvertisedCandidates fromJSON;
  if (!cfg.MeshAdvertiseEndpointsJSON.empty()) {
    // Decoded before anything is appended, so malformed JSON fails the call at once, whatever the
    // other settings are.
    if (Status st = json::unmarshal(cfg.MeshAdvertiseEndpointsJSON, fromJSON); !st) {
      return fail(wrap("parse QIM_MESH_ADVERTISE_ENDPOINTS_JSON", st.error()));
    }
  }
  const std::string reach = reachabilityFromConnectivityMode(cfg.MeshConnectivityMode);
  AdvertisedCandidates list;
  if (!cfg.MeshAdvertiseEndpoint.empty()) {
    // Transport, NAT type and mode may be empty here; the final pass fills them.
    list.push_back(
        {.EndpointID = node + "-advertised",
         .NodeID = node,
         .Transport = cfg.MeshAdvertiseTransport,
         .Address = cfg.MeshAdvertiseEndpoint,
         .Reachability = reach,
         .NATType = cfg.MeshNATType,
         .ConnectivityMode = cfg.MeshConnectivityMode,
         .Region = cfg.MeshRegion,
         .Priority = 10,
         .Metadata = advertisedEndpointMetadata(cfg, "operator-advertised-endpoint", "")});
  }
  // Entries follow the operator's endpoint, so their index, and with it any generated ID or
  // priority, depends on whether that endpoint is set.
  for (client::PeerEndpointCandidate& c : fromJSON) list.push_back(std::move(c));
  if (!cfg.MeshSTUNReflexiveEndpoint.empty()) {
    list.push_back({.EndpointID = node + "-stun-reflexive",
                    .NodeID = node,
                    .Transport = "ice_quic",
                    .Address = cfg.MeshSTUNReflexiveEndpoint,
                    .AddressFamily = addressFamilyForEndpoint(cfg.MeshSTUNReflexiveEndpoint),
                    .Reachability = "public",
                    .NATType = defaultString(cfg.MeshNATType, "unknown"),
                    .ConnectivityMode = "direct",
                    .Region = cfg.MeshRegion,
                    .Priority = 4,
                    .PolicyTags = {"stun-reflexive", "ice-candidate", "fast-path"},
                    .Metadata = advertisedEndpointMetadata(cfg, "stun-reflexive-endpoint", "")});
  }
  // The relay endpoint is passed on as well, so "relay_endpoint" in the metadata loses its
  // trailing slashes just as the address does in the final pass.
  if (!cfg.MeshRelayEndpoint.empty()) {
    list.push_back({.EndpointID = node + "-relay-fallback",
                    .NodeID = node,
                    .Transport = "relay_quic",
                    .Address = cfg.MeshRelayEndpoint,
                    .Reachability = "relay",
                    .NATType = defaultString(cfg.MeshNATType, "unknown"),
                    .ConnectivityMode = "relay_required",
                    .Region = cfg.MeshRegion,
                    .Priority = 90,
                    .PolicyTags = {"relay-fallback"},
                    .Metadata = advertisedEndpointMetadata(cfg, "relay-fallback-endpoint",
                                                           cfg.MeshRelayEndpoint)});
  }
  // Needs the feature switch, a mesh view and a non-blank address; a listener that has no address
  // adds nothing and is not an error.
  if (cfg.MeshQUICFabricEnabled && mesh && !blank(mesh->QUICFabricListenAddr)) {
    // The address as the listener stored it (a wildcard ":19443" stays so).
    list.push_back({.EndpointID = node + "-quic-fabric",
                    .NodeID = node,
                    .Transport = "direct_quic",
                    .Address = "quic://" + mesh->QUICFabricListenAddr,
                    .Reachability = reach,
                    .NATType = cfg.MeshNATType,
                    .ConnectivityMode = cfg.MeshConnectivityMode,
                    .Region = cfg.MeshRegion,
                    .Priority = 5,
                    .PolicyTags = {"fast-path"},
                    .Metadata = quicFabricEndpointMetadata(cfg, mesh->QUICFabricCertSHA256)});
  }
  for (client::PeerEndpointCandidate& c : interfaceEndpointCandidates(cfg, identity, mesh, at)) {
    list.push_back(std::move(c));
  }

  // The order of the steps matters: defaults are set before the checks that read them, and the
  // first failed check abandons the list. Index `i` counts candidates from all sources.
  for (std::size_t i = 0; i < list.size(); ++i) {
    client::PeerEndpointCandidate& c = list[i];
    if (c.Transport.empty()) c.Transport = defaultString(cfg.MeshAdvertiseTransport, "quic");
    // Runs before an ID is generated, so the message for an unnamed candidate quotes an empty ID.
    if (!fabricTransportLabelIsQUIC(c.Transport)) {
      return fail(
          fmt::format("advertised mesh endpoint candidate {} must use a QUIC transport label",
                      strings::Quote(c.EndpointID)));
    }
    // Numbered by place in the whole list: after one operator endpoint, the first unnamed JSON
    // entry becomes "node-a-advertised-2".
    if (c.EndpointID.empty()) c.EndpointID = fmt::format("{}-advertised-{}", node, i + 1);
    if (c.NodeID.empty()) c.NodeID = node;
    // Checked after the default, so an omitted node ID passes while one naming another node is
    // refused.
    if (c.NodeID != node || blank(c.Address)) {
      return fail(std::string("invalid advertised mesh endpoint candidate"));
    }
    // Stored back, so the checks below and the advertised value use the same text.
    c.Address = withoutTrailingSlashes(c.Address);
    if (hasLegacyFabricEndpointScheme(c.Address)) {
      return fail(fmt::format("advertised mesh endpoint candidate {} must use a QUIC endpoint",
                              strings::Quote(c.EndpointID)));
    }
    if (!fabricEndpointHasExplicitPort(c.Address)) {
      return fail(
          fmt::format("advertised mesh endpoint candidate {} must include an explicit host:port",
                      strings::Quote(c.EndpointID)));
    }
    // Set before reachability, which is derived from the candidate's own mode and not directly
    // from the config.
    if (c.ConnectivityMode.empty())
      c.ConnectivityMode = defaultString(cfg.MeshConnectivityMode, "direct");
    if (c.Reachability.empty())
      c.Reachability = reachabilityFromConnectivityMode(c.ConnectivityMode);
    if (c.NATType.empty()) c.NATType = defaultString(cfg.MeshNATType, "unknown");
    if (c.Region.empty()) c.Region = cfg.MeshRegion;
    // Zero and negative priorities count as unset; the entry at index 1 gets 11.
    if (c.Priority <= 0) c.Priority = static_cast<std::int64_t>(i) + 10;
    // Overwrites any time given in the JSON list.
    c.LastVerifiedAt = at;
    // Comes before the pin is added; otherwise an empty value would turn into an object with only
    // the pin and never get these defaults.
    if (c.Metadata.empty())
      c.Metadata = advertisedEndpointMetadata(cfg, "node-agent-heartbeat", "");
    // Applies to candidates of every source, the operator's and the relay included; those that
    // already name a pin keep it.
    if (cfg.MeshQUICFabricEnabled && mesh) {
      c.Metadata = endpointMetadataWithTLSCert(c.Metadata, mesh->QUICFabricCertSHA256);
    }
  }
  return list;
}

}  // namespace qim::node_agent
