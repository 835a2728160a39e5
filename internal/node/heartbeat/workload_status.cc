/*
 * Carries one round from desired workloads to posted statuses: fetch, apply, enrich, post, each
 * step needing the result of the one before. Statuses and desired workloads are matched by index
 * alone, so the supervisor must answer in the order of the list; entries beyond the shorter list
 * are neither enriched nor posted.
 */
#include "internal/node/heartbeat/workload_status.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/strings.h"

namespace qim::node_agent {

void enrichWorkloadStatuses(std::vector<client::WorkloadStatusRequest>& statuses,
                            const std::vector<client::DesiredWorkload>& desired,
                            const HeartbeatMeshState* mesh) {
  if (!mesh) return;
  std::optional<json::Any> report;
  bool taken = false;
  const std::size_t n = std::min(statuses.size(), desired.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (strings::TrimSpace(desired[i].ServiceType) != "rdp-worker") continue;
    // Taken at the first "rdp-worker", so a list without one never asks the mesh state for a
    // report.
    if (!taken) {
      report = mesh->remoteWorkspaceSinkReport(Time::now());
      taken = true;
    }
    if (!report) return;  // the mesh state holds no sink
    // Creates a payload only where there is none, so the keys that the supervisor put in stay.
    if (!statuses[i].StatusPayload) statuses[i].StatusPayload.emplace();
    (*statuses[i].StatusPayload)["remote_workspace_adapter_sink"] = *report;
  }
}

Status reportWorkloadStatus(const Context& ctx, const client::Client& api,
                            const supervisor::Supervisor& sup, const HeartbeatMeshState* mesh,
                            const state::Identity& id, const LogFunc& log) {
  auto desired = api.DesiredWorkloads(ctx, id.ClusterID, id.NodeID);
  if (!desired) return fail(desired.error());
  auto statuses = sup.Apply(ctx, *desired);
  if (!statuses) return fail(statuses.error());
  enrichWorkloadStatuses(*statuses, *desired, mesh);
  const std::size_t n = std::min(statuses->size(), desired->size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = api.ReportWorkloadStatus(ctx, id.ClusterID, id.NodeID, (*desired)[i].ServiceType,
                                           (*statuses)[i]);
        !st)
      return st;
  }
  if (!statuses->empty() && log)
    log(fmt::format("workload status reported: count={}", statuses->size()));
  return ok();
}

}  // namespace qim::node_agent
