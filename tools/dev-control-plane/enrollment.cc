/*
 * Two handlers share one in-memory list of join requests: enroll appends an entry with fresh
 * random ids, and bootstrap finds it by the id in the path, counts the poll and picks the status.
 * An approving poll goes through approved_reply, which fills an Approval, renders it as text,
 * signs the canonical form and splices the pieces into the reply. The mutex mu_ guards options,
 * hooks and the list; hooks are copied out under it and run unlocked, so a hook may call the
 * setters. Entries stay listed after approval, so a later approving poll builds and signs a new
 * reply for the same node id.
 */
#include "tools/dev-control-plane/enrollment.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/authority/canonical_json.h"
#include "internal/authority/quorum.h"
#include "internal/authority/signature.h"
#include "internal/platform/crypto.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "tools/dev-control-plane/cluster_key.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {
namespace http = platform::http;

namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr std::string_view kBootstrapPrefix = BootstrapRoute;
constexpr std::string_view kBootstrapSuffix = "/bootstrap";

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The payload as sent: pretty-printed, members in reverse order.
std::string payload_text(const Approval& a) {
  std::string out = "{\n";
  for (auto it = a.payload.rbegin(); it != a.payload.rend(); ++it) {
    if (it != a.payload.rbegin()) out += ",\n";
    // The key is escaped here, but the value goes in raw because it already is JSON text. Members
    // a=1, b=2 come out as b first, then a.
    out += "  " + json_string(it->first) + ": " + it->second;
  }
  return out + "\n}";
}

}  // namespace

// The returned reference points into the payload vector, so adding another member may invalidate
// it: assign through it at once. A new member starts as null, which keeps the payload valid JSON
// if nothing is assigned.
std::string& Approval::member(const std::string& key) {
  auto it = std::find_if(payload.begin(), payload.end(), [&](auto& m) { return m.first == key; });
  if (it == payload.end()) return payload.emplace_back(key, "null").second;
  return it->second;
}

void Approval::set_string(const std::string& key, const std::string& value) {
  member(key) = json_string(value);
}

EnrollmentService::EnrollmentService(authority::Ed25519Signer key, EnrollmentOptions options)
    : key_(std::move(key)), options_(std::move(options)) {}

std::string EnrollmentService::fingerprint() const {
  return authority::Fingerprint(key_.public_key());
}

// Both handlers capture this, so the service must outlive the serving of the mux. If the first
// registration fails, the second is not tried.
Status EnrollmentService::register_routes(http::ServeMux& mux) {
  if (auto st = mux.handle_func(std::string(EnrollRoute),
                                [this](auto& w, auto& r) { enroll(w, r); });
      !st) {
    return st;
  }
  return mux.handle_func(std::string(kBootstrapPrefix), [this](auto& w, auto& r) { bootstrap(w, r); });
}

// Both values change under one lock, so a poll never sees a new decision with an old count. Poll
// counters are not reset: a request already polled three times gets the decision at once when
// pending_polls is 2.
void EnrollmentService::set_decision(std::string decision, int pending_polls) {
  std::lock_guard lk(mu_);
  options_.decision = std::move(decision);
  options_.pending_polls = pending_polls;
}

void EnrollmentService::set_before_sign(std::function<void(Approval&)> edit) {
  std::lock_guard lk(mu_);
  before_sign_ = std::move(edit);
}

void EnrollmentService::set_after_sign(std::function<void(std::string&)> edit) {
  std::lock_guard lk(mu_);
  after_sign_ = std::move(edit);
}

void EnrollmentService::set_on_approved(
    std::function<void(const client::EnrollRequest&, const std::string&)> observe) {
  std::lock_guard lk(mu_);
  on_approved_ = std::move(observe);
}

void EnrollmentService::enroll(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::error(w, "method not allowed", 405);
  auto body = r.read_body(kMaxBody);
  if (!body) return http::error(w, body.error().message(), 400);
  client::EnrollRequest req;
  if (auto st = json::unmarshal(*body, req); !st) return http::error(w, st.error().message(), 400);
  if (req.ClusterID.empty()) return http::error(w, "cluster_id is required", 400);
  auto id = crypto::random_hex(8);
  auto node = crypto::random_hex(8);
  if (!id || !node) return http::error(w, "random source unavailable", 500);
  auto jr = std::make_shared<JoinRequest>();
  jr->id = "jr-" + *id;
  jr->node_id = "node-" + *node;
  // req is moved from here, so the token check below reads jr->request.
  jr->request = std::move(req);
  {
    std::lock_guard lk(mu_);
    if (!options_.join_token.empty() && jr->request.JoinToken != options_.join_token) {
      return http::error(w, "invalid join token", 403);
    }
    // Stored before the reply is written, so a poll sent right after the 201 finds its request.
    requests_.push_back(jr);
  }
  reply_json(w, 201,
             fmt::format(R"({{"status":"pending_approval","join_request":{{"id":{},"status":"pending_approval"}}}})",
                         json_string(jr->id)));
}

void EnrollmentService::bootstrap(http::ResponseWriter& w, http::Request& r) {
  std::string_view path = r.path;
  // The length test also catches a shared slash: "/node-agents/enrollments/bootstrap" has 34
  // characters and passes both prefix (25) and suffix (10) tests, but 34 <= 35 rejects it. Without
  // that, the count passed to substr below would wrap around and yield the id "bootstrap".
  if (!path.starts_with(kBootstrapPrefix) || !path.ends_with(kBootstrapSuffix) ||
      path.size() <= kBootstrapPrefix.size() + kBootstrapSuffix.size()) {
    return http::error(w, "404 page not found", 404);
  }
  std::string id(path.substr(kBootstrapPrefix.size(),
                             path.size() - kBootstrapPrefix.size() - kBootstrapSuffix.size()));
  if (id.find('/') != std::string::npos) return http::error(w, "404 page not found", 404);
  if (r.method != "POST") return http::error(w, "method not allowed", 405);
  auto body = r.read_body(kMaxBody);
  if (!body) return http::error(w, body.error().message(), 400);

  std::shared_ptr<JoinRequest> jr;
  std::string status;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](auto& q) { return q->id == id; });
    if (it == requests_.end()) return http::error(w, "join request not found", 404);
    // The shared pointer keeps the entry usable once the lock is released, even if the list grows.
    // After insertion only polls changes, and only under mu_, so the other fields are read
    // unlocked below.
    jr = *it;
    // Compared before the increment: with pending_polls 2, the counter values 0 and 1 answer
    // pending and the third poll gets the decision.
    status = jr->polls < options_.pending_polls ? "pending_approval" : options_.decision;
    ++jr->polls;
  }
  std::string join_request =
      fmt::format(R"({{"id":{},"status":{}}})", json_string(jr->id), json_string(status));
  // Any other text is passed through as the status, without a node_bootstrap.
  if (status != "approved") {
    return reply_json(w, 200, fmt::format(R"({{"status":{},"join_request":{}}})",
                                          json_string(status), join_request));
  }
  auto reply = approved_reply(*jr, join_request);
  if (!reply) return http::error(w, reply.error().message(), 500);
  std::function<void(const client::EnrollRequest&, const std::string&)> observe;
  {
    std::lock_guard lk(mu_);
    observe = on_approved_;
  }
  // Runs once for each approving poll whose reply was built, so repeated polls of one request call
  // it again.
  if (observe) observe(jr->request, jr->node_id);
  reply_json(w, 200, *reply);
}

// join_request is ready JSON text and is inserted unescaped. An error returned from here becomes a
// 500 in bootstrap.
Result<std::string> EnrollmentService::approved_reply(const JoinRequest& jr,
                                                      const std::string& join_request) {
  const std::string cluster_id = jr.request.ClusterID;
  const std::string fingerprint = this->fingerprint();
  // One timestamp serves the payload, the descriptor and the signature record.
  const Time now = Time::now();

  authority::QuorumDescriptor quorum{
      .SchemaVersion = "qim.cluster_authority.quorum.v1",
      .ClusterID = cluster_id,
      .Epoch = "dev-1",
      .Threshold = 1,
      .Members = std::vector<authority::QuorumMember>{{
          .NodeID = "",
          .Role = "control_plane",
          .PublicKey = key_.public_key_base64(),
          .PublicKeyFingerprint = fingerprint,
          .Scopes = {"node_approval"},
      }},
  };
  auto quorum_json = json::marshal(quorum, {.indent = true});
  // Taken from the struct before the hooks run, not from the quorum text: a before-sign edit of
  // a.quorum leaves the hash in the payload as it was.
  auto quorum_hash = authority::QuorumDescriptorHash(quorum);
  if (!quorum_json || !quorum_hash) return fail(Error("quorum descriptor encoding failed"));

  Approval a;
  a.node_id = jr.node_id;
  a.cluster_id = cluster_id;
  a.heartbeat_endpoint = fmt::format("/clusters/{}/nodes/{}/heartbeats", cluster_id, jr.node_id);
  a.quorum = *quorum_json;
  std::function<void(Approval&)> before;
  std::function<void(std::string&)> after;
  {
    std::lock_guard lk(mu_);
    // Identity values are held twice: the plain fields go into the bootstrap object, the payload
    // members are what gets signed. A hook that edits just one of them makes the two disagree.
    a.identity_status = options_.identity_status;
    before = before_sign_;
    after = after_sign_;
  }
  a.set_string("schema_version", "qim.cluster.node_approval.v1");
  a.set_string("cluster_id", cluster_id);
  a.set_string("join_request_id", jr.id);
  a.set_string("node_id", jr.node_id);
  a.set_string("node_fingerprint", jr.request.NodeFingerprint);
  a.set_string("identity_status", a.identity_status);
  a.set_string("heartbeat_endpoint", a.heartbeat_endpoint);
  a.set_string("approved_by_user_id", "dev-operator");
  a.set_string("cluster_authority_quorum_sha256", *quorum_hash);
  a.set_string("issued_at", now.format_rfc3339());
  // Assigned through member because set_string would quote the value and send a string instead of
  // a boolean.
  a.member("control_plane_only") = "true";
  a.member("production_forwarding") = "false";
  // Comes after every member is set, so an edit is not overwritten, and before rendering, so the
  // signature covers it.
  if (before) before(a);

  std::string payload = payload_text(a);
  auto canonical = authority::CanonicalJSON(payload);
  if (!canonical) return fail(wrap("canonical approval payload", canonical.error()));
  auto signature = key_.sign_base64(*canonical);
  if (!signature) return fail(signature.error());
  // Must follow signing: the hook changes the text that is sent while the signature still belongs
  // to the earlier text.
  if (after) after(payload);

  client::ClusterAuthorityDescriptor descriptor = AuthorityDescriptor(key_, cluster_id, now);
  client::ClusterSignature sig = AuthoritySignature(key_, *signature, now);
  auto descriptor_json = json::marshal(descriptor);
  auto sig_json = json::marshal(sig);
  if (!descriptor_json || !sig_json) return fail(Error("authority record encoding failed"));

  // Assembled by hand so the payload and the quorum go out byte for byte.
  std::string bootstrap = fmt::format(
      R"({{"node_id":{},"cluster_id":{},"identity_status":{},"certificate":null,)"
      R"("heartbeat_endpoint":{},"cluster_authority":{},)",
      json_string(a.node_id), json_string(a.cluster_id), json_string(a.identity_status),
      json_string(a.heartbeat_endpoint), *descriptor_json);
  if (!a.quorum.empty()) bootstrap += R"("cluster_authority_quorum":)" + a.quorum + ",";
  // The payload is spliced in unparsed, so an after-sign edit that breaks its JSON breaks the
  // whole reply.
  bootstrap += R"("authority_payload":)" + payload + R"(,"authority_signature":)" + *sig_json + "}";
  return fmt::format(R"({{"status":"approved","join_request":{},"node_bootstrap":{}}})",
                     join_request, bootstrap);
}

}  // namespace qim::devcp
