// The control-plane routes other than enrollment, with default answers that
// keep an agent's loop going: heartbeats get testing flags (telemetry on,
// mesh steps off unless CoreRouteOptions turn them on), reports are accepted, lists are empty, and packet polls
// wait their "timeout_ms" (at most 30 s) and find nothing (204). Mesh
// configurations are served by MeshConfigService (mesh_config.h).
#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {
namespace http = platform::http;

namespace {

std::string jstr(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

RouteHandler json_reply(int status, std::string body) {
  return [status, body = std::move(body)](http::ResponseWriter& w, http::Request&, const Params&) {
    reply_json(w, status, body);
  };
}

// A packet poll: waits for the asked time (the client's going away ends it)
// and has nothing to deliver.
void empty_poll(http::ResponseWriter& w, http::Request& r, const Params&) {
  int64_t ms = 0;
  if (auto v = r.query("timeout_ms")) std::from_chars(v->data(), v->data() + v->size(), ms);
  ms = std::clamp<int64_t>(ms, 0, 30000);
  if (ms > 0) r.context().sleep_for(std::chrono::milliseconds(ms));
  w.write_header(204);
}

void accepted(http::ResponseWriter& w, http::Request&, const Params&) { w.write_header(202); }

}  // namespace

Status register_core_routes(ControlPlane& cp, CoreRouteOptions options) {
  struct Def {
    const char* name;
    const char* method;
    const char* path;
    RouteHandler handler;
  };
  std::vector<Def> defs = {
      {"heartbeat", "POST", "/clusters/{cluster_id}/nodes/{node_id}/heartbeats",
       [options](http::ResponseWriter& w, http::Request& r, const Params& p) {
         if (options.on_heartbeat) {
           // The control plane read the body already; this reads its copy.
           auto body = r.read_body(std::numeric_limits<size_t>::max());
           if (body) options.on_heartbeat(p, *body);
         }
         std::string body = "{\"heartbeat\":{\"cluster_id\":" + jstr(p.at("cluster_id")) +
                            ",\"node_id\":" + jstr(p.at("node_id")) +
                            ",\"received_at\":" + jstr(Time::now().format_rfc3339()) +
                            "},\"testing_flags\":{\"enabled\":true,\"telemetry_enabled\":true,"
                            "\"synthetic_links_enabled\":" +
                            (options.synthetic_links_enabled ? "true" : "false") +
                            ",\"history_retention_hours\":24,"
                            "\"applied_scopes\":[\"dev\"]}}";
         reply_json(w, 200, body);
       }},
      {"telemetry", "POST", "/clusters/{cluster_id}/nodes/{node_id}/telemetry", accepted},
      {"mesh_links", "POST", "/clusters/{cluster_id}/mesh/links", accepted},
      {"desired_workloads", "GET", "/clusters/{cluster_id}/nodes/{node_id}/workloads/desired",
       json_reply(200, "{\"desired_workloads\":[]}")},
      {"workload_status", "POST",
       "/clusters/{cluster_id}/nodes/{node_id}/workloads/{service_type}/status", accepted},
      {"vpn_assignments", "GET", "/clusters/{cluster_id}/nodes/{node_id}/vpn/assignments",
       json_reply(200, "{\"vpn_assignments\":[]}")},
      {"vpn_assignment_status", "POST",
       "/clusters/{cluster_id}/nodes/{node_id}/vpn/assignments/{vpn_connection_id}/status",
       accepted},
      {"vpn_lease_acquire", "POST",
       "/clusters/{cluster_id}/nodes/{node_id}/vpn/assignments/{vpn_connection_id}/lease/acquire",
       json_reply(200, "{\"lease\":null}")},
      {"vpn_lease_renew", "POST",
       "/clusters/{cluster_id}/nodes/{node_id}/vpn/assignments/{vpn_connection_id}/lease/"
       "{lease_id}/renew",
       json_reply(200, "{\"renewed\":true}")},
      {"gateway_packets_send", "POST",
       "/clusters/{cluster_id}/vpn-connections/{vpn_connection_id}/tunnel/gateway/packets",
       accepted},
      {"gateway_packets_receive", "GET",
       "/clusters/{cluster_id}/vpn-connections/{vpn_connection_id}/tunnel/gateway/packets",
       empty_poll},
      {"client_packets_send", "POST",
       "/clusters/{cluster_id}/vpn-connections/{vpn_connection_id}/tunnel/client/packets",
       accepted},
      {"client_packets_receive", "GET",
       "/clusters/{cluster_id}/vpn-connections/{vpn_connection_id}/tunnel/client/packets",
       empty_poll},
  };
  for (auto& d : defs)
    if (auto st = cp.route(d.name, d.method, d.path, std::move(d.handler)); !st) return st;
  return ok();
}

}  // namespace qim::devcp
