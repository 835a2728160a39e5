/*
 * Keeps one JSON object per cluster and node and builds a freshly signed reply from it for every
 * request. Objects are held as ordered lists of keys and raw JSON value texts, so values are
 * passed on without being decoded. A reply copies the stored members into a draft, adds the
 * authority members, runs the edit before signing, hashes and signs, runs the edit after signing,
 * and lays the result out as text. One mutex guards the stored objects, the signing switch and
 * both edits, and is held only while they are read or replaced.
 */
#include "tools/dev-control-plane/mesh_config.h"

#include <algorithm>

#include "internal/authority/canonical_json.h"
#include "internal/authority/signature.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "tools/dev-control-plane/cluster_key.h"

namespace qim::devcp {
namespace http = platform::http;

namespace {

using namespace std::chrono_literals;

// Counted from the request, since the payload is built anew for each reply.
constexpr std::chrono::hours kSnapshotLifetime{1};

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Values stay as their source text: {"a":1.0} becomes the pair "a" and "1.0". An array, a scalar
// or text that does not parse is an error.
Result<Members> members_of(std::string_view object_json) {
  auto doc = json::Document::parse(object_json, {.strict = true});
  if (!doc) return fail(doc.error());
  if (doc->root().kind() != json::Kind::Object)
    return fail("mesh configuration must be a JSON object");
  Members out;
  for (const json::Member& m : doc->root().members()) {
    out.emplace_back(m.name(), std::string(m.value.raw()));
  }
  return out;
}

// Compact object text in member order: what is hashed and signed (both
// canonicalise, so the spelling does not matter).
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A length above 1 means that a member already follows the brace, so the comma goes between
    // members only.
    if (out.size() > 1) out += ',';
    out += json_string(key) + ":" + value;
  }
  return out + "}";
}

// The object as sent: pretty-printed at `prefix`, members in reverse order.
Result<std::string> sent_text(const Members& members, const std::string& prefix) {
  if (members.empty()) return std::string("{}");
  // Members sit two spaces deeper than the closing brace: with a prefix of four spaces they start
  // at column six and the brace at four. The opening brace gets no prefix because it follows its
  // key on the same line.
  const std::string inner = prefix + "  ";
  std::string out = "{\n";
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    auto compact = json::compact(it->second, false);
    if (!compact) return fail(wrap("member " + it->first, compact.error()));
    if (it != members.rbegin()) out += ",\n";
    out += inner + json_string(it->first) + ": " + json::indent(*compact, inner, "  ");
  }
  return out + "\n" + prefix + "}";
}

// A missing key and a value that is not a string both give "", so a configuration without a
// "config_version" is signed with an empty one.
std::string string_member(const Members& members, std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k != key) continue;
    std::string out;
    if (json::unmarshal(v, out)) return out;
  }
  return "";
}

// Compares the JSON text, so only the literal true counts, not the string "true". The first member
// with the key decides.
bool true_member(const Members& members, std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k == key) return v == "true";
  }
  return false;
}

}  // namespace

// The reference points into the vector and is good only until members are added or removed, so
// finish with one before asking for a key that may be missing.
std::string& MeshConfigDraft::member(Members& members, const std::string& key) {
  auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == key; });
  if (it == members.end()) return members.emplace_back(key, "null").second;
  return it->second;
}

void MeshConfigDraft::erase(Members& members, const std::string& key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
}

MeshConfigService::MeshConfigService(authority::Ed25519Signer key) : key_(std::move(key)) {}

std::string MeshConfigService::fingerprint() const {
  return authority::Fingerprint(key_.public_key());
}

// The handler keeps a pointer to this service, which must therefore outlive the control plane's
// server.
Status MeshConfigService::register_routes(ControlPlane& cp) {
  return cp.route(std::string(MeshConfigRoute), "GET",
                  "/clusters/{cluster_id}/nodes/{node_id}/mesh/synthetic-config",
                  [this](http::ResponseWriter& w, http::Request&, const Params& p) {
                    auto body = reply(p.at("cluster_id"), p.at("node_id"));
                    if (!body) return http::error(w, body.error().message(), 500);
                    if (!*body) return http::error(w, "mesh configuration not found", 404);
                    reply_json(w, 200, **body);
                  });
}

Status MeshConfigService::set_config(const std::string& cluster_id, const std::string& node_id,
                                     std::string_view config_json) {
  // Parsed before anything is stored, so a refused text leaves the node's earlier configuration in
  // place.
  auto members = members_of(config_json);
  if (!members) return fail(members.error());
  std::lock_guard lk(mu_);
  configs_[{cluster_id, node_id}] = std::move(*members);
  return ok();
}

void MeshConfigService::remove_config(const std::string& cluster_id, const std::string& node_id) {
  std::lock_guard lk(mu_);
  configs_.erase({cluster_id, node_id});
}

void MeshConfigService::set_signing(bool sign) {
  std::lock_guard lk(mu_);
  signing_ = sign;
}

void MeshConfigService::set_before_sign(std::function<void(MeshConfigDraft&)> edit) {
  std::lock_guard lk(mu_);
  before_sign_ = std::move(edit);
}

void MeshConfigService::set_after_sign(std::function<void(MeshConfigDraft&)> edit) {
  std::lock_guard lk(mu_);
  after_sign_ = std::move(edit);
}

Status MeshConfigService::sign(MeshConfigDraft& d) const {
  std::string& sha = MeshConfigDraft::member(d.payload, "config_sha256");
  // Compares with the JSON text of an empty string. An edit before signing can therefore put in a
  // hash of its own, which is kept and signed; if it erased the member, null is signed.
  if (sha == "\"\"") {
    auto hash = authority::HashRaw(object_text(d.config));
    if (!hash) return fail(wrap("hash mesh configuration", hash.error()));
    sha = json_string(*hash);
  }
  // The signature covers the canonical form, so it still verifies after reply has reversed and
  // indented the payload.
  auto canonical = authority::CanonicalJSON(object_text(d.payload));
  if (!canonical) return fail(wrap("canonical mesh configuration payload", canonical.error()));
  auto signature = key_.sign_base64(*canonical);
  if (!signature) return fail(signature.error());
  d.signature = AuthoritySignature(key_, *signature, Time::now().utc());
  return ok();
}

Result<std::optional<std::string>> MeshConfigService::reply(const std::string& cluster_id,
                                                            const std::string& node_id) const {
  MeshConfigDraft d{.cluster_id = cluster_id, .node_id = node_id};
  bool signing = false;
  std::function<void(MeshConfigDraft&)> before, after;
  {
    // Everything needed is copied out under the lock, and the edits run after it is released. An
    // edit may thus call the setters of this service, which would deadlock on the mutex if it were
    // still held.
    std::lock_guard lk(mu_);
    auto it = configs_.find({cluster_id, node_id});
    if (it == configs_.end()) return std::optional<std::string>();
    d.config = it->second;
    signing = signing_;
    before = before_sign_;
    after = after_sign_;
  }
  if (signing) {
    const Time now = Time::now().utc();
    // A configuration may have been set with authority members of its own. They would end up
    // inside the hash, or twice in the reply, beside the ones added below.
    for (const char* key : {"authority_payload", "authority_signature", "cluster_authority"}) {
      MeshConfigDraft::erase(d.config, key);
    }
    // Set before sign runs, as is the descriptor, so the hash covers both.
    MeshConfigDraft::member(d.config, "authority_required") = "true";
    client::ClusterAuthorityDescriptor descriptor = AuthorityDescriptor(key_, cluster_id, now);
    auto descriptor_json = json::marshal(descriptor);
    if (!descriptor_json) return fail(descriptor_json.error());
    MeshConfigDraft::member(d.config, "cluster_authority") = *descriptor_json;
    // The payload states the flag and its opposite: a configuration with "production_forwarding"
    // true is signed with "control_plane_only" false, and one without the member with true.
    const bool production = true_member(d.config, "production_forwarding");
    d.payload = {
        {"schema_version", json_string("qim.cluster.mesh_config_snapshot.v1")},
        {"cluster_id", json_string(cluster_id)},
        {"local_node_id", json_string(node_id)},
        {"config_version", json_string(string_member(d.config, "config_version"))},
        {"config_sha256", "\"\""},
        {"issued_at", json_string(now.format_rfc3339())},
        {"expires_at", json_string((now + kSnapshotLifetime).format_rfc3339())},
        {"control_plane_only", production ? "false" : "true"},
        {"production_forwarding", production ? "true" : "false"},
    };
    if (before) before(d);
    if (Status st = sign(d); !st) return fail(st.error());
  }
  // Runs for unsigned replies too. The payload is empty then, and what an edit puts there is not
  // sent.
  if (after) after(d);

  Members sent = d.config;
  if (signing) {
    auto payload = sent_text(d.payload, "    ");
    if (!payload) return fail(payload.error());
    sent.emplace_back("authority_payload", *payload);
    // An edit after signing can clear the signature; the payload is then sent without one.
    if (d.signature) {
      auto sig = json::marshal(*d.signature);
      if (!sig) return fail(sig.error());
      sent.emplace_back("authority_signature", *sig);
    }
  }
  // The payload is already laid out; the rest is laid out here.
  std::string body = "{\n  \"synthetic_mesh_config\": {\n";
  // Walking backwards puts the two members appended last at the front, the signature first.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (it != sent.rbegin()) body += ",\n";
    std::string value;
    // Unsigned, a member of this name comes from the stored configuration as raw text and has to
    // be laid out like the others.
    if (it->first == "authority_payload" && signing) {
      value = it->second;
    } else {
      auto compact = json::compact(it->second, false);
      // An edit can leave text that is not JSON in a member; the request then fails with a 500.
      if (!compact) return fail(wrap("member " + it->first, compact.error()));
      value = json::indent(*compact, "    ", "  ");
    }
    body += "    " + json_string(it->first) + ": " + value;
  }
  body += "\n  }\n}";
  return std::optional<std::string>(std::move(body));
}

}  // namespace qim::devcp
