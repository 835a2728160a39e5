/*
 * Turns a grant into a random token with a signed JSON lease, and later recognises that token
 * again. The issue route lays the request over the grant's defaults and calls issue(), which
 * writes the lease, has signature_header() sign it and stores the grant under its token. The
 * introspection route looks the grant up by token and compares it with the path and the body. The
 * channel counter and the token map are shared between requests; mu_ guards both and is held only
 * for the access itself, not while signing or writing JSON.
 */
#include "tools/dev-control-plane/service_channels.h"

#include "internal/authority/canonical_json.h"
#include "internal/authority/signature.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::devcp {
namespace http = platform::http;

namespace {

// The URL-safe alphabet without padding keeps JSON text, with its quotes and braces, to characters
// that fit in a header value.
std::string header_value(std::string_view text) {
  return encoding::base64_encode(text, encoding::Base64::RawUrl);
}

// allowed_channels is optional to tell a missing list, which keeps the grant's default, from an
// empty one, which replaces it. For the strings and the ttl, "" and 0 stand for "not given".
struct IssueRequest {
  std::string channel_id, resource_id, service_class, entry_node_id;
  std::optional<std::vector<std::string>> allowed_channels;
  int64_t ttl_seconds = 0;
};

Status read_json(const json::Value& v, IssueRequest& r, const json::Scope& at) {
  json::ObjectReader o(v, at, "IssueRequest", "devcp.IssueRequest");
  o.get("channel_id", r.channel_id)
      .get("resource_id", r.resource_id)
      .get("service_class", r.service_class)
      .get("entry_node_id", r.entry_node_id)
      .get("allowed_channels", r.allowed_channels)
      .get("ttl_seconds", r.ttl_seconds);
  return o.finish();
}

// The cluster and channel ids are not read from the body, as the path carries them.
struct IntrospectRequest {
  std::string channel_class, entry_node_id, resource_id, service_class, token;
};

Status read_json(const json::Value& v, IntrospectRequest& r, const json::Scope& at) {
  json::ObjectReader o(v, at, "IntrospectRequest", "devcp.IntrospectRequest");
  o.get("channel_class", r.channel_class)
      .get("entry_node_id", r.entry_node_id)
      .get("resource_id", r.resource_id)
      .get("service_class", r.service_class)
      .get("token", r.token);
  return o.finish();
}

}  // namespace

ServiceChannelService::ServiceChannelService(authority::Ed25519Signer key) : key_(std::move(key)) {}

// The handlers capture this, so the service must outlive the control plane it registers on. If the
// first route fails, the second is not tried.
Status ServiceChannelService::register_routes(ControlPlane& cp) {
  if (auto st = cp.route(std::string(IssueServiceChannelRoute), "POST",
                         "/clusters/{cluster_id}/fabric/service-channels",
                         [this](http::ResponseWriter& w, http::Request& r, const Params& p) {
                           issue_route(w, r, p);
                         });
      !st) {
    return st;
  }
  return cp.route(std::string(IntrospectServiceChannelRoute), "POST",
                  "/clusters/{cluster_id}/fabric/service-channels/{channel_id}/introspect",
                  [this](http::ResponseWriter& w, http::Request& r, const Params& p) {
                    introspect_route(w, r, p);
                  });
}

// The signature covers the canonical form of the payload, not its bytes as given, so a verifier
// has to canonicalise before checking. A payload that has no canonical form returns an error.
Result<std::string> ServiceChannelService::signature_header(std::string_view payload) const {
  auto canonical = authority::CanonicalJSON(payload);
  if (!canonical) return fail(canonical.error());
  auto sig = key_.sign_base64(*canonical);
  if (!sig) return fail(sig.error());
  json::Writer w;
  {
    json::ObjectWriter o(w);
    o.field("schema_version", authority::SignatureSchemaVersion)
        .field("algorithm", authority::SignatureAlgorithm)
        .field("key_fingerprint", authority::Fingerprint(key_.public_key()))
        .field("signature", *sig);
  }
  auto text = w.finish();
  if (!text) return fail(text.error());
  return header_value(*text);
}

// Takes the grant by value, because it fills in a missing channel id and then moves the grant into
// the map.
Result<IssuedServiceChannel> ServiceChannelService::issue(ServiceChannelGrant grant) {
  auto secret = crypto::random_hex(16);
  if (!secret) return fail(secret.error());
  IssuedServiceChannel out;
  out.token = "qim_svc_" + *secret;
  {
    std::lock_guard lk(mu_);
    // Only a grant without an id uses up a number: unnamed, "x", unnamed gives svc-1, x, svc-2.
    if (grant.channel_id.empty()) grant.channel_id = "svc-" + std::to_string(next_channel_++);
  }
  out.channel_id = grant.channel_id;
  // One clock reading serves both times, so the lease spans exactly the ttl and its expiry is the
  // same instant as the one returned to the caller.
  const Time now = Time::now();
  const Time expires = now + grant.ttl;
  out.expires_at = expires.format_rfc3339();

  json::Writer w;
  {
    json::ObjectWriter o(w);
    // The lease carries the token's SHA-256, not the token itself, so a holder of the token can be
    // matched to it without the lease revealing the token. The inner block ends the object before
    // finish() takes the text.
    o.field("schema_version", "qim.fabric_service_channel_lease_authority.v1")
        .field("channel_id", grant.channel_id)
        .field("cluster_id", grant.cluster_id)
        .field("resource_id", grant.resource_id)
        .field("service_class", grant.service_class)
        .field("status", "active")
        .field_omitempty("selected_entry_node_id", grant.entry_node_id)
        .field("allowed_channels", grant.allowed_channels)
        .field("token_hash", crypto::sha256_hex(out.token))
        .field("issued_at", now)
        .field("expires_at", expires);
  }
  auto payload = w.finish();
  if (!payload) return fail(payload.error());
  out.payload = *payload;
  out.payload_header = header_value(out.payload);
  auto sig = signature_header(out.payload);
  if (!sig) return fail(sig.error());
  out.signature_header = *sig;
  std::lock_guard lk(mu_);
  // Stored last, so a failure while writing or signing leaves no token that introspection would
  // accept.
  by_token_[out.token] = std::move(grant);
  return out;
}

void ServiceChannelService::issue_route(http::ResponseWriter& w, http::Request& r,
                                        const Params& p) {
  auto body = r.read_body(1 << 20);
  IssueRequest req;
  // An empty body is a valid request that takes all defaults; only unreadable or malformed input
  // gets a 400. The body is limited to 1 << 20 bytes, 1 MiB.
  if (!body || (!body->empty() && !json::unmarshal(*body, req))) {
    return http::error(w, "invalid service channel request", 400);
  }
  ServiceChannelGrant grant{.cluster_id = p.at("cluster_id"),
                            .channel_id = req.channel_id,
                            .resource_id = req.resource_id,
                            .entry_node_id = req.entry_node_id};
  if (!req.service_class.empty()) grant.service_class = req.service_class;
  if (req.allowed_channels) grant.allowed_channels = *req.allowed_channels;
  // Zero and negative values keep the default: -5 gives 300 seconds, 60 gives 60.
  if (req.ttl_seconds > 0) grant.ttl = std::chrono::seconds(req.ttl_seconds);
  auto issued = issue(std::move(grant));
  if (!issued) return http::error(w, issued.error().message(), 500);
  json::Writer jw;
  {
    json::ObjectWriter o(jw);
    o.field("channel_id", issued->channel_id)
        .field("token", issued->token)
        .field("expires_at", issued->expires_at)
        .field("authority_payload", issued->payload_header)
        .field("authority_signature", issued->signature_header);
  }
  reply_json(w, 201, jw.finish().value_or("{}"));
}

void ServiceChannelService::introspect_route(http::ResponseWriter& w, http::Request& r,
                                             const Params& p) {
  auto body = r.read_body(1 << 20);
  IntrospectRequest req;
  // Unlike on the issue route, an empty body is not let through before parsing, since there is no
  // default token to ask about.
  if (!body || !json::unmarshal(*body, req)) {
    return http::error(w, "invalid introspection request", 400);
  }
  std::optional<ServiceChannelGrant> grant;
  {
    std::lock_guard lk(mu_);
    // Copies the grant, so the rest runs without the lock and is unaffected by tokens issued
    // meanwhile.
    if (auto it = by_token_.find(req.token); it != by_token_.end()) grant = it->second;
  }
  // The test on grant comes first, so an unknown token never reaches the dereferences. A token
  // issued for svc-1 but presented under svc-2 is refused.
  const bool allowed = grant && grant->cluster_id == p.at("cluster_id") &&
                       grant->channel_id == p.at("channel_id") &&
                       grant->resource_id == req.resource_id;
  json::Writer jw;
  {
    json::ObjectWriter o(jw);
    o.field_with("fabric_service_channel_introspection", [&](json::Writer& iw) {
      json::ObjectWriter i(iw);
      i.field("allowed", allowed);
      // A refusal is still a 200 answer, with the same reason for an unknown token as for a
      // mismatch. The return leaves only the lambda, so the reply is still sent.
      if (!allowed) {
        i.field("reason", "unknown service channel token");
        return;
      }
      i.field("status", "active")
          .field_omitempty("selected_entry_node_id", grant->entry_node_id)
          .field("allowed_channels", grant->allowed_channels)
          .field("lease_status", "active")
          .field("expires_at", Time::now() + grant->ttl);
    });
  }
  reply_json(w, 200, jw.finish().value_or("{}"));
}

}  // namespace qim::devcp
