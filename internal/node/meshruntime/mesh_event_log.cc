/*
 * Passes mesh events to the process logger through one shared template, which marshals the entry
 * and writes either the keyed JSON or a failure line. The access variant also feeds its
 * statistics, and the factory wraps that variant as a callback.
 */
#include "internal/node/meshruntime/mesh_event_log.h"

#include "internal/platform/json.h"
#include "internal/platform/log.h"

namespace qim::node_agent {

namespace {

template <class Entry>
void logEntry(std::string_view key, std::string_view failure, const Entry& entry) {
  // Marshalling finishes before anything is logged, so a failed entry leaves no partial event
  // line.
  auto text = json::marshal(entry);
  if (!text) {
    logf("{}: {}", failure, text.error().message());
    return;
  }
  logf("{}={}", key, *text);
}

}  // namespace

void logMeshSyntheticEvent(const mesh::SyntheticLogEntry& entry) {
  logEntry("mesh_synthetic_event", "mesh synthetic event marshal failed", entry);
}

void logMeshProductionForwardEvent(const mesh::ProductionForwardLogEntry& entry) {
  logEntry("mesh_production_forward_event", "mesh production forward event marshal failed", entry);
}

void logFabricServiceChannelAccessEvent(fabricServiceChannelAccessStats* stats,
                                        const mesh::FabricServiceChannelAccessLogEntry& entry) {
  if (stats) stats->Observe(entry);
  logEntry("fabric_service_channel_access_event",
           "fabric service channel access event marshal failed", entry);
}

mesh::FabricServiceChannelAccessLogger fabricServiceChannelAccessLogger(
    std::shared_ptr<fabricServiceChannelAccessStats> stats) {
  // The closure owns the shared pointer; an empty one yields null from get(), which the callee
  // accepts.
  return [stats = std::move(stats)](const mesh::FabricServiceChannelAccessLogEntry& entry) {
    logFabricServiceChannelAccessEvent(stats.get(), entry);
  };
}

}  // namespace qim::node_agent
