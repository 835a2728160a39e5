/*
 * Admits or refuses a client request for a fabric service channel and converts the records
 * involved to and from JSON. Control runs through validateFabricServiceChannelRequest: it settles
 * the service and channel class, extracts the token, obtains a lease from signed headers or by
 * introspection, checks the lease's data-plane contract and condenses the result into a decision.
 * The decision then feeds logFabricServiceChannelAccess, while logFabricServiceChannelViolation
 * reports later data-plane trouble without needing one. Nothing is shared between calls except the
 * read-only Server, which supplies the authority key, the local node id and the logger.
 */
#include "internal/mesh/service_channel.h"

#include "internal/authority/signature.h"
#include "internal/mesh/server.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/record_fields.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

template <detail::RecordOf<fabricServiceChannelDataPlaneContract> R, class V>
static void fields(R& c, V& v) {
  // One field list serves both directions: writeFields passes a const record and readFields a
  // mutable one, which is why R is deduced. A struct member without a line here would be neither
  // written nor read.
  v.omitempty("schema_version", c.SchemaVersion);
  v.omitempty("mode", c.Mode);
  v.omitempty("control_plane_transport", c.ControlPlaneTransport);
  v.omitempty("working_data_transport", c.WorkingDataTransport);
  v.omitempty("steady_state_transport", c.SteadyStateTransport);
  v.omitempty("backend_relay_policy", c.BackendRelayPolicy);
  v.omitempty("production_forwarding_required", c.ProductionForwardingRequired);
  v.omitempty("service_neutral", c.ServiceNeutral);
  v.omitempty("protocol_agnostic", c.ProtocolAgnostic);
  v.omitempty("logical_flow_mode", c.LogicalFlowMode);
  v.omitempty("required_flow_isolation_classes", c.RequiredFlowIsolationClasses);
  v.omitempty("route_selection_strategy", c.RouteSelectionStrategy);
  v.omitempty("entry_failover_mode", c.EntryFailoverMode);
  v.omitempty("exit_failover_mode", c.ExitFailoverMode);
  v.omitempty("route_rebuild_mode", c.RouteRebuildMode);
  v.omitempty("failure_detection_source", c.FailureDetectionSource);
  v.omitempty("degraded_fallback_visibility", c.DegradedFallbackVisibility);
  v.omitempty("stable_contract_for_service_class", c.StableContractForServiceClass);
}
void write_json(json::Writer& w, const fabricServiceChannelDataPlaneContract& c) {
  detail::writeFields(w, c);
}
Status read_json(const json::Value& v, fabricServiceChannelDataPlaneContract& c,
                 const json::Scope& at) {
  return detail::readFields(v, c, at, "fabricServiceChannelDataPlaneContract");
}

template <detail::RecordOf<fabricServiceChannelPrimaryRoute> R, class V>
static void fields(R& p, V& v) {
  v.omitempty("route_id", p.RouteID);
  v.omitempty("status", p.Status);
}
void write_json(json::Writer& w, const fabricServiceChannelPrimaryRoute& p) {
  detail::writeFields(w, p);
}
Status read_json(const json::Value& v, fabricServiceChannelPrimaryRoute& p, const json::Scope& at) {
  return detail::readFields(v, p, at, "fabricServiceChannelPrimaryRoute");
}

// Keys written without omitempty appear even when empty. That says nothing about reading: a lease
// without "expires_at" still parses and leaves a zero time, so
// verifyFabricServiceChannelLeaseAuthority has to test for it separately.
template <detail::RecordOf<fabricServiceChannelLeaseAuthorityPayload> R, class V>
static void fields(R& p, V& v) {
  v("schema_version", p.SchemaVersion);
  v("channel_id", p.ChannelID);
  v("cluster_id", p.ClusterID);
  v.omitempty("resource_id", p.ResourceID);
  v("service_class", p.ServiceClass);
  v.omitempty("status", p.Status);
  v.omitempty("selected_entry_node_id", p.SelectedEntryNodeID);
  v.omitempty("selected_exit_node_id", p.SelectedExitNodeID);
  v.omitempty("allowed_channels", p.AllowedChannels);
  v.omitempty("route_generation", p.RouteGeneration);
  v.omitempty("fencing_epoch", p.FencingEpoch);
  v("token_hash", p.TokenHash);
  v("issued_at", p.IssuedAt);
  v("expires_at", p.ExpiresAt);
  v("data_plane", p.DataPlane);
  v("primary_route", p.PrimaryRoute);
}
void write_json(json::Writer& w, const fabricServiceChannelLeaseAuthorityPayload& p) {
  detail::writeFields(w, p);
}
Status read_json(const json::Value& v, fabricServiceChannelLeaseAuthorityPayload& p,
                 const json::Scope& at) {
  return detail::readFields(v, p, at, "fabricServiceChannelLeaseAuthorityPayload");
}

// Written by hand rather than through a field list because this record is only sent. Each key is
// written even when its value is empty, so a request without a resource still carries
// "resource_id".
void write_json(json::Writer& w, const fabricServiceChannelIntrospectionRequest& r) {
  json::ObjectWriter o(w);
  o.field("channel_class", r.ChannelClass)
      .field("entry_node_id", r.EntryNodeID)
      .field("resource_id", r.ResourceID)
      .field("service_class", r.ServiceClass)
      .field("token", r.Token);
}

template <detail::RecordOf<fabricServiceChannelIntrospection> R, class V>
static void fields(R& i, V& v) {
  // "allowed" is written even when false, so a refusal is explicit in the output, whereas
  // "force_backend_fallback" disappears when false and its absence has to be read as false.
  v("allowed", i.Allowed);
  v.omitempty("status", i.Status);
  v.omitempty("reason", i.Reason);
  v.omitempty("selected_entry_node_id", i.SelectedEntryNodeID);
  v.omitempty("allowed_channels", i.AllowedChannels);
  v.omitempty("preferred_route_id", i.PreferredRouteID);
  v.omitempty("force_backend_fallback", i.ForceBackendFallback);
  v("data_plane", i.DataPlane);
  v.omitempty("lease_status", i.LeaseStatus);
  v("primary_route", i.PrimaryRoute);
  v("expires_at", i.ExpiresAt);
}
void write_json(json::Writer& w, const fabricServiceChannelIntrospection& i) {
  detail::writeFields(w, i);
}
Status read_json(const json::Value& v, fabricServiceChannelIntrospection& i,
                 const json::Scope& at) {
  return detail::readFields(v, i, at, "fabricServiceChannelIntrospection");
}

template <detail::RecordOf<fabricServiceChannelIntrospectionResponse> R, class V>
static void fields(R& r, V& v) {
  v("fabric_service_channel_introspection", r.Introspection);
}
void write_json(json::Writer& w, const fabricServiceChannelIntrospectionResponse& r) {
  detail::writeFields(w, r);
}
Status read_json(const json::Value& v, fabricServiceChannelIntrospectionResponse& r,
                 const json::Scope& at) {
  return detail::readFields(v, r, at, "fabricServiceChannelIntrospectionResponse");
}

// Access and violation records share this one shape. Leaving out empty fields keeps the violation
// keys out of access records, and "accepted_by" and the class keys out of violation records. A
// missing "data_plane_valid" means false.
void write_json(json::Writer& w, const FabricServiceChannelAccessLogEntry& e) {
  json::ObjectWriter o(w);
  o.field("event", e.Event)
      .field_omitempty("cluster_id", e.ClusterID)
      .field_omitempty("channel_id", e.ChannelID)
      .field_omitempty("resource_id", e.ResourceID)
      .field_omitempty("local_node_id", e.LocalNodeID)
      .field_omitempty("method", e.Method)
      .field_omitempty("path", e.Path)
      .field_omitempty("accepted_by", e.AcceptedBy)
      .field_omitempty("preferred_route_id", e.PreferredRouteID)
      .field_omitempty("service_class", e.ServiceClass)
      .field_omitempty("channel_class", e.ChannelClass)
      .field_omitempty("force_backend_fallback", e.ForceBackendFallback)
      .field_omitempty("data_plane_mode", e.DataPlaneMode)
      .field_omitempty("working_data_transport", e.WorkingDataTransport)
      .field_omitempty("steady_state_transport", e.SteadyStateTransport)
      .field_omitempty("backend_relay_policy", e.BackendRelayPolicy)
      .field_omitempty("logical_flow_mode", e.LogicalFlowMode)
      .field_omitempty("data_plane_valid", e.DataPlaneValid)
      .field_omitempty("violation_status", e.ViolationStatus)
      .field_omitempty("violation_reason", e.ViolationReason)
      .field("occurred_at", e.OccurredAt);
}

// Only the exact lower-case word turns the fallback off. An empty policy, as left by a lease that
// carries no contract, therefore counts as allowed.
bool fabricServiceChannelRequestDecision::BackendFallbackAllowed() const {
  return strings::TrimSpace(BackendRelayPolicy) != "disabled";
}

// ---------------------------------------------------------------------------
// Request checks
// ---------------------------------------------------------------------------

namespace {

Error unauthorized(std::string_view detail) { return ErrUnauthorizedChannel.wrap(detail); }

// Go's json.Unmarshal of a detached signature record.
Result<authority::Signature> parseAuthoritySignature(std::string_view bytes) {
  // Strict parsing makes a malformed signature record an error here, which the caller turns into
  // its own "invalid service channel authority signature" refusal.
  auto doc = json::Document::parse(bytes, {.strict = true});
  if (!doc) return fail(doc.error());
  authority::Signature sig;
  json::ObjectReader o(doc->root(), {}, "Signature", "authority.Signature");
  o.get("schema_version", sig.SchemaVersion)
      .get("algorithm", sig.Algorithm)
      .get("key_fingerprint", sig.KeyFingerprint)
      .get("signature", sig.Signature);
  // The chained reads return the reader and not a status, so a bad field surfaces only through
  // finish. Dropping this check would let a half-filled signature go on to verification.
  if (auto st = o.finish(); !st) return fail(st.error());
  return sig;
}

// A named entry node must be this node; an unknown local id matches nothing.
bool entryNodeMismatch(const Server& s, std::string_view named) {
  named = strings::TrimSpace(named);
  // A lease that names no entry node is accepted on whichever node receives the request.
  if (named.empty()) return false;
  return strings::TrimSpace(s.Local.NodeID).empty() || named != strings::TrimSpace(s.Local.NodeID);
}

// Exact, case-sensitive match. Callers pass an item that is already lower-cased but leave the list
// as received, so a list entry "Bulk" does not match the class "bulk".
bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

// Both callers test that a logger is set before they build the record, so this function does not
// test again.
void handOver(const Server& s, const FabricServiceChannelAccessLogEntry& e) {
  try {
    s.FabricServiceChannelLogger(e);
  } catch (...) {
    // A logger that throws loses its record; the request goes on.
  }
}

}  // namespace

// The cheap checks on target, headers and token prefix come first, so a malformed request is
// turned away before any signature is verified or the control plane is asked. After a nullopt the
// response has already been written, and the caller must not write another.
std::optional<fabricServiceChannelRequestDecision> validateFabricServiceChannelRequest(
    const Server& s, http::ResponseWriter& w, const http::Request& r, std::string_view clusterID,
    std::string_view channelID, std::string_view resourceID, std::string_view expectedServiceClass,
    std::string_view defaultChannelClass) {
  // Both arguments are normalised like the header values below, so the comparisons ignore case and
  // surrounding blanks on either side.
  const std::string expected = strings::TrimLower(expectedServiceClass);
  const std::string defaultClass = strings::TrimLower(defaultChannelClass);
  // Writes the answer and yields nullopt in one expression, so no refusal path can return without
  // having answered the client.
  auto refuse = [&](std::string_view message, int status) {
    http::error(w, message, status);
    return std::nullopt;
  };
  if (strings::TrimSpace(clusterID).empty() || strings::TrimSpace(channelID).empty()) {
    return refuse("invalid fabric service channel target", 400);
  }
  const std::string headerChannel = r.headers.get("X-QIM-Fabric-Channel-ID");
  // The header is optional: when absent or blank, the channel id from the arguments stands alone.
  // When present it has to agree with it.
  if (auto h = strings::TrimSpace(headerChannel); !h.empty() && h != channelID) {
    return refuse("fabric service channel mismatch", 403);
  }
  std::string serviceClass = strings::TrimLower(r.headers.get("X-QIM-Service-Class"));
  // A missing class header takes the route's expected class, so the header can only confirm the
  // class and never change it. With "vpn_packets" expected, " VPN_Packets " passes and
  // "remote_workspace" gets 403.
  if (serviceClass.empty()) serviceClass = expected;
  if (serviceClass != expected) return refuse("unsupported fabric service class", 403);
  std::string channelClass = strings::TrimLower(r.headers.get("X-QIM-Channel-Class"));
  // The channel class, unlike the service class, may differ from the default. A request can ask
  // for "bulk" on a route whose default is "vpn_packet", provided the pair is allowed here and the
  // lease lists it.
  if (channelClass.empty()) channelClass = defaultClass;
  if (!isAllowedFabricServiceChannelForClass(serviceClass, channelClass)) {
    return refuse("unsupported fabric service channel class", 403);
  }
  const std::string token = fabricServiceChannelBearerToken(r);
  // Tests only the form of the token. Whether it grants anything is settled by the lease lookup
  // that follows.
  if (token.size() < FabricServiceChannelTokenPrefix.size() ||
      !token.starts_with(FabricServiceChannelTokenPrefix)) {
    return refuse("fabric service channel token is required", 401);
  }
  auto lease = verifyFabricServiceChannelLeaseAuthority(s, r, clusterID, channelID, resourceID,
                                                        serviceClass, channelClass, token);
  if (!lease) return refuse(lease.error().message(), 403);
  // Applies to leases from both sources. The channel class is passed as the required flow class,
  // so the contract must isolate the very class this request will use.
  if (auto st = validateFabricServiceChannelDataPlaneContract(lease->DataPlane, channelClass);
      !st) {
    return refuse(st.error().message(), 403);
  }

  fabricServiceChannelRequestDecision d;
  // The schema version tells the two sources apart: a signed lease is accepted only with the
  // lease-authority schema, so the introspection schema can come only from the introspection path.
  d.AcceptedBy = lease->SchemaVersion == FabricServiceChannelIntrospectionSchemaVersion
                     ? "introspection"
                     : "signed";
  d.ServiceClass = serviceClass;
  d.ChannelClass = channelClass;
  // Any one of the three signals is enough. A lease with an ordinary status still forces the
  // fallback when its route status is "missing_route_intent".
  d.ForceBackendFallback = lease->Status == "degraded_fallback" ||
                           lease->PrimaryRoute.Status == "missing_route_intent" ||
                           lease->DataPlane.Mode == "degraded_backend_fallback";
  d.DataPlane = lease->DataPlane;
  // A contract that names a schema version but breaks its rules was refused above. True here
  // therefore means the contract was checked and passed, and false means the lease carried no
  // versioned contract.
  d.DataPlaneValid = !strings::TrimSpace(lease->DataPlane.SchemaVersion).empty();
  d.DataPlaneMode = std::string(strings::TrimSpace(lease->DataPlane.Mode));
  d.BackendRelayPolicy = std::string(strings::TrimSpace(lease->DataPlane.BackendRelayPolicy));
  d.ExpiresAt = lease->ExpiresAt;
  // With the fallback forced, the preferred route stays empty even if the lease names one, so the
  // decision never offers a route alongside a forced fallback.
  if (!d.ForceBackendFallback) {
    d.PreferredRouteID = std::string(strings::TrimSpace(lease->PrimaryRoute.RouteID));
  }
  return d;
}

// The first non-empty source wins and later ones are not tried. A dedicated header holding a token
// with the wrong prefix therefore ends in 401, even if the query carries a good one.
std::string fabricServiceChannelBearerToken(const http::Request& r) {
  const std::string header = r.headers.get("X-QIM-Service-Channel-Token");
  if (auto t = strings::TrimSpace(header); !t.empty()) return std::string(t);
  const std::string authorization = r.headers.get("Authorization");
  const std::string_view auth = strings::TrimSpace(authorization);
  // "Bearer " is 7 characters, so the value must be longer to hold a token. For "bearer qim_svc_x"
  // the part from offset 7 is "qim_svc_x". A bare "Bearer " is trimmed to 6 characters, fails the
  // test and falls through to the query parameter, as does any other scheme.
  if (auth.size() > 7 && strings::EqualFoldASCII(auth.substr(0, 7), "Bearer ")) {
    if (auto t = strings::TrimSpace(auth.substr(7)); !t.empty()) return std::string(t);
  }
  if (auto q = r.query("service_channel_token")) return std::string(strings::TrimSpace(*q));
  return {};
}

// Trimming makes the digest independent of blanks around the token. The result is compared as
// plain text with the lease's "token_hash", so a lease that spells the digest in upper case would
// not match.
std::string fabricServiceChannelTokenHash(std::string_view token) {
  return crypto::sha256_hex(strings::TrimSpace(token));
}

bool isAllowedFabricServiceChannelForClass(std::string_view serviceClass,
                                           std::string_view channelClass) {
  const std::string service = strings::TrimLower(serviceClass);
  const std::string channel = strings::TrimLower(channelClass);
  static constexpr std::string_view allowed[] = {"bulk",      "control",    "reliable",
                                                 "droppable", "vpn_packet", "interactive"};
  // Channel classes are checked against a closed list, but service classes are not: any service
  // name may use any known channel, apart from the one pair excluded below. "vpn_packets" with
  // "vpn_packet" passes, while "remote_workspace" with "vpn_packet" does not.
  bool known = false;
  for (std::string_view a : allowed) known = known || channel == a;
  if (!known) return false;
  return !(service == "remote_workspace" && channel == "vpn_packet");
}

// Chooses the lease source by which headers are present, and there is no crossing over: once
// either header is non-blank, a failure is final and introspection is not tried. The checks after
// that branch run for signed leases only.
Result<fabricServiceChannelLeaseAuthorityPayload> verifyFabricServiceChannelLeaseAuthority(
    const Server& s, const http::Request& r, std::string_view clusterID, std::string_view channelID,
    std::string_view resourceID, std::string_view serviceClass, std::string_view channelClass,
    std::string_view token) {
  const std::string_view key = strings::TrimSpace(s.ClusterAuthorityPublicKey);
  // The trimmed views below point into these two strings, so the strings must stay named locals
  // that outlive them.
  const std::string payloadHeader = r.headers.get("X-QIM-Service-Channel-Authority-Payload");
  const std::string signatureHeader = r.headers.get("X-QIM-Service-Channel-Authority-Signature");
  const std::string_view payloadText = strings::TrimSpace(payloadHeader);
  const std::string_view signatureText = strings::TrimSpace(signatureHeader);

  if (payloadText.empty() && signatureText.empty()) {
    // Three outcomes are possible: an error, an empty optional when the control plane was not
    // asked, or a lease. The outer dereference opens the Result and the inner one the optional.
    auto introspected = introspectFabricServiceChannelLease(s, r, clusterID, channelID, resourceID,
                                                            serviceClass, channelClass, token);
    if (!introspected) return fail(introspected.error());
    if (*introspected) return std::move(**introspected);
    return fail(unauthorized("signed service channel authority is required"));
  }
  // Tested after the introspection branch because that path needs no key. A node without an
  // authority key can therefore still admit requests by introspection, but refuses every signed
  // lease.
  if (key.empty()) return fail(ErrUnauthorizedChannel);
  if (payloadText.empty() || signatureText.empty()) {
    return fail(
        unauthorized("service channel authority payload and signature are required together"));
  }
  auto payload = decodeHeaderJSON(payloadText);
  if (!payload) return fail(unauthorized("invalid service channel authority payload"));
  auto signatureBytes = decodeHeaderJSON(signatureText);
  if (!signatureBytes) return fail(unauthorized("invalid service channel authority signature"));
  auto signature = parseAuthoritySignature(*signatureBytes);
  if (!signature) return fail(unauthorized("invalid service channel authority signature"));
  // Verification runs over the decoded bytes exactly as received and before they are parsed as a
  // lease. Checking a re-serialised lease instead would fail whenever key order or spacing
  // differed from what was signed.
  if (!authority::VerifyRaw(key, *payload, *signature)) {
    return fail(unauthorized("service channel authority signature rejected"));
  }
  fabricServiceChannelLeaseAuthorityPayload lease;
  if (!json::unmarshal(*payload, lease, {.strict = true})) {
    return fail(unauthorized("invalid service channel authority payload"));
  }
  // Binds the signed lease to this very request. The token hash ties it to the presented token, so
  // a valid lease sent with another token is refused, as is one for another cluster, channel,
  // resource or service. An empty channel list admits no class at all.
  if (lease.SchemaVersion != FabricServiceChannelLeaseAuthoritySchemaVersion ||
      lease.ClusterID != clusterID || lease.ChannelID != channelID ||
      lease.ResourceID != resourceID || lease.ServiceClass != serviceClass ||
      lease.TokenHash != fabricServiceChannelTokenHash(token) ||
      !contains(lease.AllowedChannels, channelClass)) {
    return fail(unauthorized("service channel authority payload mismatch"));
  }
  if (entryNodeMismatch(s, lease.SelectedEntryNodeID)) {
    return fail(unauthorized("service channel entry node mismatch"));
  }
  // A signed lease without an expiry would admit its token forever.
  if (lease.ExpiresAt.is_zero()) return fail(unauthorized("service channel lease expiry required"));
  // The expiry must lie strictly in the future: a lease expiring at 12:00:00 is already refused at
  // 12:00:00.
  if (!lease.ExpiresAt.after(Time::now()))
    return fail(unauthorized("service channel lease expired"));
  return lease;
}

// Tries the encodings from the narrowest form to plain text. "e30" decodes as unpadded URL-safe
// base64 to "{}", and "e30=" does so as standard base64. Raw JSON begins with a brace, which
// neither alphabet contains, so it reaches the last line unchanged.
Result<std::string> decodeHeaderJSON(std::string_view value) {
  if (value.empty()) return fail("empty header");
  if (auto b = encoding::base64_decode(value, encoding::Base64::RawUrl)) {
    return std::string(encoding::as_text(*b));
  }
  if (auto b = encoding::base64_decode(value, encoding::Base64::Std)) {
    return std::string(encoding::as_text(*b));
  }
  return std::string(value);
}

Status validateFabricServiceChannelDataPlaneContract(const fabricServiceChannelDataPlaneContract& c,
                                                     std::string_view requiredFlowClass) {
  if (strings::TrimSpace(c.SchemaVersion).empty()) return ok();
  // These values are compared exactly, without trimming or lower-casing, so " disabled" is refused
  // as a relay policy. The two flags have to be true, which means a contract that omits either of
  // them fails.
  if (c.SchemaVersion != FabricServiceChannelDataPlaneSchemaVersion ||
      c.WorkingDataTransport != "fabric_service_channel" ||
      c.SteadyStateTransport != "fabric_route" ||
      (c.BackendRelayPolicy != "degraded_fallback_only" && c.BackendRelayPolicy != "disabled") ||
      !c.ServiceNeutral || !c.ProtocolAgnostic || c.LogicalFlowMode != "multi_flow_isolated") {
    return fail(unauthorized("unsupported service channel data-plane contract"));
  }
  // An absent mode is acceptable. Of the two named modes, "degraded_backend_fallback" also makes
  // the request validation force the fallback.
  if (!c.Mode.empty() && c.Mode != "fabric_primary" && c.Mode != "degraded_backend_fallback") {
    return fail(unauthorized("unsupported service channel data-plane mode"));
  }
  const std::string required = strings::TrimLower(requiredFlowClass);
  // The isolation test needs both sides: an empty class or an empty list skips it. With a list of
  // "control" and "bulk", a request for "vpn_packet" is refused.
  if (!required.empty() && !c.RequiredFlowIsolationClasses.empty() &&
      !contains(c.RequiredFlowIsolationClasses, required)) {
    return fail(unauthorized("service channel data-plane missing required flow isolation"));
  }
  return ok();
}

void logFabricServiceChannelAccess(const Server& s, const http::Request& r,
                                   std::string_view clusterID, std::string_view channelID,
                                   std::string_view resourceID,
                                   const fabricServiceChannelRequestDecision& d) {
  // Returning early spares the work of copying all the strings when nobody listens.
  if (!s.FabricServiceChannelLogger) return;
  handOver(
      s,
      {
          .Event = std::string(FabricServiceChannelEventAccessAccepted),
          .ClusterID = std::string(clusterID),
          .ChannelID = std::string(channelID),
          .ResourceID = std::string(resourceID),
          .LocalNodeID = s.Local.NodeID,
          .Method = r.method,
          .Path = r.path,
          .AcceptedBy = d.AcceptedBy,
          .PreferredRouteID = d.PreferredRouteID,
          .ServiceClass = d.ServiceClass,
          .ChannelClass = d.ChannelClass,
          .ForceBackendFallback = d.ForceBackendFallback,
          .DataPlaneMode = d.DataPlaneMode,
          .WorkingDataTransport = std::string(strings::TrimSpace(d.DataPlane.WorkingDataTransport)),
          .SteadyStateTransport = std::string(strings::TrimSpace(d.DataPlane.SteadyStateTransport)),
          .BackendRelayPolicy = d.BackendRelayPolicy,
          .LogicalFlowMode = std::string(strings::TrimSpace(d.DataPlane.LogicalFlowMode)),
          .DataPlaneValid = d.DataPlaneValid,
          .OccurredAt = Time::now(),
      });
}

// Takes the relay policy as text instead of a decision, so it can be called where no decision is
// at hand. The class, route and acceptance fields stay empty and drop out of the JSON.
void logFabricServiceChannelViolation(const Server& s, const http::Request* r,
                                      std::string_view clusterID, std::string_view channelID,
                                      std::string_view resourceID,
                                      std::string_view backendRelayPolicy,
                                      std::string_view violationStatus,
                                      std::string_view violationReason) {
  if (!s.FabricServiceChannelLogger || strings::TrimSpace(channelID).empty()) return;
  FabricServiceChannelAccessLogEntry e{
      .Event = std::string(FabricServiceChannelEventDataPlaneViolation),
      .ClusterID = std::string(clusterID),
      .ChannelID = std::string(channelID),
      .ResourceID = std::string(resourceID),
      .LocalNodeID = s.Local.NodeID,
      .BackendRelayPolicy = std::string(strings::TrimSpace(backendRelayPolicy)),
      .ViolationStatus = std::string(strings::TrimSpace(violationStatus)),
      .ViolationReason = std::string(strings::TrimSpace(violationReason)),
      .OccurredAt = Time::now(),
  };
  // Without a request the method and path stay empty, and the record is still handed over.
  if (r) {
    e.Method = r->method;
    e.Path = r->path;
  }
  handOver(s, e);
}

}  // namespace qim::mesh
