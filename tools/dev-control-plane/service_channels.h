// Fabric service channels in the dev control plane: issues "qim_svc_" tokens
// with leases signed by the cluster authority key, and answers the entry
// node's introspection of a token.
//
//   POST /clusters/{cluster_id}/fabric/service-channels                        -> a fresh channel
//   POST /clusters/{cluster_id}/fabric/service-channels/{channel_id}/introspect -> the token's
//   lease
//
// An issue request holds "resource_id", "service_class" ("vpn_packets" when
// empty), "allowed_channels" (["vpn_packet"]), "entry_node_id" and
// "ttl_seconds" (300); its answer holds "channel_id", "token", "expires_at"
// and the two header values a client sends beside the token
// ("authority_payload", "authority_signature", URL-safe base64). An
// introspection answers "allowed": true for a token issued for that cluster,
// channel and resource, false otherwise. Tests steer either route by name
// (IssueServiceChannelRoute, IntrospectServiceChannelRoute) on the
// ControlPlane: a stall, a status, a crafted body.
//
// Thread-safety: every operation may be called from any thread, also while
// requests are served.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/platform/error.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {

inline constexpr std::string_view IssueServiceChannelRoute = "service_channel_issue";
inline constexpr std::string_view IntrospectServiceChannelRoute = "service_channel_introspect";

struct ServiceChannelGrant {
  std::string cluster_id;
  std::string channel_id;  // "" : a fresh "svc-<n>"
  std::string resource_id;
  std::string service_class = "vpn_packets";
  std::vector<std::string> allowed_channels = {"vpn_packet"};
  std::string entry_node_id;  // "" : no entry node named
  std::chrono::seconds ttl{300};
};

struct IssuedServiceChannel {
  std::string channel_id;
  std::string token;
  std::string expires_at;        // RFC 3339
  std::string payload;           // the lease as signed (JSON text)
  std::string payload_header;    // URL-safe unpadded base64 of `payload`
  std::string signature_header;  // URL-safe unpadded base64 of the signature record
};

class ServiceChannelService {
 public:
  explicit ServiceChannelService(authority::Ed25519Signer key);

  Status register_routes(ControlPlane& cp);

  // Issues a channel as the issue route does.
  Result<IssuedServiceChannel> issue(ServiceChannelGrant grant);
  // The signature header value for any payload text (tests craft leases).
  Result<std::string> signature_header(std::string_view payload) const;

  const authority::Ed25519Signer& key() const { return key_; }

 private:
  void issue_route(platform::http::ResponseWriter& w, platform::http::Request& r, const Params& p);
  void introspect_route(platform::http::ResponseWriter& w, platform::http::Request& r,
                        const Params& p);

  const authority::Ed25519Signer key_;
  mutable std::mutex mu_;
  int next_channel_ = 1;
  std::map<std::string, ServiceChannelGrant, std::less<>> by_token_;
};

}  // namespace qim::devcp
