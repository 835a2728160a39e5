/*
 * Decides, from the text fields and config flags of a desired workload, which state and reason the
 * node reports for it. Apply runs applyOne on each workload in turn; applyOne normalizes the
 * fields, fills a common payload and then walks an ordered chain of rules in which the first match
 * wins. The helpers read config flags and name traffic modes, and the adapter contracts are
 * attached for the two rdp-worker rules. Nothing is kept between calls, and apart from the
 * observation time a status depends only on the workload and the supervisor's own fields.
 */
#include "internal/supervisor/supervisor.h"

#include "internal/platform/strings.h"

namespace qim::supervisor {

namespace {

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

}  // namespace

bool boolConfig(const std::optional<json::Object>& values, std::string_view key) {
  if (!values) return false;
  auto it = values->find(std::string(key));
  if (it == values->end()) return false;
  // The entry is held as JSON, so it is parsed again to learn its kind. Only a boolean or a string
  // can give true: \" TRUE \" does, while the number 1, null and \"yes\" do not.
  auto doc = json::Document::parse(it->second.json(), {.strict = true});
  if (!doc) return false;
  const json::Value v = doc->root();
  if (v.kind() == json::Kind::Bool) return v.as_bool().value_or(false);
  if (v.kind() == json::Kind::String) {
    return strings::EqualFoldASCII(strings::TrimSpace(v.as_string().value_or("")), "true");
  }
  return false;
}

// Matches exactly, without trimming or folding case, so the caller passes a trimmed type.
std::string serviceTrafficMode(std::string_view serviceType) {
  if (serviceType == "core-mesh") return "fabric_control";
  if (serviceType == "mesh-listener") return "entry_listener";
  return "blocked";
}

std::string remoteWorkspaceArgsJSONShape(std::string_view value) {
  value = strings::TrimSpace(value);
  // Must come before front(), which is undefined on an empty view. Only the first character is
  // looked at, so the broken text "{oops" is still "json_object".
  if (value.empty()) return "absent";
  if (value.front() == '[') return "json_array";
  if (value.front() == '{') return "json_object";
  return "opaque";
}

client::WorkloadStatusRequest StubSupervisor::applyOne(const client::DesiredWorkload& w) const {
  const std::string serviceType(strings::TrimSpace(w.ServiceType));
  // State and mode are trimmed and lowercased, so " Enabled " matches "enabled". The service type
  // above is only trimmed: "RDP-Worker" keeps its case and matches no rule.
  std::string desired = strings::TrimLower(w.DesiredState);
  if (desired.empty()) desired = "disabled";
  std::string mode = strings::TrimLower(w.RuntimeMode);
  if (mode.empty()) mode = "native";
  std::string version(strings::TrimSpace(w.Version));
  if (version.empty()) version = Version;

  json::Object payload{
      {"schema_version", text(WorkloadSupervisionSchemaVersion)},
      {"supervisor", text("node-agent-local")},
      {"desired_state", text(desired)},
      {"service_type", text(serviceType)},
      {"runtime_mode", text(mode)},
      {"observed_at", text(Time::now().format_rfc3339())},
  };
  std::string state;
  // Sets state and reason together, so that each branch below leaves both filled.
  auto set = [&](std::string_view reported, std::string_view reason) {
    state = std::string(reported);
    payload["reason"] = text(reason);
  };
  const bool rdp = serviceType == "rdp-worker" && mode == "native";
  // Comes first, so a workload that is not enabled is reported stopped whatever its type or
  // config. The built-in mesh services then match in any runtime mode, while the echo and
  // rdp-worker rules require "native".
  if (desired != "enabled") {
    set("stopped", "desired_state_not_enabled");
  } else if (serviceType == "core-mesh" || serviceType == "mesh-listener") {
    set("running", "builtin_node_agent_service_ready");
    payload["execution_mode"] = text("builtin");
    payload["traffic"] = text(serviceTrafficMode(serviceType));
  } else if (serviceType == "synthetic.echo" && mode == "native") {
    set("running", "internal_synthetic_echo_ready");
    payload["execution_mode"] = text("builtin");
    payload["traffic"] = text("test_service_only");
  } else if (rdp && boolConfig(w.Config, "adapter_contract_probe")) {
    set("running", "remote_workspace_adapter_contract_probe_ready");
    // This rule stands before the supervision one, so a config that sets both flags is reported as
    // a running probe, not as degraded.
    payload["execution_mode"] = text("contract_probe");
    payload["traffic"] = text("none");
    payload["service_class"] = text("remote_workspace");
    payload["fabric_service_channel_required"] = json::Any::of(true);
    payload["backend_relay_steady_state"] = json::Any::of(false);
    payload["channels"] = json::Any::of(remoteWorkspaceAdapterChannels());
    payload["frame_batch_contract"] = json::Any::of(remoteWorkspaceFrameBatchContract());
    payload["real_adapter_supervision"] =
        json::Any::of(remoteWorkspaceRealAdapterSupervisionContract(RemoteWorkspaceRealAdapter));
  } else if (rdp && boolConfig(w.Config, "real_adapter_supervision")) {
    set("degraded", "remote_workspace_real_adapter_supervision_disabled");
    payload["execution_mode"] = text("real_adapter_supervision_disabled");
    payload["traffic"] = text("blocked");
    payload["service_class"] = text("remote_workspace");
    payload["payload_traffic"] = text("none");
    payload["real_adapter_supervision"] =
        json::Any::of(remoteWorkspaceRealAdapterSupervisionContract(RemoteWorkspaceRealAdapter));
  } else {
    set("degraded", "service_runtime_not_implemented");
    payload["traffic"] = text("blocked");
  }
  return {.ReportedState = state,
          .RuntimeMode = mode,
          .Version = version,
          .StatusPayload = std::move(payload)};
}

Result<std::vector<client::WorkloadStatusRequest>> StubSupervisor::Apply(
    const Context&, const std::vector<client::DesiredWorkload>& desired) const {
  std::vector<client::WorkloadStatusRequest> out;
  out.reserve(desired.size());
  for (const client::DesiredWorkload& w : desired) out.push_back(applyOne(w));
  // The order of the input is kept, and an empty input gives an empty vector, not an error.
  return out;
}

}  // namespace qim::supervisor
