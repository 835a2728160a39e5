#include "internal/node/meshruntime/service_channel_access_stats.h"

#include "internal/platform/strings.h"

namespace qim::node_agent {

void fabricServiceChannelAccessStats::AtomicText::store(std::string_view s) {
  std::atomic_store(&value_, std::make_shared<const std::string>(s));
}

std::string fabricServiceChannelAccessStats::AtomicText::load() const {
  auto p = std::atomic_load(&value_);
  return p ? *p : std::string();
}

void fabricServiceChannelAccessStats::Observe(const mesh::FabricServiceChannelAccessLogEntry& e) {
  constexpr auto relaxed = std::memory_order_relaxed;
  Total.fetch_add(1, relaxed);

  std::string_view acceptedBy = strings::TrimSpace(e.AcceptedBy);
  if (acceptedBy == "signed") {
    Signed.fetch_add(1, relaxed);
  } else if (acceptedBy == "introspection") {
    Introspection.fetch_add(1, relaxed);
  } else if (acceptedBy == "legacy_unsigned") {
    LegacyUnsigned.fetch_add(1, relaxed);
  }

  if (e.ForceBackendFallback && strings::TrimSpace(e.BackendRelayPolicy) != "disabled") {
    BackendFallback.fetch_add(1, relaxed);
  }

  std::string_view violation = strings::TrimSpace(e.ViolationStatus);
  if (violation == mesh::FabricServiceChannelViolationFallbackBlocked) {
    BackendFallbackBlocked.fetch_add(1, relaxed);
  } else if (violation == mesh::FabricServiceChannelViolationSendFailed) {
    BackendFallbackBlocked.fetch_add(1, relaxed);
    FabricRouteSendFailure.fetch_add(1, relaxed);
  }
  if (!violation.empty()) {
    LastViolationStatus.store(violation);
    LastViolationReason.store(strings::TrimSpace(e.ViolationReason));
  }

  if (e.DataPlaneValid) {
    DataPlaneContract.fetch_add(1, relaxed);
    LastDataPlaneMode.store(strings::TrimSpace(e.DataPlaneMode));
    LastWorkingData.store(strings::TrimSpace(e.WorkingDataTransport));
    LastSteadyState.store(strings::TrimSpace(e.SteadyStateTransport));
    LastBackendRelay.store(strings::TrimSpace(e.BackendRelayPolicy));
    LastLogicalFlowMode.store(strings::TrimSpace(e.LogicalFlowMode));
  }

  Time at = e.OccurredAt.is_zero() ? Time::now() : e.OccurredAt;
  LastAcceptedUnixSec.store(at.unix_seconds(), relaxed);
}

json::Object fabricServiceChannelAccessStats::Report(const Time& observedAt) const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Time at = observedAt.is_zero() ? Time::now() : observedAt;
  json::Object out;
  auto text = [](std::string s) { return json::Any::of(std::move(s)); };
  auto count = [](const std::atomic<std::uint64_t>& c) { return json::Any::of(c.load(relaxed)); };
  out["schema_version"] = text(std::string(FabricServiceChannelAccessReportSchemaVersion));
  out["observed_at"] = text(at.utc().format_rfc3339());
  out["total"] = count(Total);
  out["signed"] = count(Signed);
  out["introspection"] = count(Introspection);
  out["legacy_unsigned"] = count(LegacyUnsigned);
  out["backend_fallback"] = count(BackendFallback);
  out["backend_fallback_blocked"] = count(BackendFallbackBlocked);
  out["fabric_route_send_failure"] = count(FabricRouteSendFailure);
  out["data_plane_contract"] = count(DataPlaneContract);
  out["accepted_by_signed"] = count(Signed);
  out["accepted_by_introspection"] = count(Introspection);
  out["accepted_by_legacy_unsigned"] = count(LegacyUnsigned);

  auto optional = [&](const char* key, const AtomicText& v) {
    if (std::string s = v.load(); !s.empty()) out[key] = text(std::move(s));
  };
  optional("last_data_plane_mode", LastDataPlaneMode);
  optional("last_working_data_transport", LastWorkingData);
  optional("last_steady_state_transport", LastSteadyState);
  optional("last_backend_relay_policy", LastBackendRelay);
  optional("last_logical_flow_mode", LastLogicalFlowMode);
  optional("last_data_plane_violation_status", LastViolationStatus);
  optional("last_data_plane_violation_reason", LastViolationReason);
  if (std::int64_t sec = LastAcceptedUnixSec.load(relaxed); sec > 0) {
    out["last_accepted_at"] = text(Time::from_unix(sec).format_rfc3339());
  }
  return out;
}

}  // namespace qim::node_agent
