#include "internal/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/config/env.h"
#include "internal/config/flag_set.h"
#include "internal/config/flag_values.h"
#include "internal/config/transport_labels.h"

namespace qim::config {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kDefaultBackendURL = "http://127.0.0.1:8080/api/v1";
constexpr std::string_view kDefaultStateDir = ".qim-node-agent";

// A whole-second setting from the environment. A count of seconds too large
// for a nanosecond duration is treated as not a number (keeps the default)
// rather than wrapping around.
nanoseconds envSeconds(const EnvLookup& env, std::string_view name, std::int64_t fallback,
                       bool keep_non_positive) {
  std::int64_t n = keep_non_positive ? getEnvSignedInt(env, name, fallback) : getEnvInt(env, name, fallback);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (n > kMax || n < -kMax) n = fallback;
  return seconds(n);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string trimmedWithoutTrailingSlashes(std::string_view s) {
  std::string_view t = TrimSpace(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

void normalize(Config& c) {
  c.BackendURL = trimmedWithoutTrailingSlashes(c.BackendURL);
  for (std::string* s : {&c.ClusterID, &c.ClusterAuthorityPublicKey, &c.ClusterAuthorityFingerprint, &c.JoinToken,
                         &c.NodeName, &c.StateDir, &c.MeshListenAddr, &c.MeshQUICFabricListenAddr}) {
    *s = trimmed(*s);
  }
  c.MeshListenPortMode = ToLowerASCII(TrimSpace(c.MeshListenPortMode));
  if (c.VPNFabricSessionStreamShards < 1) c.VPNFabricSessionStreamShards = 4;
  if (c.VPNFabricSessionStreamShards > 64) c.VPNFabricSessionStreamShards = 64;
  if (c.VPNFabricQUICMaxStreamsPerConn < 1) c.VPNFabricQUICMaxStreamsPerConn = 64;
  if (c.VPNFabricQUICIdleTTL <= nanoseconds::zero()) c.VPNFabricQUICIdleTTL = seconds(300);
  c.MeshAdvertiseEndpoint = trimmedWithoutTrailingSlashes(c.MeshAdvertiseEndpoint);
  c.MeshAdvertiseEndpointsJSON = trimmed(c.MeshAdvertiseEndpointsJSON);
  c.MeshAdvertiseTransport = trimmed(c.MeshAdvertiseTransport);
  if (c.MeshAdvertiseTransport.empty()) c.MeshAdvertiseTransport = "quic";
  c.MeshAdvertiseTransport = normalizeLegacyAdvertiseTransport(c.MeshAdvertiseTransport);
  c.MeshAdvertiseEndpoint = normalizeLegacyEndpointSchemeToQUIC(c.MeshAdvertiseEndpoint);
  for (std::string* s : {&c.MeshConnectivityMode, &c.MeshNATType, &c.MeshLocalSegmentID, &c.MeshNATGroupID}) {
    *s = trimmed(*s);
  }
  c.MeshSTUNReflexiveEndpoint =
      normalizeLegacyEndpointSchemeToQUIC(trimmedWithoutTrailingSlashes(c.MeshSTUNReflexiveEndpoint));
  c.MeshSTUNServer = trimmed(c.MeshSTUNServer);
  c.MeshRelayNodeID = trimmed(c.MeshRelayNodeID);
  c.MeshRelayEndpoint = normalizeLegacyEndpointSchemeToQUIC(trimmedWithoutTrailingSlashes(c.MeshRelayEndpoint));
  for (std::string* s : {&c.MeshRegion, &c.MeshSyntheticConfigPath, &c.MeshPeerEndpointsJSON,
                         &c.MeshSyntheticRoutesJSON, &c.RemoteWorkspaceRealAdapterCommand,
                         &c.RemoteWorkspaceRealAdapterArgsJSON, &c.RemoteWorkspaceRealAdapterWorkDir}) {
    *s = trimmed(*s);
  }
}

// The checks in order; the first failure is the load's error.
Status validate(Config& c) {
  if (c.BackendURL.empty()) return fail("backend URL is required");
  if (c.NodeName.empty()) return fail("node name is required");
  if (c.StateDir.empty()) return fail("state dir is required");
  if (c.HeartbeatInterval <= nanoseconds::zero()) return fail("heartbeat interval must be positive");
  if (c.EnrollmentPollInterval <= nanoseconds::zero()) return fail("enrollment poll interval must be positive");
  if (c.EnrollmentPollTimeout < nanoseconds::zero()) return fail("enrollment poll timeout must not be negative");
  if (c.MeshProductionObservationSinkCapacity < 0) {
    return fail("mesh production observation sink capacity must not be negative");
  }
  if (c.MeshProductionObservationSinkCapacity > MaxMeshProductionObservationSinkCapacity) {
    return fail("mesh production observation sink capacity exceeds maximum");
  }
  const std::string& mode = c.MeshListenPortMode;
  if (mode.empty()) {
    c.MeshListenPortMode = "manual";
  } else if (mode != "manual" && mode != "auto" && mode != "disabled") {
    return fail("mesh listen port mode must be manual, auto, or disabled");
  }
  if (c.MeshListenAutoPortStart < 1 || c.MeshListenAutoPortEnd < 1) {
    return fail("mesh listen auto port range must be positive");
  }
  if (c.MeshListenAutoPortEnd < c.MeshListenAutoPortStart) {
    return fail("mesh listen auto port start must be less than or equal to end");
  }
  if (!isQUICAdvertiseTransport(c.MeshAdvertiseTransport)) {
    return fail("mesh advertise transport must be a QUIC transport label");
  }
  return ok();
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Config> Load(std::span<const std::string> args, const EnvLookup& env, const OutputFunc& output) {
  Config c;
  FlagSet fs("qim-node-agent", output);

  fs.String(&c.BackendURL, "backend-url", getEnv(env, "QIM_BACKEND_URL", kDefaultBackendURL),
            "Backend API base URL.");
  fs.String(&c.ClusterID, "cluster-id", getEnv(env, "QIM_CLUSTER_ID", ""), "Cluster ID.");
  fs.String(&c.ClusterAuthorityPublicKey, "cluster-authority-public-key",
            getEnv(env, "QIM_CLUSTER_AUTHORITY_PUBLIC_KEY", ""), "Pinned cluster authority Ed25519 public key.");
  fs.String(&c.ClusterAuthorityFingerprint, "cluster-authority-fingerprint",
            getEnv(env, "QIM_CLUSTER_AUTHORITY_FINGERPRINT", ""), "Pinned cluster authority key fingerprint.");
  // A secret: its value never appears in the usage text.
  fs.String(&c.JoinToken, "join-token", getEnv(env, "QIM_JOIN_TOKEN", ""), "Short-lived node join token.",
            /*show_default=*/false);
  fs.String(&c.NodeName, "node-name", getEnv(env, "QIM_NODE_NAME", hostnameOrDefault()), "Node display name.");
  fs.String(&c.StateDir, "state-dir", getEnv(env, "QIM_NODE_STATE_DIR", kDefaultStateDir),
            "Local node-agent state directory.");
  fs.Bool(&c.WorkloadSupervisionEnabled, "workload-supervision-enabled",
          getEnvBool(env, "QIM_WORKLOAD_SUPERVISION_ENABLED", false),
          "Enable desired workload polling and status reporting. Disabled by default while service runtime is not "
          "implemented.");
  fs.Duration(&c.HeartbeatInterval, "heartbeat-interval",
              envSeconds(env, "QIM_HEARTBEAT_INTERVAL_SECONDS", 15, false), "Heartbeat interval.");
  fs.Duration(&c.EnrollmentPollInterval, "enrollment-poll-interval",
              envSeconds(env, "QIM_ENROLLMENT_POLL_INTERVAL_SECONDS", 5, false),
              "Enrollment approval polling interval.");
  fs.Duration(&c.EnrollmentPollTimeout, "enrollment-poll-timeout",
              envSeconds(env, "QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", 0, true), "Enrollment approval polling timeout.");
  fs.Bool(&c.MeshSyntheticRuntimeEnabled, "mesh-synthetic-runtime-enabled",
          getEnvBool(env, "QIM_MESH_SYNTHETIC_RUNTIME_ENABLED", false),
          "Enable C17A synthetic fabric probe runtime. Disabled by default.");
  fs.Bool(&c.MeshProductionForwardingEnabled, "mesh-production-forwarding-enabled",
          getEnvBool(env, "QIM_MESH_PRODUCTION_FORWARDING_ENABLED", false),
          "Enable production fabric-control direct next-hop forwarding gate. Disabled by default.");
  fs.Bool(&c.MeshFabricSessionEnabled, "mesh-fabric-session-enabled",
          getEnvBool(env, "QIM_MESH_FABRIC_SESSION_ENABLED", false),
          "Enable authenticated fabric session endpoint. Disabled by default.");
  fs.Bool(&c.VPNFabricSessionTransportEnabled, "vpn-fabric-session-transport-enabled",
          getEnvBool(env, "QIM_VPN_FABRIC_SESSION_TRANSPORT_ENABLED", false),
          "Route VPN packet transport over persistent fabric session when explicitly enabled. Disabled by default.");
  fs.Bool(&c.MeshQUICFabricEnabled, "mesh-quic-fabric-enabled", getEnvBool(env, "QIM_MESH_QUIC_FABRIC_ENABLED", false),
          "Enable QUIC/UDP fabric listener. Disabled by default.");
  fs.String(&c.MeshQUICFabricListenAddr, "mesh-quic-fabric-listen-addr",
            getEnv(env, "QIM_MESH_QUIC_FABRIC_LISTEN_ADDR", ""),
            "Listen address for the QUIC/UDP fabric endpoint, for example 0.0.0.0:19443.");
  fs.Int(&c.VPNFabricSessionStreamShards, "vpn-fabric-session-stream-shards",
         getEnvInt(env, "QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", 4),
         "VPN fabric-session stream shards per traffic class.");
  fs.Int(&c.VPNFabricQUICMaxStreamsPerConn, "vpn-fabric-quic-max-streams-per-conn",
         getEnvInt(env, "QIM_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN", 64),
         "Maximum logical fabric-session streams per cached VPN QUIC carrier connection.");
  fs.Duration(&c.VPNFabricQUICIdleTTL, "vpn-fabric-quic-idle-ttl",
              envSeconds(env, "QIM_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", 300, false),
              "Idle TTL for cached VPN QUIC carrier connections.");
  fs.Int(&c.MeshProductionObservationSinkCapacity, "mesh-production-observation-sink-capacity",
         getEnvSignedInt(env, "QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", 0),
         "Bounded local metadata-only production envelope observation sink capacity. Disabled when 0.");
  fs.String(&c.MeshListenAddr, "mesh-listen-addr", getEnv(env, "QIM_MESH_LISTEN_ADDR", ""),
            "Listen address for disabled-by-default C17E synthetic mesh HTTP endpoint.");
  fs.String(&c.MeshListenPortMode, "mesh-listen-port-mode", getEnv(env, "QIM_MESH_LISTEN_PORT_MODE", "manual"),
            "Mesh listen port behavior: manual, auto, or disabled.");
  fs.Int(&c.MeshListenAutoPortStart, "mesh-listen-auto-port-start",
         getEnvInt(env, "QIM_MESH_LISTEN_AUTO_PORT_START", 19131), "First port used when mesh listen port mode is auto.");
  fs.Int(&c.MeshListenAutoPortEnd, "mesh-listen-auto-port-end", getEnvInt(env, "QIM_MESH_LISTEN_AUTO_PORT_END", 19231),
         "Last port used when mesh listen port mode is auto.");
  fs.String(&c.MeshAdvertiseEndpoint, "mesh-advertise-endpoint", getEnv(env, "QIM_MESH_ADVERTISE_ENDPOINT", ""),
            "Advertised mesh endpoint reported to the Control Plane. Empty disables endpoint reporting.");
  fs.String(&c.MeshAdvertiseEndpointsJSON, "mesh-advertise-endpoints-json",
            getEnv(env, "QIM_MESH_ADVERTISE_ENDPOINTS_JSON", ""),
            "JSON array of advertised mesh endpoint candidates, including private/corporate endpoints.");
  fs.String(&c.MeshAdvertiseTransport, "mesh-advertise-transport", getEnv(env, "QIM_MESH_ADVERTISE_TRANSPORT", "quic"),
            "Transport label for the advertised mesh endpoint.");
  fs.String(&c.MeshConnectivityMode, "mesh-connectivity-mode", getEnv(env, "QIM_MESH_CONNECTIVITY_MODE", "direct"),
            "Connectivity mode reported with the advertised mesh endpoint.");
  fs.String(&c.MeshNATType, "mesh-nat-type", getEnv(env, "QIM_MESH_NAT_TYPE", "unknown"),
            "NAT type hint reported with the advertised mesh endpoint.");
  fs.String(&c.MeshLocalSegmentID, "mesh-local-segment-id", getEnv(env, "QIM_MESH_LOCAL_SEGMENT_ID", ""),
            "Optional local LAN/site segment ID advertised with QUIC endpoint candidates.");
  fs.String(&c.MeshNATGroupID, "mesh-nat-group-id", getEnv(env, "QIM_MESH_NAT_GROUP_ID", ""),
            "Optional NAT group ID advertised with QUIC endpoint candidates.");
  fs.String(&c.MeshSTUNReflexiveEndpoint, "mesh-stun-reflexive-endpoint",
            getEnv(env, "QIM_MESH_STUN_REFLEXIVE_ENDPOINT", ""),
            "Optional STUN-discovered reflexive QUIC endpoint, for example quic://203.0.113.10:19443.");
  fs.String(&c.MeshSTUNServer, "mesh-stun-server", getEnv(env, "QIM_MESH_STUN_SERVER", ""),
            "Optional STUN server name used to discover the reflexive endpoint.");
  fs.String(&c.MeshRelayNodeID, "mesh-relay-node-id", getEnv(env, "QIM_MESH_RELAY_NODE_ID", ""),
            "Optional relay node ID for relay-required QUIC fallback candidates.");
  fs.String(&c.MeshRelayEndpoint, "mesh-relay-endpoint", getEnv(env, "QIM_MESH_RELAY_ENDPOINT", ""),
            "Optional relay QUIC endpoint for relay-required fallback candidates.");
  fs.String(&c.MeshRegion, "mesh-region", getEnv(env, "QIM_MESH_REGION", ""),
            "Optional region/site hint for the advertised mesh endpoint.");
  fs.String(&c.MeshSyntheticConfigPath, "mesh-synthetic-config", getEnv(env, "QIM_MESH_SYNTHETIC_CONFIG", ""),
            "Path to scoped synthetic mesh config snapshot. Preferred over debug JSON env.");
  fs.String(&c.MeshPeerEndpointsJSON, "mesh-peer-endpoints-json", getEnv(env, "QIM_MESH_PEER_ENDPOINTS_JSON", ""),
            "JSON object mapping peer node_id to synthetic mesh endpoint URL.");
  fs.String(&c.MeshSyntheticRoutesJSON, "mesh-synthetic-routes-json",
            getEnv(env, "QIM_MESH_SYNTHETIC_ROUTES_JSON", ""),
            "JSON array of synthetic mesh routes for test-only runtime.");
  fs.Bool(&c.RemoteWorkspaceRealAdapterEnabled, "remote-workspace-real-adapter-enabled",
          getEnvBool(env, "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED", false),
          "Request future real remote workspace adapter supervision. Disabled until the real runtime stage is "
          "implemented.");
  fs.String(&c.RemoteWorkspaceRealAdapterCommand, "remote-workspace-real-adapter-command",
            getEnv(env, "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND", ""),
            "Future real remote workspace adapter command path. Redacted from status payloads.");
  fs.String(&c.RemoteWorkspaceRealAdapterArgsJSON, "remote-workspace-real-adapter-args-json",
            getEnv(env, "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON", ""),
            "Future real remote workspace adapter args JSON. Redacted from status payloads.");
  fs.String(&c.RemoteWorkspaceRealAdapterWorkDir, "remote-workspace-real-adapter-workdir",
            getEnv(env, "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR", ""),
            "Future real remote workspace adapter working directory. Redacted from status payloads.");

  if (auto parsed = fs.Parse(args); !parsed) return fail(parsed.error());
  normalize(c);
  if (auto valid = validate(c); !valid) return fail(valid.error());
  return c;
}

Result<Config> Load(std::span<const std::string> args, const EnvMap& env, const OutputFunc& output) {
  return Load(args,
              EnvLookup([&env](std::string_view name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
              }),
              output);
}

Result<Config> Load(std::span<const std::string> args) { return Load(args, readEnv(), writeStderr); }

}  // namespace qim::config
