// The mesh state's forwarding view as the QUIC production handler reads it:
// one view per frame, republished while frames run, and what each view's
// flag, routes, transport, sink and inbox make of a frame.
#include "internal/node/meshruntime/mesh_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "internal/platform/quic/config.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

const mesh::PeerIdentity kNodeB{.ClusterID = "c1", .NodeID = "node-b"};

mesh::SyntheticRoute route(std::string id) {
  return mesh::SyntheticRoute{.RouteID = std::move(id),
                              .ClusterID = "c1",
                              .SourceNodeID = "node-a",
                              .DestinationNodeID = "node-c",
                              .Hops = {"node-a", "node-b", "node-c"},
                              .AllowedChannels = {"vpn_packet"},
                              .ExpiresAt = Time::now() + std::chrono::hours(1)};
}

// A VPN batch on route r1 as node-b receives it from node-a.
mesh::ProductionEnvelope batchAtB(std::string messageID = "m-1") {
  auto e = mesh::NewProductionVPNPacketBatchEnvelope(mesh::ProductionVPNPacketEnvelopeInput{
      .MessageID = std::move(messageID),
      .RouteID = "r1",
      .ClusterID = "c1",
      .SourceNodeID = "node-a",
      .DestinationNodeID = "node-c",
      .CurrentHopNodeID = "node-b",
      .NextHopNodeID = "node-c",
      .RoutePath = {"node-a", "node-b", "node-c"},
      .HopCount = 1,
      .VPNConnectionID = "vpn-1",
      .Direction = "client_to_gateway",
      .Packets = {{0x45, 0, 0, 20}},
  });
  EXPECT_TRUE(e.has_value());
  e->VisitedNodeIDs = {"node-a"};
  return *e;
}

// Answers every send with an error naming its tag, so a frame's answer
// tells which view's transport carried it; counts its sends.
class TaggedTransport final : public mesh::ProductionForwardTransport {
 public:
  explicit TaggedTransport(int tag) : tag_(tag) {}
  Result<mesh::ProductionForwardResult> SendProduction(const Context&, std::string_view next,
                                                       const mesh::ProductionEnvelope&) override {
    sends.fetch_add(1);
    if (next != "node-c") return fail(Error("wrong next hop"));
    return fail(Error("transport-" + std::to_string(tag_)));
  }
  std::atomic<int> sends{0};

 private:
  const int tag_;
};

TEST(ForwardingView, EachViewDecidesWhatAFrameGets) {
  testutil::StderrCapture capture;
  auto cell = std::make_shared<meshForwardingViewCell>();
  auto logged = productionForwardHandlerFromForwardingView(cell, true);
  auto silent = productionForwardHandlerFromForwardingView(cell, false);
  const Context ctx = Context::background();

  // Before the first view: nothing runs yet.
  auto before = logged(ctx, batchAtB());
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(qim::is(before.error(), mesh::ErrForwardRuntimeUnavailable));

  auto transport = std::make_shared<TaggedTransport>(1);
  auto sink = mesh::NewProductionEnvelopeObservationSink(4);
  auto inbox = vpnruntime::NewFabricPacketInbox(16);
  struct Case {
    std::string name;
    bool forwarding;
    std::vector<mesh::SyntheticRoute> routes;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"forwarding off", false, {route("r1")}, mesh::ErrForwardDisabled.message()},
      {"route withdrawn", true, {route("r2")}, mesh::ErrRouteNotFound.message()},
      {"route configured", true, {route("r1")}, "transport-1"},
  };
  for (const Case& c : cases) {
    cell->publish(makeMeshForwardingView(kNodeB, c.forwarding, transport, c.routes, sink, inbox));
    auto got = logged(ctx, batchAtB());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.wantError) << c.name;
  }
  EXPECT_EQ(transport->sends.load(), 1);
  // Only the accepted frame was observed.
  EXPECT_EQ(sink->Metrics().AcceptedTotal, 1u);

  // Addressed to this node: delivered into the view's inbox.
  mesh::ProductionEnvelope toC = batchAtB("m-2");
  toC.CurrentHopNodeID = "node-c";
  cell->publish(makeMeshForwardingView(mesh::PeerIdentity{.ClusterID = "c1", .NodeID = "node-c"},
                                       true, nullptr, {route("r1")}, nullptr, inbox));
  auto delivered = silent(ctx, toC);
  ASSERT_TRUE(delivered.has_value()) << delivered.error().message();
  EXPECT_TRUE(delivered->Delivered);
  EXPECT_EQ(inbox->Snapshot().QueueDepths.at("vpn-1:client_to_gateway"), 1);

  // Forwarding events come from the start-up handler only.
  auto events = capture.linesStartingWith("mesh_production_forward_event=");
  ASSERT_EQ(events.size(), 1u);  // the frame accepted before its transport failed
  EXPECT_NE(events[0].find("\"message_id\":\"m-1\""), std::string::npos);
}

// A neighbour's envelope valid past our route's expiry is refused (as the
// route check has it) and noted as a renewal for the main thread; refusals
// for other reasons note nothing.
TEST(ForwardingView, AnEnvelopeOutlivingOurRouteIsNotedAsARenewal) {
  auto cell = std::make_shared<meshForwardingViewCell>();
  auto handler = productionForwardHandlerFromForwardingView(cell, false);
  auto transport = std::make_shared<TaggedTransport>(1);
  mesh::SyntheticRoute ours = route("r1");
  ours.ExpiresAt = Time::now() + std::chrono::minutes(10);
  cell->publish(makeMeshForwardingView(kNodeB, true, transport, {ours}, nullptr, nullptr));
  const Context ctx = Context::background();

  mesh::ProductionEnvelope newer = batchAtB();
  newer.ExpiresAt = ours.ExpiresAt + std::chrono::seconds(3);
  auto refused = handler(ctx, newer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(qim::is(refused.error(), mesh::ErrRouteExpired)) << refused.error().message();
  auto renewal = cell->takeRouteRenewal();
  ASSERT_TRUE(renewal.has_value());
  EXPECT_EQ(renewal->RouteID, "r1");
  EXPECT_EQ(renewal->RouteExpiresAt, ours.ExpiresAt);
  EXPECT_EQ(renewal->EnvelopeExpiresAt, newer.ExpiresAt);
  EXPECT_FALSE(cell->takeRouteRenewal().has_value()) << "taken once";
  EXPECT_EQ(transport->sends.load(), 0);

  // Within our route's time: carried on, nothing noted.
  mesh::ProductionEnvelope within = batchAtB("m-2");
  within.ExpiresAt = ours.ExpiresAt;
  auto carried = handler(ctx, within);
  ASSERT_FALSE(carried.has_value());
  EXPECT_EQ(carried.error().message(), "transport-1");
  // A route we do not hold, or one whose own time is up: no renewal either
  // (the periodic refresh is the way to routes we lack).
  mesh::ProductionEnvelope other = batchAtB("m-3");
  other.RouteID = "r9";
  other.ExpiresAt = ours.ExpiresAt + std::chrono::hours(1);
  EXPECT_FALSE(handler(ctx, other).has_value());
  mesh::SyntheticRoute expired = route("r1");
  expired.ExpiresAt = Time::now() - std::chrono::seconds(1);
  cell->publish(makeMeshForwardingView(kNodeB, true, transport, {expired}, nullptr, nullptr));
  EXPECT_FALSE(handler(ctx, newer).has_value());
  EXPECT_FALSE(cell->takeRouteRenewal().has_value());
}

// 3 s five times, then 6, 12 s and the periodic gate's 20 s however many
// refreshes came; jitter takes up to a tenth off.
TEST(ForwardingView, TheFailureWaitDoublesUpToThePeriodicGate) {
  using std::chrono::milliseconds;
  const struct {
    std::uint32_t refreshes;
    double jitter;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0, 0, 3s},   {1, 0, 3s},  {4, 0, 3s},           {5, 0, 6s},
      {6, 0, 12s},  {7, 0, 20s}, {4000000000u, 0, 20s}, {0, 0.5, milliseconds(2850)},
      {7, 0.5, 19s}, {6, 1, milliseconds(10800)},      {5, -3, 6s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meshForwardFailureRefreshWait(c.refreshes, c.jitter), c.want)
        << c.refreshes << " " << c.jitter;
  }
}

// Failed connects are counted into one record for the main thread. They
// wake the refresh alone, never the whole pass: a next hop's first failure
// at once, the next ones only once its wait (3 s five times, then 6, 12,
// 20, 20 s) is over,
// each hop on its own; a refresh that moved the hop's endpoint starts its
// waits over. A route renewal wakes the pass at most once per its backoff.
TEST(ForwardingView, FailuresWakeTheRefreshAloneOncePerGrowingWaitPerNextHop) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  const auto t0 = now;
  auto cell = std::make_shared<meshForwardingViewCell>([&] { return now; }, [] { return 0.0; });
  cell->noteForwardFailure("a", "before any wake");  // no wake set: nothing to call
  EXPECT_TRUE(cell->takeForwardFailure().has_value()) << "asked all the same";
  int passes = 0;
  int refreshes = 0;
  cell->setWake([&] { ++passes; }, [&] { ++refreshes; });
  auto failed = noteForwardFailureIn(cell);

  failed("b", Error("dial failed"));
  failed("b", Error("dial failed"));
  EXPECT_EQ(refreshes, 1);
  auto held = cell->takeForwardFailure();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Failures, 2u);
  EXPECT_FALSE(cell->takeForwardFailure().has_value());

  // (seconds after the first failure, whether a failure of b then wakes)
  const struct {
    int at;
    bool wakes;
  } schedule[] = {{2, false},  {3, true},  {5, false},  {6, true},  {9, true},
                  {12, true},  {14, false}, {15, true}, {20, false}, {21, true},
                  {32, false}, {33, true},  {52, false}, {53, true}, {72, false},
                  {73, true}};
  int want = refreshes;
  for (const auto& step : schedule) {
    now = t0 + std::chrono::seconds(step.at);
    failed("b", Error("dial failed"));
    if (step.wakes) ++want;
    EXPECT_EQ(refreshes, want) << "at " << step.at << " s";
    EXPECT_EQ(cell->takeForwardFailure().has_value(), step.wakes) << "at " << step.at << " s";
  }
  // Another hop has waits of its own.
  failed("c", Error("dial failed"));
  EXPECT_EQ(refreshes, ++want);
  failed("c", Error("dial failed"));
  EXPECT_EQ(refreshes, want);
  // b's endpoint moved: its next failure wakes at once, then waits 3 s again.
  cell->restartForwardFailureWaits({"b", "not-failing"});
  failed("b", Error("dial failed"));
  EXPECT_EQ(refreshes, ++want);
  now += 2s;
  failed("b", Error("dial failed"));
  EXPECT_EQ(refreshes, want);
  now += 1s;
  failed("b", Error(std::string(2000, 'x')));
  EXPECT_EQ(refreshes, ++want);
  EXPECT_EQ(passes, 0) << "a failure woke the whole pass";
  held = cell->takeForwardFailure();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->NextHopNodeID, "b");
  EXPECT_EQ(held->Error.size(), meshForwardFailureErrorBytes);

  cell->noteRouteRenewal({.RouteID = "r1", .RouteExpiresAt = {}, .EnvelopeExpiresAt = {}});
  cell->noteRouteRenewal({.RouteID = "r1", .RouteExpiresAt = {}, .EnvelopeExpiresAt = {}});
  EXPECT_EQ(passes, 1);
  now += meshRouteRenewalRefreshBackoff;
  cell->noteRouteRenewal({.RouteID = "r1", .RouteExpiresAt = {}, .EnvelopeExpiresAt = {}});
  EXPECT_EQ(passes, 2);

  // Without a refresh wake a failure wakes the pass.
  cell->setWake([&] { ++passes; });
  failed("d", Error("dial failed"));
  EXPECT_EQ(passes, 3);
  // The transport's hook holds the cell weakly.
  std::weak_ptr<meshForwardingViewCell> weak = cell;
  cell.reset();
  EXPECT_TRUE(weak.expired());
  failed("c", Error("after"));  // nothing to note into
}

// The waits kept are bounded: past meshForwardFailureHopsKept hops the one
// whose wait ends first makes room; the others keep theirs.
TEST(ForwardingView, TheFailureWaitsKeptAreBounded) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  auto cell = std::make_shared<meshForwardingViewCell>([&] { return now; }, [] { return 0.0; });
  int refreshes = 0;
  cell->setWake([] {}, [&] { ++refreshes; });
  cell->noteForwardFailure("first", "x");  // its wait ends at 3 s, the others' at 4 s
  now += 1s;
  for (std::size_t i = 0; i < meshForwardFailureHopsKept; ++i) {
    cell->noteForwardFailure("hop-" + std::to_string(i), "x");
  }
  EXPECT_EQ(refreshes, static_cast<int>(meshForwardFailureHopsKept) + 1);
  now += 1s;
  cell->noteForwardFailure("hop-" + std::to_string(meshForwardFailureHopsKept - 1), "x");
  EXPECT_EQ(refreshes, static_cast<int>(meshForwardFailureHopsKept) + 1) << "a kept wait was lost";
  cell->noteForwardFailure("first", "x");
  EXPECT_EQ(refreshes, static_cast<int>(meshForwardFailureHopsKept) + 2) << "first was kept";
}

TEST(ForwardingView, FramesWhileTheViewIsRepublishedEachSeeOneView) {
  // View k: kind k%3 decides flag and routes; its transport is tagged k.
  // Only kind 0 (forwarding on, route r1) may reach a transport, and only
  // its own: any other tag in an answer means a frame mixed two views.
  constexpr int kViews = 300;
  std::vector<std::shared_ptr<TaggedTransport>> transports;
  std::vector<std::shared_ptr<const meshForwardingView>> views;
  for (int k = 0; k < kViews; ++k) {
    transports.push_back(std::make_shared<TaggedTransport>(k));
    const int kind = k % 3;
    views.push_back(makeMeshForwardingView(kNodeB, kind != 2, transports.back(),
                                           {route(kind == 1 ? "r2" : "r1")}, nullptr, nullptr));
  }
  auto cell = std::make_shared<meshForwardingViewCell>();
  cell->publish(views[0]);
  auto handler = productionForwardHandlerFromForwardingView(cell, false);
  const mesh::ProductionEnvelope frame = batchAtB();

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, carried{0}, refused{0};
  std::vector<std::jthread> frames;
  for (int t = 0; t < 4; ++t) {
    frames.emplace_back([&] {
      for (int i = 0; i < 1500; ++i) {
        auto got = handler(Context::background(), frame);
        ASSERT_FALSE(got.has_value());
        const std::string& text = got.error().message();
        if (text.starts_with("transport-")) {
          const int tag = std::stoi(text.substr(10));
          if (tag % 3 != 0) mixed.fetch_add(1);
          carried.fetch_add(1);
        } else if (text == mesh::ErrRouteNotFound.message() ||
                   text == mesh::ErrForwardDisabled.message()) {
          refused.fetch_add(1);
        } else {
          mixed.fetch_add(1);
        }
      }
    });
  }
  std::jthread publisher([&] {
    for (int k = 0; !done.load(); k = (k + 1) % kViews) cell->publish(views[k]);
  });
  for (auto& f : frames) f.join();
  done = true;
  publisher.join();

  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(carried.load() + refused.load(), 4 * 1500);
  EXPECT_GT(carried.load(), 0);
}

TEST(ForwardingView, PublishTakesTheStateFieldsTogether) {
  syntheticMeshState st;
  st.NodeIdentity.ClusterID = "c1";
  st.NodeIdentity.NodeID = "node-b";
  st.ProductionForwardingEnabled = true;
  st.ProductionForwardTransport = std::make_shared<TaggedTransport>(7);
  st.Routes = {route("r1")};
  st.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8);
  EXPECT_EQ(st.ForwardingView->load(), nullptr);
  publishMeshForwardingView(st);
  auto v = st.ForwardingView->load();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Local, kNodeB);
  EXPECT_TRUE(v->ProductionForwardingEnabled);
  EXPECT_EQ(v->ProductionForwardTransport, st.ProductionForwardTransport);
  ASSERT_EQ(v->Routes.size(), 1u);
  EXPECT_EQ(v->VPNFabricInbox, st.VPNFabricInbox);
  EXPECT_EQ(v->ProductionObservationSink, nullptr);

  // Later changes to the record reach frames only with the next publication.
  st.Routes.clear();
  st.ProductionForwardingEnabled = false;
  EXPECT_EQ(st.ForwardingView->load()->Routes.size(), 1u);
  publishMeshForwardingView(st);
  EXPECT_TRUE(st.ForwardingView->load()->Routes.empty());
  EXPECT_FALSE(st.ForwardingView->load()->ProductionForwardingEnabled);
}

TEST(MeshStateReports, QUICPressureEntriesAreFilteredOrderedAndCut) {
  mesh::QUICFabricTransportSnapshot snap;
  auto conn = [](std::string peer, std::string endpoint, std::int64_t pressure, std::int64_t active,
                 bool saturated) {
    mesh::QUICFabricConnSnapshot c;
    c.PeerID = std::move(peer);
    c.Endpoint = std::move(endpoint);
    c.ActiveStreams = active;
    c.MaxStreams = 64;
    c.CapacityPressurePercent = pressure;
    c.Saturated = saturated;
    return c;
  };
  snap.Connections = {conn("idle", "e", 0, 0, false), conn("b", "e2", 50, 3, false),
                      conn("b", "e1", 50, 3, false),  conn("a", "e", 50, 9, false),
                      conn("sat", "e", 0, 0, true),   conn("top", "e", 90, 1, false)};
  const std::string all(vpnFabricQUICPressureReport(16, snap).json());
  EXPECT_EQ(all.find(R"("peer_id":"idle")"), std::string::npos) << all;
  size_t last = 0;
  for (std::string_view entry :
       {R"({"peer_id":"top","endpoint":"e","active_streams":1,"max_streams":64,)"
        R"("capacity_pressure_percent":90,"saturated":false,"last_used_unix_sec":0})",
        R"({"peer_id":"a","endpoint":"e")", R"({"peer_id":"b","endpoint":"e1")",
        R"({"peer_id":"b","endpoint":"e2")", R"({"peer_id":"sat","endpoint":"e")"}) {
    const size_t at = all.find(entry);
    ASSERT_NE(at, std::string::npos) << entry << "\n" << all;
    EXPECT_GE(at, last) << entry;
    last = at;
  }
  const std::string two(vpnFabricQUICPressureReport(2, snap).json());
  EXPECT_EQ(std::count(two.begin(), two.end(), '{'), 2);
  EXPECT_EQ(std::string(vpnFabricQUICPressureReport(16, {}).json()), "[]");
}

TEST(MeshStateReports, OutboundSessionReportOfADiagnosticsOnlyState) {
  syntheticMeshState st;
  st.ConfigLoadError = "control-plane synthetic mesh config authority payload hash mismatch";
  st.ListenerReport.Status = "listen_failed";
  st.ListenerReport.PortConflict = true;
  config::Config cfg;
  cfg.BackendURL = "http://operator:s3cret@127.0.0.1:1/api/v1";
  const std::string got = std::string(st.outboundSessionReport(cfg, {}, Time::now()).json());
  for (std::string_view part :
       {R"("status":"degraded")", R"("control_plane_url":"http://127.0.0.1:1/api/v1")",
        R"("connectivity_mode":"direct")", R"("usable_for_inbound_control":true)",
        R"("listener_status":"listen_failed")",
        R"("listener_failure_reason":"mesh_config_load_failed")",
        R"("listener_port_conflict":true)", R"("config_load_error":"control-plane synthetic)"}) {
    EXPECT_NE(got.find(part), std::string::npos) << part << "\n" << got;
  }
  EXPECT_EQ(got.find("s3cret"), std::string::npos);
}

// The reports read the listener as it stands: one whose serving ended on
// its own reads as down, though it started "listening".
TEST(MeshStateReports, AListenerWhoseServingEndedReadsAsDown) {
  syntheticMeshState st;
  st.ListenerReport.Status = "listening";
  st.ListenerReport.InboundReachability = "public";
  st.ListenerReport.OneWayConnectivity = false;
  st.ListenerServing = std::make_shared<meshListenerServing>();
  ASSERT_EQ(st.listenerReport()->status, "listening");
  st.ListenerServing->ended(Error("accept: Invalid argument"));
  auto r = st.listenerReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "listen_failed");
  const std::string report(json::Any::of(r->report).json());
  for (std::string_view part :
       {R"("status":"listen_failed")", R"("inbound_reachability":"unavailable")",
        R"("failure_reason":"serve_stopped")", R"("failure_error":"accept: Invalid argument")"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  const std::string session(st.outboundSessionReport({}, {}, Time::now()).json());
  EXPECT_NE(session.find(R"("listener_status":"listen_failed")"), std::string::npos) << session;
  EXPECT_NE(session.find(R"("listener_failure_reason":"serve_stopped")"), std::string::npos)
      << session;
}

}  // namespace
}  // namespace qim::node_agent
