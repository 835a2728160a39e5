#include "internal/mesh/production_observation_sink.h"

#include <algorithm>

namespace qim::mesh {

// The ring holds `capacity` default-constructed slots from the start; a new
// observation is copy-assigned into a slot, which reuses the strings' and
// lists' buffers of the entry it replaces wherever they are large enough.
ProductionEnvelopeObservationSink::ProductionEnvelopeObservationSink(std::int64_t capacity)
    : items_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1))) {}

Status ProductionEnvelopeObservationSink::Observe(
    const Context&, const ProductionEnvelopeObservation& observation) {
  std::lock_guard lk(mu_);
  ++accepted_;
  const std::size_t cap = items_.size();
  if (depth_ == cap) {
    items_[head_] = observation;  // the oldest slot becomes the newest
    head_ = (head_ + 1) % cap;
    ++dropped_;
  } else {
    items_[(head_ + depth_) % cap] = observation;
    ++depth_;
  }
  return ok();
}

std::int64_t ProductionEnvelopeObservationSink::Capacity() const {
  std::lock_guard lk(mu_);
  return static_cast<std::int64_t>(items_.size());
}

ProductionEnvelopeObservationSinkMetrics ProductionEnvelopeObservationSink::Metrics() const {
  std::lock_guard lk(mu_);
  return ProductionEnvelopeObservationSinkMetrics{
      .Capacity = static_cast<std::int64_t>(items_.size()),
      .CurrentDepth = static_cast<std::int64_t>(depth_),
      .AcceptedTotal = accepted_,
      .DroppedOldest = dropped_};
}

std::vector<ProductionEnvelopeObservation> ProductionEnvelopeObservationSink::EntriesForTest()
    const {
  std::lock_guard lk(mu_);
  std::vector<ProductionEnvelopeObservation> out;
  for (std::size_t i = 0; i < depth_; ++i) out.push_back(items_[(head_ + i) % items_.size()]);
  return out;
}

void write_json(json::Writer& w, const ProductionEnvelopeObservationSinkMetrics& m) {
  json::ObjectWriter o(w);
  o.field("capacity", m.Capacity)
      .field("current_depth", m.CurrentDepth)
      .field("accepted_total", m.AcceptedTotal)
      .field("dropped_oldest", m.DroppedOldest);
}

std::shared_ptr<ProductionEnvelopeObservationSink> NewProductionEnvelopeObservationSink(
    std::int64_t capacity) {
  return std::make_shared<ProductionEnvelopeObservationSink>(capacity);
}

}  // namespace qim::mesh
