// The mesh configuration reply the benchmarks decode, verify and hash.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace qim::bench {

// A mesh configuration reply of about `target` bytes: candidates, leases,
// routes and path decisions in the shapes a control plane sends.
inline std::string mesh_config_reply(size_t target) {
  // Each node adds an entry to three separate places in the reply, so three strings grow side by
  // side and are joined at the end.
  std::string cfg =
      R"({"enabled":true,"schema_version":"qim.synthetic_mesh_config.v1","cluster_id":"c1",)"
      R"("local_node_id":"n0","authority_required":true,"authority_payload":{"config_sha256":"ab"},)"
      R"("peer_endpoints":{"n1":"quic://10.0.0.1:7443"},"peer_endpoint_candidates":{)";
  std::string routes = R"("routes":[)";
  std::string decisions =
      R"("route_path_decisions":{"schema_version":"v1","decision_mode":"m","generation":"g1","decision_count":1,"replacement_decision_count":0,"degraded_decision_count":0,"control_plane_only":true,"production_forwarding":false,"decisions":[)";
  // The size is tested before a round is added, so the reply passes the target by at most one
  // round and the closing text. A target smaller than the three openings gives empty lists.
  for (int i = 0; cfg.size() + routes.size() + decisions.size() < target; ++i) {
    if (i) {
      cfg += ',';
      routes += ',';
      decisions += ',';
    }
    // Doubled braces are fmt's escape for a literal one. The last two address parts are i / 250
    // and i % 250, so node 503 gets 10.1.2.3.
    cfg += fmt::format(
        R"("node-{0}":[{{"endpoint_id":"node-{0}-quic","node_id":"node-{0}","transport":"quic",)"
        R"("address":"quic://10.1.{1}.{2}:7443","reachability":"direct","connectivity_mode":"direct",)"
        R"("priority":{0},"policy_tags":["fast-path"],"last_verified_at":"2026-12-15T07:20:13.123456789Z",)"
        R"("metadata":{{"source":"node-agent-quic-fabric-listener","tls_cert_sha256":"0123456789abcdef"}}}}])",
        i, i / 250, i % 250);
    routes += fmt::format(
        R"({{"route_id":"r{0}","cluster_id":"c1","source_node_id":"n0","destination_node_id":"node-{0}",)"
        R"("hops":["n0","relay-{1}","node-{0}"],"allowed_channels":["vpn","probe"],)"
        R"("expires_at":"2026-12-16T00:00:00Z","max_ttl":8,"max_hops":4}})",
        i, i % 7);
    // Uses the same i and i % 7 as the route above, so decision d9 names route r9 and both pass
    // through relay-2.
    decisions += fmt::format(
        R"({{"decision_id":"d{0}","route_id":"r{0}","cluster_id":"c1","local_node_id":"n0",)"
        R"("source_node_id":"n0","destination_node_id":"node-{0}","original_hops":["n0","node-{0}"],)"
        R"("effective_hops":["n0","relay-{1}","node-{0}"],"local_role":"source","decision_source":"cp",)"
        R"("generation":"g1","path_score":{0},"control_plane_only":true,"production_forwarding":false,)"
        R"("expires_at":"2026-12-16T00:00:00Z"}})",
        i, i % 7);
  }
  // The first brace closes the candidates, the next bracket and brace close the decisions, and the
  // last pieces close the routes, the configuration and the outer object.
  return R"({"synthetic_mesh_config":)" + cfg + "}," + decisions + "]}," + routes +
         R"(],"production_forwarding":false}})";
}

}  // namespace qim::bench
