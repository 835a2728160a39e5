/*
 * Exercises verifyEnrollmentBootstrap with approvals that are really signed, using fresh Ed25519
 * keys for each test. The fixture builds a valid bootstrap, and a test then changes one aspect of
 * the bootstrap, the identity or the configuration and expects either acceptance or one exact
 * message. Changes to the payload come in two kinds: those made before signing reach the field
 * comparisons, and those made after it must be stopped by the signature step. The tables cover the
 * refusals in check order and then extreme input such as deep nesting and oversized numbers.
 */
#include "internal/node/authority/enrollment_verify.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/authority/canonical_json.h"
#include "internal/authority/ed25519_signer.h"
#include "internal/authority/errors.h"
#include "internal/authority/quorum.h"
#include "internal/authority/signature.h"

namespace qim::node_agent {
namespace {

// The unknown keys, one at the top level and one inside a member, show that a quorum carrying
// extra data still decodes and can be accepted. One case below searches this text for
// `"threshold": 1`, so that spelling must stay.
constexpr std::string_view kQuorum = R"({
  "schema_version": "qim.cluster_authority.quorum.v1",
  "cluster_id": "cluster-1",
  "epoch": "epoch-3",
  "threshold": 1,
  "members": [{"node_id": "cp-1", "role": "", "public_key": "k", "public_key_fingerprint": "f",
               "unknown_member_key": 1}],
  "unknown_key": {"a": [1, 2]}
})";

// The fields of a signed approval payload, written pretty-printed and in an
// order of their own: only the canonical form is signed.
struct PayloadFields {
  // Each string holds a raw JSON token, quotes included, so a case can also put in a value of the
  // wrong type, for instance "\"yes\"" where a boolean belongs.
  std::string schema = "\"qim.cluster.node_approval.v1\"";
  std::string cluster = "\"cluster-1\"";
  std::string join_request = "\"jr-1\"";
  std::string node = "\"node-1\"";
  std::string fingerprint = "\"qim-node-fp_abc\"";
  std::string status = "\"approved\"";
  std::string heartbeat = "\"/node-agents/node-1/heartbeat\"";
  std::string quorum_hash;  // the quorum's hash unless set
  std::string control_plane_only = "true";
  std::string production_forwarding = "false";
  bool omit_quorum_hash = false;

  // The default hash arrives bare and is quoted here, while a value set in quorum_hash must bring
  // its own quotes.
  std::string text(std::string_view default_hash) const {
    std::string hash = quorum_hash.empty() ? fmt::format("\"{}\"", default_hash) : quorum_hash;
    // Doubled braces are fmt's escape for literal ones. The arguments fill the placeholders by
    // position, so they follow the reversed member order of the text. The hash placeholder stands
    // for a whole line with its comma and newline, which lets omit_quorum_hash drop the member and
    // still leave valid JSON.
    return fmt::format(
        "{{\n  \"production_forwarding\": {},\n  \"control_plane_only\": {},\n"
        "  \"issued_at\": \"2026-12-15T07:00:00.5Z\",\n{}"
        "  \"approved_by_user_id\": \"user-9\",\n  \"heartbeat_endpoint\": {},\n"
        "  \"identity_status\": {},\n  \"node_fingerprint\": {},\n  \"node_id\": {},\n"
        "  \"join_request_id\": {},\n  \"cluster_id\": {},\n  \"schema_version\": {}\n}}\n",
        production_forwarding, control_plane_only,
        omit_quorum_hash ? "" : fmt::format("  \"cluster_authority_quorum_sha256\": {},\n", hash),
        heartbeat, status, fingerprint, node, join_request, cluster, schema);
  }
};

// signer_ plays the cluster authority and other_ is an equally valid key that must not be accepted
// in its place. id_ is waiting for request "jr-1" and has no pins.
class VerifyBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = *authority::Ed25519Signer::generate();
    other_ = *authority::Ed25519Signer::generate();
    id_.ClusterID = "cluster-1";
    id_.NodeFingerprint = "qim-node-fp_abc";
    id_.PublicKey = "qim-node-pub_def";
    id_.PendingJoinRequestID = "jr-1";
    authority::QuorumDescriptor q;
    ASSERT_TRUE(json::unmarshal(kQuorum, q).has_value());
    // Computed with the same function the verifier uses, so these tests check that the hash is
    // compared, not that it has a particular value.
    quorum_hash_ = *authority::QuorumDescriptorHash(q);
  }

  std::string fingerprint(const authority::Ed25519Signer& s) {
    return authority::Fingerprint(s.public_key());
  }

  // A valid bootstrap whose payload is `fields`, signed by `signer_`.
  client::NodeBootstrap bootstrap(const PayloadFields& fields = {}) {
    client::NodeBootstrap b;
    b.NodeID = "node-1";
    b.ClusterID = "cluster-1";
    b.IdentityStatus = "approved";
    b.HeartbeatEndpoint = "/node-agents/node-1/heartbeat";
    b.ClusterAuthority = client::ClusterAuthorityDescriptor{
        .SchemaVersion = "qim.cluster_authority.v1",
        .ClusterID = "cluster-1",
        .AuthorityState = "active",
        .KeyAlgorithm = "ed25519",
        .PublicKey = signer_->public_key_base64(),
        .PublicKeyFingerprint = fingerprint(*signer_),
    };
    b.ClusterAuthorityQuorum = json::Raw(std::string(kQuorum));
    // Signing covers the payload only. The descriptor, quorum and identity fields set above can
    // therefore be changed by a test without invalidating the signature.
    sign(b, fields.text(quorum_hash_));
    return b;
  }

  // The payload keeps its pretty-printed text while the signature is made over the canonical form,
  // so each accepted bootstrap also proves that the verifier canonicalizes before checking. A
  // failed ASSERT returns from this helper only; the caller carries on with a bootstrap whose
  // signature was not renewed.
  void sign(client::NodeBootstrap& b, const std::string& payload) {
    b.AuthorityPayload = json::Raw(payload);
    auto canonical = authority::CanonicalJSON(payload);
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
    b.AuthoritySignature = client::ClusterSignature{
        .SchemaVersion = "qim.cluster_authority.signature.v1",
        .Algorithm = "ed25519",
        .KeyFingerprint = fingerprint(*signer_),
        .Signature = *signer_->sign_base64(*canonical),
    };
  }

  std::optional<authority::Ed25519Signer> signer_, other_;
  state::Identity id_;
  config::Config cfg_;
  std::string quorum_hash_;
};

TEST_F(VerifyBootstrapTest, AcceptsValidApproval) {
  EXPECT_TRUE(verifyEnrollmentBootstrap(bootstrap(), id_, cfg_).has_value());

  // Matching pins, trimmed; the identity's pins come before the configuration's.
  config::Config pinned;
  // The added blanks and newline would make a plain comparison fail; acceptance shows that pins
  // are trimmed before use.
  pinned.ClusterAuthorityFingerprint = "  " + fingerprint(*signer_) + " ";
  pinned.ClusterAuthorityPublicKey = signer_->public_key_base64() + "\n";
  EXPECT_TRUE(verifyEnrollmentBootstrap(bootstrap(), id_, pinned).has_value());
  state::Identity approved_before = id_;
  approved_before.ClusterAuthorityFingerprint = fingerprint(*signer_);
  approved_before.ClusterAuthorityPublicKey = signer_->public_key_base64();
  // These configuration pins name the wrong key. If they were consulted before the identity's, the
  // result would be a pinned fingerprint mismatch.
  config::Config stale;
  stale.ClusterAuthorityFingerprint = fingerprint(*other_);
  stale.ClusterAuthorityPublicKey = other_->public_key_base64();
  EXPECT_TRUE(verifyEnrollmentBootstrap(bootstrap(), approved_before, stale).has_value());

  // Without a pending join request id the payload's id is not compared.
  state::Identity no_pending = id_;
  // With "jr-1" still pending, the same payload naming "jr-other" would be refused.
  no_pending.PendingJoinRequestID.clear();
  PayloadFields other_request;
  other_request.join_request = "\"jr-other\"";
  EXPECT_TRUE(verifyEnrollmentBootstrap(bootstrap(other_request), no_pending, cfg_).has_value());

  // A quorum of null or {} skips the quorum checks, whatever the payload's hash.
  PayloadFields wrong_hash;
  // The wrong hash is set before signing, so the signature holds and only the quorum hash check
  // could object. Acceptance therefore proves that this check was skipped.
  wrong_hash.quorum_hash = "\"not-the-hash\"";
  for (std::string_view q : {"null", " {} ", ""}) {
    auto b = bootstrap(wrong_hash);
    b.ClusterAuthorityQuorum = json::Raw(std::string(q));
    EXPECT_TRUE(verifyEnrollmentBootstrap(b, id_, cfg_).has_value()) << q;
  }
}

// Each row starts from a valid bootstrap and names the message of the first check its change
// trips. A row may break later checks too: with cluster "cluster-2" in the bootstrap the
// descriptor no longer matches either, but the identity mismatch is reported first.
TEST_F(VerifyBootstrapTest, RefusalsInCheckOrder) {
  using Change = std::function<void(client::NodeBootstrap&, config::Config&)>;
  // Builds a change that edits the payload fields and signs again, so the signature step passes
  // and the refusal comes from a check behind it. `edit` is captured by copy because the returned
  // function outlives this call.
  auto payload = [this](std::function<void(PayloadFields&)> edit) -> Change {
    return [this, edit](client::NodeBootstrap& b, config::Config&) {
      PayloadFields f;
      edit(f);
      sign(b, f.text(quorum_hash_));
    };
  };
  struct Case {
    std::string name;
    Change change;
    std::string want;
  };
  const Case cases[] = {
      {"no_authority", [](auto& b, auto&) { b.ClusterAuthority.reset(); },
       "node bootstrap missing cluster authority"},
      {"no_signature", [](auto& b, auto&) { b.AuthoritySignature.reset(); },
       "node bootstrap missing authority payload or signature"},
      {"payload_empty_object", [](auto& b, auto&) { b.AuthorityPayload = json::Raw(" {} "); },
       "node bootstrap missing authority payload or signature"},
      {"payload_null", [](auto& b, auto&) { b.AuthorityPayload = json::Raw("null"); },
       "node bootstrap missing authority payload or signature"},
      {"payload_absent", [](auto& b, auto&) { b.AuthorityPayload = json::Raw(); },
       "node bootstrap missing authority payload or signature"},
      {"cluster_differs", [](auto& b, auto&) { b.ClusterID = "cluster-2"; },
       "node bootstrap identity mismatch"},
      {"no_node_id", [](auto& b, auto&) { b.NodeID.clear(); }, "node bootstrap identity mismatch"},
      {"no_status", [](auto& b, auto&) { b.IdentityStatus.clear(); },
       "node bootstrap identity mismatch"},
      {"descriptor_schema", [](auto& b, auto&) { b.ClusterAuthority->SchemaVersion += "x"; },
       "node bootstrap cluster authority descriptor mismatch"},
      {"descriptor_cluster", [](auto& b, auto&) { b.ClusterAuthority->ClusterID = "cluster-2"; },
       "node bootstrap cluster authority descriptor mismatch"},
      {"descriptor_algorithm", [](auto& b, auto&) { b.ClusterAuthority->KeyAlgorithm = "Ed25519"; },
       "node bootstrap cluster authority descriptor mismatch"},
      {"signature_fingerprint",
       [this](auto& b, auto&) { b.AuthoritySignature->KeyFingerprint = fingerprint(*other_); },
       "node bootstrap authority fingerprint mismatch"},
      // Refused on the pin before the (here broken) signature is looked at.
      {"pinned_fingerprint",
       [this](auto& b, auto& c) {
         // Only the configuration is pinned to the other key; the bootstrap's fingerprints still
         // agree with each other, so the preceding check passes.
         c.ClusterAuthorityFingerprint = fingerprint(*other_);
         b.AuthoritySignature->Signature = "garbage";
       },
       "node bootstrap pinned authority fingerprint mismatch"},
      {"pinned_key",
       [this](auto& b, auto& c) {
         c.ClusterAuthorityPublicKey = other_->public_key_base64();
         b.AuthoritySignature->Signature = "garbage";
       },
       "node bootstrap pinned authority public key mismatch"},
      {"value_changed_after_signing",
       [](auto& b, auto&) {
         // The approving user is not compared with anything by the verifier, so only the signature
         // can notice this edit. The replacement has the same six characters in length; if
         // "user-9" were missing from the text, find would give npos and replace would throw.
         std::string& p = b.AuthorityPayload.bytes;
         p.replace(p.find("user-9"), 6, "user-8");
       },
       "verify node bootstrap authority signature: invalid cluster authority signature"},
      {"descriptor_names_another_key",
       [this](auto& b, auto&) {
         // The descriptor's fingerprint stays that of signer_, so the textual fingerprint
         // comparison passes and the mismatch is found only when the key itself is examined.
         b.ClusterAuthority->PublicKey = other_->public_key_base64();
       },
       "verify node bootstrap authority signature: invalid cluster authority signature: key "
       "fingerprint mismatch"},
      {"signature_schema",
       [](auto& b, auto&) { b.AuthoritySignature->SchemaVersion = "v2"; },
       "verify node bootstrap authority signature: invalid cluster authority signature: "
       "schema_version must be qim.cluster_authority.signature.v1"},
      {"payload_wrong_type", payload([](PayloadFields& f) { f.control_plane_only = "\"yes\""; }),
       "decode node bootstrap authority payload: json: cannot unmarshal string into Go struct "
       "field nodeApprovalAuthorityPayload.control_plane_only of type bool"},
      {"control_plane_only_false", payload([](PayloadFields& f) { f.control_plane_only = "false"; }),
       "node bootstrap authority payload mismatch"},
      {"production_forwarding_true",
       payload([](PayloadFields& f) { f.production_forwarding = "true"; }),
       "node bootstrap authority payload mismatch"},
      {"payload_schema", payload([](PayloadFields& f) { f.schema = "\"qim.cluster.node_approval.v2\""; }),
       "node bootstrap authority payload mismatch"},
      {"payload_node", payload([](PayloadFields& f) { f.node = "\"node-2\""; }),
       "node bootstrap authority payload mismatch"},
      {"payload_fingerprint", payload([](PayloadFields& f) { f.fingerprint = "\"qim-node-fp_other\""; }),
       "node bootstrap authority payload mismatch"},
      {"payload_status_case", payload([](PayloadFields& f) { f.status = "\"Approved\""; }),
       "node bootstrap authority payload mismatch"},
      {"payload_heartbeat", payload([](PayloadFields& f) { f.heartbeat = "\"/elsewhere\""; }),
       "node bootstrap authority payload mismatch"},
      {"payload_join_request", payload([](PayloadFields& f) { f.join_request = "\"jr-2\""; }),
       "node bootstrap authority payload join request mismatch"},
      {"quorum_not_object", [](auto& b, auto&) { b.ClusterAuthorityQuorum = json::Raw("[1]"); },
       "decode node bootstrap cluster authority quorum: json: cannot unmarshal array into Go "
       "value of type authority.QuorumDescriptor"},
      {"quorum_schema",
       [](auto& b, auto&) {
         // This quorum's hash would not match either; the expected message shows that schema and
         // cluster are compared before the hash.
         b.ClusterAuthorityQuorum = json::Raw(
             R"({"schema_version":"qim.cluster_authority.quorum.v2","cluster_id":"cluster-1"})");
       },
       "node bootstrap cluster authority quorum descriptor mismatch"},
      {"quorum_cluster",
       [](auto& b, auto&) {
         b.ClusterAuthorityQuorum = json::Raw(
             R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"cluster-2"})");
       },
       "node bootstrap cluster authority quorum descriptor mismatch"},
      {"quorum_changed",
       [](auto& b, auto&) {
         // The signed payload still carries the hash for threshold 1, so raising the value to 2
         // breaks the match. The count 14 is the length of `"threshold": 1`.
         std::string& q = b.ClusterAuthorityQuorum.bytes;
         q.replace(q.find("\"threshold\": 1"), 14, "\"threshold\": 2");
       },
       "node bootstrap cluster authority quorum hash mismatch"},
      {"payload_lacks_quorum_hash", payload([](PayloadFields& f) { f.omit_quorum_hash = true; }),
       "node bootstrap cluster authority quorum hash mismatch"},
  };
  for (const Case& c : cases) {
    auto b = bootstrap();
    // A copy for each row, since the pin rows write to the configuration and must not affect the
    // rows after them.
    config::Config cfg = cfg_;
    c.change(b, cfg);
    auto st = verifyEnrollmentBootstrap(b, id_, cfg);
    // The assertion ends the whole test at the first wrongly accepted row, because error() needs a
    // failed status. A wrong message only marks its row, and the loop goes on.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

// Hostile approvals: nesting at and beyond the parser's limit, numbers too
// large for a double, invalid UTF-8, wrong types and a large payload each end
// in a clear verdict, never a crash.
TEST_F(VerifyBootstrapTest, HostileApprovalsGiveClearVerdicts) {
  // With the payload's own object around them, 9990 brackets make 9991 levels, which the parser
  // accepts; 10001 brackets go past its limit.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  // Left open after a comma on purpose: a row appends one more member and the closing brace.
  const std::string quorum_head =
      R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"cluster-1",)";
  struct Case {
    std::string name;
    std::string signed_member;    // added to the payload before signing
    std::string unsigned_member;  // added to the payload after signing
    std::string quorum;           // replaces the quorum when set
    std::string want;             // "" for acceptance
  };
  // The prefix shows where such input stops: the payload is parsed during signature verification,
  // before the verifier's own decode is reached.
  const std::string payload_error =
      "verify node bootstrap authority signature: invalid cluster authority payload: invalid json: ";
  // Text that the canonicalizer refuses cannot be signed, so those rows add their member after
  // signing. The limit for numbers is the range of a double: 300 nines stay just below 1e300 and
  // fit, while 1e400 does not. The large payload adds 8 << 20 characters, that is 8,388,608.
  // Invalid UTF-8 in node_id can be signed, but the decoded value no longer equals "node-1".
  const Case cases[] = {
      {"nesting_within_limit", "\"x\": " + deep, "", "", ""},
      {"large_payload", "\"x\": \"" + std::string(8 << 20, 'a') + "\"", "", "", ""},
      {"huge_integer_is_a_double", "\"x\": " + std::string(300, '9'), "", "", ""},
      {"nesting_beyond_limit", "", "\"x\": " + too_deep, "", payload_error + "exceeded max depth"},
      {"number_too_large", "", "\"x\": 1e400", "",
       payload_error + "number 1e400 is too large for a double"},
      {"invalid_utf8_in_checked_field", "\"node_id\": \"node-1\xff\"", "", "",
       "node bootstrap authority payload mismatch"},
      {"checked_field_wrong_type", "\"node_id\": [\"node-1\"]", "", "",
       "decode node bootstrap authority payload: json: cannot unmarshal array into Go struct "
       "field nodeApprovalAuthorityPayload.node_id of type string"},
      {"time_wrong_type", "\"issued_at\": 17", "", "",
       "decode node bootstrap authority payload: Time.UnmarshalJSON: input is not a JSON string"},
      {"quorum_nesting_beyond_limit", "", "", quorum_head + "\"x\":" + too_deep + "}",
       "decode node bootstrap cluster authority quorum: invalid character '[' exceeded max depth"},
      {"quorum_threshold_too_large", "", "", quorum_head + "\"threshold\":1e400}",
       "decode node bootstrap cluster authority quorum: json: cannot unmarshal number 1e400 into "
       "Go struct field QuorumDescriptor.threshold of type int64"},
      {"quorum_invalid_utf8", "", "", quorum_head + "\"epoch\":\"\xfe\"}",
       "node bootstrap cluster authority quorum hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bootstrap();
    std::string payload = PayloadFields{}.text(quorum_hash_);
    // Later members win, so an added member overrides the field's first spelling.
    if (!c.signed_member.empty()) payload.insert(payload.rfind('}'), ", " + c.signed_member);
    sign(b, payload);
    if (!c.unsigned_member.empty()) {
      // rfind locates the closing brace of the payload object, so the new member lands last inside
      // it. The signature made a step earlier does not include it.
      b.AuthorityPayload.bytes.insert(b.AuthorityPayload.bytes.rfind('}'), ", " + c.unsigned_member);
    }
    if (!c.quorum.empty()) b.ClusterAuthorityQuorum = json::Raw(c.quorum);
    auto st = verifyEnrollmentBootstrap(b, id_, cfg_);
    if (c.want.empty()) {
      // The message is cut to 300 characters so that a failure on a huge payload does not flood
      // the output. The streamed part runs only when the expectation fails, which is when error()
      // exists.
      EXPECT_TRUE(st.has_value()) << st.error().message().substr(0, 300);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST_F(VerifyBootstrapTest, SignatureErrorsStayTestable) {
  auto b = bootstrap();
  b.AuthorityPayload.bytes += " ";  // whitespace: still the same canonical form
  EXPECT_TRUE(verifyEnrollmentBootstrap(b, id_, cfg_).has_value());
  // A well-formed signature, but made by the other key over another text. The stated fingerprint
  // still belongs to signer_, so the comparisons before the signature check pass.
  b.AuthoritySignature->Signature = other_->sign_base64("x").value();
  auto st = verifyEnrollmentBootstrap(b, id_, cfg_);
  ASSERT_FALSE(st.has_value());
  // Looks for the sentinel through the context that wrap() added, so callers can recognize a bad
  // signature without comparing message texts.
  EXPECT_TRUE(is(st.error(), authority::ErrInvalidSignature));
}

}  // namespace
}  // namespace qim::node_agent
