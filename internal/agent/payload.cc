/*
 * Builds the node's base heartbeat and its self link observation from constants, the identity's
 * node id being the sole input, and keeps no state between calls.
 */
#include "internal/agent/payload.h"

#include <string>

namespace qim::agent {

namespace {

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

}  // namespace

client::HeartbeatRequest HeartbeatPayload() {
  // These flags are fixed announcements and nothing is probed here, so editing one changes what
  // the node claims, not what it does.
  json::Object capabilities{
      {"native_node_agent", json::Any::of(true)},
      {"node_update_plan_contract", text("qim.node_update_plan.v1")},
      {"node_update_status_report", json::Any::of(true)},
      {"vpn_assignment_status", json::Any::of(true)},
      {"vpn_packet_forwarding", json::Any::of(true)},
      {"vpn_fabric_packet_transport", json::Any::of(true)},
      {"vpn_local_gateway_shortcut", json::Any::of(false)},
      {"vpn_farm_owned_dataplane", json::Any::of(true)},
      {"fabric_data_session_v1", json::Any::of(true)},
      {"fabric_session_quic_smoke", json::Any::of(true)},
      {"vpn_backend_relay_fallback", json::Any::of(false)},
      {"fabric_service_channel_required", json::Any::of(true)},
      {"external_backend_entry_proxy", json::Any::of(true)},
  };
  // Uses the same AgentVersion constant as the reported version below, so the two cannot differ
  // within one heartbeat.
  json::Object update_runtime{
      {"product", text(AgentProduct)},
      {"current_version", text(AgentVersion)},
      {"host_agent_present", json::Any::of(true)},
      {"self_update_enabled", json::Any::of(true)},
      {"rollback_executor_ready", json::Any::of(true)},
      {"reason", text("host-agent updater active")},
  };
  client::HeartbeatRequest req;
  req.HealthStatus = "healthy";
  req.ReportedVersion = std::string(AgentVersion);
  // Moved because the local map is not used again.
  req.Capabilities = std::move(capabilities);
  req.ServiceStates = json::Object{{"workload_supervision", text("not_implemented_c3")}};
  req.Metadata = json::Object{{"stage", text("c3")},
                              {"update_runtime", json::Any::of(update_runtime)}};
  return req;
}

client::MeshLinkObservationRequest MeshSelfObservationPayload(const state::Identity& id) {
  // Source and target get the same node id, which together with the "self" type marks the link as
  // the node's own. The cluster id is not put in the record.
  client::MeshLinkObservationRequest req;
  req.SourceNodeID = id.NodeID;
  req.TargetNodeID = id.NodeID;
  req.LinkStatus = "reachable";
  req.Metadata = json::Object{{"stage", text("c6")},
                              {"traffic_forwarding", json::Any::of(false)},
                              {"observation_type", text("self")}};
  return req;
}

}  // namespace qim::agent
