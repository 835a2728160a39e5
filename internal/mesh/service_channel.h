// Fabric service channels: the control plane's admission of one client to
// one resource (a VPN connection, a remote workspace) on one channel through
// this entry node.
//
// Every request of a service-channel route is checked by
// validateFabricServiceChannelRequest before anything else happens: target,
// channel and class headers, a "qim_svc_" bearer token, then either a lease
// signed by the cluster authority (two request headers) or the control
// plane's answer about the token (introspection). An accepted request yields
// a decision the route handler follows; a refused one has been answered
// (plain-text error) and leaves no record and no log line.
//
//   auto decision = validateFabricServiceChannelRequest(server, w, r, cluster, channel,
//                                                       vpnConnection, "vpn_packets",
//                                                       "vpn_packet");
//   if (!decision) return true;  // answered
//   logFabricServiceChannelAccess(server, r, cluster, channel, vpnConnection, *decision);
//
// The node keeps no state between requests: no cache of leases, tokens or
// introspection answers. Records carry the request's method and path, never
// its query (a token may travel there).
//
// Fields of `Server` read here: Local, FabricServiceChannelLogger,
// BackendProxyBaseURL, ClusterAuthorityPublicKey.
//
// Thread-safety: pure functions of their arguments and the read-only Server;
// the access logger is called from many request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

struct Server;

// The 8-character prefix of every service-channel token the control plane
// issues; the node tests for it and never parses a token further.
inline constexpr std::string_view FabricServiceChannelTokenPrefix = "qim_svc_";

inline constexpr std::string_view FabricServiceChannelLeaseAuthoritySchemaVersion =
    "qim.fabric_service_channel_lease_authority.v1";
inline constexpr std::string_view FabricServiceChannelIntrospectionSchemaVersion =
    "qim.fabric_service_channel_introspection.v1";
inline constexpr std::string_view FabricServiceChannelDataPlaneSchemaVersion =
    "qim.fabric_service_channel_data_plane.v1";

inline constexpr std::string_view FabricServiceChannelEventAccessAccepted =
    "fabric_service_channel_access_accepted";
inline constexpr std::string_view FabricServiceChannelEventDataPlaneViolation =
    "fabric_service_channel_data_plane_violation";

// Violation statuses.
inline constexpr std::string_view FabricServiceChannelViolationFallbackBlocked =
    "backend_fallback_blocked_by_policy";
inline constexpr std::string_view FabricServiceChannelViolationSendFailed =
    "fabric_route_send_failed_backend_fallback_blocked";
inline constexpr std::string_view FabricServiceChannelViolationReceiveFailed =
    "fabric_route_receive_failed_backend_fallback_blocked";

// Introspection reads at most this many reply bytes and waits at most this long.
inline constexpr std::size_t fabricServiceChannelIntrospectionMaxBytes = 65536;
inline constexpr std::chrono::seconds fabricServiceChannelIntrospectionTimeout{3};

// The data-plane contract of a lease; every key optional. Only the keys
// validateFabricServiceChannelDataPlaneContract names are checked.
struct fabricServiceChannelDataPlaneContract {
  std::string SchemaVersion = {};                              // "schema_version"
  std::string Mode = {};                                       // "mode"
  std::string ControlPlaneTransport = {};                      // "control_plane_transport"
  std::string WorkingDataTransport = {};                       // "working_data_transport"
  std::string SteadyStateTransport = {};                       // "steady_state_transport"
  std::string BackendRelayPolicy = {};                         // "backend_relay_policy"
  bool ProductionForwardingRequired = false;                   // "production_forwarding_required"
  bool ServiceNeutral = false;                                 // "service_neutral"
  bool ProtocolAgnostic = false;                               // "protocol_agnostic"
  std::string LogicalFlowMode = {};                            // "logical_flow_mode"
  std::vector<std::string> RequiredFlowIsolationClasses = {};  // "required_flow_isolation_classes"
  std::string RouteSelectionStrategy = {};                     // "route_selection_strategy"
  std::string EntryFailoverMode = {};                          // "entry_failover_mode"
  std::string ExitFailoverMode = {};                           // "exit_failover_mode"
  std::string RouteRebuildMode = {};                           // "route_rebuild_mode"
  std::string FailureDetectionSource = {};                     // "failure_detection_source"
  std::string DegradedFallbackVisibility = {};                 // "degraded_fallback_visibility"
  std::string StableContractForServiceClass = {};  // "stable_contract_for_service_class"

  bool operator==(const fabricServiceChannelDataPlaneContract&) const = default;
};
void write_json(json::Writer& w, const fabricServiceChannelDataPlaneContract& c);
Status read_json(const json::Value& v, fabricServiceChannelDataPlaneContract& c,
                 const json::Scope& at);

// A lease's or reply's primary route.
struct fabricServiceChannelPrimaryRoute {
  std::string RouteID = {};  // "route_id"
  std::string Status = {};   // "status": "missing_route_intent" forces the fallback

  bool operator==(const fabricServiceChannelPrimaryRoute&) const = default;
};
void write_json(json::Writer& w, const fabricServiceChannelPrimaryRoute& p);
Status read_json(const json::Value& v, fabricServiceChannelPrimaryRoute& p, const json::Scope& at);

// The lease authority: signed by the cluster authority, or made by the node
// from an introspection reply (schema "qim.fabric_service_channel_introspection.v1").
struct fabricServiceChannelLeaseAuthorityPayload {
  std::string SchemaVersion = {};        // "schema_version"
  std::string ChannelID = {};            // "channel_id"
  std::string ClusterID = {};            // "cluster_id"
  std::string ResourceID = {};           // "resource_id"
  std::string ServiceClass = {};         // "service_class"
  std::string Status = {};               // "status": "degraded_fallback" forces the fallback
  std::string SelectedEntryNodeID = {};  // "selected_entry_node_id"
  std::string SelectedExitNodeID = {};   // "selected_exit_node_id" (not used)
  std::vector<std::string> AllowedChannels = {};         // "allowed_channels"
  std::string RouteGeneration = {};                      // "route_generation" (not used)
  std::int64_t FencingEpoch = 0;                         // "fencing_epoch" (not used)
  std::string TokenHash = {};                            // "token_hash"
  Time IssuedAt = {};                                    // "issued_at" (not used)
  Time ExpiresAt = {};                                   // "expires_at": zero when absent
  fabricServiceChannelDataPlaneContract DataPlane = {};  // "data_plane"
  fabricServiceChannelPrimaryRoute PrimaryRoute = {};    // "primary_route"

  bool operator==(const fabricServiceChannelLeaseAuthorityPayload&) const = default;
};
void write_json(json::Writer& w, const fabricServiceChannelLeaseAuthorityPayload& p);
Status read_json(const json::Value& v, fabricServiceChannelLeaseAuthorityPayload& p,
                 const json::Scope& at);

// What an accepted request's handler follows.
struct fabricServiceChannelRequestDecision {
  bool ForceBackendFallback = false;
  std::string PreferredRouteID = {};
  std::string AcceptedBy = {};  // "signed" or "introspection"
  std::string ServiceClass = {};
  std::string ChannelClass = {};
  fabricServiceChannelDataPlaneContract DataPlane = {};
  bool DataPlaneValid = false;
  std::string DataPlaneMode = {};
  std::string BackendRelayPolicy = {};
  // The lease's "expires_at" (zero when it names none); checked once, so a
  // long-lived connection admitted by it ends at this instant.
  Time ExpiresAt = {};

  // True unless the backend relay policy, trimmed, is "disabled".
  bool BackendFallbackAllowed() const;

  bool operator==(const fabricServiceChannelRequestDecision&) const = default;
};

// The introspection request body; keys written in this order.
struct fabricServiceChannelIntrospectionRequest {
  std::string ChannelClass = {};  // "channel_class"
  std::string EntryNodeID = {};   // "entry_node_id"
  std::string ResourceID = {};    // "resource_id"
  std::string ServiceClass = {};  // "service_class"
  std::string Token = {};         // "token"
};
void write_json(json::Writer& w, const fabricServiceChannelIntrospectionRequest& r);

// The control plane's answer about a token.
struct fabricServiceChannelIntrospection {
  bool Allowed = false;                                  // "allowed"
  std::string Status = {};                               // "status" (not used)
  std::string Reason = {};                               // "reason" (not used)
  std::string SelectedEntryNodeID = {};                  // "selected_entry_node_id"
  std::vector<std::string> AllowedChannels = {};         // "allowed_channels"
  std::string PreferredRouteID = {};                     // "preferred_route_id"
  bool ForceBackendFallback = false;                     // "force_backend_fallback"
  fabricServiceChannelDataPlaneContract DataPlane = {};  // "data_plane"
  std::string LeaseStatus = {};                          // "lease_status"
  fabricServiceChannelPrimaryRoute PrimaryRoute = {};    // "primary_route"
  Time ExpiresAt = {};                                   // "expires_at"

  bool operator==(const fabricServiceChannelIntrospection&) const = default;
};
void write_json(json::Writer& w, const fabricServiceChannelIntrospection& i);
Status read_json(const json::Value& v, fabricServiceChannelIntrospection& i, const json::Scope& at);

struct fabricServiceChannelIntrospectionResponse {
  fabricServiceChannelIntrospection Introspection = {};  // "fabric_service_channel_introspection"

  bool operator==(const fabricServiceChannelIntrospectionResponse&) const = default;
};
void write_json(json::Writer& w, const fabricServiceChannelIntrospectionResponse& r);
Status read_json(const json::Value& v, fabricServiceChannelIntrospectionResponse& r,
                 const json::Scope& at);

// One access or violation record. Every key but "event" and "occurred_at" is
// left out when empty or false.
struct FabricServiceChannelAccessLogEntry {
  std::string Event = {};                 // "event"
  std::string ClusterID = {};             // "cluster_id"
  std::string ChannelID = {};             // "channel_id"
  std::string ResourceID = {};            // "resource_id"
  std::string LocalNodeID = {};           // "local_node_id"
  std::string Method = {};                // "method"
  std::string Path = {};                  // "path": never the query
  std::string AcceptedBy = {};            // "accepted_by"
  std::string PreferredRouteID = {};      // "preferred_route_id"
  std::string ServiceClass = {};          // "service_class"
  std::string ChannelClass = {};          // "channel_class"
  bool ForceBackendFallback = false;      // "force_backend_fallback"
  std::string DataPlaneMode = {};         // "data_plane_mode"
  std::string WorkingDataTransport = {};  // "working_data_transport"
  std::string SteadyStateTransport = {};  // "steady_state_transport"
  std::string BackendRelayPolicy = {};    // "backend_relay_policy"
  std::string LogicalFlowMode = {};       // "logical_flow_mode"
  bool DataPlaneValid = false;            // "data_plane_valid"
  std::string ViolationStatus = {};       // "violation_status"
  std::string ViolationReason = {};       // "violation_reason"
  Time OccurredAt = {};                   // "occurred_at": UTC

  bool operator==(const FabricServiceChannelAccessLogEntry&) const = default;
};
void write_json(json::Writer& w, const FabricServiceChannelAccessLogEntry& e);

// Receives each access and violation record, on the request's own thread;
// called concurrently from many requests.
using FabricServiceChannelAccessLogger =
    std::function<void(const FabricServiceChannelAccessLogEntry&)>;

// Runs the checks in order; the first failure writes its answer (400 "invalid
// fabric service channel target", 403 "fabric service channel mismatch",
// 403 "unsupported fabric service class", 403 "unsupported fabric service
// channel class", 401 "fabric service channel token is required", or 403 with
// the text of a lease, introspection or contract error) and returns nullopt.
std::optional<fabricServiceChannelRequestDecision> validateFabricServiceChannelRequest(
    const Server& s, platform::http::ResponseWriter& w, const platform::http::Request& r,
    std::string_view clusterID, std::string_view channelID, std::string_view resourceID,
    std::string_view expectedServiceClass, std::string_view defaultChannelClass);

// "X-QIM-Service-Channel-Token", then "Authorization: Bearer <token>" (the
// scheme word in any case), then the query parameter "service_channel_token";
// each trimmed. Empty when none.
std::string fabricServiceChannelBearerToken(const platform::http::Request& r);

// Lower-case hex SHA-256 of the trimmed token (64 characters).
std::string fabricServiceChannelTokenHash(std::string_view token);

// Whether the channel class is one of "bulk", "control", "reliable",
// "droppable", "vpn_packet", "interactive", and not "vpn_packet" under
// "remote_workspace". Both compared lower-cased and trimmed.
bool isAllowedFabricServiceChannelForClass(std::string_view serviceClass,
                                           std::string_view channelClass);

// The lease for the request: from the two signed-authority headers, or by
// introspection when neither is present. Errors wrap ErrUnauthorizedChannel
// ("mesh synthetic channel is not authorized: <detail>").
Result<fabricServiceChannelLeaseAuthorityPayload> verifyFabricServiceChannelLeaseAuthority(
    const Server& s, const platform::http::Request& r, std::string_view clusterID,
    std::string_view channelID, std::string_view resourceID, std::string_view serviceClass,
    std::string_view channelClass, std::string_view token);

// Asks the control plane (POST
// <base>/clusters/{cluster}/fabric/service-channels/{channel}/introspect, ids percent-encoded, at
// most 3 s, no redirect followed). nullopt: not asked (no base URL). Errors wrap
// ErrUnauthorizedChannel.
Result<std::optional<fabricServiceChannelLeaseAuthorityPayload>>
introspectFabricServiceChannelLease(const Server& s, const platform::http::Request& r,
                                    std::string_view clusterID, std::string_view channelID,
                                    std::string_view resourceID, std::string_view serviceClass,
                                    std::string_view channelClass, std::string_view token);

// A header value as URL-safe unpadded base64, else standard padded base64,
// else its own bytes. Error "empty header" for an empty value.
Result<std::string> decodeHeaderJSON(std::string_view value);

// Errors wrap ErrUnauthorizedChannel: "unsupported service channel
// data-plane contract", "unsupported service channel data-plane mode",
// "service channel data-plane missing required flow isolation". A contract
// without a schema version passes unchecked.
Status validateFabricServiceChannelDataPlaneContract(const fabricServiceChannelDataPlaneContract& c,
                                                     std::string_view requiredFlowClass);

// Hands one "fabric_service_channel_access_accepted" record to the Server's
// logger, when it has one.
void logFabricServiceChannelAccess(const Server& s, const platform::http::Request& r,
                                   std::string_view clusterID, std::string_view channelID,
                                   std::string_view resourceID,
                                   const fabricServiceChannelRequestDecision& decision);

// Hands one "fabric_service_channel_data_plane_violation" record to the
// Server's logger, when it has one and the channel id is not blank. `r` may be
// null (no method and path then).
void logFabricServiceChannelViolation(const Server& s, const platform::http::Request* r,
                                      std::string_view clusterID, std::string_view channelID,
                                      std::string_view resourceID,
                                      std::string_view backendRelayPolicy,
                                      std::string_view violationStatus,
                                      std::string_view violationReason);

}  // namespace qim::mesh
