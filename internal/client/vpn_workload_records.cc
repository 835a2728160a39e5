/*
 * Maps the VPN and workload records to JSON, with one field list per record serving both reading
 * and writing, so the two directions cannot drift apart in their key names. The order of the calls
 * in a list is the order of the keys in the output. The codec lines at the end turn the lists into
 * the write_json and read_json functions.
 */
#include "internal/client/vpn_workload_records.h"

#include "internal/client/record_fields.h"

namespace qim::client {

QIM_CLIENT_FIELDS(NodeVPNAssignmentLease) {
  f("lease_id", r.LeaseID);
  f("owner_node_id", r.OwnerNodeID);
  f("lease_generation", r.LeaseGeneration);
  f("status", r.Status);
  f("renewed_at", r.RenewedAt);
  f("expires_at", r.ExpiresAt);
}

QIM_CLIENT_FIELDS(NodeVPNAssignment) {
  f("vpn_connection_id", r.VPNConnectionID);
  f("cluster_id", r.ClusterID);
  f("organization_id", r.OrganizationID);
  f("name", r.Name);
  // A raw value, kept with the spelling it was received in and compacted only when written.
  f("target_endpoint", r.TargetEndpoint);
  f("protocol_family", r.ProtocolFamily);
  f("mode", r.Mode);
  f("desired_state", r.DesiredState);
  f("routing_usage", r.RoutingUsage);
  f("route_policy", r.RoutePolicy);
  f("qos_policy", r.QoSPolicy);
  f("placement_policy", r.PlacementPolicy);
  f("status", r.Status);
  f("has_credential_ref", r.HasCredentialRef);
  f("assignment_reason", r.AssignmentReason);
  // Without a lease the key is left out, not written as null; on reading, null and a missing key
  // both give no lease.
  f.omitempty("active_lease", r.ActiveLease);
  f("updated_at", r.UpdatedAt);
}

QIM_CLIENT_FIELDS(NodeVPNAssignmentLeaseAcquireRequest) {
  f("ttl_seconds", r.TTLSeconds);
  f.omitempty("metadata", r.Metadata);
}

QIM_CLIENT_FIELDS(NodeVPNAssignmentLeaseRenewRequest) { f("ttl_seconds", r.TTLSeconds); }

QIM_CLIENT_FIELDS(NodeVPNAssignmentStatusRequest) {
  f("observed_status", r.ObservedStatus);
  f("status_payload", r.StatusPayload);
  // An unset time is still written, as 0001-01-01T00:00:00Z.
  f.omitempty("observed_at", r.ObservedAt);
}

QIM_CLIENT_FIELDS(DesiredWorkload) {
  f("service_type", r.ServiceType);
  f("desired_state", r.DesiredState);
  f.omitempty("version", r.Version);
  f("runtime_mode", r.RuntimeMode);
  f.omitempty("artifact_ref", r.ArtifactRef);
  // Null and {} stay distinct for both maps.
  f("config", r.Config);
  f("environment", r.Environment);
}

QIM_CLIENT_FIELDS(WorkloadStatusRequest) {
  f("reported_state", r.ReportedState);
  f("runtime_mode", r.RuntimeMode);
  f.omitempty("version", r.Version);
  f("status_payload", r.StatusPayload);
}

QIM_CLIENT_RECORD_CODEC(NodeVPNAssignmentLease)
QIM_CLIENT_RECORD_CODEC(NodeVPNAssignment)
QIM_CLIENT_RECORD_CODEC(NodeVPNAssignmentLeaseAcquireRequest)
QIM_CLIENT_RECORD_CODEC(NodeVPNAssignmentLeaseRenewRequest)
QIM_CLIENT_RECORD_CODEC(NodeVPNAssignmentStatusRequest)
QIM_CLIENT_RECORD_CODEC(DesiredWorkload)
QIM_CLIENT_RECORD_CODEC(WorkloadStatusRequest)

}  // namespace qim::client
