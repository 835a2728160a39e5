/*
 * Builds the node agent's configuration from command-line flags, environment variables and
 * built-in defaults. Load registers a flag for each entry of the settings table, with the
 * environment's value as its default, so a flag beats its variable and the variable beats the
 * built-in value. Parsing fills the Config, normalize then tidies the values and replaces some
 * that are out of range, and validate refuses what is still wrong. That order matters, because the
 * checks expect trimmed text and filled-in defaults. A parse or validation error is returned in
 * place of a Config.
 */
#include "internal/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/config/env.h"
#include "internal/config/flag_set.h"
#include "internal/config/flag_values.h"
#include "internal/config/settings.h"
#include "internal/config/transport_labels.h"
#include "internal/platform/strings.h"

namespace qim::config {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// After the flags in the usage text: what an operator needs beyond each
// flag's own lines.
constexpr std::string_view kUsageFooter =
    "Each flag's default comes from the environment variable named under it; a\n"
    "variable that is unset, blank or not valid for its kind leaves the built-in default.\n"
    "Duration flags take a unit: 30s, 1m30s, 250ms (a number alone is refused);\n"
    "their QIM_*_SECONDS variables take whole seconds.\n"
    "QIM_MESH_SYNTHETIC_RUNTIME_ENABLED runs the mesh after enrollment: the mesh HTTP\n"
    "listener (QIM_MESH_LISTEN_ADDR: VPN client routes, service channels, peer health),\n"
    "the QUIC fabric endpoint (QIM_MESH_QUIC_FABRIC_ENABLED), the packet inbox and\n"
    "client ingress, configuration refresh, route health and peer probes, and the VPN\n"
    "exit gateway (TUN device qimvpn0 with NAT) for a VPN assignment the node takes.\n"
    "Without it none of these runs. QIM_WORKLOAD_SUPERVISION_ENABLED posts workload\n"
    "statuses; no workload or remote-workspace adapter is ever started.\n";

// A whole-second setting from the environment. A count of seconds too large
// for a nanosecond duration is treated as not a number (keeps the default)
// rather than wrapping around.
nanoseconds envSeconds(const EnvLookup& env, std::string_view name, std::int64_t fallback,
                       bool keep_non_positive) {
  std::int64_t n =
      keep_non_positive ? getEnvSignedInt(env, name, fallback) : getEnvInt(env, name, fallback);
  // The limit is 9223372036 seconds, about 292 years; one second more would overflow when the
  // return converts to nanoseconds. The fallback is not checked against it, so defaults in the
  // settings table must lie within the limit.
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

// Runs after parsing, so values from flags and from the environment get the same treatment. It
// reports no errors; what it cannot repair is left to validate.
void normalize(Config& c) {
  c.BackendURL = trimmedWithoutTrailingSlashes(c.BackendURL);
  // A node name of blanks becomes empty here, which is what lets validate report it as missing.
  for (std::string* s :
       {&c.ClusterID, &c.ClusterAuthorityPublicKey, &c.ClusterAuthorityFingerprint, &c.JoinToken,
        &c.NodeName, &c.StateDir, &c.MeshListenAddr, &c.MeshQUICFabricListenAddr}) {
    *s = trimmed(*s);
  }
  // validate compares the mode with lower-case words, so " Auto " has to become "auto" first.
  c.MeshListenPortMode = ToLowerASCII(TrimSpace(c.MeshListenPortMode));
  // Zero or a negative count means the default of 4 and a larger one is capped, so 0 gives 4, 100
  // gives 64, and 1 to 64 stay as they are.
  if (c.VPNFabricSessionStreamShards < 1) c.VPNFabricSessionStreamShards = 4;
  if (c.VPNFabricSessionStreamShards > 64) c.VPNFabricSessionStreamShards = 64;
  // Only the lower end is corrected here, unlike the shard count above.
  if (c.VPNFabricQUICMaxStreamsPerConn < 1) c.VPNFabricQUICMaxStreamsPerConn = 64;
  if (c.VPNFabricQUICIdleTTL <= nanoseconds::zero()) c.VPNFabricQUICIdleTTL = seconds(300);
  c.MeshAdvertiseEndpoint = trimmedWithoutTrailingSlashes(c.MeshAdvertiseEndpoint);
  c.MeshAdvertiseEndpointsJSON = trimmed(c.MeshAdvertiseEndpointsJSON);
  c.MeshAdvertiseTransport = trimmed(c.MeshAdvertiseTransport);
  // The default has to be filled in before the legacy labels are rewritten and validate tests the
  // result, or a blank setting would reach that check as an empty label.
  if (c.MeshAdvertiseTransport.empty()) c.MeshAdvertiseTransport = "quic";
  c.MeshAdvertiseTransport = normalizeLegacyAdvertiseTransport(c.MeshAdvertiseTransport);
  c.MeshAdvertiseEndpoint = normalizeLegacyEndpointSchemeToQUIC(c.MeshAdvertiseEndpoint);
  for (std::string* s :
       {&c.MeshConnectivityMode, &c.MeshNATType, &c.MeshLocalSegmentID, &c.MeshNATGroupID}) {
    *s = trimmed(*s);
  }
  c.MeshSTUNReflexiveEndpoint = normalizeLegacyEndpointSchemeToQUIC(
      trimmedWithoutTrailingSlashes(c.MeshSTUNReflexiveEndpoint));
  c.MeshSTUNServer = trimmed(c.MeshSTUNServer);
  c.MeshRelayNodeID = trimmed(c.MeshRelayNodeID);
  c.MeshRelayEndpoint =
      normalizeLegacyEndpointSchemeToQUIC(trimmedWithoutTrailingSlashes(c.MeshRelayEndpoint));
  for (std::string* s :
       {&c.MeshRegion, &c.MeshSyntheticConfigPath, &c.MeshPeerEndpointsJSON,
        &c.MeshSyntheticRoutesJSON, &c.RemoteWorkspaceRealAdapterCommand,
        &c.RemoteWorkspaceRealAdapterArgsJSON, &c.RemoteWorkspaceRealAdapterWorkDir}) {
    *s = trimmed(*s);
  }
}

// The checks in order; the first failure is the load's error.
Status validate(Config& c) {
  // The first three checks rely on normalize: a backend URL of "/" or a state dir of blanks is
  // empty by now.
  if (c.BackendURL.empty()) return fail("backend URL is required");
  if (c.NodeName.empty()) return fail("node name is required");
  if (c.StateDir.empty()) return fail("state dir is required");
  if (c.HeartbeatInterval <= nanoseconds::zero())
    return fail("heartbeat interval must be positive");
  if (c.EnrollmentPollInterval <= nanoseconds::zero())
    return fail("enrollment poll interval must be positive");
  // Zero is accepted for the timeout, while the two intervals above must be greater than zero.
  if (c.EnrollmentPollTimeout < nanoseconds::zero())
    return fail("enrollment poll timeout must not be negative");
  if (c.MeshProductionObservationSinkCapacity < 0) {
    return fail("mesh production observation sink capacity must not be negative");
  }
  if (c.MeshProductionObservationSinkCapacity > MaxMeshProductionObservationSinkCapacity) {
    return fail("mesh production observation sink capacity exceeds maximum");
  }
  const std::string& mode = c.MeshListenPortMode;
  // An empty mode is filled in and not refused, which is why validate takes a Config it can
  // change.
  if (mode.empty()) {
    c.MeshListenPortMode = "manual";
  } else if (mode != "manual" && mode != "auto" && mode != "disabled") {
    return fail("mesh listen port mode must be manual, auto, or disabled");
  }
  // The port range is checked whatever the mode is, so a bad range fails the load even with
  // "manual" or "disabled".
  if (c.MeshListenAutoPortStart < 1 || c.MeshListenAutoPortEnd < 1) {
    return fail("mesh listen auto port range must be positive");
  }
  // Equal start and end pass and give a range of one port.
  if (c.MeshListenAutoPortEnd < c.MeshListenAutoPortStart) {
    return fail("mesh listen auto port start must be less than or equal to end");
  }
  if (!isQUICAdvertiseTransport(c.MeshAdvertiseTransport)) {
    return fail("mesh advertise transport must be a QUIC transport label");
  }
  return ok();
}

// Registers the setting's flag with its environment value as the default,
// and names the variable under the flag in the usage text.
void addFlag(FlagSet& fs, Config& c, const Setting& s, const EnvLookup& env) {
  std::string flag(s.flag);
  std::string usage(s.usage);
  std::string note = "environment: " + std::string(s.env);
  // An entry's rule must agree with the type of the Config member it points at, because std::get
  // throws if the field holds another kind.
  switch (s.rule) {
    case EnvRule::Text:
      // The backend URL's shown default is read from c.BackendURL below, so it depends on this
      // call having stored the default there.
      fs.String(&(c.*std::get<std::string Config::*>(s.field)), flag,
                getEnv(env, s.env, s.text_default), usage, !s.secret);
      // The usage text is printed on every flag error: a password written
      // into the backend URL must not reach it.
      if (&Config::BackendURL == std::get<std::string Config::*>(s.field))
        fs.SetShownDefault(flag, strings::WithoutUserInfo(c.BackendURL));
      break;
    case EnvRule::HostName:
      fs.String(&(c.*std::get<std::string Config::*>(s.field)), flag,
                getEnv(env, s.env, hostnameOrDefault()), usage, !s.secret);
      break;
    case EnvRule::Bool:
      // The table keeps boolean defaults as numbers, where any value but 0 means true.
      fs.Bool(&(c.*std::get<bool Config::*>(s.field)), flag,
              getEnvBool(env, s.env, s.number_default != 0), usage);
      break;
    case EnvRule::Int:
      fs.Int(&(c.*std::get<std::int64_t Config::*>(s.field)), flag,
             getEnvInt(env, s.env, s.number_default), usage);
      break;
    case EnvRule::SignedInt:
      fs.Int(&(c.*std::get<std::int64_t Config::*>(s.field)), flag,
             getEnvSignedInt(env, s.env, s.number_default), usage);
      break;
    case EnvRule::Seconds:
    case EnvRule::SignedSeconds:
      fs.Duration(&(c.*std::get<nanoseconds Config::*>(s.field)), flag,
                  envSeconds(env, s.env, s.number_default, s.rule == EnvRule::SignedSeconds),
                  usage);
      // The variable takes a bare number but the flag needs a unit, so the note tells the two
      // apart.
      note += " (whole seconds)";
      break;
  }
  fs.SetNote(flag, std::move(note));
}

void writeStderr(std::string_view text) {
  // A write may take only part of the text, so the loop goes on with the rest and retries after a
  // signal. Any other failure ends it silently, since there is nowhere left to report it.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Config> Load(std::span<const std::string> args, const EnvLookup& env,
                    const OutputFunc& output) {
  Config c;
  FlagSet fs("qim-node-agent", output);
  // The flags keep pointers into c, so c has to exist before the flags are registered and stay in
  // place until parsing is done.
  for (const Setting& s : Settings()) addFlag(fs, c, s, env);
  fs.SetFooter(std::string(kUsageFooter));

  if (auto parsed = fs.Parse(args); !parsed) return fail(parsed.error());
  normalize(c);
  if (auto valid = validate(c); !valid) return fail(valid.error());
  return c;
}

Result<Config> Load(std::span<const std::string> args, const EnvMap& env,
                    const OutputFunc& output) {
  // The lookup holds env by reference, which is enough because it is used just for the length of
  // this call. A name that is present with empty text is passed on as such, not as unset.
  return Load(args, EnvLookup([&env](std::string_view name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
              }),
              output);
}

Result<Config> Load(std::span<const std::string> args) {
  return Load(args, readEnv(), writeStderr);
}

}  // namespace qim::config
