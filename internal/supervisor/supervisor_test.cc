/*
 * Pins the exact status that StubSupervisor reports, comparing whole payloads as JSON text so that
 * an added, missing or renamed key fails a test. The table test covers the rules that need no
 * adapter contracts, and the golden test covers the two rdp-worker rules that attach them. Both go
 * through applyOne and then through payload(), which replaces the only part that changes between
 * runs. The small parsing helpers are tested directly, and Apply is checked at the end for the
 * count and order of its results.
 */
#include "internal/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <regex>

namespace qim::supervisor {
namespace {

using client::DesiredWorkload;

// Builds a workload's Config from JSON text, so a case can show the exact kind of each value, such
// as 1 against true. The text must be a JSON object, because its members are copied one by one
// into the result.
json::Object config(std::string_view text) {
  json::Object o;
  auto doc = json::Document::parse(text, {.strict = true});
  EXPECT_TRUE(doc);
  for (const auto& m : doc->root().members()) o[m.name()] = *json::Any::from_value(m.value);
  return o;
}

// The payload with its time replaced, so it can be compared whole.
std::string payload(const client::WorkloadStatusRequest& s) {
  // If marshalling fails the text is empty, which equals none of the expected payloads, so the
  // failure shows up as a mismatch in the comparison.
  std::string text(json::marshal(s.StatusPayload).value_or(""));
  // The pattern takes everything up to the next quote, so the time's format does not matter here.
  // An empty time would not match and would stay visible in the comparison.
  return std::regex_replace(text, std::regex(R"("observed_at":"[^"]+")"), R"("observed_at":"T")");
}

// Feeds one supervisor a table of workloads and compares all four parts of each status. The
// default-constructed supervisor supplies the version for workloads that name none.
TEST(StubSupervisorTest, StatusRules) {
  StubSupervisor sup;
  // The workload comes second so that it can be written with designated initializers; the four
  // strings after it are the expected results, in the order in which they are checked below.
  struct Case {
    std::string name;
    DesiredWorkload w;
    std::string state, mode, version, payload;
  };
  // Expected payloads list their keys in alphabetical order, as the marshalled object does, and
  // carry the "T" that payload() puts in. The first case leaves the desired state empty, which
  // becomes "disabled", so the payload has neither execution_mode nor traffic. The second has
  // blanks and capitals in its fields: " Enabled " and "Container" come back as "enabled" and
  // "container", and " 1.2 " as "1.2". The later cases each miss a rule by one detail: the runtime
  // mode, the kind of the flag, or the case of the service type.
  const std::vector<Case> cases = {
      {"EmptyDesiredState",
       {.ServiceType = "core-mesh"},
       "stopped",
       "native",
       "0.2.294-relaycertpin",
       R"({"desired_state":"disabled","observed_at":"T","reason":"desired_state_not_enabled",)"
       R"("runtime_mode":"native","schema_version":"qim.node_agent.workload_supervision.v1",)"
       R"("service_type":"core-mesh","supervisor":"node-agent-local"})"},
      {"CoreMeshAnyMode",
       {.ServiceType = " core-mesh ",
        .DesiredState = " Enabled ",
        .Version = " 1.2 ",
        .RuntimeMode = "Container"},
       "running",
       "container",
       "1.2",
       R"({"desired_state":"enabled","execution_mode":"builtin","observed_at":"T",)"
       R"("reason":"builtin_node_agent_service_ready","runtime_mode":"container",)"
       R"("schema_version":"qim.node_agent.workload_supervision.v1","service_type":"core-mesh",)"
       R"("supervisor":"node-agent-local","traffic":"fabric_control"})"},
      {"MeshListener",
       {.ServiceType = "mesh-listener", .DesiredState = "enabled"},
       "running",
       "native",
       "0.2.294-relaycertpin",
       R"({"desired_state":"enabled","execution_mode":"builtin","observed_at":"T",)"
       R"("reason":"builtin_node_agent_service_ready","runtime_mode":"native",)"
       R"("schema_version":"qim.node_agent.workload_supervision.v1","service_type":"mesh-listener",)"
       R"("supervisor":"node-agent-local","traffic":"entry_listener"})"},
      {"SyntheticEcho",
       {.ServiceType = "synthetic.echo", .DesiredState = "enabled"},
       "running",
       "native",
       "0.2.294-relaycertpin",
       R"({"desired_state":"enabled","execution_mode":"builtin","observed_at":"T",)"
       R"("reason":"internal_synthetic_echo_ready","runtime_mode":"native",)"
       R"("schema_version":"qim.node_agent.workload_supervision.v1","service_type":"synthetic.echo",)"
       R"("supervisor":"node-agent-local","traffic":"test_service_only"})"},
      {"SyntheticEchoElsewhere",
       {.ServiceType = "synthetic.echo", .DesiredState = "enabled", .RuntimeMode = "wasm"},
       "degraded",
       "wasm",
       "0.2.294-relaycertpin",
       R"({"desired_state":"enabled","observed_at":"T","reason":"service_runtime_not_implemented",)"
       R"("runtime_mode":"wasm","schema_version":"qim.node_agent.workload_supervision.v1",)"
       R"("service_type":"synthetic.echo","supervisor":"node-agent-local","traffic":"blocked"})"},
      {"ProbeAsNumberIsNoFlag",
       {.ServiceType = "rdp-worker",
        .DesiredState = "enabled",
        .Config = config(R"({"adapter_contract_probe":1})")},
       "degraded",
       "native",
       "0.2.294-relaycertpin",
       R"({"desired_state":"enabled","observed_at":"T","reason":"service_runtime_not_implemented",)"
       R"("runtime_mode":"native","schema_version":"qim.node_agent.workload_supervision.v1",)"
       R"("service_type":"rdp-worker","supervisor":"node-agent-local","traffic":"blocked"})"},
      {"CapitalisedTypeDoesNotMatch",
       {.ServiceType = "RDP-Worker",
        .DesiredState = "enabled",
        .Config = config(R"({"adapter_contract_probe":true})")},
       "degraded",
       "native",
       "0.2.294-relaycertpin",
       R"({"desired_state":"enabled","observed_at":"T","reason":"service_runtime_not_implemented",)"
       R"("runtime_mode":"native","schema_version":"qim.node_agent.workload_supervision.v1",)"
       R"("service_type":"RDP-Worker","supervisor":"node-agent-local","traffic":"blocked"})"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure in this round; without it, the message would not tell
    // which row of the table was being checked.
    SCOPED_TRACE(c.name);
    auto s = sup.applyOne(c.w);
    EXPECT_EQ(s.ReportedState, c.state);
    EXPECT_EQ(s.RuntimeMode, c.mode);
    EXPECT_EQ(s.Version, c.version);
    EXPECT_EQ(payload(s), c.payload);
  }
}

// Checks the two helpers on the inputs where a looser or stricter reading would give another
// answer.
TEST(StubSupervisorTest, BoolConfigAndArgsShape) {
  // One key for each kind of value: a boolean, a padded string in capitals, false, null, a number
  // and a string other than "true". Only the first two may count as set.
  const auto cfg = config(R"({"t":true,"s":" TRUE ","f":false,"n":null,"one":1,"x":"yes"})");
  EXPECT_TRUE(boolConfig(cfg, "t"));
  EXPECT_TRUE(boolConfig(cfg, "s"));
  // "missing" is not in the object at all, so an absent key is tested together with values that
  // are present but do not mean true.
  for (auto key : {"f", "n", "one", "x", "missing"}) EXPECT_FALSE(boolConfig(cfg, key)) << key;
  // A workload may have no config at all, which is a different path from a config without the key:
  // the function returns before any lookup.
  EXPECT_FALSE(boolConfig(std::nullopt, "t"));
  // Blanks only are the same as no setting, because trimming comes before the test for empty.
  EXPECT_EQ(remoteWorkspaceArgsJSONShape("  "), "absent");
  // The array is never closed and the object in the next line is not valid JSON, yet both get a
  // shape. This fixes the rule that the text is classified by its first character and not parsed.
  EXPECT_EQ(remoteWorkspaceArgsJSONShape(" [\"-x\""), "json_array");
  EXPECT_EQ(remoteWorkspaceArgsJSONShape("{oops"), "json_object");
  EXPECT_EQ(remoteWorkspaceArgsJSONShape("--flag"), "opaque");
}

// Compares the full rdp-worker payloads, contracts included, against literal text. A deliberate
// change to a contract has to be repeated in the strings below, which is how an accidental one is
// noticed.
TEST(StubSupervisorTest, RdpWorkerContractsGolden) {
  // The settings are chosen to leave traces: "marker" stands in both the command and the
  // arguments, so either one leaking into a payload can be found by a search. The arguments start
  // with blanks, to show that the shape is taken after trimming, and the work directory is a
  // single blank, which must be reported as not present.
  StubSupervisor sup("0.2.294-relaycertpin", {.EnabledRequested = true,
                                              .Command = "/bin/sh -c 'touch /tmp/marker'",
                                              .ArgsJSON = "  [\"-c\",\"touch /tmp/marker\"]",
                                              .WorkDir = " "});
  // Both flags are set, so this also fixes the order of the rules: the probe wins and the state is
  // "running" instead of "degraded". The probe flag is given as the string "TRUE" and the other as
  // a boolean, so the text form of a flag is tested through applyOne too.
  auto probe = sup.applyOne(
      {.ServiceType = "rdp-worker",
       .DesiredState = "enabled",
       .Config = config(R"({"adapter_contract_probe":"TRUE","real_adapter_supervision":true})")});
  EXPECT_EQ(probe.ReportedState, "running");
  // Held in a variable because the same array appears twice in the probe payload: at the top level
  // and inside the frame batch contract. The order of the rows is that of the channel table, while
  // the keys within a row are alphabetical.
  const std::string channels =
      R"([{"direction":"client_to_adapter","droppable":true,"may_block_input":false,"name":"input","priority":"critical","reliability":"reliable_ordered"},)"
      R"({"direction":"bidirectional","droppable":false,"may_block_input":false,"name":"control","priority":"high","reliability":"reliable_ordered"},)"
      R"({"direction":"adapter_to_client","droppable":true,"may_block_input":false,"name":"display","priority":"high","reliability":"droppable_latest"},)"
      R"({"direction":"adapter_to_client","droppable":true,"may_block_input":false,"name":"cursor","priority":"high","reliability":"droppable_latest"},)"
      R"({"direction":"bidirectional","droppable":false,"may_block_input":false,"name":"clipboard","priority":"medium","reliability":"reliable_ordered"},)"
      R"({"direction":"bidirectional","droppable":false,"may_block_input":false,"name":"file_transfer","priority":"medium","reliability":"reliable_chunked"},)"
      R"({"direction":"adapter_to_client","droppable":true,"may_block_input":false,"name":"audio","priority":"medium","reliability":"adaptive_droppable"},)"
      R"({"direction":"bidirectional","droppable":false,"may_block_input":false,"name":"device","priority":"medium","reliability":"reliable_ordered"},)"
      R"({"direction":"adapter_to_client","droppable":true,"may_block_input":false,"name":"telemetry","priority":"low","reliability":"sampled_droppable"}])";
  // Used for both payloads below, since the probe and the blocked request attach the same
  // supervision contract. The settings above show up only as derived facts: enabled_requested is
  // true, args_json_shape is "json_array", command_present is true and workdir_present is false.
  // The activation stays blocked even though it was requested.
  const std::string supervision =
      R"({"activation_decision":{"activation_allowed":false,"decision":"blocked","enabled_requested":true,)"
      R"("missing_gates":["real_runtime_stage_enabled","fabric_service_channel_runtime_ready","adapter_process_supervisor_enabled","payload_forwarding_contract_enabled"],)"
      R"("payload_traffic":"none","reason":"real_runtime_stage_not_enabled",)"
      R"("required_gates":["real_runtime_stage_enabled","fabric_service_channel_runtime_ready","adapter_process_supervisor_enabled","payload_forwarding_contract_enabled"],)"
      R"("schema_version":"qim.remote_workspace_real_adapter_activation_decision.v1"},)"
      R"("activation_state":"disabled_until_real_runtime_stage",)"
      R"("config_env":["QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ENABLED","QIM_REMOTE_WORKSPACE_REAL_ADAPTER_COMMAND","QIM_REMOTE_WORKSPACE_REAL_ADAPTER_ARGS_JSON","QIM_REMOTE_WORKSPACE_REAL_ADAPTER_WORKDIR"],)"
      R"("config_projection":{"activation_allowed":false,"args_json_present":true,"args_json_shape":"json_array",)"
      R"("command_present":true,"enabled_requested":true,"raw_values_redacted":true,)"
      R"("schema_version":"qim.remote_workspace_real_adapter_config_projection.v1","workdir_present":false},)"
      R"("enabled":false,"execution_mode":"real_adapter_supervision_disabled",)"
      R"("features":{"activation_decision":true,"config_projection":true,"missing_gates":true,)"
      R"("process_health_probe":true,"process_health_probe_disabled":true,"process_supervisor_preconditions":true,)"
      R"("process_supervisor_start_disabled":true,"raw_values_redacted":true},)"
      R"("guardrails":["contract_probe_remains_default","no_payload_forwarding_until_real_runtime_stage","backend_relay_not_steady_state","fabric_service_channel_required"],)"
      R"("payload_traffic":"none",)"
      R"("process_health_probe":{"health_probe_enabled":false,)"
      R"("missing_signals":["process_started","process_exit_status","adapter_control_channel_ready","fabric_service_channel_bound","payload_forwarding_contract_ready"],)"
      R"("payload_traffic":"none","probe_model":"external_process_health","reason":"disabled_until_real_runtime_stage",)"
      R"("required_signals":["process_started","process_exit_status","adapter_control_channel_ready","fabric_service_channel_bound","payload_forwarding_contract_ready"],)"
      R"("schema_version":"qim.remote_workspace_real_adapter_process_health_probe.v1"},)"
      R"("process_model":"external_rdp_worker_process",)"
      R"("process_supervisor_preconditions":{"args_config_present":true,"command_config_present":true,)"
      R"("missing_checks":["real_runtime_stage_enabled","command_config_validated","workdir_config_validated","process_identity_policy_bound","fabric_service_channel_runtime_ready","payload_forwarding_contract_enabled","health_probe_contract_enabled"],)"
      R"("process_start_allowed":false,"reason":"disabled_until_real_runtime_stage",)"
      R"("required_checks":["real_runtime_stage_enabled","command_config_validated","workdir_config_validated","process_identity_policy_bound","fabric_service_channel_runtime_ready","payload_forwarding_contract_enabled","health_probe_contract_enabled"],)"
      R"("schema_version":"qim.remote_workspace_real_adapter_process_supervisor_preconditions.v1","workdir_config_present":false},)"
      R"("schema_version":"qim.remote_workspace_real_adapter_supervision.v1",)"
      R"("status_contract":["schema_version","enabled","activation_state","execution_mode","payload_traffic","process_model","config_projection","activation_decision","process_supervisor_preconditions","process_health_probe","features","config_env","status_contract"]})";
  // The payload is assembled around the shared pieces, with the raw strings split where a variable
  // is inserted. Traffic is "none" here, whereas the blocked request below reports "blocked".
  EXPECT_EQ(
      payload(probe),
      R"({"backend_relay_steady_state":false,"channels":)" + channels +
          R"(,"desired_state":"enabled","execution_mode":"contract_probe","fabric_service_channel_required":true,)"
          R"("frame_batch_contract":{"adapter_contract_id":"qim.rdp_worker.remote_workspace_adapter_contract_probe.v1",)"
          R"("allowed_flow_classes":["control","interactive","reliable","bulk","droppable"],)"
          R"("allowed_payload_encodings":["none","base64"],"channels":)" +
          channels +
          R"(,"max_probe_frames":32,"payload_forwarding":"not_implemented","probe_only":true,)"
          R"("schema_version":"qim.remote_workspace_frame_batch.v1","service_class":"remote_workspace"},)"
          R"("observed_at":"T","real_adapter_supervision":)" +
          supervision +
          R"(,"reason":"remote_workspace_adapter_contract_probe_ready","runtime_mode":"native",)"
          R"("schema_version":"qim.node_agent.workload_supervision.v1","service_class":"remote_workspace",)"
          R"("service_type":"rdp-worker","supervisor":"node-agent-local","traffic":"none"})");

  // The same supervisor without the probe flag, so the chain falls through to the supervision
  // rule. The payload then has no channels and no frame batch contract, but it gains a
  // payload_traffic entry of its own beside the one inside the supervision contract.
  auto blocked = sup.applyOne({.ServiceType = "rdp-worker",
                               .DesiredState = "enabled",
                               .Config = config(R"({"real_adapter_supervision":true})")});
  EXPECT_EQ(blocked.ReportedState, "degraded");
  EXPECT_EQ(
      payload(blocked),
      R"({"desired_state":"enabled","execution_mode":"real_adapter_supervision_disabled",)"
      R"("observed_at":"T","payload_traffic":"none","real_adapter_supervision":)" +
          supervision +
          R"(,"reason":"remote_workspace_real_adapter_supervision_disabled","runtime_mode":"native",)"
          R"("schema_version":"qim.node_agent.workload_supervision.v1","service_class":"remote_workspace",)"
          R"("service_type":"rdp-worker","supervisor":"node-agent-local","traffic":"blocked"})");
  // No raw setting text anywhere.
  for (const auto& s : {probe, blocked}) {
    // The whole-text comparisons above would already show a leak. This search states the rule by
    // itself, so it still holds if the expected strings are one day updated along with a change
    // that lets a setting through.
    const std::string text = payload(s);
    EXPECT_EQ(text.find("marker"), std::string::npos);
    EXPECT_EQ(text.find("/bin/sh"), std::string::npos);
  }

  // Neither workload has a desired state, so both are simply reported stopped; only their number
  // and order matter here.
  auto all = sup.Apply(Context::background(), {{.ServiceType = "a"}, {.ServiceType = "b"}});
  ASSERT_TRUE(all);
  // Fatal on purpose: at(1) below needs two entries.
  ASSERT_EQ(all->size(), 2u);
  // Finding "b" at index 1 shows that the results follow the order of the input.
  EXPECT_NE(payload(all->at(1)).find("\"service_type\":\"b\""), std::string::npos);
}

}  // namespace
}  // namespace qim::supervisor
