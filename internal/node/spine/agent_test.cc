#include "internal/node/spine/agent.h"


#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/state/state_lock.h"
#include "tests/support/process.h"

namespace qim::node_agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Lines and step calls in the order they happened, from any thread.
class Journal {
 public:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(s));
  }
  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  LogFunc log() {
    return [this](std::string_view l) { add("log: " + std::string(l)); };
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A step that records its call and fails once the context is done, as a
// network call does after the stop signal.
Status network_step(Journal& j, const Context& ctx, const std::string& name) {
  j.add(name);
  if (auto e = ctx.err()) return fail(*e);
  return ok();
}

// Every pass step bound to a recording fake; `flags` is what the heartbeat gives.
Steps recording_steps(Journal& j, std::optional<PassFlags> flags) {
  Steps s;
  s.send_heartbeat = [&j, flags](const Context& ctx, const Config&, const Identity&) -> Result<PassFlags> {
    j.add("heartbeat");
    if (auto e = ctx.err()) return fail(*e);
    if (!flags) return fail("backend returned status 500");
    return *flags;
  };
  s.report_telemetry = [&j](const Context& ctx, const Identity&, const Time&) {
    return network_step(j, ctx, "telemetry");
  };
  s.report_workload_status = [&j](const Context& ctx, const Identity&) {
    return network_step(j, ctx, "workload");
  };
  s.ensure_vpn_gateway_runtime = [&j](const Context& ctx, const Config&, const Identity&) {
    return network_step(j, ctx, "vpn-gateway");
  };
  s.report_vpn_assignment_status = [&j](const Context& ctx, const Identity&) {
    return network_step(j, ctx, "vpn-status");
  };
  s.log_production_observation_sink_metrics = [&j] { j.add("sink-metrics"); };
  s.report_mesh_self_observation = [&j](const Context& ctx, const Identity&) {
    return network_step(j, ctx, "self-observation");
  };
  s.refresh_rendezvous_leases_if_needed = [&j](const Context& ctx, const Time&, const Config&,
                                               const Identity&) {
    return network_step(j, ctx, "lease-refresh");
  };
  s.refresh_synthetic_mesh_config_if_due = [&j](const Context& ctx, const Time&, const Config&,
                                                const Identity&) {
    return network_step(j, ctx, "config-refresh");
  };
  s.report_synthetic_route_health = [&j](const Context& ctx, const Config&, const Identity&) {
    return network_step(j, ctx, "route-health");
  };
  s.probe_warm_peer_health = [&j](const Context& ctx, const Identity&) {
    return network_step(j, ctx, "warm-peers");
  };
  return s;
}

Identity approved_identity() {
  Identity id;
  id.NodeID = "node-1";
  id.ClusterID = "cluster-1";
  return id;
}

struct PassCase {
  std::string name;
  std::optional<PassFlags> flags;  // nullopt: the heartbeat fails
  bool workload = false;
  std::vector<std::string> want;
};

TEST(RunPassTest, StepsRunInOrderGatedByFlagsAndConfiguration) {
  const std::vector<PassCase> cases = {
      {"heartbeat fails: no telemetry, no mesh upkeep, the rest still runs",
       std::nullopt, true,
       {"heartbeat", "log: heartbeat failed: backend returned status 500", "workload",
        "vpn-gateway", "vpn-status", "sink-metrics"}},
      {"all flags on",
       PassFlags{true, true, true, {"a", "b"}}, false,
       {"heartbeat", "telemetry", "log: telemetry sent: node_id=node-1 cluster_id=cluster-1 scopes=[a b]",
        "vpn-gateway", "vpn-status", "sink-metrics", "self-observation",
        "log: mesh self-observation sent: node_id=node-1 cluster_id=cluster-1 scopes=[a b]",
        "lease-refresh", "config-refresh", "route-health", "warm-peers"}},
      {"enabled without telemetry: mesh upkeep still runs",
       PassFlags{true, false, true, {}}, false,
       {"heartbeat", "vpn-gateway", "vpn-status", "sink-metrics", "self-observation",
        "log: mesh self-observation sent: node_id=node-1 cluster_id=cluster-1 scopes=[]",
        "lease-refresh", "config-refresh", "route-health", "warm-peers"}},
      {"sub-flags without enabled gate nothing",
       PassFlags{false, true, true, {"x"}}, true,
       {"heartbeat", "workload", "vpn-gateway", "vpn-status", "sink-metrics"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    Config cfg;
    cfg.WorkloadSupervisionEnabled = c.workload;
    RunPass(Context::background(), recording_steps(j, c.flags), cfg, approved_identity(), Time::now(),
            j.log());
    EXPECT_THAT(j.events(), ElementsAreArray(c.want));
  }
}

TEST(RunPassTest, FailingStepsWriteTheirLinesAndThePassGoesOn) {
  Journal j;
  Steps s = recording_steps(j, PassFlags{true, true, true, {}});
  auto failing = [](std::string text) { return [text](auto&&...) -> Status { return fail(text); }; };
  s.report_telemetry = failing("t");
  s.report_workload_status = failing("w");
  s.ensure_vpn_gateway_runtime = failing("g");
  s.report_vpn_assignment_status = failing("a");
  s.report_mesh_self_observation = failing("s");
  s.refresh_rendezvous_leases_if_needed = failing("l");
  s.refresh_synthetic_mesh_config_if_due = failing("c");
  s.report_synthetic_route_health = failing("r");
  s.probe_warm_peer_health = failing("p");
  Config cfg;
  cfg.WorkloadSupervisionEnabled = true;
  RunPass(Context::background(), s, cfg, approved_identity(), Time::now(), j.log());
  EXPECT_THAT(j.events(),
              ElementsAre("heartbeat", "log: telemetry failed: t", "log: workload status failed: w",
                          "log: vpn gateway runtime failed: g", "log: vpn assignment status failed: a",
                          "sink-metrics", "log: mesh self-observation failed: s",
                          "log: mesh rendezvous lease refresh failed: l",
                          "log: mesh synthetic config refresh failed: c",
                          "log: mesh synthetic route health failed: r",
                          "log: mesh warm peer health failed: p"));
}

TEST(RunPassTest, UnboundStepsDoNothing) {
  Journal j;
  RunPass(Context::background(), Steps{}, Config{}, approved_identity(), Time::now(), j.log());
  EXPECT_TRUE(j.events().empty());
}

TEST(WithoutUserInfoTest, RemovesCredentialsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cp.example.com/api", "https://cp.example.com/api"},
      {"https://user:secret@cp.example.com/api", "https://cp.example.com/api"},
      {"http://user@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://u:p@ss@cp.example.com/x@y?q=a@b", "https://cp.example.com/x@y?q=a@b"},
      {"https://cp.example.com/path@x", "https://cp.example.com/path@x"},
      {"cp.example.com", "cp.example.com"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutUserInfo(in), want) << in;
}

using StateDir = test_support::TempDir;

std::string read_all(const std::filesystem::path& p) {
  return file::read_file(p.string()).value_or("<unreadable>");
}

void write_identity(const std::filesystem::path& dir, const Identity& id) {
  ASSERT_TRUE(state::Save(state::IdentityPath(dir.string()), id));
}

// Run in a thread with fakes; the test cancels `parent` in place of a signal.
class RunHarness {
 public:
  explicit RunHarness(const StateDir& dir) {
    cfg.StateDir = dir.path().string();
    cfg.BackendURL = "https://operator:hunter2@cp.example.com";
    cfg.HeartbeatInterval = 3600s;  // passes after the first come only from the test
    auto [ctx, cancel] = with_cancel(Context::background());
    parent = ctx;
    stop = cancel;
  }

  Options options(std::function<Steps(const Config&)> make_steps) {
    Options o;
    o.load_config = [this](std::span<const std::string>) -> Result<Config> { return cfg; };
    o.make_steps = std::move(make_steps);
    o.log = journal.log();
    o.parent = parent;
    o.handle_signals = false;
    return o;
  }

  Config cfg;
  Journal journal;
  Context parent = Context::background();
  CancelFunc stop;
};

TEST(RunTest, ApprovedIdentityRunsAFirstPassAtOnceAndStopsInOrder) {
  StateDir dir;
  write_identity(dir.path(), approved_identity());
  const std::string before = read_all(state::IdentityPath(dir.path().string()));
  RunHarness h(dir);
  std::atomic<bool> mesh_ctx_done_at_stop{false};
  auto make = [&](const Config&) {
    Steps s = recording_steps(h.journal, std::nullopt);
    s.ensure_approved_identity = [&](const Context&, const Config&, const Identity& id) -> Result<Identity> {
      h.journal.add("enroll");
      return id;
    };
    s.start_mesh_endpoint = [&](const Context& ctx, const CancelFunc&, const Config&, const Identity&) {
      h.journal.add("mesh-start");
      return std::function<void()>([&, ctx] {
        mesh_ctx_done_at_stop = ctx.done();
        h.journal.add("mesh-stop");
      });
    };
    // The first pass ends with the stop signal arriving.
    s.log_production_observation_sink_metrics = [&] {
      h.journal.add("sink-metrics");
      h.stop();
    };
    return s;
  };
  int code = node_agent::Run({}, h.options(make));
  EXPECT_EQ(code, 0);
  EXPECT_THAT(h.journal.events(),
              ElementsAre("log: node-agent started: node_id=node-1 cluster_id=cluster-1 "
                          "backend=https://cp.example.com",
                          "mesh-start", "heartbeat", "log: heartbeat failed: backend returned status 500",
                          "vpn-gateway", "vpn-status", "sink-metrics", "log: node-agent stopped",
                          "mesh-stop"));
  // With a node id there is no enrollment and the file is not rewritten.
  EXPECT_EQ(read_all(state::IdentityPath(dir.path().string())), before);
}

TEST(RunTest, StopDuringAPassFailsItsLaterCallsThenStops) {
  StateDir dir;
  write_identity(dir.path(), approved_identity());
  RunHarness h(dir);
  auto make = [&](const Config&) {
    Steps s = recording_steps(h.journal, PassFlags{true, true, true, {"s"}});
    // The signal arrives (twice) while the telemetry call is in flight.
    s.report_telemetry = [&](const Context& ctx, const Identity&, const Time&) -> Status {
      h.journal.add("telemetry");
      h.stop();
      h.stop();
      if (auto e = ctx.err()) return fail(*e);
      return ok();
    };
    return s;
  };
  EXPECT_EQ(node_agent::Run({}, h.options(make)), 0);
  auto events = h.journal.events();
  EXPECT_THAT(events,
              ElementsAre(HasSubstr("node-agent started"), "heartbeat", "telemetry",
                          "log: telemetry failed: context canceled", "vpn-gateway",
                          "log: vpn gateway runtime failed: context canceled", "vpn-status",
                          "log: vpn assignment status failed: context canceled", "sink-metrics",
                          "self-observation", "log: mesh self-observation failed: context canceled",
                          "lease-refresh", "log: mesh rendezvous lease refresh failed: context canceled",
                          "config-refresh", "log: mesh synthetic config refresh failed: context canceled",
                          "route-health", "log: mesh synthetic route health failed: context canceled",
                          "warm-peers", "log: mesh warm peer health failed: context canceled",
                          "log: node-agent stopped"));
}

TEST(RunTest, TicksRunFurtherPassesUntilTheStop) {
  StateDir dir;
  write_identity(dir.path(), approved_identity());
  RunHarness h(dir);
  h.cfg.HeartbeatInterval = 10ms;
  std::atomic<int> passes{0};
  auto make = [&](const Config&) {
    Steps s;
    s.send_heartbeat = [&](const Context&, const Config&, const Identity&) -> Result<PassFlags> {
      if (++passes == 3) h.stop();
      return PassFlags{};
    };
    return s;
  };
  EXPECT_EQ(node_agent::Run({}, h.options(make)), 0);
  EXPECT_EQ(passes.load(), 3);
}

TEST(RunTest, StartUpFailures) {
  // A start-up failure ends the run before the steps are built.
  auto run_noting_build = [](RunHarness& h, bool& built) {
    return node_agent::Run({}, h.options([&built](const Config&) {
      built = true;
      return Steps{};
    }));
  };
  {
    SCOPED_TRACE("configuration");
    StateDir dir;
    RunHarness h(dir);
    Options o = h.options({});
    o.load_config = [](std::span<const std::string>) -> Result<Config> {
      return fail("backend URL is required");
    };
    EXPECT_EQ(node_agent::Run({}, o), 1);
    EXPECT_THAT(h.journal.events(), ElementsAre("log: load config: backend URL is required"));
  }
  {
    SCOPED_TRACE("malformed identity file");
    StateDir dir;
    std::ofstream(dir.path() / "identity.json") << "{\"node_id\": ";
    RunHarness h(dir);
    bool built = false;
    EXPECT_EQ(run_noting_build(h, built), 1);
    ASSERT_EQ(h.journal.events().size(), 1u);
    EXPECT_THAT(h.journal.events()[0], HasSubstr("log: load identity state: "));
    EXPECT_FALSE(built);
    EXPECT_EQ(read_all(dir.path() / "identity.json"), "{\"node_id\": ");
  }
  {
    SCOPED_TRACE("state directory held by another agent");
    StateDir dir;
    auto other = state::LockStateDir(dir.path().string());
    ASSERT_TRUE(other) << other.error().message();
    RunHarness h(dir);
    bool built = false;
    EXPECT_EQ(run_noting_build(h, built), 1);
    EXPECT_THAT(h.journal.events(),
                ElementsAre("log: load identity state: state directory " + dir.path().string() +
                            " is in use by another agent"));
    EXPECT_FALSE(built);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity.json"));
  }
  {
    SCOPED_TRACE("enrollment error");
    StateDir dir;
    RunHarness h(dir);
    auto make = [&](const Config&) {
      Steps s = recording_steps(h.journal, std::nullopt);
      s.ensure_approved_identity = [](const Context&, const Config&, const Identity&) -> Result<Identity> {
        return fail("enrollment rejected");
      };
      return s;
    };
    EXPECT_EQ(node_agent::Run({}, h.options(make)), 1);
    EXPECT_THAT(h.journal.events(), ElementsAre("log: bootstrap node identity: enrollment rejected"));
  }
}

TEST(RunTest, EnrollmentStillPendingEndsWithStatusZero) {
  StateDir dir;
  RunHarness h(dir);
  Context seen = Context::background();
  auto make = [&](const Config&) {
    Steps s = recording_steps(h.journal, std::nullopt);
    s.ensure_approved_identity = [&](const Context& ctx, const Config&, const Identity& id) -> Result<Identity> {
      seen = ctx;
      Identity pending = id;
      pending.PendingJoinRequestID = "jr-7";
      return pending;
    };
    return s;
  };
  EXPECT_EQ(node_agent::Run({}, h.options(make)), 0);
  EXPECT_THAT(h.journal.events(),
              ElementsAre("log: enrollment still pending: join_request_id=jr-7 identity_file=" +
                          (dir.path() / "identity.json").string()));
  EXPECT_TRUE(seen.done());  // the process context is cancelled on the way out
}

TEST(RunTest, EnrollmentResultIsTheIdentityOfTheLoop) {
  StateDir dir;
  RunHarness h(dir);
  std::string heartbeat_node;
  bool locked_while_enrolling = false;
  auto make = [&](const Config&) {
    Steps s;
    s.ensure_approved_identity = [&](const Context&, const Config&, const Identity& id) -> Result<Identity> {
      locked_while_enrolling = !state::LockStateDir(dir.path().string()).has_value();
      Identity approved = id;
      approved.NodeID = "node-9";
      approved.ClusterID = "cluster-9";
      return approved;
    };
    s.send_heartbeat = [&](const Context&, const Config&, const Identity& id) -> Result<PassFlags> {
      heartbeat_node = id.NodeID;
      h.stop();
      return PassFlags{};
    };
    return s;
  };
  EXPECT_EQ(node_agent::Run({}, h.options(make)), 0);
  EXPECT_EQ(heartbeat_node, "node-9");
  EXPECT_THAT(h.journal.events()[0], HasSubstr("node_id=node-9 cluster_id=cluster-9"));
  // The state directory is locked before enrollment and free again after the return.
  EXPECT_TRUE(locked_while_enrolling);
  EXPECT_TRUE(state::LockStateDir(dir.path().string()).has_value());
}

}  // namespace
}  // namespace qim::node_agent
