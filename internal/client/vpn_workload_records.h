// Records of VPN assignments and their leases, and of desired workloads and
// their status reports. JSON rules: see enrollment_records.h.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::client {

struct NodeVPNAssignmentLease {
  static constexpr std::string_view kGoType = "client.NodeVPNAssignmentLease";
  std::string LeaseID{};               // "lease_id"
  std::string OwnerNodeID{};           // "owner_node_id"
  std::int64_t LeaseGeneration = 0;  // "lease_generation"
  std::string Status{};                // "status"
  Time RenewedAt{};                    // "renewed_at"
  Time ExpiresAt{};                    // "expires_at"
  bool operator==(const NodeVPNAssignmentLease&) const = default;
};

// One VPN connection assigned to the node; the raw values stay byte for byte
// as received.
struct NodeVPNAssignment {
  static constexpr std::string_view kGoType = "client.NodeVPNAssignment";
  std::string VPNConnectionID{};                       // "vpn_connection_id"
  std::string ClusterID{};                             // "cluster_id"
  std::string OrganizationID{};                        // "organization_id"
  std::string Name{};                                  // "name"
  json::Raw TargetEndpoint{};                          // "target_endpoint", null when absent
  std::string ProtocolFamily{};                        // "protocol_family"
  std::string Mode{};                                  // "mode"
  std::string DesiredState{};                          // "desired_state"
  json::Raw RoutingUsage{};                            // "routing_usage", null when absent
  json::Raw RoutePolicy{};                             // "route_policy", null when absent
  json::Raw QoSPolicy{};                               // "qos_policy", null when absent
  json::Raw PlacementPolicy{};                         // "placement_policy", null when absent
  std::string Status{};                                // "status"
  bool HasCredentialRef = false;                     // "has_credential_ref"
  std::string AssignmentReason{};                      // "assignment_reason"
  std::optional<NodeVPNAssignmentLease> ActiveLease{};  // "active_lease", omitempty
  Time UpdatedAt{};                                    // "updated_at"
  bool operator==(const NodeVPNAssignment&) const = default;
};

// Body of AcquireNodeVPNAssignmentLease.
struct NodeVPNAssignmentLeaseAcquireRequest {
  static constexpr std::string_view kGoType = "client.NodeVPNAssignmentLeaseAcquireRequest";
  std::int64_t TTLSeconds = 0;  // "ttl_seconds"
  json::Object Metadata{};        // "metadata", omitempty
  bool operator==(const NodeVPNAssignmentLeaseAcquireRequest&) const = default;
};

// Body of RenewNodeVPNAssignmentLease.
struct NodeVPNAssignmentLeaseRenewRequest {
  static constexpr std::string_view kGoType = "client.NodeVPNAssignmentLeaseRenewRequest";
  std::int64_t TTLSeconds = 0;  // "ttl_seconds"
  bool operator==(const NodeVPNAssignmentLeaseRenewRequest&) const = default;
};

// Body of ReportNodeVPNAssignmentStatus.
struct NodeVPNAssignmentStatusRequest {
  static constexpr std::string_view kGoType = "client.NodeVPNAssignmentStatusRequest";
  std::string ObservedStatus{};                 // "observed_status"
  std::optional<json::Object> StatusPayload{};  // "status_payload", null when absent
  Time ObservedAt{};                            // "observed_at" (an unset time is still written)
  bool operator==(const NodeVPNAssignmentStatusRequest&) const = default;
};

struct DesiredWorkload {
  static constexpr std::string_view kGoType = "client.DesiredWorkload";
  std::string ServiceType{};                  // "service_type"
  std::string DesiredState{};                 // "desired_state"
  std::string Version{};                      // "version", omitempty
  std::string RuntimeMode{};                  // "runtime_mode"
  std::string ArtifactRef{};                  // "artifact_ref", omitempty
  std::optional<json::Object> Config{};       // "config", null when absent
  std::optional<json::Object> Environment{};  // "environment", null when absent
  bool operator==(const DesiredWorkload&) const = default;
};

// Body of ReportWorkloadStatus (the service type goes into the path).
struct WorkloadStatusRequest {
  static constexpr std::string_view kGoType = "client.WorkloadStatusRequest";
  std::string ReportedState{};                  // "reported_state"
  std::string RuntimeMode{};                    // "runtime_mode"
  std::string Version{};                        // "version", omitempty
  std::optional<json::Object> StatusPayload{};  // "status_payload", null when absent
  bool operator==(const WorkloadStatusRequest&) const = default;
};

void write_json(json::Writer& w, const NodeVPNAssignmentLease& r);
Status read_json(const json::Value& v, NodeVPNAssignmentLease& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeVPNAssignment& r);
Status read_json(const json::Value& v, NodeVPNAssignment& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeVPNAssignmentLeaseAcquireRequest& r);
Status read_json(const json::Value& v, NodeVPNAssignmentLeaseAcquireRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeVPNAssignmentLeaseRenewRequest& r);
Status read_json(const json::Value& v, NodeVPNAssignmentLeaseRenewRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeVPNAssignmentStatusRequest& r);
Status read_json(const json::Value& v, NodeVPNAssignmentStatusRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const DesiredWorkload& r);
Status read_json(const json::Value& v, DesiredWorkload& r, const json::Scope& at);
void write_json(json::Writer& w, const WorkloadStatusRequest& r);
Status read_json(const json::Value& v, WorkloadStatusRequest& r, const json::Scope& at);

}  // namespace qim::client
