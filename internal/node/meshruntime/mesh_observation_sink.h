// The production observation sink of the mesh state: made from the settings
// at start-up, and its metrics line on heartbeat passes when they changed.
//
// Thread-safety: main thread only; the sink guards its own counts.
#pragma once

#include <memory>
#include <optional>

#include "internal/config/config.h"
#include "internal/mesh/production_observation_sink.h"

namespace qim::node_agent {

// A new sink of MeshProductionObservationSinkCapacity entries, logging
// "production envelope observation sink enabled: capacity=N
// payload_storage=false"; null (and no line) for a capacity of 0 or less.
std::shared_ptr<mesh::ProductionEnvelopeObservationSink>
productionEnvelopeObservationSinkFromConfig(const config::Config& cfg);

bool productionObservationSinkMetricsEqual(const mesh::ProductionEnvelopeObservationSinkMetrics& a,
                                           const mesh::ProductionEnvelopeObservationSinkMetrics& b);

// Logs "production envelope observation sink metrics: capacity=... current_depth=...
// accepted_total=... dropped_oldest=... payload_storage=false" when the
// sink's metrics differ from `last` (or `last` is absent), and stores them
// in `last`. Does nothing without a sink. `last` is the mesh state's
// LastProductionSinkMetrics.
void logProductionObservationSinkMetrics(
    const mesh::ProductionEnvelopeObservationSink* sink,
    std::optional<mesh::ProductionEnvelopeObservationSinkMetrics>& last);

}  // namespace qim::node_agent
