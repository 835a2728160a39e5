// The agent's settings: one flat record read once from the process
// environment and the command line, normalised and validated.
//
// Every setting has an environment variable "QIM_..." and a command-line flag
// (the settings table, settings.h, names both). The environment value is the
// flag's default; a flag given on the command line overrides it. After both are read the record is normalised (trims,
// trailing "/" removal, legacy transport labels and endpoint schemes mapped to
// QUIC, clamps) and validated; the first failed check ends the load.
//
// Thread-safety: Load runs once on the main thread; the record is a value and
// is never changed afterwards, so copies may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::config {

// Upper bound of MeshProductionObservationSinkCapacity.
inline constexpr std::int64_t MaxMeshProductionObservationSinkCapacity = 10000;

// The settings, in their table order. Texts are byte strings, ints signed
// 64-bit, durations nanoseconds. The comment names the environment variable
// and the flag.
struct Config {
  std::string BackendURL;                   // QIM_BACKEND_URL, -backend-url
  std::string ClusterID;                    // QIM_CLUSTER_ID, -cluster-id
  std::string ClusterAuthorityPublicKey;    // QIM_CLUSTER_AUTHORITY_PUBLIC_KEY
  std::string ClusterAuthorityFingerprint;  // QIM_CLUSTER_AUTHORITY_FINGERPRINT
  std::string JoinToken;                    // QIM_JOIN_TOKEN, -join-token (secret)
  std::string NodeName;                     // QIM_NODE_NAME, -node-name
  std::string StateDir;                     // QIM_NODE_STATE_DIR, -state-dir
  bool WorkloadSupervisionEnabled = false;  // QIM_WORKLOAD_SUPERVISION_ENABLED
  std::chrono::nanoseconds HeartbeatInterval{0};       // QIM_HEARTBEAT_INTERVAL_SECONDS
  std::chrono::nanoseconds EnrollmentPollInterval{0};  // QIM_ENROLLMENT_POLL_INTERVAL_SECONDS
  std::chrono::nanoseconds EnrollmentPollTimeout{0};   // QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS; 0 = none
  bool MeshSyntheticRuntimeEnabled = false;            // QIM_MESH_SYNTHETIC_RUNTIME_ENABLED
  bool MeshProductionForwardingEnabled = false;        // QIM_MESH_PRODUCTION_FORWARDING_ENABLED
  bool MeshFabricSessionEnabled = false;               // QIM_MESH_FABRIC_SESSION_ENABLED
  bool VPNFabricSessionTransportEnabled = false;       // QIM_VPN_FABRIC_SESSION_TRANSPORT_ENABLED
  bool MeshQUICFabricEnabled = false;                  // QIM_MESH_QUIC_FABRIC_ENABLED
  std::string MeshQUICFabricListenAddr;                // QIM_MESH_QUIC_FABRIC_LISTEN_ADDR
  std::int64_t VPNFabricSessionStreamShards = 0;       // QIM_VPN_FABRIC_SESSION_STREAM_SHARDS, 1..64
  std::int64_t VPNFabricQUICMaxStreamsPerConn = 0;     // QIM_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN, >= 1
  std::chrono::nanoseconds VPNFabricQUICIdleTTL{0};    // QIM_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS, > 0
  std::int64_t MeshProductionObservationSinkCapacity = 0;  // QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY; 0 = no sink
  std::string MeshListenAddr;                // QIM_MESH_LISTEN_ADDR; empty = no mesh HTTP listener
  std::string MeshListenPortMode;            // QIM_MESH_LISTEN_PORT_MODE: "manual", "auto" or "disabled"
  std::int64_t MeshListenAutoPortStart = 0;  // QIM_MESH_LISTEN_AUTO_PORT_START
  std::int64_t MeshListenAutoPortEnd = 0;    // QIM_MESH_LISTEN_AUTO_PORT_END
  std::string MeshListenTrustedFronts;       // QIM_MESH_LISTEN_TRUSTED_FRONTS: CIDRs, comma-separated
  std::string MeshAdvertiseEndpoint;         // QIM_MESH_ADVERTISE_ENDPOINT ("quic://..." after load)
  std::string MeshAdvertiseEndpointsJSON;    // QIM_MESH_ADVERTISE_ENDPOINTS_JSON
  std::string MeshAdvertiseTransport;        // QIM_MESH_ADVERTISE_TRANSPORT, a QUIC label
  std::string MeshConnectivityMode;          // QIM_MESH_CONNECTIVITY_MODE
  std::string MeshNATType;                   // QIM_MESH_NAT_TYPE
  std::string MeshLocalSegmentID;            // QIM_MESH_LOCAL_SEGMENT_ID
  std::string MeshNATGroupID;                // QIM_MESH_NAT_GROUP_ID
  std::string MeshSTUNReflexiveEndpoint;     // QIM_MESH_STUN_REFLEXIVE_ENDPOINT
  std::string MeshSTUNServer;                // QIM_MESH_STUN_SERVER
  std::string MeshRelayNodeID;               // QIM_MESH_RELAY_NODE_ID
  std::string MeshRelayEndpoint;             // QIM_MESH_RELAY_ENDPOINT
  std::string MeshRegion;                    // QIM_MESH_REGION
  std::string MeshSyntheticConfigPath;       // QIM_MESH_SYNTHETIC_CONFIG, -mesh-synthetic-config
  std::string MeshPeerEndpointsJSON;         // QIM_MESH_PEER_ENDPOINTS_JSON
  std::string MeshSyntheticRoutesJSON;       // QIM_MESH_SYNTHETIC_ROUTES_JSON
  bool RemoteWorkspaceRealAdapterEnabled = false;  // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED
  std::string RemoteWorkspaceRealAdapterCommand;   // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND
  std::string RemoteWorkspaceRealAdapterArgsJSON;  // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON
  std::string RemoteWorkspaceRealAdapterWorkDir;   // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR

  bool operator==(const Config&) const = default;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// An environment as a name-to-value map.
using EnvMap = std::map<std::string, std::string, std::less<>>;
// Receives the parser's output (a flag error line and the usage text) as one
// piece of text; an empty function means silence.
using OutputFunc = std::function<void(std::string_view text)>;

// Reads the settings from `args` (the command-line arguments after the program
// name) over the environment given by `lookup_env`.
//
// Errors, with the zero record never returned:
//   - a malformed command line: the parser's own error, unwrapped
//     ("flag provided but not defined: -x", "flag needs an argument: -x",
//     "bad flag syntax: ---x", `invalid value "30" for flag -heartbeat-interval:
//     parse error`, `invalid boolean value "yes" for -b: parse error`); the
//     error line and the usage text are written to `output`;
//   - "-h" or "-help": "flag: help requested", after the usage text
//     ("Usage of qim-node-agent:" and every flag with its usage, default and
//     environment variable, then what the defaults, durations and mesh
//     settings mean; the join token's value is never shown) is written to
//     `output`;
//   - a failed validation, with its fixed text ("backend URL is required",
//     "heartbeat interval must be positive", ...).
// A malformed environment value is never an error: it keeps the default.
Result<Config> Load(std::span<const std::string> args, const EnvLookup& lookup_env,
                    const OutputFunc& output);
// The same over an environment map.
Result<Config> Load(std::span<const std::string> args, const EnvMap& env,
                    const OutputFunc& output = {});
// The program's form: reads the process environment and writes the parser's
// output to standard error.
Result<Config> Load(std::span<const std::string> args);

}  // namespace qim::config
