/*
 * Takes a node from its stored identity to an approved one. If no join request is pending, it
 * submits one with the join token and persists the returned id. It then polls until the request is
 * decided, the timeout passes or the context ends. An approval is stored only after its bootstrap
 * contract has been verified.
 */
#include "internal/node/authority/enrollment.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/node/authority/enrollment_payload.h"
#include "internal/node/authority/enrollment_verify.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {
namespace {

struct joinRequestEnvelope {
  static constexpr std::string_view kGoType = "main.joinRequestEnvelope";
  std::string ID;  // "id"
};

Status read_json(const json::Value& v, joinRequestEnvelope& e, const json::Scope& at) {
  json::ObjectReader o(v, at, "joinRequestEnvelope", joinRequestEnvelope::kGoType);
  o.get("id", e.ID);
  return o.finish();
}

}  // namespace

Result<std::string> parseJoinRequestID(const json::Raw& join_request) {
  joinRequestEnvelope e;
  if (auto st = json::unmarshal(join_request.bytes, e, {.strict = true}); !st) {
    return fail(wrap("decode join request", st.error()));
  }
  // Trimmed before the test, so an id of blanks counts as missing. An empty id must not be stored,
  // because ensureApprovedIdentity reads an empty pending id as "not yet submitted".
  std::string id(strings::TrimSpace(e.ID));
  if (id.empty()) return fail("join request id missing from enrollment response");
  return id;
}

// Success does not prove approval: when the poll timeout runs out, the still pending identity is
// returned as a value, and the caller has to tell the two apart.
Result<state::Identity> ensureApprovedIdentity(const Context& ctx, const config::Config& cfg,
                                               const state::Identity& identity,
                                               const client::Client& cp, const LogFunc& log) {
  auto say = [&](std::string line) {
    if (log) log(line);
  };
  const std::string identity_file = state::IdentityPath(cfg.StateDir).string();

  state::Identity working = identity;
  working.ClusterID = strings::FirstNonEmpty({identity.ClusterID, cfg.ClusterID});
  if (working.ClusterID.empty()) return fail("cluster ID is required for enrollment");
  // Copied because `working` is replaced as a whole once the submission is stored.
  const std::string cluster_id = working.ClusterID;

  // An identity with a pending request goes straight to polling and needs no join token.
  if (working.PendingJoinRequestID.empty()) {
    if (cfg.JoinToken.empty()) return fail("join token is required for first enrollment");
    auto reply = cp.Enroll(ctx, EnrollmentPayload(cluster_id, cfg.JoinToken, working));
    if (!reply) return fail(wrap("enroll node", reply.error()));
    auto join_request_id = parseJoinRequestID(reply->JoinRequest);
    if (!join_request_id) return fail(join_request_id.error());
    // Persisted before the first poll, so a later run can resume this request instead of
    // submitting another.
    auto stored = state::MarkEnrollmentSubmitted(cfg.StateDir, cluster_id, *join_request_id);
    if (!stored) return fail(wrap("persist pending enrollment", stored.error()));
    working = std::move(*stored);
    say(fmt::format("enrollment submitted: status={} join_request_id={} identity_file={}",
                    reply->Status, *join_request_id, identity_file));
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A timeout of zero or less sets no deadline.
  if (cfg.EnrollmentPollTimeout.count() > 0) {
    deadline = steady_after(cfg.EnrollmentPollTimeout);
  }
  const client::EnrollmentBootstrapRequest poll{cluster_id, working.NodeFingerprint,
                                                working.PublicKey};
  for (;;) {
    auto reply = cp.BootstrapEnrollment(ctx, working.PendingJoinRequestID, poll);
    if (!reply) {
      // A failed poll is only logged; the loop goes on to the deadline check and the next attempt.
      say(fmt::format("enrollment bootstrap poll failed: {}", reply.error()));
    } else if (reply->Status == "approved") {
      if (!reply->Bootstrap) return fail("approved enrollment missing bootstrap contract");
      const client::NodeBootstrap& b = *reply->Bootstrap;
      // Must precede the store below, so that a refused contract is never recorded as an approval.
      if (auto st = verifyEnrollmentBootstrap(b, working, cfg); !st) return fail(st.error());
      auto stored = state::MarkApprovedWithAuthorityAndQuorum(
          cfg.StateDir, b.NodeID, b.ClusterID, b.IdentityStatus, b.ClusterAuthority->PublicKey,
          b.ClusterAuthority->PublicKeyFingerprint, b.ClusterAuthorityQuorum);
      if (!stored) return fail(wrap("persist approved identity", stored.error()));
      say(fmt::format("enrollment approved: node_id={} cluster_id={} authority={}",
                      stored->NodeID, stored->ClusterID, stored->ClusterAuthorityFingerprint));
      return stored;
    } else if (reply->Status == "rejected" || reply->Status == "cancelled") {
      return fail("enrollment " + reply->Status);
    } else {
      say(fmt::format("enrollment waiting for approval: status={} join_request_id={}",
                      reply->Status, working.PendingJoinRequestID));
    }
    // Checked after a poll, so at least one takes place. With instant replies, a 10 s timeout and
    // a 4 s interval, polls run at about 0, 4, 8 and 12 s, and the last one returns.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return working;
    // A false result means the context ended during the wait, and its error becomes the result.
    if (!ctx.sleep_for(cfg.EnrollmentPollInterval)) return fail(*ctx.err());
  }
}

}  // namespace qim::node_agent
