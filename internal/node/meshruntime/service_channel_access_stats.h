// Counts of the service-channel access and data-plane violation records this
// process has seen, for the heartbeat and telemetry reports.
//
//   fabricServiceChannelAccessStats stats;
//   stats.Observe(entry);                       // from the access logger
//   json::Object report = stats.Report(Time{});  // zero time: now
//
// Thread-safety: Observe and Report may run on any number of threads at
// once. Every field is atomic on its own and no lock spans fields, so a
// report taken while records arrive may pair counters and last values from
// different moments. A holder without statistics (a null pointer) reports
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/mesh/service_channel.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::node_agent {

inline constexpr std::string_view FabricServiceChannelAccessReportSchemaVersion =
    "v18u52.fabric_service_channel_access_report.v1";

class fabricServiceChannelAccessStats {
 public:
  // Counts one record: its accepted-by value, forced fallback, violation and
  // data-plane contract; its time (now when zero) becomes the last accepted
  // time, violations included.
  void Observe(const mesh::FabricServiceChannelAccessLogEntry& entry);

  // The report at `observedAt` (zero: now): "schema_version", "observed_at",
  // eleven counters, and the last values only when stored and not empty.
  json::Object Report(const Time& observedAt) const;

 private:
  // Text that is replaced whole; readers never see a torn value.
  class AtomicText {
   public:
    void store(std::string_view s);
    std::string load() const;

   private:
    // Read and replaced only through std::atomic_load / std::atomic_store:
    // libstdc++ 12's std::atomic<std::shared_ptr> guards its pointer with a
    // lock bit ThreadSanitizer cannot see; these take a mutex it understands.
    std::shared_ptr<const std::string> value_;
  };

  std::atomic<std::uint64_t> Total{0};
  std::atomic<std::uint64_t> Signed{0};
  std::atomic<std::uint64_t> Introspection{0};
  std::atomic<std::uint64_t> LegacyUnsigned{0};
  std::atomic<std::uint64_t> BackendFallback{0};
  std::atomic<std::uint64_t> BackendFallbackBlocked{0};
  std::atomic<std::uint64_t> FabricRouteSendFailure{0};
  std::atomic<std::uint64_t> DataPlaneContract{0};
  std::atomic<std::int64_t> LastAcceptedUnixSec{0};
  AtomicText LastDataPlaneMode;
  AtomicText LastWorkingData;
  AtomicText LastSteadyState;
  AtomicText LastBackendRelay;
  AtomicText LastLogicalFlowMode;
  AtomicText LastViolationStatus;
  AtomicText LastViolationReason;
};

}  // namespace qim::node_agent
