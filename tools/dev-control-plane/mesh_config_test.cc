/*
 * Runs MeshConfigService behind a real ControlPlane and reads its replies over HTTP. The fixture
 * starts the server, registers the service with a generated key and stores one configuration for
 * node n1. The first test recomputes the hash and verifies the signature from the received bytes
 * alone; the second covers unsigned replies, an unknown node, a queued answer and refused
 * configurations.
 */
#include "tools/dev-control-plane/mesh_config.h"

#include <gtest/gtest.h>

#include "internal/authority/canonical_json.h"
#include "internal/authority/signature.h"
#include "internal/platform/crypto.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

// "authority_required" is false here so that the tests can tell the two modes apart: signing turns
// it to true, and an unsigned reply leaves it as it is.
constexpr std::string_view kConfig =
    R"({"enabled":true,"cluster_id":"c1","local_node_id":"n1","config_version":"v7",)"
    R"("authority_required":false,"routes":[{"route_id":"r1"}],"production_forwarding":false})";

class MeshConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start({});
    // Must be a fatal check, as the next line dereferences the result.
    ASSERT_TRUE(started) << started.error().message();
    cp_ = std::move(*started);
    svc_ = std::make_unique<MeshConfigService>(*authority::Ed25519Signer::generate());
    ASSERT_TRUE(svc_->register_routes(*cp_));
    ASSERT_TRUE(svc_->set_config("c1", "n1", kConfig));
  }
  Result<hc::Response> get(const std::string& node) {
    return client_.send(Context::background(), {.method = "GET",
                                                .url = cp_->base_url() + "/clusters/c1/nodes/" +
                                                       node + "/mesh/synthetic-config"});
  }
  // The configuration object of a reply.
  static json::Value object(const json::Document& doc) {
    return *doc.root().find("synthetic_mesh_config");
  }

  // The service outlives the server whose route calls it.
  std::unique_ptr<MeshConfigService> svc_;
  std::unique_ptr<ControlPlane> cp_;
  hc::Client client_{{.timeout = 20s}};
};

TEST_F(MeshConfigServiceTest, ServesASignedSnapshotReorderedAndReindented) {
  auto r = get("n1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200);
  auto doc = json::Document::parse(r->body, {.strict = true});
  ASSERT_TRUE(doc) << doc.error().message();
  json::Value cfg = object(*doc);
  ASSERT_EQ(cfg.kind(), json::Kind::Object);
  // The signature is appended last and the members are sent in reverse, so it has to come first.
  EXPECT_EQ((*cfg.members().begin()).name(), "authority_signature");
  EXPECT_NE(cfg.raw().find("\n    \"production_forwarding\": false"), std::string_view::npos);
  EXPECT_EQ(cfg.find("authority_required")->raw(), "true");

  // The snapshot names the node and the canonical hash of the object
  // without payload and signature; the bytes as sent hash differently.
  json::Value payload = *cfg.find("authority_payload");
  // Rebuilds the object from the raw texts in the order received, which is the reverse of the
  // order the service hashed. The hashes can agree only because HashRaw canonicalises.
  std::string without = "{";
  for (const json::Member& m : cfg.members()) {
    if (m.name() == "authority_payload" || m.name() == "authority_signature") continue;
    if (without.size() > 1) without += ",";
    without += std::string(m.key.raw()) + ":" + std::string(m.value.raw());
  }
  without += "}";
  const std::string hash = *authority::HashRaw(without);
  EXPECT_EQ(*payload.find("config_sha256")->as_string(), hash);
  EXPECT_NE(crypto::sha256_hex(cfg.raw()), hash);
  EXPECT_EQ(*payload.find("local_node_id")->as_string(), "n1");
  EXPECT_EQ(*payload.find("config_version")->as_string(), "v7");
  // Follows from "production_forwarding" being false in the stored object.
  EXPECT_EQ(payload.find("control_plane_only")->raw(), "true");

  // The signature covers the payload's canonical form with the cluster key.
  client::ClusterSignature sig;
  ASSERT_TRUE(json::decode(*cfg.find("authority_signature"), sig));
  EXPECT_TRUE(
      authority::VerifyRaw(svc_->key().public_key_base64(), payload.raw(),
                           {sig.SchemaVersion, sig.Algorithm, sig.KeyFingerprint, sig.Signature}));
  EXPECT_EQ(sig.KeyFingerprint, svc_->fingerprint());
}

TEST_F(MeshConfigServiceTest, UnsignedUnknownAndSteered) {
  svc_->set_signing(false);
  auto plain = get("n1");
  ASSERT_TRUE(plain);
  auto doc = json::Document::parse(plain->body);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(object(*doc).find("authority_payload").has_value());
  EXPECT_EQ(object(*doc).find("authority_required")->raw(), "false");

  auto unknown = get("n2");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // The queued answer takes the place of the service's reply, although n1 has a configuration.
  cp_->push_answer(std::string(MeshConfigRoute), {.status = 503});
  auto steered = get("n1");
  ASSERT_TRUE(steered);
  EXPECT_EQ(steered->status, 503);
  // The 404 and the queued 503 are recorded as calls along with the unsigned reply, which makes
  // three.
  EXPECT_EQ(cp_->calls(MeshConfigRoute).size(), 3u);

  // The first text is valid JSON but not an object; the second does not parse.
  EXPECT_FALSE(svc_->set_config("c1", "n1", "[1]"));
  EXPECT_FALSE(svc_->set_config("c1", "n1", "{"));
}

}  // namespace
}  // namespace qim::devcp
