/*
 * Builds each request from the node's identity through the agent payload functions and hands it to
 * the client, whose status is returned as it is. Mesh reports are added to the telemetry payload
 * before it is sent.
 */
#include "internal/node/heartbeat/telemetry.h"

#include "internal/agent/payload.h"
#include "internal/agent/telemetry.h"

namespace qim::node_agent {

Status reportTelemetry(const Context& ctx, const client::Client& c, const state::Identity& id,
                       const Time& start, const HeartbeatMeshState* mesh) {
  client::TelemetryRequest req = agent::TelemetryPayload(id, start);
  if (mesh) {
    // Without a value no key is added, so the payload lacks the report instead of carrying a null.
    if (auto access = mesh->accessReport(Time::now())) {
      (*req.Payload)["fabric_service_channel_access_report"] = std::move(*access);
    }
    if (auto sink = mesh->remoteWorkspaceSinkReport(Time::now())) {
      (*req.Payload)["remote_workspace_adapter_sink_report"] = std::move(*sink);
    }
  }
  return c.ReportTelemetry(ctx, id.ClusterID, id.NodeID, req);
}

Status reportMeshSelfObservation(const Context& ctx, const client::Client& c,
                                 const state::Identity& id) {
  return c.ReportMeshLink(ctx, id.ClusterID, agent::MeshSelfObservationPayload(id));
}

}  // namespace qim::node_agent
