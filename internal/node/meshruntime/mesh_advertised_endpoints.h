// The node's advertised endpoint candidates: how peers can reach it, rebuilt
// on every heartbeat from six sources in order: the operator's endpoint, the
// operator's JSON list, the STUN reflexive endpoint, the relay fallback, the
// QUIC fabric listener ("<node>-quic-fabric", pinned with the listener's
// certificate) and the addresses of the host's network interfaces. Each is
// completed with defaults and checked; one invalid candidate fails the list.
//
//   auto list = advertisedEndpointCandidates(cfg, identity, meshView, now);
//   if (!list) log("mesh endpoint report skipped: " + list.error().message());
//
// Thread-safety: main thread; pure apart from listing the host's interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/mesh_config_records.h"
#include "internal/config/config.h"
#include "internal/node/heartbeat/heartbeat_sources.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/netif/netif.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// What the candidates read of the mesh state.
struct AdvertisedEndpointMeshView {
  std::string QUICFabricListenAddr;  // the QUIC listener's effective address; empty: none
  std::string QUICFabricCertSHA256;  // the pin its certificate gives
  std::string ListenerStatus;        // the mesh HTTP listener's status
  std::string ConfiguredListenAddr;  // and its two addresses
  std::string EffectiveListenAddr;
};
// The view of a heartbeat mesh state; absent without one.
std::optional<AdvertisedEndpointMeshView> advertisedEndpointMeshViewOf(
    const HeartbeatMeshState* mesh);

using AdvertisedCandidates = std::vector<client::PeerEndpointCandidate>;

// The completed, checked list (see the file comment). Errors: "parse
// QIM_MESH_ADVERTISE_ENDPOINTS_JSON: <decoder error>", "invalid advertised
// mesh endpoint candidate", "advertised mesh endpoint candidate %q must use a
// QUIC transport label" / "... must use a QUIC endpoint" / "... must include
// an explicit host:port".
Result<AdvertisedCandidates> advertisedEndpointCandidates(
    const config::Config& cfg, const state::Identity& identity,
    const std::optional<AdvertisedEndpointMeshView>& mesh, const Time& observedAt);

// Candidates of the host's interfaces that are up, not loopback and not
// container bridges, with the HTTP listener's port; none without a running
// listener, in mode "outbound_only", or when listing fails (logged as "mesh
// interface discovery skipped: %v").
AdvertisedCandidates interfaceEndpointCandidates(
    const config::Config& cfg, const state::Identity& identity,
    const std::optional<AdvertisedEndpointMeshView>& mesh, const Time& observedAt);
// The same over a given interface listing.
AdvertisedCandidates interfaceEndpointCandidatesFrom(
    const config::Config& cfg, const state::Identity& identity,
    const std::optional<AdvertisedEndpointMeshView>& mesh, const Time& observedAt,
    const Result<std::vector<netif::Interface>>& interfaces);

// "container", "vpn", "physical" or "unknown" by the trimmed, lower-cased name.
std::string classifyNetworkInterface(std::string_view name);

// The advertised metadata object (source, runtime, flags, segment, NAT group,
// STUN server and ICE foundation, relay).
json::Object advertisedEndpointMetadataMap(const config::Config& cfg, std::string_view source,
                                           std::string_view relayEndpoint);
// Its compact JSON with sorted keys; empty when it cannot be encoded.
json::Raw advertisedEndpointMetadata(const config::Config& cfg, std::string_view source,
                                     std::string_view relayEndpoint);
// The listener's metadata: source "node-agent-quic-fabric-listener" plus
// "tls_cert_sha256" when the pin is not blank.
json::Raw quicFabricEndpointMetadata(const config::Config& cfg, std::string_view certSHA256);
// `metadata` with "tls_cert_sha256" set to the trimmed pin unless it already
// names a pin; unchanged for a blank pin or when encoding fails.
json::Raw endpointMetadataWithTLSCert(const json::Raw& metadata, std::string_view certSHA256);

// The first address that gives a port ("h:p", or ":p"); empty when none.
std::string listenerPort(const std::vector<std::string>& addrs);
// "quic://<ip>:<port>" (IPv6 in brackets) for a QUIC label, else "http://...".
std::string endpointAddress(std::string_view transport, const netaddr::IP& ip,
                            std::string_view port);
// "ipv4", "ipv6" or "" for an endpoint's host.
std::string addressFamilyForEndpoint(std::string_view endpoint);
// Lower-case letters and digits, other runs as one "-", trimmed of "-";
// "iface" when nothing is left.
std::string safeEndpointIDPart(std::string_view value);
// 20/30/40 by reachability, 0/5/10 by class, +20 for IPv6, plus the offset.
std::int64_t endpointPriority(std::string_view reachability, std::string_view addressFamily,
                              std::string_view interfaceType, std::int64_t offset);

}  // namespace qim::node_agent
