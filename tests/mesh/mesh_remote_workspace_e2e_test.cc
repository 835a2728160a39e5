// The remote-workspace adapter sink in a running agent: probes through the
// service-channel route with a lease signed by the control plane, the
// adapter-session API over real HTTP, the sink report in telemetry, the same
// sessions after a configuration refresh and none after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/mesh/mesh_agents.h"

namespace qim::mesh_e2e {
namespace {

using njson = nlohmann::json;
namespace hc = platform::httpclient;

const std::string kSessions = "/mesh/v1/remote-workspace/adapter-sessions/";
const std::string kChannel = "rw-ch-1";
const std::string kResource = "rw-e2e-1";

std::string probe_body() {
  return R"({"schema_version":"qim.remote_workspace_frame_batch.v1","probe_only":true,)"
         R"("service_class":"remote_workspace","channel_class":"interactive",)"
         R"("adapter_contract_id":"contract-e2e","frames":[)"
         R"({"channel":"display","direction":"adapter_to_client"}]})";
}

std::string probe_path() {
  return "/api/v1/clusters/" + kCluster + "/fabric/service-channels/" + kChannel +
         "/remote-workspaces/" + kResource + "/streams/interactive";
}

njson parse(const std::string& body) { return njson::parse(body, nullptr, false); }

class RemoteWorkspaceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mesh.error()) << mesh.error()->message();
    start_agent();
  }
  void start_agent() {
    auto a = mesh.start("a");
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(mesh.wait_reported("a")) << mesh.logs();
    ASSERT_TRUE(mesh.wait_listening("a")) << mesh.logs();
  }
  // Posts one probe with a fresh lease for this node; the reply.
  hc::Response probe() {
    auto issued = mesh.service_channels().issue({.cluster_id = kCluster,
                                                 .channel_id = kChannel,
                                                 .resource_id = kResource,
                                                 .service_class = "remote_workspace",
                                                 .allowed_channels = {"interactive"},
                                                 .entry_node_id = mesh.node_id("a")});
    EXPECT_TRUE(issued) << issued.error().message();
    if (!issued) return {};
    auto r = mesh.request(
        "a",
        {.method = "POST",
         .headers = {{"Content-Type", "application/json"},
                     {"X-QIM-Service-Channel-Token", issued->token},
                     {"X-QIM-Service-Channel-Authority-Payload", issued->payload_header},
                     {"X-QIM-Service-Channel-Authority-Signature", issued->signature_header}},
         .body = probe_body()},
        probe_path());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : hc::Response{};
  }
  hc::Response get(const std::string& target) {
    auto r = mesh.request("a", {.method = "GET"}, target);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : hc::Response{};
  }
  // The session ids of the session list.
  std::vector<std::string> listed_sessions() {
    auto r = get(kSessions);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    njson list = parse(r.body);
    if (!list.is_object() || !list["sessions"].is_array()) return ids;
    for (const auto& s : list["sessions"]) ids.push_back(s.value("adapter_session_id", ""));
    return ids;
  }
  // The sink report of the agent's latest telemetry that has one, or null.
  njson telemetry_sink_report() {
    const auto calls = mesh.control_plane().calls("telemetry");
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      njson body = parse(it->body);
      if (body.is_discarded()) continue;
      for (const njson* p : {&body, body.contains("payload") ? &body["payload"] : nullptr}) {
        if (p && p->is_object() && p->contains("remote_workspace_adapter_sink_report"))
          return (*p)["remote_workspace_adapter_sink_report"];
      }
    }
    return nullptr;
  }

  // Re-applications of a reloaded configuration the agent logged so far.
  size_t applied_refreshes() {
    const std::string log = mesh.agent("a").log();
    size_t n = 0;
    for (std::string_view line :
         {"mesh synthetic config refreshed:", "mesh route-health feedback refresh succeeded:"}) {
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    }
    return n;
  }

  MeshAgents mesh{{"a"}};
};

TEST_F(RemoteWorkspaceE2ETest, ProbesReachTheAdapterAPIAndTheSinkOutlivesARefresh) {
  hc::Response r = probe();
  ASSERT_EQ(r.status, 202) << r.body << mesh.logs();
  njson reply = parse(r.body);
  ASSERT_TRUE(reply.is_object()) << r.body;
  ASSERT_TRUE(reply.contains("adapter_delivery")) << r.body;
  const std::string id = reply.value("adapter_session_id", "");
  ASSERT_FALSE(id.empty()) << r.body;

  EXPECT_EQ(listed_sessions(), std::vector<std::string>{id});

  // The mailbox holds the batch's event; drained, it is empty and a wait
  // runs out.
  r = get(kSessions + id + "/mailbox?drain=true");
  ASSERT_EQ(r.status, 200) << r.body;
  njson box = parse(r.body);
  ASSERT_TRUE(box["events"].is_array()) << r.body;
  ASSERT_EQ(box["events"].size(), 1u) << r.body;
  EXPECT_EQ(box["events"][0].value("adapter_session_id", ""), id);

  const auto t0 = std::chrono::steady_clock::now();
  r = get(kSessions + id + "/mailbox?wait_ms=100");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_EQ(r.status, 200) << r.body;
  box = parse(r.body);
  EXPECT_EQ(box.value("waited", false), true) << r.body;
  EXPECT_EQ(box.value("wait_timeout", false), true) << r.body;

  // Telemetry carries the sink report with its readiness.
  njson report;
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    report = telemetry_sink_report();
    if (report.is_object() && report.value("delivery_count", 0) >= 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(report.is_object()) << mesh.logs();
  EXPECT_TRUE(report.contains("adapter_runtime_readiness")) << report.dump();

  // A re-applied configuration installs a new server record over the same
  // sink. Alone in its mesh the node finds its routes failing, so its
  // route-health gate reloads and re-applies every few seconds.
  const size_t refreshes = applied_refreshes();
  const auto refreshed_by = std::chrono::steady_clock::now() + kBound;
  while (applied_refreshes() == refreshes && std::chrono::steady_clock::now() < refreshed_by)
    std::this_thread::sleep_for(100ms);
  ASSERT_GT(applied_refreshes(), refreshes) << mesh.logs();
  EXPECT_EQ(listed_sessions(), std::vector<std::string>{id});
  r = probe();
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(parse(r.body).value("adapter_session_id", ""), id);
  r = get(kSessions + id + "/mailbox");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body)["events"].size(), 1u) << r.body;
}

TEST_F(RemoteWorkspaceE2ETest, AfterARestartResumeFindsNoSession) {
  hc::Response r = probe();
  ASSERT_EQ(r.status, 202) << r.body << mesh.logs();
  const std::string id = parse(r.body).value("adapter_session_id", "");
  ASSERT_FALSE(id.empty()) << r.body;
  r = get(kSessions + id + "/mailbox?consumer_id=adapter&ack_sequence=1");
  ASSERT_EQ(r.status, 200) << r.body;

  ASSERT_TRUE(mesh.agent("a").process->signal(SIGTERM));
  mesh.agent("a").process->wait(kBound);
  start_agent();

  r = get(kSessions + id + "/mailbox?consumer_id=adapter&resume_from=ack");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, "remote workspace adapter session not found\n");
  EXPECT_TRUE(listed_sessions().empty());
}

}  // namespace
}  // namespace qim::mesh_e2e
