// The workload supervisor: turns each workload the control plane wants on this
// node into the status the node reports for it. No process is ever started:
// the agent's own services ("core-mesh", "mesh-listener", "synthetic.echo")
// are reported running, an "rdp-worker" is reported as a remote-workspace
// contract probe (or, asked for real-adapter supervision, as blocked) with
// its adapter contracts in the status, anything else as degraded.
//
//   StubSupervisor sup{.Version = std::string(DefaultSupervisorVersion),
//                      .RemoteWorkspaceRealAdapter = {...from the config...}};
//   auto statuses = sup.Apply(ctx, desired);   // one per desired workload, in order
//
// Of the real-adapter settings only the requested flag, whether each of the
// other three is set, and the shape of the argument list ("absent",
// "json_array", "json_object", "opaque") leave the node: the command, its
// arguments and its work directory are never run, looked at on disk, parsed
// or written anywhere.
//
// Thread-safety: a StubSupervisor is an immutable value; Apply may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/vpn_workload_records.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace qim::supervisor {

inline constexpr std::string_view DefaultSupervisorVersion = "0.2.294-relaycertpin";
inline constexpr std::string_view WorkloadSupervisionSchemaVersion =
    "qim.node_agent.workload_supervision.v1";

// The operator's settings for a future real remote-workspace adapter process.
struct RemoteWorkspaceRealAdapterConfig {
  bool EnabledRequested = false;  // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED
  std::string Command = {};       // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND
  std::string ArgsJSON = {};      // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON
  std::string WorkDir = {};       // QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR
};

// Turns desired workloads into statuses.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // One status per desired workload, in the same order.
  virtual Result<std::vector<client::WorkloadStatusRequest>> Apply(
      const Context& ctx, const std::vector<client::DesiredWorkload>& desired) const = 0;
};

// The only supervisor: reports statuses and runs nothing. Never fails and
// does not use the context.
struct StubSupervisor final : Supervisor {
  StubSupervisor() = default;
  StubSupervisor(std::string version, RemoteWorkspaceRealAdapterConfig realAdapter)
      : Version(std::move(version)), RemoteWorkspaceRealAdapter(std::move(realAdapter)) {}

  std::string Version = std::string(DefaultSupervisorVersion);  // for workloads that name none
  RemoteWorkspaceRealAdapterConfig RemoteWorkspaceRealAdapter = {};

  Result<std::vector<client::WorkloadStatusRequest>> Apply(
      const Context& ctx, const std::vector<client::DesiredWorkload>& desired) const override;
  // The status of one workload (see the file comment).
  client::WorkloadStatusRequest applyOne(const client::DesiredWorkload& workload) const;
};

// True when `values` holds `key` as the boolean true or as a text equal to
// "true" ignoring case after trimming.
bool boolConfig(const std::optional<json::Object>& values, std::string_view key);
// "fabric_control" for "core-mesh", "entry_listener" for "mesh-listener".
std::string serviceTrafficMode(std::string_view serviceType);
// The trimmed setting's shape: "absent", "json_array", "json_object" or "opaque".
std::string remoteWorkspaceArgsJSONShape(std::string_view value);

// The adapter channel table: nine channels in a fixed order.
std::vector<json::Object> remoteWorkspaceAdapterChannels();
// What a frame-batch probe may carry.
json::Object remoteWorkspaceFrameBatchContract();
// The supervision of a future real adapter process, activation blocked.
json::Object remoteWorkspaceRealAdapterSupervisionContract(
    const RemoteWorkspaceRealAdapterConfig& c);
json::Object remoteWorkspaceRealAdapterConfigProjection(const RemoteWorkspaceRealAdapterConfig& c);
json::Object remoteWorkspaceRealAdapterActivationDecision(
    const RemoteWorkspaceRealAdapterConfig& c);
json::Object remoteWorkspaceRealAdapterProcessSupervisorPreconditions(
    const RemoteWorkspaceRealAdapterConfig& c);
json::Object remoteWorkspaceRealAdapterProcessHealthProbe();

}  // namespace qim::supervisor
