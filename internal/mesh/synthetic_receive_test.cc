/*
 * Drives Receive on single nodes of the route a, b, c, with the network replaced by a recording
 * transport and time by a fixed clock. Builders make a valid message for b or c, and a test then
 * alters one part of it and checks the answer or error, what was forwarded, and the log events.
 * Since a node under test never reaches a real neighbour, each hop is checked alone: the copy b
 * should forward is the message given to c.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "internal/mesh/synthetic_runtime.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Records the forwarded copies and answers with a canned envelope or error.
class NextNode final : public SyntheticTransport {
 public:
  // The copy is recorded before the error is considered, so a forward that fails still shows up in
  // sent.
  Result<SyntheticEnvelope> SendSynthetic(const Context&, std::string_view next,
                                          const SyntheticEnvelope& env) override {
    std::lock_guard lk(mu);
    sent.emplace_back(std::string(next), env);
    if (err) return fail(*err);
    return answer;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, SyntheticEnvelope>> sent;
  // Sequence 99 differs from the 17 of the test messages, so an answer built by the node under
  // test can't be mistaken for this one.
  SyntheticEnvelope answer{.ProtocolVersion = "mesh-control-v1",
                           .MessageType = "fabric.route_health_ack",
                           .Sequence = 99};
  // When set, it takes precedence over answer.
  std::optional<Error> err;
};

// This is 2023-11-14T22:13:20.25Z. The quarter second shows up in accepted_at and sets the clock
// apart from the whole-second sent_at in the probe payload.
const Time kClock = Time::from_unix(1700000000, 250000000);

// Hop and TTL limits, channels and expiry are left unset, so the runtime's own defaults apply.
SyntheticRoute routeABC() {
  return SyntheticRoute{.RouteID = "r1",
                        .ClusterID = "c1",
                        .SourceNodeID = "a",
                        .DestinationNodeID = "c",
                        .Hops = {"a", "b", "c"}};
}

// One runtime with its fake neighbour and captured log. The logger holds a pointer to this object,
// so a Node must stay where it was built: after a copy or move, events would still go to the old
// one.
struct Node {
  std::vector<SyntheticLogEntry> events;
  std::shared_ptr<NextNode> next = std::make_shared<NextNode>();
  std::shared_ptr<SyntheticRuntime> rt;

  explicit Node(std::string id, std::function<void(SyntheticRuntimeConfig&)> change = {}) {
    SyntheticRuntimeConfig cfg{
        .Enabled = true,
        .Local = {.ClusterID = "c1", .NodeID = std::move(id)},
        .Routes = {routeABC()},
        .Transport = next,
        .Now = [] { return kClock; },
        .Logger = [this](const SyntheticLogEntry& e) { events.push_back(e); }};
    // Runs after the defaults are filled in and before the runtime is built, so a test can
    // override any setting, the logger and transport included.
    if (change) change(cfg);
    rt = NewSyntheticRuntime(cfg);
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Event);
    return out;
  }
};

// The probe node-a sends to node-b on a -> b -> c.
SyntheticEnvelope probeAtB(
    std::string payload = R"({"probe_id":"p1","sent_at":"2023-11-14T22:13:20Z"})") {
  // Consistent with b's place in the path: index 1, HopCount 1, and a as the last visited node.
  // SentAt lies one second before the clock, so a forward that failed to restamp it would be
  // noticed.
  SyntheticEnvelope e{.ProtocolVersion = "mesh-control-v1",
                      .RouteID = "r1",
                      .ClusterID = "c1",
                      .From = {.ClusterID = "c1", .NodeID = "a"},
                      .To = {.ClusterID = "c1", .NodeID = "b"},
                      .Channel = "fabric_control",
                      .MessageType = "fabric.route_health",
                      .TTL = 3,
                      .HopCount = 1,
                      .Visited = {"a"},
                      .Sequence = 17,
                      .SentAt = kClock - 1s};
  e.Payload.bytes = std::move(payload);
  return e;
}

// The copy node-b forwards to node-c.
SyntheticEnvelope probeAtC() {
  SyntheticEnvelope e = probeAtB();
  e.From = {.ClusterID = "c1", .NodeID = "b"};
  e.To = {.ClusterID = "c1", .NodeID = "c"};
  // One hop further on: TTL falls from 3 to 2 and HopCount rises from 1 to 2. SentAt keeps the
  // value from probeAtB, so a test comparing a real forward has to set it to the clock.
  e.TTL = 2;
  e.HopCount = 2;
  e.Visited = {"a", "b"};
  return e;
}

// The defaults form a valid request addressed to b, so a caller spoils one argument to reach one
// particular check. bytes is the length of the inner payload, not of the encoded JSON.
SyntheticEnvelope testService(std::size_t bytes, std::string org = "org-test",
                              std::string type = "synthetic.echo", std::string id = "req-1") {
  SyntheticEnvelope e = probeAtB();
  e.MessageType = "fabric.test_service";
  e.Payload.bytes = json::marshal(SyntheticTestServiceRequest{.RequestID = id,
                                                              .OrganizationID = org,
                                                              .ServiceType = type,
                                                              .Payload = std::string(bytes, 'x'),
                                                              .SentAt = kClock})
                        .value();
  return e;
}

TEST(SyntheticReceive, IntermediateNodeForwardsTheAdvancedCopy) {
  Node b("b");
  auto got = b.rt->Receive(Context::background(), probeAtB());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, b.next->answer);  // the next node's answer, unchanged
  ASSERT_EQ(b.next->sent.size(), 1u);
  EXPECT_EQ(b.next->sent[0].first, "c");
  SyntheticEnvelope want = probeAtC();
  // A forwarding node stamps its own time, here the fixed clock.
  want.SentAt = kClock;
  EXPECT_EQ(b.next->sent[0].second, want);
  // Both events belong to b itself. The answer coming back adds none.
  EXPECT_EQ(b.eventNames(),
            (std::vector<std::string>{"fabric_probe_received", "fabric_probe_forwarded"}));
  EXPECT_EQ(b.events[1].NextNodeID, "c");
  EXPECT_EQ(b.events[1].TTL, 2);
  EXPECT_EQ(b.events[1].HopCount, 2);
}

// Covers both outcomes, since log is called while forwarding and while refusing: the forward must
// still happen, and the refusal must still carry its own error.
TEST(SyntheticReceive, ThrowingLoggerLosesOnlyItsRecords) {
  Node b("b", [](SyntheticRuntimeConfig& cfg) {
    cfg.Logger = [](const SyntheticLogEntry&) { throw std::runtime_error("log"); };
  });
  auto got = b.rt->Receive(Context::background(), probeAtB());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(b.next->sent.size(), 1u);
  EXPECT_EQ(b.next->sent[0].first, "c");
  SyntheticEnvelope wrong = probeAtB();
  wrong.ProtocolVersion = "v0";
  auto refused = b.rt->Receive(Context::background(), wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().same(ErrUnsupportedSyntheticMessage));
}

TEST(SyntheticReceive, DestinationAnswersWithThePath) {
  Node c("c");
  SyntheticEnvelope in = probeAtC();
  in.TTL = 1;  // the destination accepts the last hop
  auto got = c.rt->Receive(Context::background(), in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->MessageType, "fabric.route_health_ack");
  EXPECT_EQ(got->From, (PeerIdentity{.ClusterID = "c1", .NodeID = "c"}));
  // Addressed to the route's source a, although the message came from b.
  EXPECT_EQ(got->To, (PeerIdentity{.ClusterID = "c1", .NodeID = "a"}));
  // TTL and HopCount are those of the received message, not counted on or reset.
  EXPECT_EQ(got->TTL, 1);
  EXPECT_EQ(got->HopCount, 2);
  EXPECT_EQ(got->Visited, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got->Sequence, 17u);
  EXPECT_EQ(got->Channel, "fabric_control");
  EXPECT_EQ(got->Payload.bytes,
            R"({"probe_id":"p1","path":["a","b","c"],"accepted_at":"2023-11-14T22:13:20.25Z"})");
  // The destination must not use the transport at all.
  EXPECT_TRUE(c.next->sent.empty());
  EXPECT_EQ(c.eventNames(),
            (std::vector<std::string>{"fabric_probe_received", "fabric_probe_ack_created"}));

  // A plain probe without a payload is answered with an empty probe id.
  in.MessageType = "fabric.probe";
  // An empty payload is allowed for a probe, unlike for a test-service request.
  in.Payload = {};
  got = c.rt->Receive(Context::background(), in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->MessageType, "fabric.probe_ack");
  EXPECT_EQ(got->Payload.bytes,
            R"({"probe_id":"","path":["a","b","c"],"accepted_at":"2023-11-14T22:13:20.25Z"})");
}

// Each case breaks one field of a valid probe at b, so the expected error names the check that
// caught it. Where one change violates two checks, the earlier one must win.
TEST(SyntheticReceive, RejectionsInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(SyntheticEnvelope&)> change;
    // Points at the shared error constant, which is compared by identity through same and by text
    // against the logged reason.
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"protocol", [](auto& e) { e.ProtocolVersion = "v2"; }, &ErrUnsupportedSyntheticMessage},
      {"answer as request", [](auto& e) { e.MessageType = "fabric.probe_ack"; },
       &ErrUnsupportedSyntheticMessage},
      {"empty cluster", [](auto& e) { e.ClusterID.clear(); }, &ErrClusterMismatch},
      {"to another node", [](auto& e) { e.To.NodeID = "c"; }, &ErrNodeMismatch},
      {"to another cluster", [](auto& e) { e.To.ClusterID = "c2"; }, &ErrNodeMismatch},
      {"ttl 0", [](auto& e) { e.TTL = 0; }, &ErrTTLExhausted},
      {"no route id", [](auto& e) { e.RouteID.clear(); }, &ErrRouteIDRequired},
      {"unknown route", [](auto& e) { e.RouteID = "r9"; }, &ErrRouteNotFound},
      {"hop count 0", [](auto& e) { e.HopCount = 0; }, &ErrInvalidRoutePath},
      {"hop count above the limit", [](auto& e) { e.HopCount = 9; }, &ErrInvalidRoutePath},
      {"hop count not the index", [](auto& e) { e.HopCount = 2; }, &ErrInvalidRoutePath},
      {"visited holds this node",
       [](auto& e) {
         // The list also ends in b instead of a, so this row fails if the previous-node check runs
         // before the loop check.
         e.Visited = {"a", "b"};
       },
       &ErrLoopDetected},
      {"visited ends elsewhere", [](auto& e) { e.Visited = {"x"}; }, &ErrInvalidRoutePath},
      {"channel empty", [](auto& e) { e.Channel.clear(); }, &ErrUnauthorizedChannel},
      {"channel case", [](auto& e) { e.Channel = "Fabric_Control"; }, &ErrUnauthorizedChannel},
      {"ttl 1 in transit", [](auto& e) { e.TTL = 1; }, &ErrTTLExhausted},
  };
  for (const Case& c : cases) {
    // A fresh node per case keeps events and sent free of leftovers from the case before.
    Node b("b");
    SyntheticEnvelope e = probeAtB();
    c.change(e);
    auto got = b.rt->Receive(Context::background(), e);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().same(*c.want)) << c.name << ": " << got.error().message();
    EXPECT_TRUE(b.next->sent.empty()) << c.name;
    ASSERT_FALSE(b.events.empty()) << c.name;
    // Only the last event is compared, because a message with TTL 1 in transit passes validation
    // and logs its arrival before it is refused.
    EXPECT_EQ(b.events.back().Event, "fabric_probe_rejected") << c.name;
    EXPECT_EQ(b.events.back().Reason, c.want->message()) << c.name;
  }
}

TEST(SyntheticReceive, PathChecksAndLookupMaps) {
  // An empty visited list passes the previous-node check.
  Node b("b");
  SyntheticEnvelope e = probeAtB();
  // The list is compared only when it has entries, so HopCount alone places the message here.
  e.Visited.clear();
  EXPECT_TRUE(b.rt->Receive(Context::background(), e));

  // Route-health messages look in the route-health map only.
  Node split("b", [](SyntheticRuntimeConfig& cfg) {
    SyntheticRoute other = routeABC();
    other.RouteID = "health-only";
    // With a separate list given, r1 stays in the general map only. A route-health message for r1
    // then finds nothing, while a plain probe for it still goes through.
    cfg.RouteHealthRoutes = {other};
  });
  auto got = split.rt->Receive(Context::background(), probeAtB());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(ErrRouteNotFound));
  SyntheticEnvelope plain = probeAtB();
  plain.MessageType = "fabric.probe";
  EXPECT_TRUE(split.rt->Receive(Context::background(), plain));

  // A route whose path ends at this node is its destination; one without it is not.
  Node d("d", [](SyntheticRuntimeConfig& cfg) {
    SyntheticRoute r = routeABC();
    cfg.Routes = {r};
  });
  SyntheticEnvelope toD = probeAtB();
  // The address now matches node d, so the refusal comes from the path lookup: d is not among a,
  // b, c.
  toD.To.NodeID = "d";
  got = d.rt->Receive(Context::background(), toD);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(ErrNodeMismatch));
}

TEST(SyntheticReceive, RuntimeStateAndTransport) {
  // The refusal still has to be logged, although a disabled runtime looks at nothing in the
  // message.
  Node disabled("b", [](SyntheticRuntimeConfig& cfg) { cfg.Enabled = false; });
  auto got = disabled.rt->Receive(Context::background(), probeAtB());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(ErrMeshRuntimeDisabled));
  EXPECT_EQ(disabled.eventNames(), std::vector<std::string>{"fabric_probe_rejected"});

  // An empty local node id is refused before the message is examined, with the same error as a
  // wrong address.
  Node anonymous("", {});
  got = anonymous.rt->Receive(Context::background(), probeAtB());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(ErrNodeMismatch));

  // Without a transport the forward fails, and that is no rejection.
  Node alone("b", [](SyntheticRuntimeConfig& cfg) { cfg.Transport = nullptr; });
  got = alone.rt->Receive(Context::background(), probeAtB());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(ErrSyntheticPeerUnavailable));
  // The forward is logged before the transport is looked up, so its event appears even when there
  // is nothing to send through.
  EXPECT_EQ(alone.eventNames(),
            (std::vector<std::string>{"fabric_probe_received", "fabric_probe_forwarded"}));

  // The next node's failure is returned unchanged.
  Node b("b");
  // Wrapping adds detail to the message, and the full text is compared to show that nothing was
  // added or lost on the way back.
  b.next->err = ErrSyntheticPeerUnavailable.wrap("mesh synthetic route not found");
  got = b.rt->Receive(Context::background(), probeAtB());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "mesh synthetic next peer is unavailable: mesh synthetic route not found");
}

// All of these run on b, which only passes requests on. It must refuse a bad one itself rather
// than leave that to the destination.
TEST(SyntheticReceive, TestServiceRequestsAreCheckedOnEveryNode) {
  Node b("b");
  // With the default configuration 4096 bytes is the largest payload accepted. The first case
  // below, one byte more, must fail.
  EXPECT_TRUE(b.rt->Receive(Context::background(), testService(4096)));
  ASSERT_EQ(b.next->sent.size(), 1u);

  struct Case {
    SyntheticEnvelope envelope;
    const Error* want;
  };
  SyntheticEnvelope empty = testService(1);
  empty.Payload = {};
  SyntheticEnvelope garbage = testService(1);
  // Kept out of the table because its error is the JSON parser's own, which is checked by text and
  // not against a constant.
  garbage.Payload.bytes = R"({"request_id":5})";
  for (const Case& c : std::vector<Case>{
           {testService(4097), &ErrSyntheticPayloadTooLarge},
           {testService(1, "org-other"), &ErrSyntheticOrganizationMismatch},
           {testService(1, "org-test", "synthetic.upper"), &ErrUnsupportedSyntheticService},
           {testService(1, "org-test", "synthetic.echo", ""), &ErrSyntheticRequestInvalid},
           {empty, &ErrSyntheticRequestInvalid}}) {
    Node n("b");
    auto got = n.rt->Receive(Context::background(), c.envelope);
    ASSERT_FALSE(got) << c.want->message();
    EXPECT_TRUE(got.error().same(*c.want)) << got.error().message();
    EXPECT_EQ(n.events.back().Event, "fabric_probe_rejected");
    // A refused request must not reach the next node.
    EXPECT_TRUE(n.next->sent.empty());
  }
  Node n("b");
  auto got = n.rt->Receive(Context::background(), garbage);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "json: cannot unmarshal number into Go struct field "
            "SyntheticTestServiceRequest.request_id of type string");
}

TEST(SyntheticReceive, DestinationEchoesTheTestPayload) {
  Node c("c");
  // Uses the largest accepted payload, so the echo is shown to come back whole.
  SyntheticEnvelope in = testService(4096);
  in.From = {.ClusterID = "c1", .NodeID = "b"};
  in.To = {.ClusterID = "c1", .NodeID = "c"};
  // Matches c's index in the path. TTL stays at 3, as a destination needs only a positive value.
  in.HopCount = 2;
  in.Visited = {"a", "b"};
  auto got = c.rt->Receive(Context::background(), in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->MessageType, "fabric.test_service_ack");
  SyntheticTestServiceResponse answer;
  ASSERT_TRUE(json::unmarshal(got->Payload.bytes, answer));
  EXPECT_EQ(answer, (SyntheticTestServiceResponse{.RequestID = "req-1",
                                                  .OrganizationID = "org-test",
                                                  .ServiceType = "synthetic.echo",
                                                  .EchoPayload = std::string(4096, 'x'),
                                                  .Path = {"a", "b", "c"},
                                                  .AcceptedAt = kClock}));
  // The acknowledgement event is named after the kind of answer, so it differs from the one for
  // probes.
  EXPECT_EQ(c.eventNames(),
            (std::vector<std::string>{"fabric_probe_received", "fabric_test_service_ack_created"}));
}

}  // namespace
}  // namespace qim::mesh
