/*
 * Exercises the verification and its hash against replies signed by the development control plane.
 * A table of cases starts from one valid configuration, and each case bends one thing: the draft
 * before or after signing, the decoded record, the identity, the settings or the clock. The
 * fixture's run() carries a case through signing, decoding and verification, and the test compares
 * the complete error text, which shows which check stopped it. Further tests cover the hash alone,
 * the number of clock reads, and malformed replies.
 */
#include "internal/node/authority/mesh_config_authority.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/authority/ed25519_signer.h"
#include "internal/authority/signature.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
using devcp::MeshConfigDraft;

// The configuration the control plane hands node n1 of cluster c1.
client::SyntheticMeshConfig baseConfig() {
  client::SyntheticMeshConfig c;
  c.Enabled = true;
  c.SchemaVersion = "qim.synthetic_mesh_config.v1";
  c.ClusterID = "c1";
  c.LocalNodeID = "n1";
  c.ConfigVersion = "cfg-1";
  c.PeerEndpoints = std::map<std::string, std::string>{{"n2", "quic://10.0.0.2:7443"}};
  // The route's own expiry, in March 2030, plays no part in verification. The max_ttl of 8 is
  // searched for as text by the case that changes a route after signing, so the two must change
  // together.
  c.Routes = std::vector<client::SyntheticMeshRouteConfig>{{
      .RouteID = "r1",
      .ClusterID = "c1",
      .SourceNodeID = "n1",
      .DestinationNodeID = "n2",
      .Hops = std::vector<std::string>{"n1", "n2"},
      .ExpiresAt = Time::from_unix(1900000000),
      .MaxTTL = 8,
  }};
  return c;
}

// The members of a configuration as text edits see them.
std::string& member(MeshConfigDraft& d, const std::string& key) {
  // The reference is to JSON text, not to a decoded value, so a case that assigns a string has to
  // include the quotes, as in "\"c2\"".
  return MeshConfigDraft::member(d.config, key);
}
std::string& payload(MeshConfigDraft& d, const std::string& key) {
  return MeshConfigDraft::member(d.payload, key);
}

std::string jsonTime(const Time& t) { return "\"" + t.format_rfc3339() + "\""; }

// Everything one verification sees: the dev control plane that signs (with
// its hooks), the identity with its pins, the settings, the record as
// received (edited after decoding), and the clock.
struct Env {
  devcp::MeshConfigService& svc;
  const authority::Ed25519Signer& other;  // a second key, never the cluster's
  state::Identity id;
  config::Config settings;
  // Applied to the decoded record after signing. It changes fields but leaves Raw as received, so
  // an edit made here does not alter the hash.
  std::function<void(client::SyntheticMeshConfig&)> edit;
  Time now;
  int clock_reads = 0;
};

// The name becomes part of the Google Test name, so it must be unique in the table and use only
// letters and digits. The arrange function runs before the reply is made, which lets it install
// signing hooks.
struct VerifyCase {
  std::string name;
  std::function<void(Env&)> arrange;
  std::string error;  // empty: verifies
};

// Google Test finds this by argument-dependent lookup and prints the case name in place of the
// object's bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyMeshConfigTest : public ::testing::TestWithParam<VerifyCase> {
 protected:
  // Runs once per test suite. The parameterised cases and the TEST_F below count as separate
  // suites, so each gets its own pair of keys, and the tests within a suite share them.
  static void SetUpTestSuite() {
    key_ = new authority::Ed25519Signer(*authority::Ed25519Signer::generate());
    other_ = new authority::Ed25519Signer(*authority::Ed25519Signer::generate());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Signs baseConfig() through the dev control plane and decodes the reply
  // as the client does; then verifies it under `arrange`.
  Status run(const std::function<void(Env&)>& arrange) {
    // A new service for each run keeps the hooks and the signing switch of one case out of the
    // next.
    devcp::MeshConfigService svc(*key_);
    EXPECT_TRUE(svc.set_config("c1", "n1", *json::marshal(baseConfig())).has_value());
    Env env{.svc = svc, .other = *other_, .id = {}, .settings = {}, .edit = {}, .now = Time::now()};
    env.id.ClusterID = "c1";
    env.id.NodeID = "n1";
    // Both pins start out matching the signing key, so a case that leaves them alone passes the
    // pin checks and one that tests them has to change or clear them.
    env.id.ClusterAuthorityFingerprint = authority::Fingerprint(key_->public_key());
    env.id.ClusterAuthorityPublicKey = key_->public_key_base64();
    // Must come before reply(), because signing happens there and the hooks have to be in place by
    // then.
    arrange(env);
    auto body = svc.reply("c1", "n1");
    EXPECT_TRUE(body.has_value() && body->has_value());
    client::SyntheticMeshConfig cfg;
    auto doc = json::Document::parse(**body);
    EXPECT_TRUE(doc.has_value());
    EXPECT_TRUE(client::readSyntheticMeshConfigReply(doc->root(), cfg).has_value());
    if (env.edit) env.edit(cfg);
    // The clock is the case's fixed time, so the expiry cases are exact to the nanosecond, and
    // each read is counted.
    Status st = verifyControlPlaneSyntheticMeshConfig(cfg, env.id, env.settings, [&env] {
      ++env.clock_reads;
      return env.now;
    });
    // Copied to the fixture because env ends with this call.
    last_clock_reads_ = env.clock_reads;
    return st;
  }

  static authority::Ed25519Signer* key_;
  static authority::Ed25519Signer* other_;
  int last_clock_reads_ = 0;
};

authority::Ed25519Signer* VerifyMeshConfigTest::key_ = nullptr;
authority::Ed25519Signer* VerifyMeshConfigTest::other_ = nullptr;

TEST_P(VerifyMeshConfigTest, ChecksInOrder) {
  Status st = run(GetParam().arrange);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    ASSERT_FALSE(st.has_value());
    // The whole message is compared, so a case that stops at an earlier or later check than
    // intended fails.
    EXPECT_EQ(st.error().message(), GetParam().error);
  }
}

constexpr std::string_view kPrefix = "control-plane synthetic mesh config ";
// Builds the expected text for the errors that begin with the common prefix. The errors about
// forwarding flags and those that wrap a cause begin differently and are spelt out in the table.
std::string cp(std::string_view rest) { return std::string(kPrefix) + std::string(rest); }

// Edits the draft once it is signed, so the signature and the hash still describe the old content.
void after(Env& e, std::function<void(MeshConfigDraft&)> f) { e.svc.set_after_sign(std::move(f)); }
// Edits the draft before it is signed. The signature then holds for the altered payload, which is
// the way to reach the checks that follow signature verification.
void before(Env& e, std::function<void(MeshConfigDraft&)> f) {
  e.svc.set_before_sign(std::move(f));
}

// One row per check, in order, each an edit of a valid signed configuration,
// then the edge cases.
const VerifyCase kVerifyCases[] = {
    {"Valid", [](Env&) {}, ""},
    {"UnsignedAndNotRequiredPassesWhateverItHolds",
     [](Env& e) {
       // The foreign cluster would fail the cluster check, but with no authority part and no
       // "authority_required" the function returns before it compares anything.
       e.svc.set_signing(false);
       after(e, [](MeshConfigDraft& d) { member(d, "cluster_id") = "\"elsewhere\""; });
     },
     ""},
    {"RequiredButUnsigned",
     [](Env& e) {
       e.svc.set_signing(false);
       // The flag alone ends the waiver, and the missing descriptor is then the first thing found.
       after(e, [](MeshConfigDraft& d) { member(d, "authority_required") = "true"; });
     },
     cp("requires cluster authority")},
    {"NullPayloadCountsAsCarried",
     [](Env& e) {
       e.svc.set_signing(false);
       // The text "null" is not empty(), so the waiver does not apply, although the later
       // rawMessageEmpty test would treat the same text as missing.
       after(e, [](MeshConfigDraft& d) { member(d, "authority_payload") = "null"; });
     },
     cp("requires cluster authority")},
    {"DescriptorMissing",
     [](Env& e) {
       after(e, [](MeshConfigDraft& d) { MeshConfigDraft::erase(d.config, "cluster_authority"); });
     },
     cp("requires cluster authority")},
    {"SignatureMissing", [](Env& e) { after(e, [](MeshConfigDraft& d) { d.signature.reset(); }); },
     cp("requires authority payload and signature")},
    {"PayloadEmptyObjectWithSignatureNotRequired",
     [](Env& e) {
       // Clearing the flag does not bring the waiver back, because the descriptor and the
       // signature are still there. The emptied payload is then refused.
       after(e, [](MeshConfigDraft& d) {
         member(d, "authority_required") = "false";
         d.payload.clear();
       });
     },
     cp("requires authority payload and signature")},
    {"DescriptorSchema",
     [](Env& e) {
       e.edit = [](auto& c) { c.ClusterAuthority->SchemaVersion = "qim.cluster_authority.v2"; };
     },
     cp("authority schema mismatch")},
    {"DescriptorClusterNotTheIdentitys", [](Env& e) { e.id.ClusterID = "c2"; },
     cp("authority cluster mismatch")},
    {"DescriptorClusterNotTheConfigurations",
     [](Env& e) { e.edit = [](auto& c) { c.ClusterID = "c1 "; }; },
     cp("authority cluster mismatch")},
    {"DescriptorAlgorithm",
     [](Env& e) { e.edit = [](auto& c) { c.ClusterAuthority->KeyAlgorithm = "Ed25519"; }; },
     cp("authority algorithm mismatch")},
    {"SignatureFingerprint",
     [](Env& e) { e.edit = [](auto& c) { c.AuthoritySignature->KeyFingerprint += "0"; }; },
     cp("signature fingerprint mismatch")},
    {"PinnedFingerprint",
     [](Env& e) {
       // The key pin still matches; the fingerprint is simply compared first.
       e.id.ClusterAuthorityFingerprint = authority::Fingerprint(e.other.public_key());
     },
     cp("authority fingerprint mismatch")},
    {"SettingsFingerprintPinsWhenIdentitysIsBlank",
     [](Env& e) {
       // A pin of one space counts as blank, so the lookup moves on to the settings, whose
       // fingerprint belongs to the other key.
       e.id.ClusterAuthorityFingerprint = " ";
       e.settings.ClusterAuthorityFingerprint = authority::Fingerprint(e.other.public_key());
     },
     cp("authority fingerprint mismatch")},
    {"PinsAreTrimmed",
     [](Env& e) {
       // With the identity's fingerprint cleared, the settings' one is used. Both pins in play
       // have white space around them and match only because it is trimmed.
       e.id.ClusterAuthorityFingerprint.clear();
       e.id.ClusterAuthorityPublicKey = "\t" + e.id.ClusterAuthorityPublicKey + " ";
       e.settings.ClusterAuthorityFingerprint = " " + e.svc.fingerprint() + "\n";
     },
     ""},
    {"PinnedKey", [](Env& e) { e.id.ClusterAuthorityPublicKey = e.other.public_key_base64(); },
     cp("authority public key mismatch")},
    {"OtherDescriptorKeyFailsOnThePinBeforeItsBadSignature",
     [](Env& e) {
       e.id.ClusterAuthorityFingerprint.clear();
       std::string key = e.other.public_key_base64();
       // The descriptor keeps its old fingerprint and the signature still names it, so both
       // fingerprint checks pass. The key pin fails next, and the broken signature text is never
       // looked at.
       e.edit = [key](auto& c) {
         c.ClusterAuthority->PublicKey = key;
         c.AuthoritySignature->Signature = "not a signature";
       };
     },
     cp("authority public key mismatch")},
    {"WithoutPinsTheCarriedKeyIsUsed",
     [](Env& e) {
       // The settings are empty as well, so both pin comparisons are skipped and the signature is
       // verified with the descriptor's key.
       e.id.ClusterAuthorityFingerprint.clear();
       e.id.ClusterAuthorityPublicKey.clear();
     },
     ""},
    {"WithoutPinsAnotherCarriedKeyFailsTheSignature",
     [](Env& e) {
       e.id.ClusterAuthorityFingerprint.clear();
       e.id.ClusterAuthorityPublicKey.clear();
       std::string key = e.other.public_key_base64();
       std::string fp = authority::Fingerprint(e.other.public_key());
       // All three values change together so that the fingerprints agree with each other. What
       // fails is the signature itself, made by the cluster's key and verified with the other one.
       e.edit = [key, fp](auto& c) {
         c.ClusterAuthority->PublicKey = key;
         c.ClusterAuthority->PublicKeyFingerprint = fp;
         c.AuthoritySignature->KeyFingerprint = fp;
       };
     },
     "verify control-plane synthetic mesh config authority signature: invalid cluster authority "
     "signature"},
    {"SignatureChanged",
     [](Env& e) {
       // A real signature by another key over another text, so the failure comes from verification
       // and not from a malformed value.
       std::string sig = *e.other.sign_base64("something else");
       e.edit = [sig](auto& c) { c.AuthoritySignature->Signature = sig; };
     },
     "verify control-plane synthetic mesh config authority signature: invalid cluster authority "
     "signature"},
    {"PayloadChangedAfterSigning",
     [](Env& e) {
       // The payload would also fail the version check, but the signature is verified first and
       // its error is the one returned.
       after(e, [](MeshConfigDraft& d) { payload(d, "config_version") = "\"cfg-2\""; });
     },
     "verify control-plane synthetic mesh config authority signature: invalid cluster authority "
     "signature"},
    {"PayloadUndecodable",
     [](Env& e) {
       // Signed with the wrong type in place, so the signature passes and the decoder is the one
       // to refuse a string for a bool.
       before(e, [](MeshConfigDraft& d) { payload(d, "control_plane_only") = "\"yes\""; });
     },
     "decode control-plane synthetic mesh config authority payload: json: cannot unmarshal string "
     "into Go struct field controlPlaneMeshConfigAuthorityPayload.control_plane_only of type bool"},
    {"PayloadSchema",
     [](Env& e) {
       before(e, [](MeshConfigDraft& d) {
         payload(d, "schema_version") = "\"qim.cluster.mesh_config_snapshot.v2\"";
       });
     },
     cp("authority payload schema mismatch")},
    {"PayloadCluster",
     [](Env& e) { before(e, [](MeshConfigDraft& d) { payload(d, "cluster_id") = "\"c2\""; }); },
     cp("authority payload cluster mismatch")},
    {"PayloadNodeNotTheIdentitys", [](Env& e) { e.id.NodeID = "n2"; },
     cp("authority payload node mismatch")},
    {"PayloadNodeNotTheConfigurations",
     [](Env& e) { before(e, [](MeshConfigDraft& d) { member(d, "local_node_id") = "\"n9\""; }); },
     cp("authority payload node mismatch")},
    {"PayloadVersion",
     [](Env& e) {
       before(e, [](MeshConfigDraft& d) { payload(d, "config_version") = "\"cfg-0\""; });
     },
     cp("authority payload version mismatch")},
    {"PayloadFlagsBothTrue",
     [](Env& e) {
       // The valid payload has control_plane_only true and production_forwarding false, so turning
       // on the second makes both true.
       before(e, [](MeshConfigDraft& d) { payload(d, "production_forwarding") = "true"; });
     },
     "synthetic mesh config authority payload control-plane/production forwarding flags mismatch"},
    {"PayloadFlagsBothFalse",
     [](Env& e) {
       before(e, [](MeshConfigDraft& d) { payload(d, "control_plane_only") = "false"; });
     },
     "synthetic mesh config authority payload control-plane/production forwarding flags mismatch"},
    {"PayloadProductionForwardingNotTheConfigurations",
     [](Env& e) {
       // Both flags are flipped so that they stay opposite and pass the first flag check. The
       // payload then claims forwarding while the configuration has it off.
       before(e, [](MeshConfigDraft& d) {
         payload(d, "control_plane_only") = "false";
         payload(d, "production_forwarding") = "true";
       });
     },
     "synthetic mesh config authority payload production forwarding mismatch"},
    {"ExpiresAtNowIsExpired",
     [](Env& e) {
       Time now = e.now;
       // The time is captured by value because the hook runs later, inside reply(). Expiry needs a
       // time strictly after now, so equality is already expired.
       before(e, [now](MeshConfigDraft& d) { payload(d, "expires_at") = jsonTime(now); });
     },
     cp("authority payload expired")},
    {"ExpiresAtJustAfterNowPasses",
     [](Env& e) {
       // One nanosecond is the smallest step past the bound. The case also relies on the JSON time
       // keeping nanoseconds; rounding down would make it expire.
       Time later = e.now + 1ns;
       before(e, [later](MeshConfigDraft& d) { payload(d, "expires_at") = jsonTime(later); });
     },
     ""},
    {"ExpiredWhileDisabled",
     [](Env& e) {
       Time past = e.now - 1s;
       before(e, [past](MeshConfigDraft& d) {
         // Turning the configuration off does not excuse it: verification does not consult
         // "enabled".
         member(d, "enabled") = "false";
         payload(d, "expires_at") = jsonTime(past);
       });
     },
     cp("authority payload expired")},
    {"WithoutExpiresAtNeverExpires",
     [](Env& e) {
       // The key is removed before signing, so the payload decodes to the zero time, which passes
       // even with the clock at the end of year 9999.
       e.now = Time::from_civil(9999, 12, 31, 23, 59, 59, 0);
       before(e, [](MeshConfigDraft& d) { MeshConfigDraft::erase(d.payload, "expires_at"); });
     },
     ""},
    {"RouteValueChangedAfterSigning",
     [](Env& e) {
       after(e, [](MeshConfigDraft& d) {
         std::string& routes = member(d, "routes");
         // The count 11 is the length of "max_ttl":8 with its quotes, and the replacement is just
         // as long. The payload is untouched, so only the hash can reveal the change.
         routes.replace(routes.find("\"max_ttl\":8"), 11, "\"max_ttl\":9");
       });
     },
     cp("authority payload hash mismatch")},
    {"KeyAddedAfterSigning",
     [](Env& e) { after(e, [](MeshConfigDraft& d) { member(d, "added_later") = "{}"; }); },
     cp("authority payload hash mismatch")},
    {"ClusterAuthorityChangedAfterSigning",
     [](Env& e) {
       after(e, [](MeshConfigDraft& d) {
         std::string& a = member(d, "cluster_authority");
         // The status word is not compared by any check, but the descriptor belongs to the hashed
         // object, unlike the payload and the signature. The count 8 is the word active plus its
         // two quotes.
         a.replace(a.find("\"active\""), 8, "\"retired\"");
       });
     },
     cp("authority payload hash mismatch")},
    {"ConfigSHA256OfAnotherConfiguration",
     [](Env& e) {
       before(e, [](MeshConfigDraft& d) {
         // Sixty-four digits have the length of a real SHA-256 in hexadecimal, so the refusal
         // comes from the value and not from its shape.
         payload(d, "config_sha256") = "\"" + std::string(64, '0') + "\"";
       });
     },
     cp("authority payload hash mismatch")},
    {"SignatureTimeChangedAfterSigning",
     [](Env& e) {
       // Passes because the signing time lies inside the signature object, which the hash leaves
       // out, and is not among the four fields handed to the signature verification.
       after(e, [](MeshConfigDraft& d) { d.signature->SignedAt = Time::from_unix(1); });
     },
     ""},
    {"NumberTooLargeToHash",
     [](Env& e) { after(e, [](MeshConfigDraft& d) { member(d, "huge") = "1e999"; }); },
     "hash raw control-plane synthetic mesh config authority payload: invalid cluster authority "
     "payload: invalid json: number 1e999 is too large for a double"},
};

INSTANTIATE_TEST_SUITE_P(Checks, VerifyMeshConfigTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return info.param.name; });

// Can use the parameterised fixture as a plain one because run() never calls GetParam(). The valid
// payload has an expiry and costs one read; the node mismatch returns before the expiry check and
// costs none.
TEST_F(VerifyMeshConfigTest, ClockIsReadOnlyByTheExpiryCheck) {
  ASSERT_TRUE(run([](Env&) {}).has_value());
  EXPECT_EQ(last_clock_reads_, 1);
  ASSERT_FALSE(run([](Env& e) { e.id.NodeID = "n2"; }).has_value());
  EXPECT_EQ(last_clock_reads_, 0);
}

TEST(MeshConfigAuthorityHashTest, CanonicalOverTheReceivedObjectWithoutPayloadAndSignature) {
  auto hash = [](std::string_view object) {
    client::SyntheticMeshConfig c;
    EXPECT_TRUE(c.UnmarshalJSON(object).has_value()) << object;
    return syntheticMeshConfigAuthorityHash(c);
  };
  const std::string base = R"({"enabled":true,"cluster_id":"c1","routes":[{"route_id":"r1"}]})";
  auto h = hash(base);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 64u);
  // The base text has neither excluded key, so hashing it directly must give the same result as
  // hashing the text rebuilt from its members.
  EXPECT_EQ(*h, *authority::HashRaw(base));
  // White space, key order and the two excluded keys do not count.
  EXPECT_EQ(*hash("{\n  \"routes\": [ {\"route_id\": \"r1\"} ],\n  \"cluster_id\": \"c1\",\n"
                  "  \"enabled\": true,\n  \"authority_payload\": {\"a\": 1},\n"
                  "  \"authority_signature\": {\"signature\": \"x\"}\n}"),
            *h);
  // Any other key counts, unknown ones and ones spelt in another case included.
  for (
      std::string_view changed :
      {R"({"enabled":true,"cluster_id":"c1","routes":[{"route_id":"r2"}]})",
       R"({"enabled":true,"cluster_id":"c1","routes":[{"route_id":"r1"}],"x":null})",
       R"({"enabled":true,"cluster_id":"c1","routes":[{"route_id":"r1"}],"Authority_Payload":1})",
       R"({"enabled":true,"cluster_id":"c1","routes":[{"route_id":"r1"}],"cluster_authority":{}})"}) {
    // The four texts differ from the base by a nested value, an unknown key holding null, a key in
    // another letter case, and an empty descriptor. Even a null member has to count.
    EXPECT_NE(*hash(changed), *h) << changed;
  }
}

TEST(MeshConfigAuthorityHashTest, RecordBuiltInMemoryHashesItsEncodingAsTheDevControlPlaneDoes) {
  auto key = *authority::Ed25519Signer::generate();
  devcp::MeshConfigService svc(key);
  ASSERT_TRUE(svc.set_config("c1", "n1", *json::marshal(baseConfig())).has_value());
  auto body = svc.reply("c1", "n1");
  ASSERT_TRUE(body.has_value() && body->has_value());
  client::SyntheticMeshConfig received;
  ASSERT_TRUE(client::readSyntheticMeshConfigReply(json::Document::parse(**body)->root(), received)
                  .has_value());
  client::SyntheticMeshConfig built = received;
  // Without Raw the hash is taken from the encoded record. Verification still succeeds, so that
  // encoding must give the same canonical form as the text that was signed.
  built.Raw = {};
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  EXPECT_TRUE(verifyControlPlaneSyntheticMeshConfig(built, id, {}).has_value());
  // Each of these spellings satisfies rawMessageEmpty and must take the encoding path. Were "{}"
  // hashed as received text, the result would be that of an empty object.
  for (std::string_view empty : {"", " null ", "{}"}) {
    built.Raw = json::Raw(std::string(empty));
    EXPECT_EQ(*syntheticMeshConfigAuthorityHash(built),
              *syntheticMeshConfigAuthorityHash(received));
  }
  // The in-memory form leaves the payload and signature out, whatever they hold.
  built.AuthorityPayload = json::Raw("{\"other\": true}");
  built.AuthoritySignature->Signature = "changed";
  built.Raw = {};
  EXPECT_EQ(*syntheticMeshConfigAuthorityHash(built), *syntheticMeshConfigAuthorityHash(received));
}

TEST(MeshConfigAuthorityHashTest, ErrorsNameWhatFailed) {
  struct Case {
    std::string raw, error;
  };
  // The three inputs fail at successive steps: the array parses but is not an object, the cut-off
  // text does not parse, and 1e400 survives the rebuild and is refused only when it is hashed.
  const Case cases[] = {
      {"[1]",
       "decode raw control-plane synthetic mesh config for authority hash: json: cannot unmarshal "
       "array into Go value of type map[string]json.RawMessage"},
      {"{\"a\":",
       "decode raw control-plane synthetic mesh config for authority hash: unexpected end "
       "of JSON input"},
      {R"({"a": 1e400})",
       "hash raw control-plane synthetic mesh config authority payload: invalid cluster authority "
       "payload: invalid json: number 1e400 is too large for a double"},
  };
  for (const Case& c : cases) {
    client::SyntheticMeshConfig cfg;
    // Raw is set directly, without the client's decoder, so that the malformed text reaches the
    // hash function itself.
    cfg.Raw = json::Raw(c.raw);
    auto h = syntheticMeshConfigAuthorityHash(cfg);
    ASSERT_FALSE(h.has_value()) << c.raw;
    EXPECT_EQ(h.error().message(), c.error);
  }
  client::SyntheticMeshConfig built;
  // Raw is empty in this record, so the hash has to encode it, and the invalid metadata makes that
  // encoding fail.
  built.RecoverySeeds.push_back({.NodeID = "n2", .Metadata = json::Raw("{not json")});
  auto h = syntheticMeshConfigAuthorityHash(built);
  ASSERT_FALSE(h.has_value());
  // Only the beginning is compared, which leaves the wording of the underlying parse error open.
  EXPECT_TRUE(h.error().message().starts_with(
      "marshal control-plane synthetic mesh config for authority hash: json: error calling "
      "MarshalJSON for type json.RawMessage: "))
      << h.error().message();
}

TEST(MeshConfigAuthorityHostileTest, HostileRepliesEndInClearErrors) {
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // A body that decodes must carry an authority part or "authority_required", or the waiver would
  // accept it and the assertion below would fail. The last two have neither and count on the
  // decoder to refuse a string for "enabled" and an object for "routes".
  const std::string bodies[] = {
      R"({"synthetic_mesh_config": {"authority_required": true, "unknown": )" + deep + "}}",
      R"({"synthetic_mesh_config": {"authority_payload": )" + deep + "}}",
      R"({"synthetic_mesh_config": {"cluster_authority": {}, "authority_signature": {},
          "authority_payload": {"expires_at": 1e999}}})",
      R"({"synthetic_mesh_config": {"cluster_authority": {"schema_version": "qim.cluster_authority.v1",
          "cluster_id": "c1", "key_algorithm": "ed25519", "public_key": "\u0000\ud800",
          "public_key_fingerprint": ""}, "authority_signature": {"key_fingerprint": ""},
          "authority_payload": {"a": "\xff\xfe"}}})",
      R"({"synthetic_mesh_config": {"authority_payload": "\xff", "huge": 1e999999}})",
      R"({"synthetic_mesh_config": {"enabled": "yes"}})",
      R"({"synthetic_mesh_config": {"routes": {"max_ttl": 99999999999999999999}}})",
  };
  for (const std::string& body : bodies) {
    auto doc = json::Document::parse(body);
    // A refusal by the parser or the decoder is a good outcome too, so the loop moves on. Only
    // bodies that pass both have to be refused by verification.
    if (!doc) continue;
    client::SyntheticMeshConfig cfg;
    if (!client::readSyntheticMeshConfigReply(doc->root(), cfg)) continue;
    Status st = verifyControlPlaneSyntheticMeshConfig(cfg, id, {});
    // Cut to 120 characters because the nested bodies hold 10000 brackets.
    ASSERT_FALSE(st.has_value()) << body.substr(0, 120);
    EXPECT_FALSE(st.error().message().empty());
    (void)syntheticMeshConfigAuthorityHash(cfg);
  }
}

}  // namespace
}  // namespace qim::node_agent
