/*
 * Pins down the two ends of the join request exchange that need no server: the exact JSON of the
 * submitted request, and the reading of the join request id from the reply. Both tests compare
 * complete texts, error messages included, so a change of wording or of a field name shows up
 * here.
 */
#include "internal/node/authority/enrollment.h"

#include <gtest/gtest.h>

#include "internal/node/authority/enrollment_payload.h"

namespace qim::node_agent {
namespace {

// The whole body is compared as one string. The capability keys come out in alphabetical order,
// not in the order of the source lists, so reordering those lists does not matter, while adding a
// name, flipping a value or changing the version text means editing the expected JSON.
TEST(EnrollmentPayload, WireForm) {
  state::Identity id;
  id.NodeName = "node-a";
  id.NodeFingerprint = "qim-node-fp_x";
  id.PublicKey = "qim-node-pub_y";
  // Differs from the argument "cluster-1" on purpose: if the builder took the identity's cluster
  // id, "ignored" would appear in the body.
  id.ClusterID = "ignored";
  auto body = json::marshal(EnrollmentPayload("cluster-1", "token-1", id));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"cluster_id":"cluster-1","join_token":"token-1","node_name":"node-a",)"
            R"("node_fingerprint":"qim-node-fp_x","public_key":"qim-node-pub_y",)"
            R"("reported_capabilities":{"can_accept_client_ingress":false,)"
            R"("can_accept_node_ingress":false,"can_route_mesh":false,"can_run_file_cache":false,)"
            R"("can_run_rdp_worker":true,"can_run_update_cache":false,"can_run_video_relay":false,)"
            R"("can_run_vnc_worker":false,"can_run_vpn_connector":true,"can_run_vpn_exit":true,)"
            R"("external_backend_entry_proxy":true,"fabric_data_session_v1":true,)"
            R"("fabric_service_channel_required":true,"fabric_session_quic_smoke":true,)"
            R"("host_agent_update_required":true,"native_node_agent_version":"0.2.294-relaycertpin",)"
            R"("node_update_plan_contract":"qim.node_update_plan.v1","node_update_status_report":true,)"
            R"("service_supervision_enabled":false,"vpn_assignment_status":true,)"
            R"("vpn_backend_relay_fallback":false,"vpn_fabric_packet_transport":true,)"
            R"("vpn_farm_owned_dataplane":true,"vpn_local_gateway_shortcut":false,)"
            R"("vpn_packet_forwarding":true},"reported_facts":{"agent":"qim-node-agent",)"
            R"("agent_ver":"0.2.294-relaycertpin","arch":"amd64","os":"linux"},"requested_roles":[]})");
}

TEST(ParseJoinRequestID, Cases) {
  struct Case {
    std::string raw, want_id, want_error;
  };
  // An empty want_error marks a success. The accepted rows show that blanks around the id are
  // trimmed and that the key "ID" matches as well as "id". JSON null decodes without error and
  // then fails for lack of an id, whereas an absent value already fails in the decoder.
  const Case cases[] = {
      {R"({"id":" jr-1 ","status":"pending"})", "jr-1", ""},
      {R"({"ID":"jr-2"})", "jr-2", ""},
      {"", "", "decode join request: unexpected end of JSON input"},
      {R"("jr-3")", "",
       "decode join request: json: cannot unmarshal string into Go value of type "
       "main.joinRequestEnvelope"},
      {R"({"id":7})", "",
       "decode join request: json: cannot unmarshal number into Go struct field "
       "joinRequestEnvelope.id of type string"},
      {"null", "", "join request id missing from enrollment response"},
      {R"({"id":"  "})", "", "join request id missing from enrollment response"},
  };
  for (const Case& c : cases) {
    auto id = parseJoinRequestID(json::Raw(c.raw));
    if (c.want_error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.raw << ": " << id.error().message();
      EXPECT_EQ(*id, c.want_id);
    } else {
      ASSERT_FALSE(id.has_value()) << c.raw;
      EXPECT_EQ(id.error().message(), c.want_error) << c.raw;
    }
  }
}

}  // namespace
}  // namespace qim::node_agent
