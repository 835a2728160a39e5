// The outbound session, fabric runtime and service-channel runtime reports
// and their counting functions.
#include "internal/node/meshruntime/mesh_runtime_reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/mesh/production_transport.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"

namespace qim::node_agent {
namespace {

using Hops = std::vector<std::string>;
// This instant is 2027-01-15T08:00:00Z, the "observed_at" that the golden texts below spell out,
// so a change here must be carried into them.
const Time kNow = Time::from_unix(1'800'000'000);

// The cluster and node ids match those on the routes built in the tests below; with other ids the
// service-channel report would count none of those routes.
state::Identity identity() {
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  return id;
}

// Goes through the serialized text, so the tests check what a receiver would read. The parsed
// object sorts its keys, which is why entry order is checked only by the tests that compare raw
// strings.
nlohmann::json parse(const json::Any& a) { return nlohmann::json::parse(a.json()); }
nlohmann::json parse(const json::Object& o) { return parse(json::Any::of(o)); }

// Comparing the whole key set catches an entry that is missing as well as one that is new.
std::set<std::string> keys(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Braced initializers run in order, so EndpointID is built from the transport before the Transport
// entry moves it away. Putting Transport first would leave the id without its label.
mesh::PeerEndpointCandidate candidate(std::string node, std::string transport) {
  return {.EndpointID = "ep-" + node + transport,
          .NodeID = node,
          .Transport = std::move(transport),
          .Address = "127.0.0.1:7443",
          .Reachability = "public"};
}

// The labels differ in case and padding, so they match only if the count trims and lower-cases
// them: "DIRECT_QUIC" and "  quic " are QUIC, "wss" is rejected, and the blank one is rejected
// under "empty". Node n4 has an empty list and is not counted, which gives 2 nodes, not 3.
TEST(FabricRuntimeReports, CandidateTransportPolicyStats) {
  auto s = fabricCandidateTransportPolicyStats(
      {{"n2", {candidate("n2", "DIRECT_QUIC"), candidate("n2", "  quic ")}},
       {"n3", {candidate("n3", "wss"), candidate("n3", "  ")}},
       {"n4", {}}});
  EXPECT_EQ(s.Nodes, 2);
  EXPECT_EQ(s.Total, 4);
  EXPECT_EQ(s.QUIC, 2);
  EXPECT_EQ(s.Rejected, 2);
  EXPECT_EQ(s.RejectedByTransport, (std::map<std::string, std::int64_t>{{"empty", 1}, {"wss", 1}}));
}

TEST(FabricRuntimeReports, FlattenRouteSet) {
  mesh::FabricRouteSet set;
  // A blank id, not just an empty one, makes the primary drop out.
  set.Primary.RouteID = " ";
  set.WarmStandby.resize(2);
  set.ColdFallbacks.resize(1);
  set.WarmStandby[0].RouteID = "w1";
  set.ColdFallbacks[0].RouteID = "c1";
  auto flat = flattenFabricRouteSetForReport(set);
  // Two standbys and one fallback make 3. The second standby has no id and still counts, as the
  // blank test applies to the primary alone. The assertion stops the test before the indexes below
  // could run past the end.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].RouteID, "w1");
  EXPECT_EQ(flat[2].RouteID, "c1");
  set.Primary.RouteID = "p";
  EXPECT_EQ(flattenFabricRouteSetForReport(set).front().RouteID, "p");
}

TEST(FabricRuntimeReports, CountVPNPacketRoutes) {
  // Builds a route that passes every filter unless its hops or destination say otherwise, so each
  // case below changes one thing. The padded channel name must be trimmed to match, and the zero
  // ExpiresAt left here means that the route does not expire.
  auto vpn = [](std::string id, Hops hops, std::string dest) {
    mesh::SyntheticRoute r;
    r.RouteID = std::move(id);
    r.ClusterID = "c1";
    r.SourceNodeID = "n1";
    r.DestinationNodeID = std::move(dest);
    r.Hops = std::move(hops);
    r.AllowedChannels = {" vpn_packet "};
    return r;
  };
  // The source and destination ids decide, not the hops: a route whose hops leave out n1 is still
  // counted, and one that ends at n1 is not, with or without hops.
  struct Case {
    const char* name;
    mesh::SyntheticRoute route;
    bool counted;
  } cases[] = {
      {"through the local node", vpn("a", {"n1", "n2"}, "n2"), true},
      {"ends at the local node", vpn("b", {"n0", "n1"}, "n1"), false},
      {"local node not in hops", vpn("c", {"n5", "n6"}, "n6"), true},
      {"no hops, destination local", vpn("d", {}, "n1"), false},
      {"expired",
       [&] {
         auto r = vpn("e", {"n1", "n2"}, "n2");
         // One second after the epoch is in the past for whatever clock the count reads.
         r.ExpiresAt = Time::from_unix(1);
         return r;
       }(),
       false},
      {"not expired",
       [&] {
         auto r = vpn("f", {"n1", "n2"}, "n2");
         // The count takes no time argument, so the expiry is set from the real clock and not from
         // kNow. An hour leaves ample room for a slow run.
         r.ExpiresAt = Time::now() + std::chrono::hours(1);
         return r;
       }(),
       true},
      {"other cluster",
       [&] {
         auto r = vpn("g", {"n1", "n2"}, "n2");
         r.ClusterID = "c2";
         return r;
       }(),
       false},
      {"other source",
       [&] {
         auto r = vpn("h", {"n1", "n2"}, "n2");
         r.SourceNodeID = "n9";
         return r;
       }(),
       false},
      {"no vpn channel",
       [&] {
         auto r = vpn("i", {"n1", "n2"}, "n2");
         r.AllowedChannels = {"fabric_control"};
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each route is counted in a list of its own, so a wrong result points to a single case and
    // cannot be offset by another.
    EXPECT_EQ(countVPNPacketRoutes({c.route}, "c1", "n1"), c.counted ? 1 : 0);
  }
}

// Compares the raw text, which fixes the order of the entries as well as their values. The empty
// connectivity mode is reported as "direct".
TEST(OutboundSessionReport, Golden) {
  config::Config cfg;
  cfg.BackendURL = "http://127.0.0.1:8080/api/v1";
  syntheticMeshState st;
  st.ListenerReport.Status = "listen_failed";
  // With one-way connectivity off and no outbound-only mode, the failed listener status is the
  // only ground left for "usable_for_inbound_control" to be true.
  st.ListenerReport.OneWayConnectivity = false;
  // The listener gives no failure reason of its own, so this error both degrades the status and
  // supplies "mesh_config_load_failed" as the reason.
  st.ConfigLoadError = "bad signature";
  // The leases are default-made and still count as 2: the report gives the length of the list and
  // does not look at what is in it.
  st.RendezvousLeases.resize(2);
  EXPECT_EQ(
      std::string(meshOutboundSessionReportFromState(cfg, &st, kNow).json()),
      R"({"schema_version":"c17z22.mesh_outbound_session_report.v1","status":"degraded",)"
      R"("direction":"node_to_control_plane","transport":"heartbeat_keepalive",)"
      R"("control_plane_url":"http://127.0.0.1:8080/api/v1","connectivity_mode":"direct",)"
      R"("inbound_listener_required":false,"usable_for_inbound_control":true,)"
      R"("listener_status":"listen_failed","listener_failure_reason":"mesh_config_load_failed",)"
      R"("config_load_error":"bad signature","peer_connection_ready":0,)"
      R"("peer_connection_relay_ready":0,"peer_connection_waiting":0,)"
      R"("rendezvous_lease_count":2,"production_forwarding":false,)"
      R"("service_workload_traffic":false,"observed_at":"2027-01-15T08:00:00Z"})");
}

TEST(OutboundSessionReport, UsableForInboundControl) {
  // Each true case has exactly one ground for being usable. The mode is compared as it stands, so
  // a leading space is enough to lose the match, and without a state the mode alone decides.
  struct Case {
    const char* name;
    bool state;
    const char* status;
    bool oneWay;
    const char* mode;
    bool usable;
  } cases[] = {
      {"listening", true, "listening", false, "", true},
      {"rebound", true, "auto_rebound", false, "", true},
      {"disabled", true, "disabled", false, "", false},
      {"one way", true, "disabled", true, "", true},
      {"outbound only", true, "disabled", false, "outbound_only", true},
      {"outbound only untrimmed", true, "disabled", false, " outbound_only", false},
      {"no state", false, "", false, "", false},
      {"no state, outbound only", false, "", false, "outbound_only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.MeshConnectivityMode = c.mode;
    syntheticMeshState st;
    st.ListenerReport.Status = c.status;
    st.ListenerReport.OneWayConnectivity = c.oneWay;
    // The local state is built in each round, but the cases without a state pass null, so the
    // listener values set above have no effect there.
    auto r = parse(meshOutboundSessionReportFromState(cfg, c.state ? &st : nullptr, kNow));
    EXPECT_EQ(r["usable_for_inbound_control"], c.usable);
    EXPECT_EQ(r["status"], "ready");
    // Without a load error the entry is left out, not sent as an empty string.
    EXPECT_FALSE(r.contains("config_load_error"));
  }
}

TEST(FabricRuntimeReport, FixedEntriesWithoutState) {
  auto r = parse(fabricRuntimeReport(nullptr, identity(), kNow));
  // An exact set, so an entry that belongs to a state, such as "listener_quic_addr" or
  // "quic_sessions", would fail the test if it showed up here.
  EXPECT_EQ(keys(r), (std::set<std::string>{"schema_version",
                                            "observed_at",
                                            "quic_only",
                                            "transport",
                                            "goroutines",
                                            "heap_alloc_bytes",
                                            "heap_inuse_bytes",
                                            "heap_objects",
                                            "gc_count",
                                            "peer_candidate_nodes",
                                            "peer_candidate_total",
                                            "peer_candidate_quic_total",
                                            "peer_candidate_rejected_total",
                                            "route_set_nodes",
                                            "route_set_total",
                                            "route_pressure_active",
                                            "route_pressure_max",
                                            "production_forwarding",
                                            "listener_quic_enabled",
                                            "listener_quic_ready",
                                            "listener_quic_error",
                                            "http_data_plane_disabled",
                                            "acceptance_soak_ready",
                                            "recommended_next_gate"}));
  EXPECT_EQ(r["schema_version"], "qim.fabric_runtime_report.v1");
  EXPECT_EQ(r["observed_at"], "2027-01-15T08:00:00Z");
  // Heap figures change from run to run, so only their relation is fixed: something is allocated,
  // and the bytes in use are at least the bytes allocated.
  EXPECT_GT(r["heap_alloc_bytes"].get<std::int64_t>(), 0);
  EXPECT_GE(r["heap_inuse_bytes"].get<std::int64_t>(), r["heap_alloc_bytes"].get<std::int64_t>());
  EXPECT_EQ(r["heap_objects"], 0);
  EXPECT_EQ(r["gc_count"], 0);
}

TEST(FabricRuntimeReport, CountsRealThreads) {
  const auto before = parse(fabricRuntimeReport(nullptr, identity(), kNow))["goroutines"];
  // Each thread counts down once it is running, so the second report is not taken before all 50
  // exist. The latch is declared before the threads because they hold a reference to it: locals
  // are destroyed in reverse order, so the threads are joined while it is still alive.
  std::latch started(50);
  std::vector<std::jthread> idle;
  for (int i = 0; i < 50; ++i) {
    // The destructor of a jthread requests a stop and then joins. The loop looks at the token
    // about every 5 ms, so the test ends soon after its last check without stopping the threads
    // itself.
    idle.emplace_back([&started](std::stop_token stop) {
      started.count_down();
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  started.wait();
  const auto during = parse(fabricRuntimeReport(nullptr, identity(), kNow))["goroutines"];
  // A lower bound, since threads started elsewhere in the process between the two reports may add
  // to the 50. With 3 threads before, 53 or more pass.
  EXPECT_GE(during.get<std::int64_t>(), before.get<std::int64_t>() + 50);
}

// A forward transport of another kind than the QUIC one.
class OtherTransport : public mesh::ProductionForwardTransport {
 public:
  Result<mesh::ProductionForwardResult> SendProduction(const Context&, std::string_view,
                                                       const mesh::ProductionEnvelope&) override {
    return fail("unused");
  }
};

TEST(FabricRuntimeReport, WithState) {
  syntheticMeshState st;
  st.ProductionForwardingEnabled = true;
  st.QUICFabricListenAddr = "127.0.0.1:7443";
  st.QUICFabricCertSHA256 = "abc";
  // One node with two candidates keeps the figures apart: 2 candidates in total, 1 of them
  // rejected as "ws", and a route set of 1 node with 1 route.
  st.PeerEndpointCandidates = {{"n2", {candidate("n2", "direct_quic"), candidate("n2", "ws")}}};
  // Route pressure and health come from the QUIC production transport only. With another kind
  // their entries must be absent, while the fixed "route_pressure_active" stays at 0.
  st.ProductionForwardTransport = std::make_shared<OtherTransport>();
  auto r = parse(fabricRuntimeReport(&st, identity(), kNow));
  EXPECT_EQ(r["production_forwarding"], true);
  EXPECT_EQ(r["listener_quic_enabled"], true);
  // The listen address is enough for "enabled", but this state holds no QUIC server, and the
  // listener is not reported as ready.
  EXPECT_EQ(r["listener_quic_ready"], false);
  EXPECT_EQ(r["listener_quic_addr"], "127.0.0.1:7443");
  EXPECT_EQ(r["listener_quic_cert_sha256"], "abc");
  EXPECT_EQ(r["peer_candidate_total"], 2);
  EXPECT_EQ(r["peer_candidate_rejected_by_transport"], nlohmann::json({{"ws", 1}}));
  EXPECT_EQ(r["route_set_nodes"], 1);
  EXPECT_EQ(r["route_set_total"], 1);
  for (const char* absent :
       {"production_route_pressure", "production_route_health", "route_health_quarantined",
        "synthetic_route_pressure", "quic_sessions"}) {
    EXPECT_FALSE(r.contains(absent)) << absent;
  }
  EXPECT_EQ(r["route_pressure_active"], 0);

  // The QUIC production transport and the shared carrier add their reports.
  auto carrier = std::make_shared<mesh::QUICFabricTransport>();
  // The route sets are empty, so the pressure and health entries must appear for the kind of
  // transport alone, before there is a route to report on. The carrier also goes into the state
  // below, where it brings in "quic_sessions".
  st.ProductionForwardTransport =
      mesh::NewQUICProductionForwardTransportFromRouteSets({}, carrier, "n1");
  st.VPNFabricQUICTransport = carrier;
  // With no candidates there is nothing rejected, and the breakdown by transport is left out
  // instead of being sent as an empty object.
  st.PeerEndpointCandidates.clear();
  r = parse(fabricRuntimeReport(&st, identity(), kNow));
  EXPECT_TRUE(r.contains("production_route_pressure"));
  EXPECT_TRUE(r.contains("production_route_health"));
  EXPECT_EQ(r["route_health_quarantined"], 0);
  EXPECT_TRUE(r.contains("quic_sessions"));
  EXPECT_FALSE(r.contains("peer_candidate_rejected_by_transport"));
  EXPECT_EQ(r["route_set_nodes"], 0);
}

TEST(ServiceChannelRuntimeReport, WithoutAndWithState) {
  // This report is a json::Object and its entries come out in alphabetical order, unlike the
  // outbound session record, which keeps its field order.
  EXPECT_EQ(std::string(
                json::Any::of(fabricServiceChannelRuntimeReport(nullptr, identity(), kNow)).json()),
            R"({"application_protocol_agnostic":true,"backend_relay_fallback":false,)"
            R"("backend_relay_fallback_position":"disabled_farm_owned_dataplane",)"
            R"("channel_class":"vpn_packet","cluster_id":"c1","enabled":false,"node_id":"n1",)"
            R"("observed_at":"2027-01-15T08:00:00Z","route_authority":"fabric_farm",)"
            R"("route_manager":"primary_sticky_with_alternate_route_failover",)"
            R"("schema_version":"c18l.fabric_service_channel_runtime_report.v1",)"
            R"("service_class":"vpn_packets"})");

  syntheticMeshState st;
  st.Source = "control_plane";
  st.ConfigVersion = "v3";
  mesh::SyntheticRoute r;
  r.ClusterID = "c1";
  r.SourceNodeID = "n1";
  r.DestinationNodeID = "n2";
  r.AllowedChannels = {"vpn_packet"};
  // The same route twice counts as 2, so the total is one of list entries and not of distinct
  // routes.
  st.Routes = {r, r};
  auto plain = parse(fabricServiceChannelRuntimeReport(&st, identity(), kNow));
  // Routes alone do not enable the service channel; that takes an ingress, which is set further
  // down.
  EXPECT_EQ(plain["enabled"], false);
  EXPECT_EQ(plain["route_candidate_total"], 2);
  EXPECT_EQ(plain["config_version"], "v3");
  EXPECT_FALSE(plain.contains("ingress"));
  EXPECT_FALSE(plain.contains("inbox"));

  // A part the state does not hold has no entry at all, which lets a reader tell it from one that
  // is there but empty.
  EXPECT_FALSE(plain.contains("download_backlog"));

  st.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8);
  st.VPNFabricIngress = std::make_shared<vpnruntime::FabricClientPacketIngress>();
  // What client WebSockets dropped before their sends, by cause.
  st.VPNFabricIngress->RecordClientUploadDropped({.standing = 1, .stalled = 2, .full = 4});
  // Two packets held past the age, one past the connection's byte bound.
  auto clock = mesh::VPNPacketDownloadBacklog::Clock::now();
  // Three packets of one byte against a bound of 2 bytes lose one and keep two. The clock is
  // captured by reference, so moving the local variable ages the held packets without a sleep.
  st.VPNPacketDownloadBacklog = std::make_shared<mesh::VPNPacketDownloadBacklog>(
      mesh::VPNPacketDownloadBacklog::Options{.max_entry_bytes = 2, .now = [&] { return clock; }});
  st.VPNPacketDownloadBacklog->put("c1", "v1", {{1}, {2}, {3}});
  // One millisecond past the longest wait, so the result does not hang on how a packet of exactly
  // that age is treated.
  clock += vpnqueue::stalledReceiverMaxWait + std::chrono::milliseconds(1);
  EXPECT_TRUE(st.VPNPacketDownloadBacklog->take("c1", "v1", 10).empty());
  auto full = parse(fabricServiceChannelRuntimeReport(&st, identity(), kNow));
  EXPECT_EQ(full["enabled"], true);
  EXPECT_EQ(full["ingress"]["schema_version"], "qim.fabric_service_channel_route_manager.v1");
  // The causes 1, 2 and 4 add up to a different sum in every combination, so a mixed-up counter
  // shows. Dropped is 1 + 2 + 4 = 7; expired is standing plus stalled, 1 + 2 = 3, without the full
  // drops.
  for (const auto& [key, want] : std::initializer_list<std::pair<const char*, int>>{
           {"send_queue_dropped", 7},
           {"send_queue_expired", 3},
           {"send_queue_standing_drops", 1},
           {"send_queue_stalled_drops", 2},
           {"send_queue_full_drops", 4}}) {
    EXPECT_EQ(full["ingress"][key], want) << key;
  }
  EXPECT_TRUE(full["inbox"].is_object());
  // The take dropped the two aged packets as stalled, and the put had dropped one as full: expired
  // is 2 and dropped is 2 + 1 = 3. Comparing the whole object also rules out further entries.
  EXPECT_EQ(full["download_backlog"],
            nlohmann::json({{"dropped", 3},
                            {"expired", 2},
                            {"standing_drops", 0},
                            {"stalled_drops", 2},
                            {"full_drops", 1}}));
}

// Strangers' ids fill the inbox to its key limit, each of the longest id
// escaped at six times its length: the report that carries the inbox twice
// (alone and in the ingress) stays under the control plane's 1 MiB.
TEST(ServiceChannelRuntimeReport, InboxOfStrangersIDsStaysUnderOneMebibyte) {
  syntheticMeshState st;
  st.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(4096);
  // The ingress shares the state's inbox, which is what makes the same queues appear twice in the
  // report.
  st.VPNFabricIngress = vpnruntime::NewFabricClientPacketIngress({.Inbox = st.VPNFabricInbox});
  for (int i = 0; i < 16384; ++i) {
    std::string id = fmt::format("{:06}", i);
    // The number stays at the end and the padding goes in front, so ids of equal, longest length
    // still differ: 5 becomes a run of '<' followed by 000005.
    id.insert(0, mesh::maxVPNConnectionIDBytes - id.size(), '<');
    // Stops at the first refused delivery; with fewer ids in the inbox the size check below would
    // prove less.
    ASSERT_TRUE(st.VPNFabricInbox->DeliverLocalPacketBatch(
        id, mesh::VPNPacketDirectionClientToGateway, std::vector<vpnruntime::Packet>{{{0x45}}}));
  }
  const std::string text(
      json::Any::of(fabricServiceChannelRuntimeReport(&st, identity(), kNow)).json());
  // 1 MiB over 16384 ids leaves 64 bytes for each, or 32 when the inbox is listed twice. The depth
  // lists therefore have to be cut, while the counts below still cover every queue.
  EXPECT_LT(text.size(), std::size_t{1} << 20);
  auto r = nlohmann::json::parse(text);
  EXPECT_EQ(r["inbox"]["queue_count"], 16384);
  EXPECT_EQ(r["ingress"]["inbox"]["queue_count"], 16384);
  // Leaving the depths out altogether would also meet the size limit, so some of them must remain.
  EXPECT_FALSE(r["inbox"]["queue_depths"].empty());
}

// Strangers' ids become flow channels too (one per id here, each of the
// longest id escaped at six times its length, to the channel limit), beside
// an inbox full of them: the report stays under 1 MiB, lists the channel
// used last, and still counts every channel.
TEST(ServiceChannelRuntimeReport, FlowChannelsOfStrangersIDsStayUnderOneMebibyte) {
  syntheticMeshState st;
  st.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(4096);
  auto scheduler = vpnruntime::NewFabricFlowScheduler(0, 0);
  // The test keeps its own pointer to the scheduler to feed it directly, and the ingress reports
  // on that same scheduler.
  st.VPNFabricIngress = vpnruntime::NewFabricClientPacketIngress(
      {.Inbox = st.VPNFabricInbox, .FlowScheduler = scheduler});
  const vpnruntime::Packet packet(20, 0x45);
  auto idOf = [](int i) {
    std::string id = fmt::format("{:06}", i);
    id.insert(0, mesh::maxVPNConnectionIDBytes - id.size(), '<');
    return id;
  };
  for (int i = 0; i < 16384; ++i) {
    ASSERT_TRUE(st.VPNFabricInbox->DeliverLocalPacketBatch(
        idOf(i), mesh::VPNPacketDirectionClientToGateway, std::vector<vpnruntime::Packet>{packet}));
    ASSERT_EQ(scheduler->scheduleClientPackets(idOf(i), "", std::vector<vpnruntime::Packet>{packet})
                  .Batches.size(),
              1u);
  }
  // The connection in use is an early one in the channels' order.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Uses an existing connection again after a short sleep, so its last use is later than that of
  // the others. It gets no new channel, which is why the report shows 16384 channels but 16385
  // packets enqueued.
  auto used =
      scheduler->scheduleClientPackets(idOf(5), "", std::vector<vpnruntime::Packet>{packet});
  ASSERT_EQ(used.Batches.size(), 1u);
  // The report's lists are keyed by channel id, which the scheduler assigns, so the key is taken
  // from the batch and not from the connection id.
  const std::string usedChannel = used.Batches.front().ChannelID;

  const std::string text(
      json::Any::of(fabricServiceChannelRuntimeReport(&st, identity(), kNow)).json());
  EXPECT_LT(text.size(), std::size_t{1} << 20);
  auto r = nlohmann::json::parse(text);
  const auto& flow = r["ingress"]["flow_scheduler"];
  EXPECT_EQ(flow["channel_count"], 16384);
  EXPECT_EQ(flow["enqueued"], 16385);
  // The class counts are of channels, not packets, so the second packet on one connection does not
  // raise them.
  EXPECT_EQ(flow["traffic_class_counts"]["bulk"], 16384);
  EXPECT_TRUE(flow["queue_depths"].contains(usedChannel));
  EXPECT_TRUE(flow["channel_stats"].contains(usedChannel));
  EXPECT_GT(flow["channel_stats"].size(), 10u);
  // Both lists must be cut to the same length, so that a channel's depth does not appear without
  // its statistics.
  EXPECT_EQ(flow["queue_depths"].size(), flow["channel_stats"].size());
  // The byte budget covers the two lists together, and the check allows 4096 bytes beyond it.
  EXPECT_LE(flow["queue_depths"].dump().size() + flow["channel_stats"].dump().size(),
            vpnruntime::fabricFlowReportChannelBytes + 4096);
}

}  // namespace
}  // namespace qim::node_agent
