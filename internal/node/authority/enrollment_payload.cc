/*
 * Turns an identity, a cluster id and a join token into the request record used to enroll. Two
 * constant name lists become one capability map of booleans, joined by two text entries, and a
 * smaller map carries the facts. Both maps are then moved into the request, so neither may be read
 * afterwards. Nothing is checked here: blank arguments or identity fields go into the request as
 * they are.
 */
#include "internal/node/authority/enrollment_payload.h"

#include <string>

#include "internal/agent/payload.h"

namespace qim::node_agent {

client::EnrollRequest EnrollmentPayload(std::string_view cluster_id, std::string_view join_token,
                                        const state::Identity& id) {
  static constexpr std::string_view supported[] = {
      "can_run_rdp_worker",          "can_run_vpn_exit",
      "can_run_vpn_connector",       "node_update_status_report",
      "host_agent_update_required",  "vpn_assignment_status",
      "vpn_packet_forwarding",       "vpn_fabric_packet_transport",
      "vpn_farm_owned_dataplane",    "fabric_data_session_v1",
      "fabric_session_quic_smoke",   "fabric_service_channel_required",
      "external_backend_entry_proxy",
  };
  // These names are reported as an explicit false rather than left out, so moving a name between
  // the lists flips its value but keeps its key. The 13 true and 10 false entries plus the two
  // texts below make 25.
  static constexpr std::string_view unsupported[] = {
      "can_accept_client_ingress",   "can_accept_node_ingress",   "can_route_mesh",
      "can_run_vnc_worker",          "can_run_file_cache",        "can_run_update_cache",
      "can_run_video_relay",         "service_supervision_enabled", "vpn_local_gateway_shortcut",
      "vpn_backend_relay_fallback",
  };
  json::Object capabilities;
  for (std::string_view k : supported) capabilities.emplace(k, json::Any::of(true));
  for (std::string_view k : unsupported) capabilities.emplace(k, json::Any::of(false));
  capabilities.emplace("native_node_agent_version", json::Any::of(std::string(agent::AgentVersion)));
  capabilities.emplace("node_update_plan_contract", json::Any::of(std::string("qim.node_update_plan.v1")));

  json::Object facts;
  facts.emplace("os", json::Any::of(std::string("linux")));
  facts.emplace("arch", json::Any::of(std::string("amd64")));
  facts.emplace("agent", json::Any::of(std::string("qim-node-agent")));
  facts.emplace("agent_ver", json::Any::of(std::string(agent::AgentVersion)));

  client::EnrollRequest r;
  // The cluster id is taken from the argument; id.ClusterID is not read, so a caller must pass the
  // id it resolved.
  r.ClusterID = std::string(cluster_id);
  r.JoinToken = std::string(join_token);
  r.NodeName = id.NodeName;
  r.NodeFingerprint = id.NodeFingerprint;
  r.PublicKey = id.PublicKey;
  r.ReportedCapabilities = std::move(capabilities);
  r.ReportedFacts = std::move(facts);
  r.RequestedRoles.emplace();  // written as [], not null
  return r;
}

}  // namespace qim::node_agent
