/*
 * Defines the agent's settings as one compile-time table and hands it out as a read-only view.
 * Each row ties a flag and an environment variable to a Config member through a pointer to member,
 * along with the rule for reading the variable, a default and the usage text. A compile-time pass
 * over the rows compares each rule with the type of its member, so a mismatched row stops the
 * build instead of surfacing when settings are loaded. Callers reach the table only through
 * Settings(), and the row order is what they see.
 */
#include "internal/config/settings.h"

namespace qim::config {
namespace {

using R = EnvRule;
using C = Config;

// Rows are filled by position: flag, variable, member, rule, text default, number default, usage
// and, if given, the secret mark. A row uses the default slot its rule calls for and leaves the
// other empty or 0. Durations are given in whole seconds, so 300 under R::Seconds means five
// minutes. R::Int and R::Seconds keep the default for 0 or less, so a setting where 0 from the
// environment must count needs the signed rule, as the observation sink capacity does. Flag,
// variable, rule, default and order also feed the README table that the settings test compares, so
// a change to them needs a matching README edit.
constexpr Setting kSettings[] = {
    {"backend-url", "QIM_BACKEND_URL", &C::BackendURL, R::Text, "http://127.0.0.1:8080/api/v1", 0,
     "Backend API base URL."},
    {"cluster-id", "QIM_CLUSTER_ID", &C::ClusterID, R::Text, "", 0, "Cluster ID."},
    {"cluster-authority-public-key", "QIM_CLUSTER_AUTHORITY_PUBLIC_KEY",
     &C::ClusterAuthorityPublicKey, R::Text, "", 0, "Pinned cluster authority Ed25519 public key."},
    {"cluster-authority-fingerprint", "QIM_CLUSTER_AUTHORITY_FINGERPRINT",
     &C::ClusterAuthorityFingerprint, R::Text, "", 0, "Pinned cluster authority key fingerprint."},
    {"join-token", "QIM_JOIN_TOKEN", &C::JoinToken, R::Text, "", 0, "Short-lived node join token.",
     /*secret=*/true},
    {"node-name", "QIM_NODE_NAME", &C::NodeName, R::HostName, "", 0, "Node display name."},
    {"state-dir", "QIM_NODE_STATE_DIR", &C::StateDir, R::Text, ".qim-node-agent", 0,
     "Local node-agent state directory."},
    {"workload-supervision-enabled", "QIM_WORKLOAD_SUPERVISION_ENABLED",
     &C::WorkloadSupervisionEnabled, R::Bool, "", 0,
     "Enable desired workload polling and status reporting. Disabled by default while service "
     "runtime is not "
     "implemented."},
    {"heartbeat-interval", "QIM_HEARTBEAT_INTERVAL_SECONDS", &C::HeartbeatInterval, R::Seconds, "",
     15, "Heartbeat interval."},
    {"enrollment-poll-interval", "QIM_ENROLLMENT_POLL_INTERVAL_SECONDS", &C::EnrollmentPollInterval,
     R::Seconds, "", 5, "Enrollment approval polling interval."},
    {"enrollment-poll-timeout", "QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", &C::EnrollmentPollTimeout,
     R::SignedSeconds, "", 0, "Enrollment approval polling timeout."},
    {"mesh-synthetic-runtime-enabled", "QIM_MESH_SYNTHETIC_RUNTIME_ENABLED",
     &C::MeshSyntheticRuntimeEnabled, R::Bool, "", 0,
     "Enable C17A synthetic fabric probe runtime. Disabled by default."},
    {"mesh-production-forwarding-enabled", "QIM_MESH_PRODUCTION_FORWARDING_ENABLED",
     &C::MeshProductionForwardingEnabled, R::Bool, "", 0,
     "Enable production fabric-control direct next-hop forwarding gate. Disabled by default."},
    {"mesh-fabric-session-enabled", "QIM_MESH_FABRIC_SESSION_ENABLED", &C::MeshFabricSessionEnabled,
     R::Bool, "", 0, "Enable authenticated fabric session endpoint. Disabled by default."},
    {"vpn-fabric-session-transport-enabled", "QIM_VPN_FABRIC_SESSION_TRANSPORT_ENABLED",
     &C::VPNFabricSessionTransportEnabled, R::Bool, "", 0,
     "Route VPN packet transport over persistent fabric session when explicitly enabled. Disabled "
     "by default."},
    {"mesh-quic-fabric-enabled", "QIM_MESH_QUIC_FABRIC_ENABLED", &C::MeshQUICFabricEnabled, R::Bool,
     "", 0, "Enable QUIC/UDP fabric listener. Disabled by default."},
    {"mesh-quic-fabric-listen-addr", "QIM_MESH_QUIC_FABRIC_LISTEN_ADDR",
     &C::MeshQUICFabricListenAddr, R::Text, "", 0,
     "Listen address for the QUIC/UDP fabric endpoint, for example 0.0.0.0:19443."},
    {"vpn-fabric-session-stream-shards", "QIM_VPN_FABRIC_SESSION_STREAM_SHARDS",
     &C::VPNFabricSessionStreamShards, R::Int, "", 4,
     "VPN fabric-session stream shards per traffic class."},
    {"vpn-fabric-quic-max-streams-per-conn", "QIM_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN",
     &C::VPNFabricQUICMaxStreamsPerConn, R::Int, "", 64,
     "Maximum logical fabric-session streams per cached VPN QUIC carrier connection."},
    {"vpn-fabric-quic-idle-ttl", "QIM_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", &C::VPNFabricQUICIdleTTL,
     R::Seconds, "", 300, "Idle TTL for cached VPN QUIC carrier connections."},
    {"mesh-production-observation-sink-capacity", "QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY",
     &C::MeshProductionObservationSinkCapacity, R::SignedInt, "", 0,
     "Bounded local metadata-only production envelope observation sink capacity. Disabled when 0."},
    {"mesh-listen-addr", "QIM_MESH_LISTEN_ADDR", &C::MeshListenAddr, R::Text, "", 0,
     "Listen address for disabled-by-default C17E synthetic mesh HTTP endpoint."},
    {"mesh-listen-port-mode", "QIM_MESH_LISTEN_PORT_MODE", &C::MeshListenPortMode, R::Text,
     "manual", 0, "Mesh listen port behavior: manual, auto, or disabled."},
    {"mesh-listen-auto-port-start", "QIM_MESH_LISTEN_AUTO_PORT_START", &C::MeshListenAutoPortStart,
     R::Int, "", 19131, "First port used when mesh listen port mode is auto."},
    {"mesh-listen-auto-port-end", "QIM_MESH_LISTEN_AUTO_PORT_END", &C::MeshListenAutoPortEnd,
     R::Int, "", 19231, "Last port used when mesh listen port mode is auto."},
    {"mesh-listen-trusted-fronts", "QIM_MESH_LISTEN_TRUSTED_FRONTS", &C::MeshListenTrustedFronts,
     R::Text, "", 0,
     "Comma-separated CIDRs of trusted fronts (load balancers, TLS terminators) of the mesh HTTP "
     "listener: their connections are shared by the forwarded client address."},
    {"mesh-advertise-endpoint", "QIM_MESH_ADVERTISE_ENDPOINT", &C::MeshAdvertiseEndpoint, R::Text,
     "", 0,
     "Advertised mesh endpoint reported to the Control Plane. Empty disables endpoint reporting."},
    {"mesh-advertise-endpoints-json", "QIM_MESH_ADVERTISE_ENDPOINTS_JSON",
     &C::MeshAdvertiseEndpointsJSON, R::Text, "", 0,
     "JSON array of advertised mesh endpoint candidates, including private/corporate endpoints."},
    {"mesh-advertise-transport", "QIM_MESH_ADVERTISE_TRANSPORT", &C::MeshAdvertiseTransport,
     R::Text, "quic", 0, "Transport label for the advertised mesh endpoint."},
    {"mesh-connectivity-mode", "QIM_MESH_CONNECTIVITY_MODE", &C::MeshConnectivityMode, R::Text,
     "direct", 0, "Connectivity mode reported with the advertised mesh endpoint."},
    {"mesh-nat-type", "QIM_MESH_NAT_TYPE", &C::MeshNATType, R::Text, "unknown", 0,
     "NAT type hint reported with the advertised mesh endpoint."},
    {"mesh-local-segment-id", "QIM_MESH_LOCAL_SEGMENT_ID", &C::MeshLocalSegmentID, R::Text, "", 0,
     "Optional local LAN/site segment ID advertised with QUIC endpoint candidates."},
    {"mesh-nat-group-id", "QIM_MESH_NAT_GROUP_ID", &C::MeshNATGroupID, R::Text, "", 0,
     "Optional NAT group ID advertised with QUIC endpoint candidates."},
    {"mesh-stun-reflexive-endpoint", "QIM_MESH_STUN_REFLEXIVE_ENDPOINT",
     &C::MeshSTUNReflexiveEndpoint, R::Text, "", 0,
     "Optional STUN-discovered reflexive QUIC endpoint, for example quic://203.0.113.10:19443."},
    {"mesh-stun-server", "QIM_MESH_STUN_SERVER", &C::MeshSTUNServer, R::Text, "", 0,
     "Optional STUN server name used to discover the reflexive endpoint."},
    {"mesh-relay-node-id", "QIM_MESH_RELAY_NODE_ID", &C::MeshRelayNodeID, R::Text, "", 0,
     "Optional relay node ID for relay-required QUIC fallback candidates."},
    {"mesh-relay-endpoint", "QIM_MESH_RELAY_ENDPOINT", &C::MeshRelayEndpoint, R::Text, "", 0,
     "Optional relay QUIC endpoint for relay-required fallback candidates."},
    {"mesh-region", "QIM_MESH_REGION", &C::MeshRegion, R::Text, "", 0,
     "Optional region/site hint for the advertised mesh endpoint."},
    {"mesh-synthetic-config", "QIM_MESH_SYNTHETIC_CONFIG", &C::MeshSyntheticConfigPath, R::Text, "",
     0, "Path to scoped synthetic mesh config snapshot. Preferred over debug JSON env."},
    {"mesh-peer-endpoints-json", "QIM_MESH_PEER_ENDPOINTS_JSON", &C::MeshPeerEndpointsJSON, R::Text,
     "", 0, "JSON object mapping peer node_id to synthetic mesh endpoint URL."},
    {"mesh-synthetic-routes-json", "QIM_MESH_SYNTHETIC_ROUTES_JSON", &C::MeshSyntheticRoutesJSON,
     R::Text, "", 0, "JSON array of synthetic mesh routes for test-only runtime."},
    {"remote-workspace-real-adapter-enabled", "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED",
     &C::RemoteWorkspaceRealAdapterEnabled, R::Bool, "", 0,
     "Request future real remote workspace adapter supervision. Disabled until the real runtime "
     "stage is "
     "implemented."},
    {"remote-workspace-real-adapter-command", "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND",
     &C::RemoteWorkspaceRealAdapterCommand, R::Text, "", 0,
     "Future real remote workspace adapter command path. Redacted from status payloads."},
    {"remote-workspace-real-adapter-args-json", "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON",
     &C::RemoteWorkspaceRealAdapterArgsJSON, R::Text, "", 0,
     "Future real remote workspace adapter args JSON. Redacted from status payloads."},
    {"remote-workspace-real-adapter-workdir", "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR",
     &C::RemoteWorkspaceRealAdapterWorkDir, R::Text, "", 0,
     "Future real remote workspace adapter working directory. Redacted from status payloads."},
};

// Load reads each field by its rule: the two must agree.
constexpr bool rulesFitFields() {
  // Runs during compilation, so the rows and what is read from them must stay usable in constant
  // expressions. The scan stops at the first row that does not fit.
  for (const Setting& s : kSettings) {
    // The expected position of the member's type among the alternatives of SettingField. The
    // numbers below follow the order of that variant, so reordering or inserting alternatives
    // means changing them too.
    std::size_t want = 0;
    // There is no default branch: a rule added to EnvRule without a case here would leave the
    // expected position at 0 and be checked as if it were text.
    switch (s.rule) {
      case R::Text:
      // The host name rule differs from plain text only in where its default comes from; the
      // member is still a std::string, the first alternative.
      case R::HostName:
        want = 0;
        break;
      // A bool member is the second alternative, at position 1.
      case R::Bool:
        want = 1;
        break;
      case R::Int:
      // The signed and unsigned-style rules share one member type, std::int64_t; they differ in
      // which numbers from the environment are accepted, which this check does not see.
      case R::SignedInt:
        want = 2;
        break;
      case R::Seconds:
      // Although the variable holds whole seconds, the member is std::chrono::nanoseconds, so a
      // duration row must not point at a plain integer member. With heartbeat-interval the rule
      // gives 3 and the member's type is also at position 3, so the row passes.
      case R::SignedSeconds:
        want = 3;
        break;
    }
    // The second condition limits the secret mark to text members. The join-token row passes
    // because its expected position is 0; the same mark on an R::Int row would give 2 and fail
    // even with a matching member.
    if (s.field.index() != want || (s.secret && want != 0)) return false;
  }
  // Reached only when every row has passed both conditions.
  return true;
}
// The message does not say which row failed, so look first at the row last edited. Only the kind
// of member is compared: two text rows with their members swapped would still compile, and so
// would a repeated flag or variable name. Those need checking by hand when a row is added or
// copied.
static_assert(rulesFitFields(), "a setting's environment rule does not fit its field");

}  // namespace

// The span points straight at the static array, so nothing is copied and the view stays valid for
// the whole run of the program. Its length comes from the array, so adding a row needs no change
// here.
std::span<const Setting> Settings() { return kSettings; }

}  // namespace qim::config
