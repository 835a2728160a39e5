/*
 * Builds the optional observation sink from the configured capacity and, on later passes, logs its
 * metrics only when they moved since the last logged set. The caller keeps that set, so calls for
 * one sink must share the same optional, or unchanged metrics are logged again.
 */
#include "internal/node/meshruntime/mesh_observation_sink.h"

#include "internal/platform/log.h"

namespace qim::node_agent {

std::shared_ptr<mesh::ProductionEnvelopeObservationSink>
productionEnvelopeObservationSinkFromConfig(const config::Config& cfg) {
  if (cfg.MeshProductionObservationSinkCapacity <= 0) return nullptr;
  auto sink = mesh::NewProductionEnvelopeObservationSink(cfg.MeshProductionObservationSinkCapacity);
  logf("production envelope observation sink enabled: capacity={} payload_storage=false",
       sink->Capacity());
  return sink;
}

bool productionObservationSinkMetricsEqual(
    const mesh::ProductionEnvelopeObservationSinkMetrics& a,
    const mesh::ProductionEnvelopeObservationSinkMetrics& b) {
  return a.Capacity == b.Capacity && a.CurrentDepth == b.CurrentDepth &&
         a.AcceptedTotal == b.AcceptedTotal && a.DroppedOldest == b.DroppedOldest;
}

void logProductionObservationSinkMetrics(
    const mesh::ProductionEnvelopeObservationSink* sink,
    std::optional<mesh::ProductionEnvelopeObservationSinkMetrics>& last) {
  if (!sink) return;
  auto m = sink->Metrics();
  // An absent `last` leads to a line even when the counts are zero. The set is stored only
  // together with a line.
  if (last && productionObservationSinkMetricsEqual(*last, m)) return;
  last = m;
  logf(
      "production envelope observation sink metrics: capacity={} current_depth={} "
      "accepted_total={} "
      "dropped_oldest={} payload_storage=false",
      m.Capacity, m.CurrentDepth, m.AcceptedTotal, m.DroppedOldest);
}

}  // namespace qim::node_agent
