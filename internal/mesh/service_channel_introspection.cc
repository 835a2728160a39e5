// Introspection: the control plane's answer about a service-channel token,
// asked afresh for every request that brings no signed lease.
#include "internal/mesh/server.h"
#include "internal/mesh/service_channel.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/http/url.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

namespace {

// Failures of the introspection below are built here, so a caller can match them with
// ErrUnauthorizedChannel and still read the detail after it.
Error unauthorized(std::string_view detail) { return ErrUnauthorizedChannel.wrap(detail); }

// Bytes no URL may hold (Go's url.Parse refuses control characters).
bool unfitForURL(std::string_view url) {
  // The loop variable must be unsigned: where plain char is signed, a byte such as 0xC3 would be
  // negative, compare below 0x20 and be refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
  }
  return false;
}

}  // namespace

// Has three outcomes: an error is a refusal, nullopt means that no control plane is configured to
// ask, and a value is a lease built from the reply.
Result<std::optional<fabricServiceChannelLeaseAuthorityPayload>>
introspectFabricServiceChannelLease(const Server& s, const http::Request& r,
                                    std::string_view clusterID, std::string_view channelID,
                                    std::string_view resourceID, std::string_view serviceClass,
                                    std::string_view channelClass, std::string_view token) {
  std::string_view base = strings::TrimSpace(s.BackendProxyBaseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;

  // Escaping keeps an id inside its segment: "a/b" is sent as "a%2Fb" and cannot lengthen the
  // path.
  std::string url = std::string(base) + "/clusters/" + http::escape_path_segment(clusterID) +
                    "/fabric/service-channels/" + http::escape_path_segment(channelID) +
                    "/introspect";
  auto body = json::marshal(fabricServiceChannelIntrospectionRequest{
      .ChannelClass = std::string(channelClass),
      .EntryNodeID = s.Local.NodeID,
      .ResourceID = std::string(resourceID),
      .ServiceClass = std::string(serviceClass),
      .Token = std::string(token),
  });
  if (!body || unfitForURL(url)) {
    return fail(unauthorized("service channel introspection request failed"));
  }

  // A redirect is an answer other than 200: following it would hand the
  // token to wherever the control plane points.
  httpclient::Request req{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"},
                  {"X-QIM-Entry-Node", s.Local.NodeID},
                  {"X-QIM-Entry-Cluster", s.Local.ClusterID}},
      .body = std::move(*body),
      .follow_redirects = false,
      .body_limit = fabricServiceChannelIntrospectionMaxBytes,
  };
  // The deadline is derived from the incoming request's context, not from a fresh one.
  auto [ctx, cancel] = with_timeout(r.context(), fabricServiceChannelIntrospectionTimeout);
  auto resp = httpclient::default_client().send(ctx, req);
  cancel();
  if (!resp) return fail(unauthorized("service channel introspection unavailable"));
  if (resp->status != 200) return fail(unauthorized("service channel introspection denied"));

  fabricServiceChannelIntrospectionResponse reply;
  // An empty body, a value of the wrong type and a reply beyond the size limit end here too.
  if (!json::unmarshal(resp->body, reply)) {
    return fail(unauthorized("invalid service channel introspection response"));
  }
  const fabricServiceChannelIntrospection& in = reply.Introspection;
  if (!in.Allowed) return fail(unauthorized("service channel introspection denied"));
  const std::string_view named = strings::TrimSpace(in.SelectedEntryNodeID);
  const std::string_view local = strings::TrimSpace(s.Local.NodeID);
  // A reply that names no entry node fits any node. One that names a node is refused when the
  // local ID is blank, since a match cannot be shown.
  if (!named.empty() && (local.empty() || named != local)) {
    return fail(unauthorized("service channel entry node mismatch"));
  }
  // A missing expiry is accepted here, while a signed lease must carry one. An expiry equal to now
  // already counts as expired.
  if (!in.ExpiresAt.is_zero() && !in.ExpiresAt.after(Time::now())) {
    return fail(unauthorized("service channel lease expired"));
  }

  // The ids and the service class come from the arguments, the rest from the reply. DataPlane is
  // copied unchecked, so the caller has to validate it. A blank preferred route gives way to the
  // primary one: " " and "r7" yield "r7".
  fabricServiceChannelLeaseAuthorityPayload lease{
      .SchemaVersion = std::string(FabricServiceChannelIntrospectionSchemaVersion),
      .ChannelID = std::string(channelID),
      .ClusterID = std::string(clusterID),
      .ResourceID = std::string(resourceID),
      .ServiceClass = std::string(serviceClass),
      .Status = in.LeaseStatus,
      .SelectedEntryNodeID = in.SelectedEntryNodeID,
      .AllowedChannels = in.AllowedChannels,
      .ExpiresAt = in.ExpiresAt,
      .DataPlane = in.DataPlane,
      .PrimaryRoute = {.RouteID =
                           strings::FirstNonEmpty({in.PreferredRouteID, in.PrimaryRoute.RouteID}),
                       .Status = in.PrimaryRoute.Status},
  };
  // The forced fallback replaces whatever status the reply gave, but a route status that is
  // already set is kept.
  if (in.ForceBackendFallback) {
    lease.Status = "degraded_fallback";
    if (lease.PrimaryRoute.Status.empty()) lease.PrimaryRoute.Status = "missing_route_intent";
  }
  return std::optional(std::move(lease));
}

}  // namespace qim::mesh
