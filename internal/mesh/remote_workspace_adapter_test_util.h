// Test fixture of the adapter-session API: the probe sink behind a real mesh
// HTTP server on loopback, and probes through the service-channel route with
// leases signed by the dev control plane's service-channel key.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "internal/mesh/http_surface_test_util.h"
#include "internal/workspace/remote_workspace_probe_sink.h"
#include "tools/dev-control-plane/service_channels.h"

namespace qim::mesh::testing {

// Ends in a slash, so an adapter session id is appended directly, as mailbox() does.
inline const std::string kSessions = "/mesh/v1/remote-workspace/adapter-sessions/";

// Builds a batch of identical display frames whose classes match the lease and path used below. A
// count of 0 gives an empty list and 33 is one over the route's limit; both are refused with 400.
inline std::string probeBody(int frames = 1) {
  std::string list;
  for (int i = 0; i < frames; ++i) {
    list += std::string(list.empty() ? "" : ",") +
            R"({"channel":"display","direction":"adapter_to_client"})";
  }
  return R"({"schema_version":"qim.remote_workspace_frame_batch.v1","probe_only":true,)"
         R"("service_class":"remote_workspace","channel_class":"interactive",)"
         R"("adapter_contract_id":"contract-7","frames":[)" +
         list + "]}";
}

// Returns the raw JSON text of a top-level value, so a string keeps its quotes: the value abc
// comes back as five characters. The two bracketed markers tell an unreadable body from a missing
// key.
inline std::string field(const std::string& body, std::string_view key) {
  auto doc = json::Document::parse(body);
  if (!doc) return "<not json>";
  auto v = doc->root().find(key);
  return v ? std::string(v->raw()) : std::string("<absent>");
}

class AdapterSessionAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = authority::Ed25519Signer::generate();
    ASSERT_TRUE(k);
    channels.emplace(*k);
    start();
  }
  // May be called again for an empty sink: the old loopback goes before the sink is replaced,
  // while the signing service and cached leases stay, so earlier leases still match the served
  // public key.
  void start() {
    loop.reset();
    sink = NewRemoteWorkspaceFrameProbeSink();
    loop = std::make_unique<Loopback>(server().Handler());
  }
  // Needs channels and sink to be set already, which is why SetUp fills channels before it calls
  // start().
  Server server() {
    return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                  .RemoteWorkspaceFrameSink = sink,
                  .VPNPacketIngress = std::make_shared<RecordingIngress>(),
                  .ClusterAuthorityPublicKey = channels->key().public_key_base64()};
  }
  hc::Headers lease(const std::string& resource) {
    // Held while issuing too, so probes running at the same time for one resource share a single
    // lease.
    std::lock_guard lk(mu);
    auto it = leases.find(resource);
    if (it != leases.end()) return it->second;
    // The cluster, channel, node and class here must agree with server() and probePath(), or the
    // probe is not admitted.
    auto issued = channels->issue({.cluster_id = "c1",
                                   .channel_id = "ch1",
                                   .resource_id = resource,
                                   .service_class = "remote_workspace",
                                   .allowed_channels = {"interactive"},
                                   .entry_node_id = "n1"});
    EXPECT_TRUE(issued) << issued.error().message();
    hc::Headers h = {{"X-QIM-Service-Channel-Token", issued->token},
                     {"X-QIM-Service-Channel-Authority-Payload", issued->payload_header},
                     {"X-QIM-Service-Channel-Authority-Signature", issued->signature_header}};
    leases.emplace(resource, h);
    return h;
  }
  std::string probePath(const std::string& resource) const {
    return "/api/v1/clusters/c1/fabric/service-channels/ch1/remote-workspaces/" + resource +
           "/streams/interactive";
  }
  // Posts one probe; the adapter session id of the reply.
  std::string probe(const std::string& resource = "rw1", int frames = 1) {
    auto r = call("POST", loop->url(probePath(resource)), lease(resource), probeBody(frames));
    EXPECT_EQ(r.status, 202) << r.body;
    std::string id = field(r.body, "adapter_session_id");
    // Takes off the quotes that field() leaves around the id.
    return id.size() > 2 ? id.substr(1, id.size() - 2) : id;
  }
  hc::Response get(const std::string& target) { return call("GET", loop->url(target)); }
  std::string mailbox(const std::string& id, const std::string& query = "") {
    return kSessions + id + "/mailbox" + (query.empty() ? "" : "?" + query);
  }
  // Gives JSON text as well, so a string value is compared with its quotes.
  std::string reportValue(std::string_view key) {
    auto report = sink->Report(Time{});
    auto it = report.find(std::string(key));
    return it == report.end() ? "<absent>" : std::string(it->second.json());
  }

  std::mutex mu;
  std::map<std::string, hc::Headers> leases;
  std::optional<devcp::ServiceChannelService> channels;
  std::shared_ptr<RemoteWorkspaceFrameProbeSink> sink;
  // Declared last and so destroyed first, before the sink and the signing service its server was
  // built from.
  std::unique_ptr<Loopback> loop;
};

}  // namespace qim::mesh::testing
