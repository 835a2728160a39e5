// Peer discovery with three real agents: the dev control plane builds each
// node's configuration from the others' advertised endpoint candidates, and
// A's probe cycles show in its mesh link observations and its heartbeat's
// connection manager and rendezvous lease reports: reachable peers, a
// SIGKILLed peer going into backoff and coming back after A's refresh, a
// peer reached only through a relay lease, a lease due for renewal, and C's
// route-health probes leaving a preferred candidate of B that swallows
// every datagram for B's listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/mesh/mesh_agents.h"
#include "tests/support/udp_black_hole.h"

namespace qim::mesh_e2e {
namespace {

using njson = nlohmann::json;
using Clock = std::chrono::system_clock;

// Heartbeats and QUIC only: without the mesh HTTP listener a node advertises
// no interface candidates.
const std::vector<std::string> kNoHTTPListener = {"QIM_MESH_LISTEN_ADDR="};

// One of A's peer link observations, with when the test first saw it.
struct Observation {
  std::string target;
  njson body;
  Clock::time_point seen;

  std::string meta(const std::string& key) const {
    const auto& m = body.at("metadata");
    return m.contains(key) && m.at(key).is_string() ? m.at(key).get<std::string>() : "";
  }
};

Time parse_time(const std::string& text) {
  auto t = Time::parse_rfc3339(text);
  return t ? *t : Time();
}

Clock::time_point wall(const Time& t) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t.unix_nanos())));
}

class PeerWatch {
 public:
  PeerWatch(MeshAgents& mesh, std::string name) : mesh_(mesh), name_(std::move(name)) {}

  // Takes in the observations posted since the last call.
  const std::vector<Observation>& observations() {
    const auto calls = mesh_.control_plane().calls("mesh_links");
    // The history keeps the last 1024 calls; these tests make a few hundred.
    EXPECT_GE(calls.size(), calls_seen_) << "the control plane's call history dropped calls";
    const std::string id = mesh_.node_id(name_);
    for (size_t i = calls_seen_; i < calls.size(); ++i) {
      auto body = njson::parse(calls[i].body, nullptr, false);
      if (body.is_discarded() || body.value("source_node_id", "") != id) continue;
      if (!body.contains("metadata") || !body["metadata"].is_object() ||
          body["metadata"].value("observation_type", "") != "peer_connection_manager")
        continue;
      observations_.push_back({body.value("target_node_id", ""), body, Clock::now()});
    }
    calls_seen_ = calls.size();
    return observations_;
  }

  // The named metadata report of every heartbeat of the node, oldest first.
  std::vector<njson> reports(const std::string& key) const {
    std::vector<njson> out;
    const std::string path = "/nodes/" + mesh_.node_id(name_) + "/heartbeats";
    for (const auto& call : mesh_.control_plane().calls("heartbeat")) {
      if (call.path.find(path) == std::string::npos) continue;
      auto body = njson::parse(call.body, nullptr, false);
      if (body.is_discarded() || !body.contains("metadata") || !body["metadata"].is_object() ||
          !body["metadata"].contains(key))
        continue;
      out.push_back(body["metadata"][key]);
    }
    return out;
  }

  size_t config_gets() const {
    size_t n = 0;
    const std::string path = "/nodes/" + mesh_.node_id(name_) + "/";
    for (const auto& call : mesh_.control_plane().calls(std::string(devcp::MeshConfigRoute)))
      n += call.path.find(path) != std::string::npos;
    return n;
  }

  // Waits (polling every 50 ms) until `done` holds; false when the bound
  // passed.
  template <typename F>
  bool wait(F done, std::chrono::milliseconds bound = kBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      observations();
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    observations();
    return done();
  }

 private:
  MeshAgents& mesh_;
  std::string name_;
  size_t calls_seen_ = 0;
  std::vector<Observation> observations_;
};

// Starts C, then B, then A, each once the control plane holds the one
// before's advertised candidates, so A's first configuration names both.
// `extra_env` adds settings per name.
Status start_discovery_chain(MeshAgents& mesh,
                             const std::map<std::string, std::vector<std::string>>& extra_env = {}) {
  for (const std::string name : {"c", "b", "a"}) {
    std::vector<std::string> env = kNoHTTPListener;
    if (auto it = extra_env.find(name); it != extra_env.end())
      env.insert(env.end(), it->second.begin(), it->second.end());
    auto a = mesh.start(name, env);
    if (!a) return fail(a.error());
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (mesh.mesh().node(name)->advertised.empty()) {
      if ((*a)->process->exited() || std::chrono::steady_clock::now() > until)
        return fail(errorf("agent {} never advertised its candidates", name));
      std::this_thread::sleep_for(50ms);
    }
  }
  return ok();
}

const Observation* last_for(const std::vector<Observation>& obs, const std::string& target,
                            size_t from = 0) {
  for (size_t i = obs.size(); i > from; --i)
    if (obs[i - 1].target == target) return &obs[i - 1];
  return nullptr;
}

// A reachable peer is ready, or degraded when its probe took 500 ms or more
// (a first handshake on a loaded machine can).
std::string stateForLatency(int latencyMs) { return latencyMs >= 500 ? "degraded" : "ready"; }

// The probe result for `node` in the report's "probe_results", or null.
njson result_for(const njson& report, const std::string& node) {
  if (!report.contains("probe_results") || !report["probe_results"].is_array()) return nullptr;
  for (const auto& r : report["probe_results"])
    if (r.value("node_id", "") == node) return r;
  return nullptr;
}

TEST(MeshPeerE2ETest, ProbesReachablePeersThenBacksOffAKilledOneUntilItsNewPinArrives) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  mesh.mesh().use_advertised_candidates();
  ASSERT_TRUE(start_discovery_chain(mesh)) << mesh.logs();
  const std::string b = mesh.node_id("b"), c = mesh.node_id("c");
  PeerWatch a(mesh, "a");

  // A's configuration holds B's and C's advertised listener candidates.
  auto cfg = mesh.mesh().config("a");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->PeerEndpointCandidates.size(), 2u);
  EXPECT_EQ(cfg->PeerEndpointCandidates.at(b).at(0).EndpointID, b + "-quic-fabric");
  EXPECT_EQ(cfg->PeerEndpointCandidates.at(b).at(0).Address,
            "quic://" + mesh.mesh().node("b")->quic_addr);

  // Both peers answer: "reachable" with latency and quality, state "ready".
  ASSERT_TRUE(a.wait([&] {
    auto& obs = a.observations();
    return last_for(obs, b) && last_for(obs, c);
  })) << mesh.logs();
  for (const std::string& peer : {b, c}) {
    SCOPED_TRACE(peer);
    const Observation& o = *last_for(a.observations(), peer);
    EXPECT_EQ(o.body.value("link_status", ""), "reachable") << o.body.dump();
    ASSERT_TRUE(o.body.contains("latency_ms")) << o.body.dump();
    ASSERT_TRUE(o.body.contains("quality_score")) << o.body.dump();
    const int latency = o.body["latency_ms"].get<int>();
    EXPECT_EQ(o.body["quality_score"].get<int>(), latency <= 10     ? 100
                                                  : latency >= 1000 ? 1
                                                                    : 100 - latency / 10);
    EXPECT_EQ(o.meta("connection_state"), stateForLatency(latency));
    EXPECT_EQ(o.meta("manager_probe_status"), "reachable");
    EXPECT_EQ(o.meta("backoff_until"), "0001-01-01T00:00:00Z");
  }
  // The manager report: null results before the first cycle, then the
  // cycle's results.
  ASSERT_TRUE(a.wait([&] {
    auto reports = a.reports("mesh_peer_connection_manager_report");
    return !reports.empty() && !result_for(reports.back(), b).is_null();
  })) << mesh.logs();
  const auto managers = a.reports("mesh_peer_connection_manager_report");
  EXPECT_TRUE(managers.front()["probe_results"].is_null()) << managers.front().dump();
  EXPECT_EQ(managers.front().value("last_started_at", ""), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(managers.front().value("enabled", false));
  const njson rb = result_for(managers.back(), b);
  EXPECT_EQ(rb.value("link_status", ""), "reachable") << rb.dump();
  EXPECT_EQ(rb["connection_state"].value("state", ""),
            stateForLatency(rb.value("latency_ms", 0)))
      << rb.dump();
  EXPECT_EQ(rb.value("selected_candidate_id", ""), b + "-quic-fabric") << rb.dump();

  // B is killed.
  const auto pin = mesh.mesh().node("b")->tls_cert_sha256;
  const size_t before_kill = a.observations().size();
  ASSERT_TRUE(mesh.agent("b").process->signal(SIGKILL));
  mesh.agent("b").process->wait(kBound);

  // Degraded, degraded, backoff: one observation per failed probe.
  std::vector<size_t> failures;  // indices into the observations
  auto collect_failures = [&] {
    failures.clear();
    const auto& obs = a.observations();
    for (size_t i = before_kill; i < obs.size(); ++i)
      if (obs[i].target == b && obs[i].body.value("link_status", "") != "reachable")
        failures.push_back(i);
    return failures.size() >= 3;
  };
  ASSERT_TRUE(a.wait(collect_failures)) << mesh.logs();
  const Observation first = a.observations()[failures[0]];
  const Observation third_obs = a.observations()[failures[2]];
  const std::vector<std::string> states = {"degraded", "degraded", "backoff"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Observation& o = a.observations()[failures[i]];
    EXPECT_EQ(o.body.value("link_status", ""), "unreachable") << o.body.dump();
    EXPECT_FALSE(o.body.contains("latency_ms"));
    EXPECT_FALSE(o.body.contains("quality_score"));
    EXPECT_EQ(o.meta("connection_state"), states[i]);
    EXPECT_EQ(o.body["metadata"].value("consecutive_failures", 0), static_cast<int>(i + 1));
    EXPECT_FALSE(o.meta("failure_reason").empty());
  }
  EXPECT_EQ(first.meta("backoff_until"), "0001-01-01T00:00:00Z");
  const Time backoff_until = parse_time(third_obs.meta("backoff_until"));
  ASSERT_FALSE(backoff_until.is_zero()) << third_obs.body.dump();

  // B starts again, on a new port with a new certificate, which A knows
  // only after a refresh of its configuration.
  const size_t gets_before_restart = a.config_gets();
  auto again = mesh.start("b", kNoHTTPListener);
  ASSERT_TRUE(again) << again.error().message();

  // The heartbeat's report of that cycle: the backoff runs 5 s from the
  // third failure.
  njson third;
  ASSERT_TRUE(a.wait([&] {
    for (const auto& r : a.reports("mesh_peer_connection_manager_report")) {
      njson res = result_for(r, b);
      if (!res.is_null() && res["connection_state"].value("consecutive_failures", 0) == 3)
        third = res["connection_state"];
    }
    return !third.is_null();
  })) << mesh.logs();
  EXPECT_EQ(third.value("state", ""), "backoff");
  EXPECT_EQ(parse_time(third.value("backoff_until", "")),
            parse_time(third.value("last_probe_at", "")) + 5s)
      << third.dump();

  // Back to "reachable" and "ready" once A's refresh brought B's new pin;
  // nothing of B was observed while the backoff ran.
  size_t back = 0;
  ASSERT_TRUE(a.wait([&] {
    const auto& obs = a.observations();
    for (size_t i = failures[2] + 1; i < obs.size() && back == 0; ++i)
      if (obs[i].target == b && obs[i].body.value("link_status", "") == "reachable") back = i;
    return back != 0;
  })) << mesh.logs();
  EXPECT_EQ(a.observations()[back].meta("connection_state"),
            stateForLatency(a.observations()[back].body.value("latency_ms", 0)));
  EXPECT_GT(a.config_gets(), gets_before_restart);  // a refresh (periodic or route health) had it
  EXPECT_NE(mesh.mesh().node("b")->tls_cert_sha256, pin);
  const auto& obs = a.observations();
  for (size_t i = failures[2] + 1; i < obs.size(); ++i) {
    if (obs[i].target != b) continue;
    EXPECT_GE(obs[i].seen, wall(backoff_until)) << obs[i].body.dump();
  }
  ASSERT_TRUE(a.wait([&] {
    auto reports = a.reports("mesh_peer_connection_manager_report");
    njson r = result_for(reports.back(), b);
    return !r.is_null() && r["connection_state"].value("state", "") == "ready" &&
           r.value("link_status", "") == "reachable";
  })) << mesh.logs();
}

TEST(MeshPeerE2ETest, PeerKnownOnlyThroughARelayLeaseIsRelayReadyAndTheDueLeaseIsRefreshed) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  mesh.mesh().use_advertised_candidates();
  // A knows B only through C's lease, issued 50 minutes ago for an hour:
  // past its renewal time (two thirds of the lifetime), still usable.
  ASSERT_TRUE(mesh.mesh().set_extras("a", {.hidden_peers = {"b"},
                                           .leases = {{.lease_id = "lease-b-via-c",
                                                       .peer = "b",
                                                       .relay = "c",
                                                       .issued = -std::chrono::minutes(50),
                                                       .expires = std::chrono::minutes(10)}}}));
  ASSERT_TRUE(start_discovery_chain(mesh)) << mesh.logs();
  const std::string b = mesh.node_id("b"), c = mesh.node_id("c");
  PeerWatch a(mesh, "a");
  auto cfg = mesh.mesh().config("a");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->PeerEndpointCandidates.contains(b));
  ASSERT_EQ(cfg->RendezvousLeases.size(), 1u);

  ASSERT_TRUE(a.wait([&] {
    const Observation* o = last_for(a.observations(), b);
    return o && o->body.value("link_status", "") == "reachable";
  })) << mesh.logs();
  const Observation& o = *last_for(a.observations(), b);
  EXPECT_EQ(o.meta("connection_state"), "relay_ready") << o.body.dump();
  EXPECT_EQ(o.meta("transport_mode"), "relay_control");
  EXPECT_EQ(o.meta("rendezvous_lease_id"), "lease-b-via-c");
  EXPECT_EQ(o.meta("relay_node_id"), c);
  EXPECT_EQ(o.meta("relay_endpoint"), "quic://" + mesh.mesh().node("c")->quic_addr);
  EXPECT_TRUE(o.body["metadata"].value("relay_candidate", false));
  EXPECT_TRUE(o.body.contains("latency_ms"));
  ASSERT_TRUE(a.wait([&] {
    auto reports = a.reports("mesh_peer_connection_manager_report");
    if (reports.empty()) return false;
    njson r = result_for(reports.back(), b);
    return !r.is_null() && r["connection_state"].value("state", "") == "relay_ready";
  })) << mesh.logs();
  const njson relayed = result_for(a.reports("mesh_peer_connection_manager_report").back(), b);
  EXPECT_EQ(relayed.value("link_status", ""), "reachable") << relayed.dump();
  EXPECT_EQ(relayed.value("relay_node_id", ""), c);
  EXPECT_EQ(relayed.value("selected_candidate_id", ""), "lease-b-via-c");

  // The lease past its renewal time made A fetch its configuration again.
  njson lease_report;
  ASSERT_TRUE(a.wait([&] {
    auto reports = a.reports("mesh_rendezvous_lease_report");
    if (reports.empty() || reports.back().value("last_refresh_status", "") != "succeeded")
      return false;
    lease_report = reports.back();
    return true;
  })) << mesh.logs();
  EXPECT_GE(a.config_gets(), 2u);
  EXPECT_EQ(lease_report.value("refresh_attempt_count", -1), 1) << lease_report.dump();
  EXPECT_EQ(lease_report.value("refresh_success_count", -1), 1);
  EXPECT_EQ(lease_report.value("last_refresh_reason", ""), "renewal_needed");
  EXPECT_EQ(lease_report.value("refresh_reason", ""), "renewal_needed");
  EXPECT_EQ(lease_report.value("renewal_needed_count", -1), 1);
  EXPECT_THAT(
      mesh.agent("a").log(),
      ::testing::HasSubstr("mesh rendezvous lease refresh succeeded: reason=renewal_needed"));
}

// B also advertises a private address it does not listen on (as a device's
// address paired with another port would be), which its peers choose first
// for its low latency estimate;
// datagrams to it go nowhere, so a dial there outlasts the 5 s of a
// route-health probe. C's probes of "r-down" (C, B, A) still reach B, through
// its listener, and the dead candidate is held in quarantine: not dialled
// again by the probes that follow.
TEST(MeshPeerE2ETest, AnUnreachablePreferredCandidateIsLeftForTheWorkingOne) {
  test_support::UDPBlackHole dead("127.0.0.2");
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  mesh.mesh().use_advertised_candidates();
  const std::string advertised = R"([{"endpoint_id":"b-if-qimvpn0","address":"quic://)" +
                                 dead.endpoint() +
                                 R"(","reachability":"private","connectivity_mode":"private_lan"}])";
  ASSERT_TRUE(start_discovery_chain(
      mesh, {{"b", {"QIM_MESH_ADVERTISE_ENDPOINTS_JSON=" + advertised}}}))
      << mesh.logs();
  const std::string b = mesh.node_id("b"), c = mesh.node_id("c");
  auto cfg = mesh.mesh().config("c");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->PeerEndpointCandidates.at(b).size(), 2u);
  PeerWatch watch(mesh, "c");

  // Route-health link reports of C for "r-down", oldest first.
  auto probes = [&] {
    std::vector<njson> out;
    for (const auto& call : mesh.control_plane().calls("mesh_links")) {
      auto j = njson::parse(call.body, nullptr, false);
      if (j.is_discarded() || j.value("source_node_id", "") != c || !j.contains("metadata") ||
          !j["metadata"].is_object() || j["metadata"].value("route_id", "") != "r-down")
        continue;
      out.push_back(std::move(j));
    }
    return out;
  };
  ASSERT_TRUE(watch.wait([&] {
    auto reports = probes();
    return !reports.empty() && reports.back().value("link_status", "") == "reachable";
  })) << mesh.logs();
  EXPECT_GT(dead.swallowed(), 0);

  // The dead candidate is held in quarantine: C's next probes reach B
  // without dialling it again (across the configuration refreshes that
  // rebuild C's transports, whose reports may come too late on a loaded
  // machine to show the first transport's quarantine). At most a few stray
  // retransmits of the abandoned dial still arrive.
  // Settled first: a second without a datagram (the abandoned dial's last).
  int dialled = dead.swallowed();
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(100ms);
    const int now = dead.swallowed();
    quiet = now == dialled ? quiet + 1 : 0;
    dialled = now;
  }
  const size_t seen = probes().size();
  ASSERT_TRUE(watch.wait([&] {
    auto reports = probes();
    return reports.size() >= seen + 3 && reports.back().value("link_status", "") == "reachable";
  })) << mesh.logs();
  EXPECT_LE(dead.swallowed(), dialled + 2) << "the dead candidate was dialled again";
}

}  // namespace
}  // namespace qim::mesh_e2e
