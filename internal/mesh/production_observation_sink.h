// The production observation sink: a bounded in-memory record of the
// production envelopes this node accepted, one observation (metadata, never
// a payload) per envelope, oldest dropped first.
//
//   auto sink = NewProductionEnvelopeObservationSink(1000);
//   server.ProductionEnvelopeObserver = [sink](const Context& ctx, const
//   ProductionEnvelopeObservation& o) {
//     return sink->Observe(ctx, o);
//   };
//   ProductionEnvelopeObservationSinkMetrics m = sink->Metrics();
//
// Only the counts leave the sink; no operation reads the kept entries back.
// Room for every entry is made when the sink is built, and a full sink copies
// a new observation into the space of the one it discards, so observing
// never grows the sink.
//
// Thread-safety: every operation takes the sink's one lock for its whole
// length; Observe may run on many tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/meshproto/production_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace qim::mesh {

// A consistent copy of the sink's counts. JSON: "capacity", "current_depth",
// "accepted_total", "dropped_oldest".
struct ProductionEnvelopeObservationSinkMetrics {
  std::int64_t Capacity = 0;        // most entries kept
  std::int64_t CurrentDepth = 0;    // entries kept now: min(accepted, capacity)
  std::uint64_t AcceptedTotal = 0;  // observations received since the sink was made
  std::uint64_t DroppedOldest = 0;  // entries discarded to make room: accepted - depth

  bool operator==(const ProductionEnvelopeObservationSinkMetrics&) const = default;
};

void write_json(json::Writer& w, const ProductionEnvelopeObservationSinkMetrics& m);

class ProductionEnvelopeObservationSink {
 public:
  // An empty sink holding at most `capacity` entries (a value below 1 counts
  // as 1); the room for them is made now.
  explicit ProductionEnvelopeObservationSink(std::int64_t capacity);
  ProductionEnvelopeObservationSink(const ProductionEnvelopeObservationSink&) = delete;
  ProductionEnvelopeObservationSink& operator=(const ProductionEnvelopeObservationSink&) = delete;

  // Keeps `observation` as the newest entry, discarding the oldest when the
  // sink is full. Always succeeds; `ctx` is not used. Its shape is that of
  // the production forwarder's observer.
  Status Observe(const Context& ctx, const ProductionEnvelopeObservation& observation);

  std::int64_t Capacity() const;
  ProductionEnvelopeObservationSinkMetrics Metrics() const;

  // For tests: a copy of the kept entries, oldest first.
  std::vector<ProductionEnvelopeObservation> EntriesForTest() const;

 private:
  mutable std::mutex mu_;
  std::vector<ProductionEnvelopeObservation> items_;  // ring over `capacity` reserved slots
  std::size_t head_ = 0;                              // slot of the oldest entry
  std::size_t depth_ = 0;                             // entries kept
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
};

// A shared sink of `capacity` entries (callers use 1 or more).
std::shared_ptr<ProductionEnvelopeObservationSink> NewProductionEnvelopeObservationSink(
    std::int64_t capacity);

}  // namespace qim::mesh
