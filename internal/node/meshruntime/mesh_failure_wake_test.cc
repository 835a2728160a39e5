// Failed connects beside the real heartbeat loop and its Ticker: what they
// make the node run.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/meshruntime/mesh_state.h"
#include "internal/node/spine/agent.h"
#include "internal/state/identity.h"
#include "tests/support/process.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <class Done>
bool waitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A minute of failed connects toward one next hop, one every 200 ms on the
// forwarding view's clock (which the test moves, so the minute takes no
// minute), with the program's loop, Ticker and wakes: the first refresh
// comes at once, the heartbeat runs no pass beyond the first, and the
// refreshes are few (their waits 3 s five times, then 6, 12, 20 s, less
// jitter; a heartbeat pass and a refresh every 3 s before).
TEST(FailureWakeTest, FailuresEvery200msForAMinuteAddNoPassAndAHandfulOfRefreshes) {
  test_support::TempDir dir;
  Identity id;
  id.NodeID = "node-1";
  id.ClusterID = "cluster-1";
  ASSERT_TRUE(state::Save(state::IdentityPath(dir.path().string()), id));

  std::atomic<std::int64_t> steadyNanos{std::chrono::nanoseconds(1h).count()};
  auto cell = std::make_shared<meshForwardingViewCell>([&] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNanos.load()));
  });
  std::atomic<int> heartbeats{0};
  std::atomic<int> refreshWakes{0};
  std::atomic<int> refreshes{0};     // refresh steps that found failures asking
  std::atomic<int> refreshSteps{0};  // every refresh step, the first pass's too
  std::atomic<bool> wired{false};
  auto [parent, stop] = with_cancel(Context::background());

  Options o;
  o.load_config = [&](std::span<const std::string>) -> Result<Config> {
    Config cfg;
    cfg.StateDir = dir.path().string();
    cfg.HeartbeatInterval = 3600s;  // no tick in the test: every pass after the first is a wake's
    return cfg;
  };
  o.make_steps = [&](const Config&) {
    Steps s;
    s.set_loop_wake = [&](LoopWakes wakes) {
      cell->setWake(std::move(wakes.pass), [&, refresh = std::move(wakes.refresh)] {
        ++refreshWakes;
        refresh();
      });
      wired = true;
    };
    s.send_heartbeat = [&](const Context&, const Config&, const Identity&) -> Result<PassFlags> {
      ++heartbeats;
      return PassFlags{.enabled = true, .synthetic_links_enabled = true, .applied_scopes = {}};
    };
    s.refresh_synthetic_mesh_config_if_due = [&](const Context&, const Time&, const Config&,
                                                 const Identity&) -> Status {
      if (cell->takeForwardFailure()) ++refreshes;
      ++refreshSteps;
      return ok();
    };
    return s;
  };
  o.log = [](std::string_view) {};
  o.parent = parent;
  o.handle_signals = false;
  std::jthread agent([&] { EXPECT_EQ(node_agent::Run({}, o), 0); });
  // Stops the loop on every way out, before the thread is joined.
  struct stopOnExit {
    CancelFunc stop;
    ~stopOnExit() { stop(); }
  } stopper{stop};
  ASSERT_TRUE(waitFor([&] { return wired.load() && refreshSteps.load() == 1; }));

  const auto start = steadyNanos.load();
  for (int i = 0; i < 300; ++i) {
    steadyNanos = start + std::chrono::nanoseconds(200ms * i).count();
    const int woken = refreshWakes.load();
    cell->noteForwardFailure("node-b", "quic handshake failed: timeout");
    // A wake's refresh is waited for, so that none is merged into another.
    if (refreshWakes.load() != woken) {
      const bool refreshed = waitFor([&] { return refreshes.load() == refreshWakes.load(); });
      ASSERT_TRUE(refreshed) << i;
    }
    if (i == 0) {
      EXPECT_EQ(refreshes.load(), 1) << "the first failure refreshed at once";
    }
  }
  stop();
  agent.join();

  EXPECT_EQ(heartbeats.load(), 1) << "a failure ran the whole pass";
  EXPECT_EQ(refreshes.load(), refreshWakes.load());
  EXPECT_GE(refreshes.load(), 9);
  EXPECT_LE(refreshes.load(), 10);
  std::printf("in 60 s of failures every 200 ms: heartbeat passes %d, refreshes %d\n",
              heartbeats.load() - 1, refreshes.load());
}

}  // namespace
}  // namespace qim::node_agent
