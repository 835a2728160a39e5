/*
 * Checks how the runtime sends route-health probes, with no network and no real time. A test takes
 * a config with its routes from a Fixture, builds a runtime and sends a probe. The runtime reads
 * the fixture's clock, appends to its events and calls its RecordingTransport, and the test
 * compares those records and the stored observation with exact values. The fixture must outlive
 * the runtime, since the config's callbacks point into it. The last test needs no runtime and
 * checks the JSON form of the envelope and payload records.
 */
#include "internal/mesh/synthetic_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Records what it is asked to send and answers with a canned envelope or error.
class RecordingTransport final : public SyntheticTransport {
 public:
  // Stores the call before it looks at `err`, so a failed send is in `sent` too. The answer is the
  // sent envelope with only its message type changed.
  Result<SyntheticEnvelope> SendSynthetic(const Context&, std::string_view next,
                                          const SyntheticEnvelope& env) override {
    std::lock_guard lk(mu);
    sent.emplace_back(std::string(next), env);
    // Runs with `mu` held, so a callback that sends through this transport again would deadlock.
    // It comes before the error check, so time can pass in failing sends as well.
    if (onSend) onSend();
    if (err) return fail(*err);
    SyntheticEnvelope ack = env;
    ack.MessageType = std::string(SyntheticMessageRouteHealthAck);
    return ack;
  }
  std::mutex mu;
  // Next node id and envelope of each call, in call order. Tests read it without `mu`, on the same
  // thread, after the probe has returned.
  std::vector<std::pair<std::string, SyntheticEnvelope>> sent;
  // While set, sends fail with it; a test resets it to let them succeed again.
  std::optional<Error> err;
  std::function<void()> onSend;  // runs during the send (e.g. to let time pass)
};

// Holds the clock, event list and transport that one test shares with its runtime. Time moves only
// when the test assigns to `clock`, so timestamps and latencies can be compared exactly.
struct Fixture {
  // 1700000000 s plus 250,000,000 ns is 2023-11-14T22:13:20.25Z, the time in the JSON expected
  // below, where the fraction loses its trailing zeros.
  Time clock = Time::from_unix(1700000000, 250000000);
  std::vector<SyntheticLogEntry> events;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();

  // The clock and logger lambdas capture `this`, so the fixture must not be copied or moved away
  // while a runtime uses them. The local node is "a" in "c1", which matches the source that
  // route() fills in.
  SyntheticRuntimeConfig config(std::vector<SyntheticRoute> routes) {
    return SyntheticRuntimeConfig{.Enabled = true,
                                  .Local = {.ClusterID = "c1", .NodeID = "a"},
                                  .Routes = std::move(routes),
                                  .Transport = transport,
                                  .Now = [this] { return clock; },
                                  .Logger = [this](const SyntheticLogEntry& e) { events.push_back(e); }};
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Event);
    return out;
  }
};

// Builds a route the fixture's node may send on: without hops it runs from "a" straight to "b",
// otherwise it ends at the last hop. Limits and channels stay unset, so the runtime's own apply.
// The destination must be filled in before `Hops`: fields are initialised in order, and after the
// move back() would have nothing to read.
SyntheticRoute route(std::string id, std::vector<std::string> hops = {}) {
  return SyntheticRoute{.RouteID = std::move(id),
                        .ClusterID = "c1",
                        .SourceNodeID = "a",
                        .DestinationNodeID = hops.empty() ? "b" : hops.back(),
                        .Hops = std::move(hops),
                        .RouteVersion = "rv",
                        .PolicyVersion = "pv",
                        .PeerDirectoryVersion = "dv"};
}

TEST(SyntheticRuntime, DefaultsApply) {
  auto rt = NewSyntheticRuntime({.Enabled = true, .Local = {.ClusterID = "c", .NodeID = "n"}});
  EXPECT_EQ(rt->MaxTTL(), 8);
  EXPECT_EQ(rt->MaxHops(), 8);
  EXPECT_EQ(rt->TestOrganizationID(), "org-test");
  EXPECT_EQ(rt->MaxTestPayloadBytes(), 4096);
  for (const char* c : {"fabric_control", "route_control", "telemetry"}) EXPECT_TRUE(rt->ChannelAllowed(c)) << c;
  // Channel names are compared exactly: a capital letter or a leading space is enough for a
  // refusal, and an empty name is not a wildcard.
  for (const char* c : {"Fabric_control", " telemetry", "vpn_packet", ""}) EXPECT_FALSE(rt->ChannelAllowed(c)) << c;
  // Negative limits count as unset, just like 0.
  auto neg = NewSyntheticRuntime({.MaxTTL = -3, .MaxHops = -1, .MaxTestPayloadBytes = -5});
  EXPECT_EQ(neg->MaxTTL(), 8);
  EXPECT_EQ(neg->MaxHops(), 8);
  EXPECT_EQ(neg->MaxTestPayloadBytes(), 4096);
}

TEST(SyntheticRuntime, DirectProbeEnvelopeEventsAndObservation) {
  Fixture f;
  auto rt = NewSyntheticRuntime(f.config({route("r1")}));
  auto res = rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "route-health-r1");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_EQ(f.transport->sent.size(), 1u);
  // These names refer into `sent`. The second probe below appends to that vector and may move its
  // storage, so they must not be used after it.
  const auto& [next, env] = f.transport->sent[0];
  EXPECT_EQ(next, "b");
  // The sender counts itself before the envelope leaves: `hop_count` is already 1 and `visited`
  // holds "a". The ttl is the default 8 because the route sets none. Comparing the whole string
  // also pins the field order.
  EXPECT_EQ(json::marshal(env).value(),
            R"({"protocol_version":"mesh-control-v1","route_id":"r1","cluster_id":"c1",)"
            R"("from":{"cluster_id":"c1","node_id":"a"},"to":{"cluster_id":"c1","node_id":"b"},)"
            R"("channel":"fabric_control","message_type":"fabric.route_health","ttl":8,"hop_count":1,)"
            R"("visited":["a"],"sequence":1,"sent_at":"2023-11-14T22:13:20.25Z",)"
            R"("payload":{"probe_id":"route-health-r1","sent_at":"2023-11-14T22:13:20.25Z"}})");
  EXPECT_EQ(f.eventNames(), (std::vector<std::string>{"fabric_route_selected", "fabric_probe_sent",
                                                      "fabric_route_delivery_succeeded"}));
  // The log line is a fixed prefix followed by the event's JSON. Fields without a value are left
  // out, so `hop_count` is first seen in the next event.
  EXPECT_EQ(SyntheticEventLogLine(f.events[0]),
            R"(mesh_synthetic_event={"event":"fabric_route_selected","route_id":"r1","cluster_id":"c1",)"
            R"("local_node_id":"a","next_node_id":"b","channel":"fabric_control",)"
            R"("message_type":"fabric.route_health","ttl":8,"occurred_at":"2023-11-14T22:13:20.25Z"})");
  EXPECT_EQ(json::marshal(f.events[1]).value(),
            R"({"event":"fabric_probe_sent","route_id":"r1","cluster_id":"c1","local_node_id":"a",)"
            R"("next_node_id":"b","channel":"fabric_control","message_type":"fabric.route_health","ttl":8,)"
            R"("hop_count":1,"occurred_at":"2023-11-14T22:13:20.25Z"})");
  EXPECT_EQ(json::marshal(f.events[2]).value(),
            R"({"event":"fabric_route_delivery_succeeded","route_id":"r1","cluster_id":"c1",)"
            R"("local_node_id":"a","message_type":"fabric.route_health","occurred_at":"2023-11-14T22:13:20.25Z"})");
  EXPECT_EQ(res->RequestedRouteID, "r1");
  EXPECT_EQ(res->SelectedRouteID, "r1");
  EXPECT_FALSE(res->FallbackUsed);
  EXPECT_EQ(res->Ack.MessageType, "fabric.route_health_ack");
  EXPECT_EQ(res->Observation.State, "healthy");
  EXPECT_EQ(res->Observation.SuccessCount, 1u);
  EXPECT_EQ(res->Observation.RouteVersion, "rv");
  EXPECT_EQ(res->Observation.PeerDirectoryVersion, "dv");

  ASSERT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").has_value());
  // The sequence belongs to the runtime and not to the envelope's caller: the first probe took 1,
  // this one takes 2.
  EXPECT_EQ(f.transport->sent[1].second.Sequence, 2u);
}

// The next node comes from the hops, so the probe goes to "m", and `To` names that node rather
// than the destination "b". The route's `MaxTTL` of 3 takes the place of the default 8.
TEST(SyntheticRuntime, MultiHopRouteUsesTheRouteLimits) {
  Fixture f;
  SyntheticRoute r = route("r1", {"a", "m", "b"});
  r.MaxTTL = 3;
  auto rt = NewSyntheticRuntime(f.config({r}));
  ASSERT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").has_value());
  EXPECT_EQ(f.transport->sent[0].first, "m");
  EXPECT_EQ(f.transport->sent[0].second.To.NodeID, "m");
  EXPECT_EQ(f.transport->sent[0].second.TTL, 3);
}

TEST(SyntheticRuntime, HopLimit) {
  Fixture f;
  // Ten nodes make nine hops, one more than the default limit of 8.
  std::vector<std::string> ten = {"a", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "z"};
  SyntheticRoute r = route("r1", ten);
  auto rt = NewSyntheticRuntime(f.config({r}));
  auto res = rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(is(res.error(), ErrInvalidRoutePath));
  // The route's own limit may be higher than the runtime's: nine hops against 9 pass. The null
  // transport in the update keeps the current one.
  r.MaxHops = 9;
  rt->UpdateConfig({r}, nullptr);
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").has_value());
}

// Every failure of the sending path, in the order tested, with whether a
// rejection event is written; each one records a route failure.
TEST(SyntheticRuntime, FailuresRejectAndRecord) {
  // `change` edits the config before the runtime is built. `want` is the expected error, and
  // `rejected` tells whether a check before sending refused the probe, as opposed to a failure at
  // the transport.
  struct Row {
    std::string name;
    std::function<void(SyntheticRuntimeConfig&)> change;
    std::string routeID, channel;
    const Error* want;
    bool rejected;
  };
  // Wraps the same sentinel that the row without a transport expects, so only the message tells
  // the two apart. It must outlive `rows`, which keeps its address.
  const Error transportErr = ErrSyntheticPeerUnavailable.wrap("dial b: refused");
  // Each row spoils one thing in a setup that otherwise works, so the error has a single cause.
  // The expiry row uses the clock's own value: a route is already expired at the instant of its
  // expiry.
  const std::vector<Row> rows = {
      {"disabled", [](auto& c) { c.Enabled = false; }, "r1", "fabric_control", &ErrMeshRuntimeDisabled, true},
      {"no local node", [](auto& c) { c.Local.NodeID.clear(); }, "r1", "fabric_control", &ErrNodeMismatch, true},
      {"no local cluster", [](auto& c) { c.Local.ClusterID.clear(); }, "r1", "fabric_control", &ErrNodeMismatch,
       true},
      {"empty route id", [](auto&) {}, "", "fabric_control", &ErrRouteIDRequired, true},
      {"route id not trimmed", [](auto&) {}, " r1", "fabric_control", &ErrRouteNotFound, true},
      {"hops not starting at source", [](auto& c) { c.Routes[0].Hops = {"x", "a", "b"}; }, "r1", "fabric_control",
       &ErrInvalidRoutePath, true},
      {"route cluster empty", [](auto& c) { c.Routes[0].ClusterID.clear(); }, "r1", "fabric_control",
       &ErrClusterMismatch, true},
      {"route expires now", [](auto& c) { c.Routes[0].ExpiresAt = c.Now(); }, "r1", "fabric_control",
       &ErrRouteExpired, true},
      {"route not from here",
       [](auto& c) {
         // With both ends swapped the path "b" to "a" is still well formed and contains the local
         // node, but does not start there.
         c.Routes[0].SourceNodeID = "b";
         c.Routes[0].DestinationNodeID = "a";
       },
       "r1", "fabric_control", &ErrNodeMismatch, true},
      {"channel not allowed by runtime", [](auto&) {}, "r1", "vpn_packet", &ErrUnauthorizedChannel, true},
      {"channel empty", [](auto&) {}, "r1", "", &ErrUnauthorizedChannel, true},
      {"channel not allowed by route", [](auto& c) { c.Routes[0].AllowedChannels = {"telemetry"}; }, "r1",
       "fabric_control", &ErrUnauthorizedChannel, true},
      {"no transport", [](auto& c) { c.Transport = nullptr; }, "r1", "fabric_control", &ErrSyntheticPeerUnavailable,
       false},
      {"transport error", [](auto&) {}, "r1", "fabric_control", &transportErr, false},
  };
  for (const Row& row : rows) {
    // A new fixture and runtime per row, so events and counts start from nothing.
    Fixture f;
    // Compares addresses, not errors, so only the row that points at `transportErr` gets a failing
    // transport.
    if (row.want == &transportErr) f.transport->err = transportErr;
    SyntheticRuntimeConfig cfg = f.config({route("r1")});
    row.change(cfg);
    auto rt = NewSyntheticRuntime(cfg);
    auto res = rt->SendRouteHealthProbe(Context::background(), row.routeID, row.channel, "p");
    ASSERT_FALSE(res.has_value()) << row.name;
    EXPECT_TRUE(is(res.error(), *row.want)) << row.name << ": " << res.error().message();
    // is() also accepts an error that wraps the wanted one; equal messages show that nothing was
    // added on the way.
    EXPECT_EQ(res.error().message(), row.want->message()) << row.name;
    // front() and back() below need at least one event, so an empty list must end the test here.
    ASSERT_FALSE(f.events.empty()) << row.name;
    EXPECT_EQ(f.events.back().Event, "fabric_route_marked_failed") << row.name;
    EXPECT_EQ(f.events.back().Reason, row.want->message()) << row.name;
    EXPECT_EQ(f.events.front().Event == "fabric_probe_rejected", row.rejected) << row.name;
    if (row.rejected) {
      // Just the rejection and the failure mark: no route was announced as selected and no probe
      // as sent.
      EXPECT_EQ(f.events.size(), 2u) << row.name;
      EXPECT_EQ(f.events.front().Reason, row.want->message()) << row.name;
      EXPECT_EQ(f.events.front().Channel, row.channel) << row.name;
      EXPECT_EQ(f.events.front().RouteID, row.routeID) << row.name;
    }
    // The outcome is stored under the id as it was asked for, so even the empty id and the
    // untrimmed " r1" have an observation.
    auto ob = rt->RouteObservation(row.routeID);
    ASSERT_TRUE(ob.has_value()) << row.name;
    EXPECT_EQ(ob->State, "failed");
    EXPECT_EQ(ob->FailureCount, 1u);
  }
}

TEST(SyntheticRuntime, UnknownRouteIsRecordedWithoutVersions) {
  Fixture f;
  auto rt = NewSyntheticRuntime(f.config({route("r1")}));
  auto res = rt->SendRouteHealthProbe(Context::background(), "r9", "fabric_control", "p");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(is(res.error(), ErrRouteNotFound));
  EXPECT_EQ(f.eventNames(), (std::vector<std::string>{"fabric_probe_rejected", "fabric_route_marked_failed"}));
  EXPECT_EQ(json::marshal(f.events[0]).value(),
            R"({"event":"fabric_probe_rejected","route_id":"r9","cluster_id":"c1","local_node_id":"a",)"
            R"("channel":"fabric_control","message_type":"fabric.route_health",)"
            R"("reason":"mesh synthetic route not found","occurred_at":"2023-11-14T22:13:20.25Z"})");
  // There is no route "r9" to take versions from, so they stay empty while the failure is still
  // counted.
  auto ob = rt->RouteObservation("r9").value();
  EXPECT_EQ(ob.State, "failed");
  EXPECT_EQ(ob.FailureCount, 1u);
  EXPECT_EQ(ob.RouteVersion, "");
  EXPECT_EQ(ob.PolicyVersion, "");
  EXPECT_TRUE(f.transport->sent.empty());
}

TEST(SyntheticRuntime, FailureThenSuccessAndLatency) {
  Fixture f;
  f.transport->err = Error("boom");
  auto rt = NewSyntheticRuntime(f.config({route("r1")}));
  ASSERT_FALSE(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").has_value());
  // Taken before the clock moves on, to compare with the failure time after the later success.
  const Time failedAt = f.clock;
  f.transport->err.reset();
  f.clock = f.clock + 1s;
  // The answer takes 1.5 s and a little less than 1 ms: whole milliseconds, truncated.
  f.transport->onSend = [&f] { f.clock = f.clock + 1500ms + 999us; };
  // The probe starts at 1700000001.25 and is answered 1.500999 s later, at 1700000002.750999. That
  // is 1500.999 ms, stored as 1500.
  auto res = rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Observation.State, "healthy");
  // A success clears the failure reason but keeps the time and count of earlier failures.
  EXPECT_EQ(res->Observation.LastFailureReason, "");
  EXPECT_EQ(res->Observation.LastFailureAt, failedAt);
  EXPECT_EQ(res->Observation.LastSuccessAt, f.clock);
  EXPECT_EQ(res->Observation.SuccessCount, 1u);
  EXPECT_EQ(res->Observation.FailureCount, 1u);
  EXPECT_EQ(res->Observation.LastLatencyMs, 1500);
  // Sequence numbers are taken only by probes that were sent.
  EXPECT_EQ(f.transport->sent.back().second.Sequence, 2u);
}

TEST(SyntheticRuntime, ZeroExpiryNeverExpires) {
  Fixture f;
  auto rt = NewSyntheticRuntime(f.config({route("r1")}));
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").has_value());
  SyntheticRoute r = route("r1");
  // One nanosecond after the clock is the earliest expiry that still passes.
  r.ExpiresAt = f.clock + 1ns;
  rt->UpdateConfig({r}, nullptr);
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").has_value());
}

TEST(SyntheticRuntime, UpdatesReplaceMapsAndKeepTransport) {
  Fixture f;
  SyntheticRuntimeConfig cfg = f.config({route("r1")});
  // Without this separate set the routes map would serve the probes, and "r1" would be found
  // below.
  cfg.RouteHealthRoutes = {route("h1")};
  auto rt = NewSyntheticRuntime(cfg);
  // Route-health probes look only in the route-health set.
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "h1", "fabric_control", "p").has_value());
  EXPECT_TRUE(is(rt->SendRouteHealthProbe(Context::background(), "r1", "fabric_control", "p").error(),
                 ErrRouteNotFound));

  rt->UpdateConfig({route("r2")}, nullptr);  // both maps, transport kept
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r2", "fabric_control", "p").has_value());
  // An empty list removes the routes; unlike the null transport, it does not mean "keep what is
  // there".
  rt->UpdateConfig({}, nullptr);
  EXPECT_TRUE(is(rt->SendRouteHealthProbe(Context::background(), "r2", "fabric_control", "p").error(),
                 ErrRouteNotFound));
  // Fills only the route-health set. The probe succeeds although the routes map is still empty.
  rt->UpdateRouteHealthConfig({route("h2")});
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "h2", "fabric_control", "p").has_value());
  // The observation of a removed route stays.
  EXPECT_EQ(rt->RouteObservation("h1")->SuccessCount, 1u);

  auto other = std::make_shared<RecordingTransport>();
  rt->UpdateConfig({route("r3")}, other);
  EXPECT_TRUE(rt->SendRouteHealthProbe(Context::background(), "r3", "fabric_control", "p").has_value());
  // The new transport took the probe, so a non-null one replaces the old at once.
  EXPECT_EQ(other->sent.size(), 1u);
}

TEST(SyntheticEnvelopeJSON, ZeroEnvelopeAndPayloadRecords) {
  // A `visited` list without entries is written as null, and an empty payload leaves its field out
  // altogether.
  EXPECT_EQ(json::marshal(SyntheticEnvelope{}).value(),
            R"({"protocol_version":"","route_id":"","cluster_id":"","from":{"cluster_id":"","node_id":""},)"
            R"("to":{"cluster_id":"","node_id":""},"channel":"","message_type":"","ttl":0,"hop_count":0,)"
            R"("visited":null,"sequence":0,"sent_at":"0001-01-01T00:00:00Z"})");
  SyntheticEnvelope e;
  // The sequence is the largest unsigned 64-bit value, which a detour through a double would
  // round. The payload has spaces around and inside it.
  ASSERT_TRUE(json::unmarshal(R"({"sequence":18446744073709551615,"payload": { "a" : 1 },"visited":["x"]})", e)
                  .has_value());
  EXPECT_EQ(e.Sequence, 18446744073709551615u);
  // The raw payload drops the surrounding spaces and keeps the inner ones, and it is written back
  // byte for byte.
  EXPECT_EQ(e.Payload.bytes, R"({ "a" : 1 })");
  EXPECT_NE(json::marshal(e).value().find(R"("payload":{ "a" : 1 }})"), std::string::npos);
  // A negative number is refused instead of wrapping round to a huge sequence.
  EXPECT_FALSE(json::unmarshal(R"({"sequence":-1})", e).has_value());

  SyntheticTestServiceResponse r{.RequestID = "q", .EchoPayload = "hi", .Path = {"a", "b"}};
  // Unset strings are written as empty ones here, not left out.
  EXPECT_EQ(json::marshal(r).value(),
            R"({"request_id":"q","organization_id":"","service_type":"","echo_payload":"hi","path":["a","b"],)"
            R"("accepted_at":"0001-01-01T00:00:00Z"})");
  SyntheticProbeAckPayload ack{.ProbeID = "p"};
  EXPECT_EQ(json::marshal(ack).value(), R"({"probe_id":"p","path":null,"accepted_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qim::mesh
