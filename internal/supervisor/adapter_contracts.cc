// The remote-workspace adapter contracts published in an "rdp-worker" status.
#include <array>

#include "internal/platform/strings.h"
#include "internal/supervisor/supervisor.h"

namespace qim::supervisor {

namespace {

// Makes an owning std::string first, so callers may pass a view of a local or of a literal alike.
json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }
json::Any flag(bool b) { return json::Any::of(b); }
// Keeps the order of the items, which the published arrays and the golden test depend on.
json::Any list(std::initializer_list<std::string_view> items) {
  return json::Any::of(std::vector<std::string>(items.begin(), items.end()));
}
// A setting of blanks only counts as unset: " " gives false, "/bin/sh" gives true. The answer is
// the only thing taken from the text.
bool present(std::string_view setting) { return !strings::TrimSpace(setting).empty(); }

// One row of the channel table. The views point at string literals, which live as long as the
// program, so the table can be constexpr and rows can be read without copying. Rows are filled by
// position, so a change in the order of these fields must be made in each row too.
struct Channel {
  std::string_view name, direction, reliability, priority;
  bool droppable;
};
// "input" is droppable although reliable: a stale keystroke batch may go
// when the adapter is behind; nothing ever blocks input.
constexpr std::array<Channel, 9> kChannels = {{
    {"input", "client_to_adapter", "reliable_ordered", "critical", true},
    {"control", "bidirectional", "reliable_ordered", "high", false},
    {"display", "adapter_to_client", "droppable_latest", "high", true},
    {"cursor", "adapter_to_client", "droppable_latest", "high", true},
    {"clipboard", "bidirectional", "reliable_ordered", "medium", false},
    {"file_transfer", "bidirectional", "reliable_chunked", "medium", false},
    {"audio", "adapter_to_client", "adaptive_droppable", "medium", true},
    {"device", "bidirectional", "reliable_ordered", "medium", false},
    {"telemetry", "adapter_to_client", "sampled_droppable", "low", true},
}};

}  // namespace

// Turns the table into one JSON object per row, in table order. The order is part of the output,
// because the result becomes a JSON array. Each call builds a new vector, so a caller may change
// or move its copy.
std::vector<json::Object> remoteWorkspaceAdapterChannels() {
  std::vector<json::Object> out;
  for (const Channel& c : kChannels) {
    // may_block_input is not a column of the table: it is the same false for each channel, which
    // holds the rule that nothing blocks input in one place. The "input" row, for example, comes
    // out with droppable true and may_block_input false.
    out.push_back({{"name", text(c.name)},
                   {"direction", text(c.direction)},
                   {"reliability", text(c.reliability)},
                   {"priority", text(c.priority)},
                   {"droppable", flag(c.droppable)},
                   {"may_block_input", flag(false)}});
  }
  return out;
}

// Takes no settings, so the result is the same on every call. The channel list comes from the same
// function that applyOne uses for the payload's own "channels" entry, so a contract probe shows
// the table twice and the two copies cannot differ.
json::Object remoteWorkspaceFrameBatchContract() {
  return {
      {"schema_version", text("qim.remote_workspace_frame_batch.v1")},
      {"adapter_contract_id", text("qim.rdp_worker.remote_workspace_adapter_contract_probe.v1")},
      {"probe_only", flag(true)},
      {"payload_forwarding", text("not_implemented")},
      {"service_class", text("remote_workspace")},
      {"allowed_flow_classes", list({"control", "interactive", "reliable", "bulk", "droppable"})},
      {"allowed_payload_encodings", list({"none", "base64"})},
      {"max_probe_frames", json::Any::of(32)},
      {"channels", json::Any::of(remoteWorkspaceAdapterChannels())},
  };
}

// Reduces the operator's settings to facts that can leave the node: flags for presence and a word
// for the shape of the arguments. A Command of "/bin/sh -c x" becomes command_present true, a
// WorkDir of " " becomes workdir_present false, and ArgsJSON "  [\"-c\"]" becomes "json_array". A
// new field added here must not carry setting text, since raw_values_redacted is a constant and
// does not check the others.
json::Object remoteWorkspaceRealAdapterConfigProjection(const RemoteWorkspaceRealAdapterConfig& c) {
  return {
      {"schema_version", text("qim.remote_workspace_real_adapter_config_projection.v1")},
      {"enabled_requested", flag(c.EnabledRequested)},
      {"activation_allowed", flag(false)},
      {"command_present", flag(present(c.Command))},
      {"args_json_present", flag(present(c.ArgsJSON))},
      {"workdir_present", flag(present(c.WorkDir))},
      {"args_json_shape", text(remoteWorkspaceArgsJSONShape(c.ArgsJSON))},
      {"raw_values_redacted", flag(true)},
  };
}

// The decision is "blocked" whatever the settings say. EnabledRequested is echoed so that a reader
// of the status can tell a refused request from none at all, but it does not influence
// activation_allowed.
json::Object remoteWorkspaceRealAdapterActivationDecision(
    const RemoteWorkspaceRealAdapterConfig& c) {
  // One list feeds both required_gates and missing_gates. No gate is evaluated, so each required
  // gate is also reported missing, and adding a name here changes both entries together.
  auto gates = [] {
    return list({"real_runtime_stage_enabled", "fabric_service_channel_runtime_ready",
                 "adapter_process_supervisor_enabled", "payload_forwarding_contract_enabled"});
  };
  return {
      {"schema_version", text("qim.remote_workspace_real_adapter_activation_decision.v1")},
      {"decision", text("blocked")},
      {"reason", text("real_runtime_stage_not_enabled")},
      {"enabled_requested", flag(c.EnabledRequested)},
      {"activation_allowed", flag(false)},
      {"payload_traffic", text("none")},
      {"required_gates", gates()},
      {"missing_gates", gates()},
  };
}

// Reports which settings are present next to the checks a process start would need. Presence does
// not satisfy a check: with a Command set, command_config_present is true while
// command_config_validated is still among the missing checks.
json::Object remoteWorkspaceRealAdapterProcessSupervisorPreconditions(
    const RemoteWorkspaceRealAdapterConfig& c) {
  // Shared by required_checks and missing_checks for the same reason as the gates above: none of
  // them is evaluated here.
  auto checks = [] {
    return list({"real_runtime_stage_enabled", "command_config_validated",
                 "workdir_config_validated", "process_identity_policy_bound",
                 "fabric_service_channel_runtime_ready", "payload_forwarding_contract_enabled",
                 "health_probe_contract_enabled"});
  };
  return {
      {"schema_version",
       text("qim.remote_workspace_real_adapter_process_supervisor_preconditions.v1")},
      {"process_start_allowed", flag(false)},
      {"reason", text("disabled_until_real_runtime_stage")},
      {"command_config_present", flag(present(c.Command))},
      {"workdir_config_present", flag(present(c.WorkDir))},
      {"args_config_present", flag(present(c.ArgsJSON))},
      {"required_checks", checks()},
      {"missing_checks", checks()},
  };
}

// Needs no settings because nothing is probed: the signals are names only, and all five required
// ones are also listed as missing.
json::Object remoteWorkspaceRealAdapterProcessHealthProbe() {
  auto signals = [] {
    return list({"process_started", "process_exit_status", "adapter_control_channel_ready",
                 "fabric_service_channel_bound", "payload_forwarding_contract_ready"});
  };
  return {
      {"schema_version", text("qim.remote_workspace_real_adapter_process_health_probe.v1")},
      {"health_probe_enabled", flag(false)},
      {"reason", text("disabled_until_real_runtime_stage")},
      {"payload_traffic", text("none")},
      {"probe_model", text("external_process_health")},
      {"required_signals", signals()},
      {"missing_signals", signals()},
  };
}

// Joins the four partial contracts above into the object that applyOne publishes for both the
// contract probe and a supervision request. The settings pass through to the three parts that take
// them and are not read here directly, so what may be published about them is decided in those
// parts.
json::Object remoteWorkspaceRealAdapterSupervisionContract(
    const RemoteWorkspaceRealAdapterConfig& c) {
  json::Object features;
  // Each feature is set to true, also those whose name ends in "_disabled": the flag says that the
  // statement in the name holds, not that something is switched on.
  for (std::string_view f :
       {"config_projection", "activation_decision", "missing_gates", "process_health_probe",
        "process_health_probe_disabled", "process_supervisor_preconditions",
        "process_supervisor_start_disabled", "raw_values_redacted"})
    features[std::string(f)] = flag(true);
  // The names under config_env are published as text, and nothing here reads the environment. The
  // names under status_contract are literals as well and are not derived from this object, so
  // renaming a key means changing it in both places.
  return {
      {"schema_version", text("qim.remote_workspace_real_adapter_supervision.v1")},
      {"enabled", flag(false)},
      {"activation_state", text("disabled_until_real_runtime_stage")},
      {"execution_mode", text("real_adapter_supervision_disabled")},
      {"payload_traffic", text("none")},
      {"process_model", text("external_rdp_worker_process")},
      {"config_projection", json::Any::of(remoteWorkspaceRealAdapterConfigProjection(c))},
      {"activation_decision", json::Any::of(remoteWorkspaceRealAdapterActivationDecision(c))},
      {"process_supervisor_preconditions",
       json::Any::of(remoteWorkspaceRealAdapterProcessSupervisorPreconditions(c))},
      {"process_health_probe", json::Any::of(remoteWorkspaceRealAdapterProcessHealthProbe())},
      {"features", json::Any::of(features)},
      {"config_env", list({"QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED",
                           "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND",
                           "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON",
                           "QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR"})},
      {"status_contract",
       list({"schema_version", "enabled", "activation_state", "execution_mode", "payload_traffic",
             "process_model", "config_projection", "activation_decision",
             "process_supervisor_preconditions", "process_health_probe", "features", "config_env",
             "status_contract"})},
      {"guardrails",
       list({"contract_probe_remains_default", "no_payload_forwarding_until_real_runtime_stage",
             "backend_relay_not_steady_state", "fabric_service_channel_required"})},
  };
}

}  // namespace qim::supervisor
