// The workload status step against the dev control plane.
#include "internal/node/heartbeat/workload_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/workspace/remote_workspace_probe_sink.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::node_agent {
namespace {

// A mesh state that only holds (or lacks) the remote-workspace sink.
class SinkOnlyMesh : public HeartbeatMeshState {
 public:
  // Public and filled by default; a test resets it to get a mesh state without a sink.
  std::shared_ptr<mesh::RemoteWorkspaceFrameProbeSink> sink =
      mesh::NewRemoteWorkspaceFrameProbeSink();
  // Counts the reports taken, so a test can tell one shared report from several equal ones. It is
  // mutable because the interface method is const.
  mutable int reports = 0;

  std::optional<json::Any> remoteWorkspaceSinkReport(const Time& now) const override {
    // Returns before the count goes up, so only reports really made are counted.
    if (!sink) return std::nullopt;
    ++reports;
    return json::Any::of(sink->Report(now));
  }
  // The workload status step calls none of the overrides from here on. They give empty answers
  // only so that the class can be instantiated.
  std::optional<config::Config> listenerRuntimeConfig() const override { return std::nullopt; }
  std::optional<ListenerReport> listenerReport() const override { return std::nullopt; }
  bool hasPeerCache() const override { return false; }
  bool hasConfigLoadError() const override { return false; }
  bool productionForwardingEnabled() const override { return false; }
  json::Any outboundSessionReport(const config::Config&, const state::Identity&,
                                  const Time&) const override {
    return {};
  }
  std::optional<json::Any> accessReport(const Time&) const override { return std::nullopt; }
  json::Any fabricRuntimeReport(const config::Config&, const state::Identity&,
                                const Time&) const override {
    return {};
  }
  QUICFabricEndpoint quicFabricEndpoint() const override { return {}; }
  std::optional<json::Any> fabricSessionPeersSnapshot() const override { return std::nullopt; }
  std::optional<VPNQUICTransport> vpnQUICTransport(size_t) const override { return std::nullopt; }
  std::optional<json::Any> dialStatsReport(const Time&) const override { return std::nullopt; }
  std::optional<json::Any> flowPressureReport(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<json::Any> endpointHealthReport(const Time&, size_t) const override {
    return std::nullopt;
  }
  json::Any peerRecoveryReport(const Time&) const override { return {}; }
  json::Any peerConnectionIntentReport(const Time&) const override { return {}; }
  json::Any peerConnectionManagerReport(const Time&) const override { return {}; }
  json::Any rendezvousLeaseReport(const Time&, const state::Identity&) const override { return {}; }
  json::Any routePathDecisionReport(const Time&) const override { return {}; }
  json::Any routeGenerationReport(const Time&) const override { return {}; }
  json::Any routeHealthConfigReport(const Time&) const override { return {}; }
  json::Any routeHealthFeedbackRefreshReport(const Time&) const override { return {}; }
  bool hasServiceChannelRuntime() const override { return false; }
  json::Any serviceChannelRuntimeReport(const config::Config&, const state::Identity&,
                                        const Time&) const override {
    return {};
  }
};

// Returns the raw JSON of a value, so strings keep their quotes and an object can be passed in
// again to go one level deeper. The two markers in angle brackets are not JSON. An outer
// "<absent>" therefore proves that the inner object was there; had it been missing, the outer call
// would give "<not json>".
std::string field(std::string_view body, std::string_view key) {
  auto doc = json::Document::parse(body);
  if (!doc) return "<not json>";
  auto v = doc->root().find(key);
  return v ? std::string(v->raw()) : "<absent>";
}

class WorkloadStatusTest : public ::testing::Test {
 protected:
  // The client needs the base URL, which exists only once the control plane has started; hence the
  // order here and the optional client. A failed assertion here keeps the test body from running.
  void SetUp() override {
    auto started = devcp::ControlPlane::start({});
    ASSERT_TRUE(started) << started.error().message();
    cp = std::move(*started);
    ASSERT_TRUE(devcp::register_core_routes(*cp));
    api.emplace(cp->base_url());
  }
  // The list is pasted into the body unescaped, so it must be the text of a JSON array.
  void desire(std::string list) {
    cp->set_answer("desired_workloads", {.body = "{\"desired_workloads\":" + list + "}"});
  }
  Status run(const supervisor::Supervisor& sup, const HeartbeatMeshState* mesh) {
    // Copies each log line into a string, since the view is only good for the length of the call.
    return reportWorkloadStatus(Context::background(), *api, sup, mesh, id,
                                [this](std::string_view line) { log.emplace_back(line); });
  }

  std::unique_ptr<devcp::ControlPlane> cp;
  std::optional<client::Client> api;
  state::Identity id = [] {
    state::Identity i;
    i.NodeID = "n1";
    i.ClusterID = "c1";
    return i;
  }();
  std::vector<std::string> log;
};

TEST_F(WorkloadStatusTest, EachDesiredWorkloadGetsItsStatus) {
  // The second service type has spaces around it, and its probe flag is the string "TRUE" instead
  // of a boolean; both must still count as an "rdp-worker" with the probe on.
  desire(
      R"([{"service_type":"core-mesh","desired_state":"enabled","runtime_mode":"native"},)"
      R"({"service_type":" rdp-worker ","desired_state":"enabled","config":{"adapter_contract_probe":"TRUE"}},)"
      R"({"service_type":"printer","desired_state":"enabled"}])");
  SinkOnlyMesh mesh;
  ASSERT_TRUE(run(supervisor::StubSupervisor{}, &mesh));
  auto posts = cp->calls("workload_status");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].raw_path, "/api/v1/clusters/c1/nodes/n1/workloads/core-mesh/status");
  // The spaces are trimmed only for the comparison with "rdp-worker". The path carries the type as
  // received, with each space escaped as %20.
  EXPECT_EQ(posts[1].raw_path, "/api/v1/clusters/c1/nodes/n1/workloads/%20rdp-worker%20/status");
  EXPECT_EQ(field(posts[0].body, "reported_state"), "\"running\"");
  EXPECT_EQ(field(posts[1].body, "reported_state"), "\"running\"");
  // "printer" is enabled but has no runtime in the stub supervisor, so it is "degraded" and not
  // "running", with the reason checked below.
  EXPECT_EQ(field(posts[2].body, "reported_state"), "\"degraded\"");
  // The stub supervisor was made without arguments, so this is its default version.
  EXPECT_EQ(field(posts[1].body, "version"), "\"0.2.294-relaycertpin\"");
  auto payload = [&](std::size_t i) { return field(posts[i].body, "status_payload"); };
  EXPECT_EQ(field(payload(1), "reason"), "\"remote_workspace_adapter_contract_probe_ready\"");
  EXPECT_EQ(field(payload(2), "reason"), "\"service_runtime_not_implemented\"");
  // "core-mesh" has a payload but no sink report, though a mesh state with a sink is present.
  EXPECT_EQ(field(payload(0), "remote_workspace_adapter_sink"), "<absent>");
  EXPECT_EQ(field(field(payload(1), "remote_workspace_adapter_sink"), "schema_version"),
            "\"qim.remote_workspace_adapter_sink_report.v1\"");
  EXPECT_EQ(log, std::vector<std::string>{"workload status reported: count=3"});
}

TEST_F(WorkloadStatusTest, AFailedPostEndsThePass) {
  desire(
      R"([{"service_type":"a","desired_state":"enabled"},{"service_type":"b"},{"service_type":"c"}])");
  // The queued answers are used up one per post: the first status is accepted, the second gets
  // 503, and the third must not be sent.
  cp->push_answer("workload_status", {.status = 202});
  cp->push_answer("workload_status", {.status = 503});
  auto st = run(supervisor::StubSupervisor{}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backend returned status 503");
  EXPECT_EQ(cp->calls("workload_status").size(), 2u);
  // The log line is written after the last post, so a round that breaks off leaves none, even with
  // one status already accepted.
  EXPECT_TRUE(log.empty());

  // Forgets the two posts above, so the next checks see only the calls of their own round.
  cp->clear_calls();
  // A failed fetch ends the step before the supervisor is asked, so there is nothing to post.
  cp->set_answer("desired_workloads", {.status = 500});
  EXPECT_FALSE(run(supervisor::StubSupervisor{}, nullptr));
  EXPECT_TRUE(cp->calls("workload_status").empty());

  // An empty list is a success, but with no status posted there is no log line either.
  desire("[]");
  ASSERT_TRUE(run(supervisor::StubSupervisor{}, nullptr));
  EXPECT_TRUE(cp->calls("workload_status").empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(WorkloadStatusTest, RdpWorkersShareOneReportAndNeedAMeshState) {
  desire(
      R"([{"service_type":"rdp-worker","desired_state":"enabled","config":{"adapter_contract_probe":true}},)"
      R"({"service_type":"rdp-worker"},{"service_type":"core-mesh","desired_state":"enabled"}])");
  SinkOnlyMesh mesh;
  ASSERT_TRUE(run(supervisor::StubSupervisor{}, &mesh));
  // Two workers but one report taken, which is why the two texts compared below can be equal at
  // all.
  EXPECT_EQ(mesh.reports, 1);
  auto posts = cp->calls("workload_status");
  ASSERT_EQ(posts.size(), 3u);
  const std::string first =
      field(field(posts[0].body, "status_payload"), "remote_workspace_adapter_sink");
  const std::string second =
      field(field(posts[1].body, "status_payload"), "remote_workspace_adapter_sink");
  EXPECT_EQ(first, second);
  EXPECT_NE(first, "<absent>");
  // The second worker has no desired state and counts as "stopped", yet it gets the sink report:
  // only the service type decides.
  EXPECT_EQ(field(posts[1].body, "reported_state"), "\"stopped\"");

  cp->clear_calls();
  ASSERT_TRUE(run(supervisor::StubSupervisor{}, nullptr));
  for (const auto& c : cp->calls("workload_status"))
    EXPECT_EQ(field(field(c.body, "status_payload"), "remote_workspace_adapter_sink"), "<absent>");
  SinkOnlyMesh sinkless;
  // Now the mesh state is there but gives no report, so enrichment ends at the first worker and
  // the posts go out without the key.
  sinkless.sink.reset();
  cp->clear_calls();
  ASSERT_TRUE(run(supervisor::StubSupervisor{}, &sinkless));
  for (const auto& c : cp->calls("workload_status"))
    EXPECT_EQ(field(field(c.body, "status_payload"), "remote_workspace_adapter_sink"), "<absent>");
}

// The real-adapter settings name a shell that would leave a marker: nothing
// runs, and none of their text leaves the node.
TEST_F(WorkloadStatusTest, RealAdapterSettingsAreNeverRun) {
  // The process id in the name keeps test runs at the same time from seeing each other's marker.
  const auto marker = std::filesystem::temp_directory_path() /
                      ("qim-real-adapter-marker-" + std::to_string(::getpid()));
  // Removes a leftover from an earlier process with the same id, which would look like a command
  // that ran.
  std::filesystem::remove(marker);
  // If the supervisor ran this command, the shell would create the marker file; the argument text
  // and the working directory also hold words to search for in the posts.
  supervisor::StubSupervisor sup("0.2.294-relaycertpin",
                                 {.EnabledRequested = true,
                                  .Command = "/bin/sh",
                                  .ArgsJSON = "[\"-c\",\"touch " + marker.string() + "\"]",
                                  .WorkDir = "/tmp/qim-secret-workdir"});
  // One worker asks for the contract probe and the other for real adapter supervision, so both
  // ways through the supervisor are tried with the same settings.
  desire(
      R"([{"service_type":"rdp-worker","desired_state":"enabled","config":{"adapter_contract_probe":true}},)"
      R"({"service_type":"rdp-worker","desired_state":"enabled","config":{"real_adapter_supervision":true}}])");
  SinkOnlyMesh mesh;
  ASSERT_TRUE(run(sup, &mesh));
  // A started process would run alongside the test, so it gets a moment to create the marker
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Linux lists child processes per thread, under the thread that created them, so every thread of
  // this process is looked at. The ids stand on one line, and an empty line means no child.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(entry.path() / "children");
    std::string kids;
    std::getline(children, kids);
    EXPECT_EQ(kids, "") << "a child process was started";
  }
  auto posts = cp->calls("workload_status");
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& c : posts) {
    // The words cover the command, its arguments, the marker's name and the working directory, so
    // a leak of any one of the settings is found in either post.
    for (std::string_view secret :
         {"/bin/sh", "touch", "qim-real-adapter-marker", "qim-secret-workdir"})
      EXPECT_EQ(c.body.find(secret), std::string::npos) << secret;
  }
  // What may be reported is the shape of the argument text: the settings hold an array, so the
  // projection says "json_array" without its contents.
  EXPECT_EQ(field(field(field(field(posts[0].body, "status_payload"), "real_adapter_supervision"),
                        "config_projection"),
                  "args_json_shape"),
            "\"json_array\"");
  // "sh" is the shortest telling piece of the command, and the expected count line does not
  // contain it.
  for (const auto& line : log) EXPECT_EQ(line.find("sh"), std::string::npos) << line;
}

}  // namespace
}  // namespace qim::node_agent
