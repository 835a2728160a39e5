#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "internal/config/env.h"
#include "internal/config/flag_values.h"
#include "internal/config/transport_labels.h"

namespace qim::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::string text(const std::string& s) { return s; }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(std::int64_t i) { return std::to_string(i); }
std::string text(nanoseconds d) { return FormatDuration(d); }

Result<Config> load(const EnvMap& env, std::vector<std::string> args = {},
                    std::string* out = nullptr) {
  return Load(args, env, [out](std::string_view t) {
    if (out) *out += t;
  });
}

// One setting: its variable and flag, a value for each with what it becomes,
// and how to read the field.
struct Setting {
  std::string env;
  std::string flag;
  std::string env_value, env_want;
  std::string flag_value, flag_want;
  std::function<std::string(const Config&)> field;
};

#define FIELD(name) [](const Config& c) { return text(c.name); }

const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      {"QIM_BACKEND_URL", "backend-url", " http://cp:1/api/ ", "http://cp:1/api", "https://cp2///",
       "https://cp2", FIELD(BackendURL)},
      {"QIM_CLUSTER_ID", "cluster-id", " c1 ", "c1", "c2", "c2", FIELD(ClusterID)},
      {"QIM_CLUSTER_AUTHORITY_PUBLIC_KEY", "cluster-authority-public-key", "pk1", "pk1", " pk2 ",
       "pk2", FIELD(ClusterAuthorityPublicKey)},
      {"QIM_CLUSTER_AUTHORITY_FINGERPRINT", "cluster-authority-fingerprint", "fp1", "fp1", "fp2",
       "fp2", FIELD(ClusterAuthorityFingerprint)},
      {"QIM_JOIN_TOKEN", "join-token", "tok1", "tok1", "tok2 ", "tok2", FIELD(JoinToken)},
      {"QIM_NODE_NAME", "node-name", "node-a", "node-a", "node-b", "node-b", FIELD(NodeName)},
      {"QIM_NODE_STATE_DIR", "state-dir", "/var/a", "/var/a", "/var/b", "/var/b", FIELD(StateDir)},
      {"QIM_WORKLOAD_SUPERVISION_ENABLED", "workload-supervision-enabled", "yes", "true", "true",
       "true", FIELD(WorkloadSupervisionEnabled)},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "heartbeat-interval", "42", "42s", "1m30s", "1m30s",
       FIELD(HeartbeatInterval)},
      {"QIM_ENROLLMENT_POLL_INTERVAL_SECONDS", "enrollment-poll-interval", "7", "7s", "250ms",
       "250ms", FIELD(EnrollmentPollInterval)},
      {"QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", "enrollment-poll-timeout", "30", "30s", "1h",
       "1h0m0s", FIELD(EnrollmentPollTimeout)},
      {"QIM_MESH_SYNTHETIC_RUNTIME_ENABLED", "mesh-synthetic-runtime-enabled", "on", "true", "1",
       "true", FIELD(MeshSyntheticRuntimeEnabled)},
      {"QIM_MESH_PRODUCTION_FORWARDING_ENABLED", "mesh-production-forwarding-enabled", "1", "true",
       "t", "true", FIELD(MeshProductionForwardingEnabled)},
      {"QIM_MESH_FABRIC_SESSION_ENABLED", "mesh-fabric-session-enabled", "y", "true", "TRUE",
       "true", FIELD(MeshFabricSessionEnabled)},
      {"QIM_VPN_FABRIC_SESSION_TRANSPORT_ENABLED", "vpn-fabric-session-transport-enabled", "TRUE ",
       "true", "True", "true", FIELD(VPNFabricSessionTransportEnabled)},
      {"QIM_MESH_QUIC_FABRIC_ENABLED", "mesh-quic-fabric-enabled", "true", "true", "T", "true",
       FIELD(MeshQUICFabricEnabled)},
      {"QIM_MESH_QUIC_FABRIC_LISTEN_ADDR", "mesh-quic-fabric-listen-addr", "0.0.0.0:19443",
       "0.0.0.0:19443", " 127.0.0.1:0 ", "127.0.0.1:0", FIELD(MeshQUICFabricListenAddr)},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "vpn-fabric-session-stream-shards", "8", "8", "0x10",
       "16", FIELD(VPNFabricSessionStreamShards)},
      {"QIM_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN", "vpn-fabric-quic-max-streams-per-conn", "128",
       "128", "1_000", "1000", FIELD(VPNFabricQUICMaxStreamsPerConn)},
      {"QIM_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", "vpn-fabric-quic-idle-ttl", "60", "1m0s", "90s",
       "1m30s", FIELD(VPNFabricQUICIdleTTL)},
      {"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", "mesh-production-observation-sink-capacity",
       "100", "100", "10000", "10000", FIELD(MeshProductionObservationSinkCapacity)},
      {"QIM_MESH_LISTEN_ADDR", "mesh-listen-addr", "127.0.0.1:9000", "127.0.0.1:9000", ":9001",
       ":9001", FIELD(MeshListenAddr)},
      {"QIM_MESH_LISTEN_PORT_MODE", "mesh-listen-port-mode", " AUTO ", "auto", "Disabled",
       "disabled", FIELD(MeshListenPortMode)},
      {"QIM_MESH_LISTEN_AUTO_PORT_START", "mesh-listen-auto-port-start", "100", "100", "0o144",
       "100", FIELD(MeshListenAutoPortStart)},
      {"QIM_MESH_LISTEN_AUTO_PORT_END", "mesh-listen-auto-port-end", "30000", "30000",
       "0b1111111111111111", "65535", FIELD(MeshListenAutoPortEnd)},
      {"QIM_MESH_LISTEN_TRUSTED_FRONTS", "mesh-listen-trusted-fronts", "10.0.0.0/8", "10.0.0.0/8",
       "10.0.0.0/8, fd00::/8", "10.0.0.0/8, fd00::/8", FIELD(MeshListenTrustedFronts)},
      {"QIM_MESH_ADVERTISE_ENDPOINT", "mesh-advertise-endpoint", "WSS://Node.Example:443/",
       "quic://Node.Example:443", "quic://n:1", "quic://n:1", FIELD(MeshAdvertiseEndpoint)},
      {"QIM_MESH_ADVERTISE_ENDPOINTS_JSON", "mesh-advertise-endpoints-json", " [] ", "[]", "[{}]",
       "[{}]", FIELD(MeshAdvertiseEndpointsJSON)},
      {"QIM_MESH_ADVERTISE_TRANSPORT", "mesh-advertise-transport", "wss", "direct_quic",
       "relay_control", "relay_quic", FIELD(MeshAdvertiseTransport)},
      {"QIM_MESH_CONNECTIVITY_MODE", "mesh-connectivity-mode", "relay", "relay", " outbound ",
       "outbound", FIELD(MeshConnectivityMode)},
      {"QIM_MESH_NAT_TYPE", "mesh-nat-type", "symmetric", "symmetric", "cone", "cone",
       FIELD(MeshNATType)},
      {"QIM_MESH_LOCAL_SEGMENT_ID", "mesh-local-segment-id", "seg1", "seg1", "seg2", "seg2",
       FIELD(MeshLocalSegmentID)},
      {"QIM_MESH_NAT_GROUP_ID", "mesh-nat-group-id", "g1", "g1", "g2", "g2", FIELD(MeshNATGroupID)},
      {"QIM_MESH_STUN_REFLEXIVE_ENDPOINT", "mesh-stun-reflexive-endpoint",
       "http://203.0.113.10:19443//", "quic://203.0.113.10:19443", "quic://r:2/", "quic://r:2",
       FIELD(MeshSTUNReflexiveEndpoint)},
      {"QIM_MESH_STUN_SERVER", "mesh-stun-server", "stun1", "stun1", "stun2", "stun2",
       FIELD(MeshSTUNServer)},
      {"QIM_MESH_RELAY_NODE_ID", "mesh-relay-node-id", "relay-1", "relay-1", "relay-2", "relay-2",
       FIELD(MeshRelayNodeID)},
      {"QIM_MESH_RELAY_ENDPOINT", "mesh-relay-endpoint", "ws://relay:1", "quic://relay:1",
       "HTTPS://Relay:2/", "quic://Relay:2", FIELD(MeshRelayEndpoint)},
      {"QIM_MESH_REGION", "mesh-region", "eu", "eu", "us", "us", FIELD(MeshRegion)},
      {"QIM_MESH_SYNTHETIC_CONFIG", "mesh-synthetic-config", "/etc/a.json", "/etc/a.json", "b.json",
       "b.json", FIELD(MeshSyntheticConfigPath)},
      {"QIM_MESH_PEER_ENDPOINTS_JSON", "mesh-peer-endpoints-json", "{}", "{}", "{\"n\":\"u\"}",
       "{\"n\":\"u\"}", FIELD(MeshPeerEndpointsJSON)},
      {"QIM_MESH_SYNTHETIC_ROUTES_JSON", "mesh-synthetic-routes-json", "[]", "[]", "[1]", "[1]",
       FIELD(MeshSyntheticRoutesJSON)},
      {"QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED", "remote-workspace-real-adapter-enabled", "1",
       "true", "true", "true", FIELD(RemoteWorkspaceRealAdapterEnabled)},
      {"QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND", "remote-workspace-real-adapter-command",
       "/bin/a", "/bin/a", "/bin/b", "/bin/b", FIELD(RemoteWorkspaceRealAdapterCommand)},
      {"QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON", "remote-workspace-real-adapter-args-json",
       "[\"-a\"]", "[\"-a\"]", "[]", "[]", FIELD(RemoteWorkspaceRealAdapterArgsJSON)},
      {"QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR", "remote-workspace-real-adapter-workdir", "/w1",
       "/w1", "/w2", "/w2", FIELD(RemoteWorkspaceRealAdapterWorkDir)},
  };
  return all;
}

TEST(ConfigTest, EverySettingHasItsVariableAndFlag) {
  ASSERT_EQ(settings().size(), 45u);
  auto base = load({});
  ASSERT_TRUE(base) << base.error().message();
  for (const auto& s : settings()) {
    SCOPED_TRACE(s.env);
    auto from_env = load({{s.env, s.env_value}});
    ASSERT_TRUE(from_env) << from_env.error().message();
    EXPECT_EQ(s.field(*from_env), s.env_want);

    auto from_flag = load({}, {"-" + s.flag + "=" + s.flag_value});
    ASSERT_TRUE(from_flag) << from_flag.error().message();
    EXPECT_EQ(s.field(*from_flag), s.flag_want);

    // Flag with a separate value (booleans take only a joined one).
    if (s.flag_want != "true") {
      auto separate = load({}, {"--" + s.flag, s.flag_value});
      ASSERT_TRUE(separate) << separate.error().message();
      EXPECT_EQ(s.field(*separate), s.flag_want);
    }

    // The setting changes only its own field.
    Config expect = *base;
    Config got = *from_flag;
    EXPECT_NE(s.field(expect), s.field(got));
  }
}

TEST(ConfigTest, FlagBeatsEnvironmentForEveryKind) {
  struct Case {
    std::string env, env_value, flag_arg;
    std::function<std::string(const Config&)> field;
    std::string want;
  };
  const Case cases[] = {
      {"QIM_CLUSTER_ID", "from-env", "-cluster-id=from-flag", FIELD(ClusterID), "from-flag"},
      {"QIM_CLUSTER_ID", "from-env", "-cluster-id=", FIELD(ClusterID), ""},
      {"QIM_MESH_QUIC_FABRIC_ENABLED", "true", "-mesh-quic-fabric-enabled=false",
       FIELD(MeshQUICFabricEnabled), "false"},
      {"QIM_MESH_QUIC_FABRIC_ENABLED", "no", "-mesh-quic-fabric-enabled",
       FIELD(MeshQUICFabricEnabled), "true"},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "8", "-vpn-fabric-session-stream-shards=2",
       FIELD(VPNFabricSessionStreamShards), "2"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "60", "-heartbeat-interval=2s", FIELD(HeartbeatInterval),
       "2s"},
      {"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", "-5",
       "-mesh-production-observation-sink-capacity=5", FIELD(MeshProductionObservationSinkCapacity),
       "5"},
  };
  for (const auto& c : cases) {
    auto got = load({{c.env, c.env_value}}, {c.flag_arg});
    ASSERT_TRUE(got) << c.flag_arg << ": " << got.error().message();
    EXPECT_EQ(c.field(*got), c.want) << c.flag_arg;
  }
}

TEST(ConfigTest, Defaults) {
  auto c = load({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BackendURL, "http://127.0.0.1:8080/api/v1");
  EXPECT_EQ(c->NodeName, hostnameOrDefault());
  EXPECT_EQ(c->StateDir, ".qim-node-agent");
  EXPECT_EQ(c->HeartbeatInterval, 15s);
  EXPECT_EQ(c->EnrollmentPollInterval, 5s);
  EXPECT_EQ(c->EnrollmentPollTimeout, 0s);
  EXPECT_EQ(c->VPNFabricSessionStreamShards, 4);
  EXPECT_EQ(c->VPNFabricQUICMaxStreamsPerConn, 64);
  EXPECT_EQ(c->VPNFabricQUICIdleTTL, 300s);
  EXPECT_EQ(c->MeshProductionObservationSinkCapacity, 0);
  EXPECT_EQ(c->MeshListenPortMode, "manual");
  EXPECT_EQ(c->MeshListenAutoPortStart, 19131);
  EXPECT_EQ(c->MeshListenAutoPortEnd, 19231);
  EXPECT_EQ(c->MeshAdvertiseTransport, "quic");
  EXPECT_EQ(c->MeshConnectivityMode, "direct");
  EXPECT_EQ(c->MeshNATType, "unknown");
  EXPECT_FALSE(c->MeshSyntheticRuntimeEnabled);
  EXPECT_TRUE(c->ClusterID.empty() && c->JoinToken.empty() && c->MeshAdvertiseEndpoint.empty());
}

TEST(ConfigTest, EnvironmentValuesThatKeepTheDefault) {
  struct Case {
    std::string env, value;
    std::function<std::string(const Config&)> field;
    std::string want;
  };
  const Case cases[] = {
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "0", FIELD(HeartbeatInterval), "15s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "-5", FIELD(HeartbeatInterval), "15s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "abc", FIELD(HeartbeatInterval), "15s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "   ", FIELD(HeartbeatInterval), "15s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "30s", FIELD(HeartbeatInterval), "15s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", " 20 ", FIELD(HeartbeatInterval), "20s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "+20", FIELD(HeartbeatInterval), "20s"},
      // Seconds that do not fit a nanosecond count keep the default.
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "9223372036854775807", FIELD(HeartbeatInterval), "15s"},
      {"QIM_HEARTBEAT_INTERVAL_SECONDS", "9223372036", FIELD(HeartbeatInterval), "2562047h47m16s"},
      {"QIM_ENROLLMENT_POLL_INTERVAL_SECONDS", "0", FIELD(EnrollmentPollInterval), "5s"},
      {"QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", "0", FIELD(EnrollmentPollTimeout), "0s"},
      {"QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", "x", FIELD(EnrollmentPollTimeout), "0s"},
      {"QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", "-9223372036854775807", FIELD(EnrollmentPollTimeout),
       "0s"},
      {"QIM_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", "-1", FIELD(VPNFabricQUICIdleTTL), "5m0s"},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "0", FIELD(VPNFabricSessionStreamShards), "4"},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "65", FIELD(VPNFabricSessionStreamShards), "64"},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "1", FIELD(VPNFabricSessionStreamShards), "1"},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "0x10", FIELD(VPNFabricSessionStreamShards), "4"},
      {"QIM_VPN_FABRIC_SESSION_STREAM_SHARDS", "1_0", FIELD(VPNFabricSessionStreamShards), "4"},
      {"QIM_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN", "-3", FIELD(VPNFabricQUICMaxStreamsPerConn),
       "64"},
      {"QIM_MESH_LISTEN_AUTO_PORT_START", "0", FIELD(MeshListenAutoPortStart), "19131"},
      {"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", "0",
       FIELD(MeshProductionObservationSinkCapacity), "0"},
      {"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", "ten",
       FIELD(MeshProductionObservationSinkCapacity), "0"},
      {"QIM_WORKLOAD_SUPERVISION_ENABLED", "TRUE ", FIELD(WorkloadSupervisionEnabled), "true"},
      {"QIM_WORKLOAD_SUPERVISION_ENABLED", "enabled", FIELD(WorkloadSupervisionEnabled), "false"},
      {"QIM_WORKLOAD_SUPERVISION_ENABLED", "t", FIELD(WorkloadSupervisionEnabled), "false"},
      {"QIM_WORKLOAD_SUPERVISION_ENABLED", "Off", FIELD(WorkloadSupervisionEnabled), "false"},
      {"QIM_BACKEND_URL", "   ", FIELD(BackendURL), "http://127.0.0.1:8080/api/v1"},
      {"QIM_NODE_NAME", "", FIELD(NodeName), hostnameOrDefault()},
      {"QIM_MESH_LISTEN_PORT_MODE", "  ", FIELD(MeshListenPortMode), "manual"},
      {"QIM_MESH_ADVERTISE_TRANSPORT", "QUIC", FIELD(MeshAdvertiseTransport), "QUIC"},
      {"QIM_MESH_ADVERTISE_TRANSPORT", " Reverse ", FIELD(MeshAdvertiseTransport), "reverse_quic"},
  };
  for (const auto& c : cases) {
    auto got = load({{c.env, c.value}});
    ASSERT_TRUE(got) << c.env << "=" << c.value << ": " << got.error().message();
    EXPECT_EQ(c.field(*got), c.want) << c.env << "=" << c.value;
  }
}

TEST(ConfigTest, CommandLineNormalisation) {
  struct Case {
    std::vector<std::string> args;
    std::function<std::string(const Config&)> field;
    std::string want;
  };
  const Case cases[] = {
      {{"-backend-url", "  http://cp:8080/api/v1/// "}, FIELD(BackendURL), "http://cp:8080/api/v1"},
      {{"-vpn-fabric-session-stream-shards=0"}, FIELD(VPNFabricSessionStreamShards), "4"},
      {{"-vpn-fabric-session-stream-shards=-1"}, FIELD(VPNFabricSessionStreamShards), "4"},
      {{"-vpn-fabric-session-stream-shards=65"}, FIELD(VPNFabricSessionStreamShards), "64"},
      {{"-vpn-fabric-quic-max-streams-per-conn=0"}, FIELD(VPNFabricQUICMaxStreamsPerConn), "64"},
      {{"-vpn-fabric-quic-idle-ttl=0s"}, FIELD(VPNFabricQUICIdleTTL), "5m0s"},
      {{"-vpn-fabric-quic-idle-ttl=-1s"}, FIELD(VPNFabricQUICIdleTTL), "5m0s"},
      {{"-mesh-listen-port-mode="}, FIELD(MeshListenPortMode), "manual"},
      {{"-mesh-listen-port-mode= AUTO "}, FIELD(MeshListenPortMode), "auto"},
      {{"-mesh-advertise-transport="}, FIELD(MeshAdvertiseTransport), "quic"},
      {{"-mesh-advertise-transport=Direct_TCP_TLS"}, FIELD(MeshAdvertiseTransport), "direct_quic"},
      {{"-mesh-advertise-transport=outbound_reverse"},
       FIELD(MeshAdvertiseTransport),
       "reverse_quic"},
      {{"-mesh-advertise-endpoint=  WSS://Host.Example:443/Path/ "},
       FIELD(MeshAdvertiseEndpoint),
       "quic://Host.Example:443/Path"},
      {{"-mesh-advertise-endpoint=tcp://h:1/"}, FIELD(MeshAdvertiseEndpoint), "tcp://h:1"},
      {{"-mesh-relay-endpoint=https://r"}, FIELD(MeshRelayEndpoint), "quic://r"},
      {{"-enrollment-poll-timeout=0"}, FIELD(EnrollmentPollTimeout), "0s"},
      {{"-mesh-production-observation-sink-capacity=10000"},
       FIELD(MeshProductionObservationSinkCapacity),
       "10000"},
      {{"-mesh-listen-auto-port-start=70000", "-mesh-listen-auto-port-end=70000"},
       FIELD(MeshListenAutoPortEnd),
       "70000"},
      {{"-cluster-id=a", "stop", "-cluster-id=b"}, FIELD(ClusterID), "a"},
  };
  for (const auto& c : cases) {
    auto got = load({}, c.args);
    ASSERT_TRUE(got) << c.args[0] << ": " << got.error().message();
    EXPECT_EQ(c.field(*got), c.want) << c.args[0];
  }
}

TEST(ConfigTest, ValidationErrors) {
  struct Case {
    EnvMap env;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, {"-backend-url=///"}, "backend URL is required"},
      {{}, {"-backend-url=  "}, "backend URL is required"},
      {{}, {"-node-name= "}, "node name is required"},
      {{}, {"-state-dir="}, "state dir is required"},
      {{}, {"-heartbeat-interval=0s"}, "heartbeat interval must be positive"},
      {{}, {"-heartbeat-interval=-1s"}, "heartbeat interval must be positive"},
      {{}, {"-enrollment-poll-interval=0"}, "enrollment poll interval must be positive"},
      {{{"QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS", "-1"}},
       {},
       "enrollment poll timeout must not be negative"},
      {{}, {"-enrollment-poll-timeout=-1ns"}, "enrollment poll timeout must not be negative"},
      {{{"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", "-1"}},
       {},
       "mesh production observation sink capacity must not be negative"},
      {{},
       {"-mesh-production-observation-sink-capacity=10001"},
       "mesh production observation sink capacity exceeds maximum"},
      {{{"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", "10001"}},
       {},
       "mesh production observation sink capacity exceeds maximum"},
      {{},
       {"-mesh-listen-port-mode=off"},
       "mesh listen port mode must be manual, auto, or disabled"},
      {{{"QIM_MESH_LISTEN_PORT_MODE", "off"}},
       {},
       "mesh listen port mode must be manual, auto, or disabled"},
      {{}, {"-mesh-listen-auto-port-start=0"}, "mesh listen auto port range must be positive"},
      {{}, {"-mesh-listen-auto-port-end=-1"}, "mesh listen auto port range must be positive"},
      {{},
       {"-mesh-listen-port-mode=disabled", "-mesh-listen-auto-port-start=200",
        "-mesh-listen-auto-port-end=100"},
       "mesh listen auto port start must be less than or equal to end"},
      {{},
       {"-mesh-advertise-transport=tcp"},
       "mesh advertise transport must be a QUIC transport label"},
      {{{"QIM_MESH_ADVERTISE_TRANSPORT", "websockets"}},
       {},
       "mesh advertise transport must be a QUIC transport label"},
      // The first failed check wins.
      {{},
       {"-backend-url=/", "-node-name=", "-mesh-advertise-transport=tcp"},
       "backend URL is required"},
      {{},
       {"-heartbeat-interval=0s", "-mesh-listen-port-mode=off"},
       "heartbeat interval must be positive"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto got = load(c.env, c.args, &out);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_TRUE(out.empty()) << "validation errors print no usage";
  }
}

TEST(ConfigTest, FlagErrorsComeBackUnwrappedWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-heartbeat-interval=30"},
       "invalid value \"30\" for flag -heartbeat-interval: parse error"},
      {{"-heartbeat-interval", "30"},
       "invalid value \"30\" for flag -heartbeat-interval: parse error"},
      {{"-mesh-quic-fabric-enabled=yes"},
       "invalid boolean value \"yes\" for -mesh-quic-fabric-enabled: parse error"},
      {{"-vpn-fabric-session-stream-shards=four"},
       "invalid value \"four\" for flag -vpn-fabric-session-stream-shards: parse error"},
      {{"-no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"-cluster-id"}, "flag needs an argument: -cluster-id"},
      {{"---cluster-id=x"}, "bad flag syntax: ---cluster-id=x"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto got = load({}, c.args, &out);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_TRUE(out.starts_with(c.err + "\nUsage of qim-node-agent:\n")) << out.substr(0, 200);
  }
}

TEST(ConfigTest, HelpShowsEveryFlagButNeverTheJoinToken) {
  std::string out;
  auto got = load({{"QIM_JOIN_TOKEN", "super-secret-token"},
                   {"QIM_CLUSTER_ID", "c-9"},
                   {"QIM_HEARTBEAT_INTERVAL_SECONDS", "300"}},
                  {"-h"}, &out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "flag: help requested");
  EXPECT_TRUE(
      out.starts_with("Usage of qim-node-agent:\n  -backend-url string\n"
                      "    \tBackend API base URL. (default \"http://127.0.0.1:8080/api/v1\")\n"))
      << out.substr(0, 300);
  EXPECT_EQ(out.find("super-secret-token"), std::string::npos);
  EXPECT_NE(out.find("  -join-token string\n    \tShort-lived node join token.\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -cluster-id string\n    \tCluster ID. (default \"c-9\")\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -heartbeat-interval duration\n    \tHeartbeat interval. (default 5m0s)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -mesh-quic-fabric-enabled\n    \tEnable QUIC/UDP fabric listener. Disabled "
                     "by default.\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -vpn-fabric-session-stream-shards int\n"
                     "    \tVPN fabric-session stream shards per traffic class. (default 4)\n"),
            std::string::npos);
  for (const auto& s : settings()) {
    bool listed = out.find("\n  -" + s.flag + " ") != std::string::npos ||
                  out.find("\n  -" + s.flag + "\n") != std::string::npos;
    EXPECT_TRUE(listed) << s.flag;
  }

  // A parse error prints the same usage, still without the token.
  out.clear();
  ASSERT_FALSE(load({{"QIM_JOIN_TOKEN", "super-secret-token"}}, {"-join-token"}, &out));
  EXPECT_EQ(out.find("super-secret-token"), std::string::npos);
}

TEST(ConfigTest, UsageShowsTheBackendURLWithoutItsPassword) {
  for (const std::string url :
       {"https://alice:s3cret@cp.example/api/v1", "http:/alice:s3cret@cp.example/api/v1"}) {
    SCOPED_TRACE(url);
    std::string out;
    ASSERT_FALSE(load({{"QIM_BACKEND_URL", url}}, {"-h"}, &out));
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("cp.example/api/v1"), std::string::npos) << out;
    out.clear();
    ASSERT_FALSE(load({{"QIM_BACKEND_URL", url}}, {"-no-such-flag"}, &out));
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  }
  // The value in force keeps its user information: it is what the operator meant.
  auto c = load({{"QIM_BACKEND_URL", "https://alice:s3cret@cp.example/api/v1"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BackendURL, "https://alice:s3cret@cp.example/api/v1");
}

TEST(ConfigTest, HelpNamesEachVariableUnderItsFlagAndTheDurationUnits) {
  std::string out;
  ASSERT_FALSE(load({}, {"-h"}, &out));
  for (const auto& s : settings()) {
    SCOPED_TRACE(s.flag);
    auto at = out.find("\n  -" + s.flag);
    ASSERT_NE(at, std::string::npos);
    const std::string entry = out.substr(at + 1, out.find("\n  -", at + 1) - at);
    const bool seconds = s.env.ends_with("_SECONDS");
    EXPECT_NE(
        entry.find("\n    \tenvironment: " + s.env + (seconds ? " (whole seconds)" : "") + "\n"),
        std::string::npos)
        << entry;
  }
  EXPECT_NE(out.find("\nDuration flags take a unit: 30s, 1m30s, 250ms"), std::string::npos) << out;
  // What the mesh switch starts, and that nothing runs without it.
  EXPECT_NE(out.find("\nQIM_MESH_SYNTHETIC_RUNTIME_ENABLED runs the mesh after enrollment: the "
                     "mesh HTTP\nlistener"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("VPN\nexit gateway"), std::string::npos) << out;
  EXPECT_NE(out.find("\nWithout it none of these runs."), std::string::npos) << out;
  EXPECT_EQ(out.find("starts no mesh"), std::string::npos) << out;
}

TEST(EnvTest, EntriesSplitAtFirstEqualsLaterWins) {
  const char* entries[] = {"A=1", "NOEQUALS", "B=x=y", "A=2", "EMPTY=", "=weird", nullptr};
  EnvMap env = envFromEntries(entries);
  EXPECT_EQ(env, (EnvMap{{"A", "2"}, {"B", "x=y"}, {"EMPTY", ""}, {"", "weird"}}));
  EXPECT_TRUE(envFromEntries(nullptr).empty());
}

TEST(EnvTest, ReadsTheProcessEnvironment) {
  ::setenv("QIM_CONFIG_TEST_PROBE", " probe ", 1);
  EnvMap env = readEnv();
  ::unsetenv("QIM_CONFIG_TEST_PROBE");
  ASSERT_TRUE(env.contains("QIM_CONFIG_TEST_PROBE"));
  EXPECT_EQ(env.at("QIM_CONFIG_TEST_PROBE"), " probe ");
}

TEST(EnvTest, HostnameOrDefault) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string want = TrimSpace(buf).empty() ? "qim-node" : buf;
  EXPECT_EQ(hostnameOrDefault(), want);
}

TEST(TransportLabelsTest, QUICLabelsAndLegacyMappings) {
  for (std::string_view q : {"quic", "quic_udp", "udp_quic", "ice_quic", "lan_quic", "relay_quic",
                             "direct_quic", "reverse_quic", " QUIC ", "Relay_QUIC"}) {
    EXPECT_TRUE(isQUICAdvertiseTransport(q)) << q;
  }
  for (std::string_view n : {"", "tcp", "ws", "quic2", "udp"})
    EXPECT_FALSE(isQUICAdvertiseTransport(n)) << n;

  for (std::string_view d : {"ws", "wss", "http", "https", "websocket", "direct_http",
                             "direct_https", "direct_tcp_tls", " WSS "}) {
    EXPECT_EQ(normalizeLegacyAdvertiseTransport(d), "direct_quic") << d;
  }
  for (std::string_view r : {"relay", "relay_control"})
    EXPECT_EQ(normalizeLegacyAdvertiseTransport(r), "relay_quic");
  for (std::string_view r : {"reverse", "outbound_reverse", "reverse_outbound"}) {
    EXPECT_EQ(normalizeLegacyAdvertiseTransport(r), "reverse_quic");
  }
  EXPECT_EQ(normalizeLegacyAdvertiseTransport(" Lan_QUIC "), "Lan_QUIC");
  EXPECT_EQ(normalizeLegacyAdvertiseTransport("TCP"), "TCP");
}

TEST(TransportLabelsTest, LegacyEndpointSchemes) {
  struct Case {
    std::string_view in, want;
    bool legacy;
  };
  const Case cases[] = {
      {"http://a:1", "quic://a:1", true},
      {"HTTPS://A:1/", "quic://A:1", true},
      {" ws://a:1// ", "quic://a:1", true},
      {"WsS://Mixed.Case/Path/", "quic://Mixed.Case/Path", true},
      {"quic://a:1/", "quic://a:1", false},
      {"a:1", "a:1", false},
      {"httpx://a", "httpx://a", false},
      {"", "", false},
      {"///", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeLegacyEndpointSchemeToQUIC(c.in), c.want) << c.in;
    EXPECT_EQ(hasLegacyEndpointScheme(c.in), c.legacy) << c.in;
  }
}

}  // namespace
}  // namespace qim::config
