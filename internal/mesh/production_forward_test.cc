/*
 * Exercises ForwardProduction through a server whose transport, logger, observer and delivery
 * callback record what they receive. Two builders supply envelopes that pass validation at node-b,
 * one in transit and one at its destination, and the tests change single fields or callbacks from
 * there. Assertions cover the returned result or error, the sequence of log events, and whether
 * anything reached the transport. The rules for the next hop are tested directly on the function
 * that builds the copy, and the log entry's JSON form on its own.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>

#include "internal/mesh/server.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// The local identity of the server under test. The builders address their envelopes to this
// cluster and node, without which validation would fail before the behaviour of interest.
const PeerIdentity kB{.ClusterID = "cluster-1", .NodeID = "node-b"};

// A valid envelope as node-b receives it on the path a -> b -> c -> d.
ProductionEnvelope inTransit(std::string payload = R"({"k":"v"})") {
  // One instant serves both times: creation is not in the future and expiry lies a minute ahead,
  // so neither time check interferes.
  const Time now = Time::now();
  ProductionEnvelope e{.FabricProtocolVersion = "mesh-control-v1",
                       .MessageID = "msg-1",
                       .RouteID = "r1",
                       .ClusterID = "cluster-1",
                       .SourceNodeID = "node-a",
                       .DestinationNodeID = "node-d",
                       .CurrentHopNodeID = "node-b",
                       .NextHopNodeID = "node-c",
                       .RoutePath = {"node-a", "node-b", "node-c", "node-d"},
                       .VisitedNodeIDs = {"node-a"},
                       .ChannelClass = "vpn_packet",
                       .MessageType = "vpn.packet_batch",
                       .TTL = 5,
                       .HopCount = 1,
                       .CreatedAt = now,
                       .ExpiresAt = now + 1min,
                       .PayloadLength = static_cast<std::int64_t>(payload.size()),
                       .PayloadHash = productionPayloadHash(payload)};
  // The move has to come last, because the length and hash above are computed from the string.
  e.Payload.bytes = std::move(payload);
  return e;
}

// The same envelope at its destination node-b (path a -> b).
ProductionEnvelope atDestination() {
  // The visited node-a is still on the shortened path, and the destination names itself as next
  // hop, so the envelope remains valid after these changes.
  ProductionEnvelope e = inTransit();
  e.DestinationNodeID = "node-b";
  e.NextHopNodeID = "node-b";
  e.RoutePath = {"node-a", "node-b"};
  return e;
}

// Stands in for the network: it stores the chosen node and the envelope, then returns a preset
// answer or error.
class RecordingTransport final : public ProductionForwardTransport {
 public:
  Result<ProductionForwardResult> SendProduction(const Context&, std::string_view next,
                                                 const ProductionEnvelope& envelope) override {
    std::lock_guard lk(mu);
    nextNodes.emplace_back(next);
    sent.push_back(envelope);
    // The call is recorded before this point, so a failing send shows up in sent as well.
    if (err) return fail(*err);
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> nextNodes;
  std::vector<ProductionEnvelope> sent;
  // By, MessageID and NextNodeID differ from what node-b has to report, so a result that merely
  // passed the answer through would not match the expected one.
  ProductionForwardResult answer{.Accepted = true,
                                 .Delivered = true,
                                 .By = {.ClusterID = "cluster-1", .NodeID = "node-c"},
                                 .MessageID = "other",
                                 .NextNodeID = "node-d"};
  std::optional<Error> err;
};

// The callbacks capture this, so a Fixture must stay where it was built; copying or moving it
// would leave them recording into the old object.
struct Fixture {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::vector<ProductionForwardLogEntry> log;
  std::vector<ProductionEnvelopeObservation> observed;
  std::vector<ProductionEnvelope> delivered;
  // No routes are configured here. A test that fills ProductionRoutes makes the route check look
  // for the envelope's route.
  Server server{.Local = kB, .ProductionForwardingEnabled = true};

  Fixture() {
    server.ProductionForwardTransport = transport;
    server.ProductionForwardLogger = [this](const ProductionForwardLogEntry& e) {
      log.push_back(e);
    };
    server.ProductionEnvelopeObserver = [this](const Context&,
                                               const ProductionEnvelopeObservation& o) {
      observed.push_back(o);
      return ok();
    };
    server.ProductionEnvelopeDelivery = [this](const Context&, const ProductionEnvelope& e) {
      delivered.push_back(e);
      return ok();
    };
  }
  // Reduces the log to event names, so a test can compare the whole sequence and notice extra or
  // missing records.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e.Event);
    return out;
  }
};

TEST(ForwardProduction, DisabledGateRefusesBeforeAnyCheck) {
  Fixture f;
  f.server.ProductionForwardingEnabled = false;
  // The empty envelope would fail validation too. Getting the gate's message instead shows that
  // the gate is tested first.
  auto r = f.server.ForwardProduction(Context::background(), ProductionEnvelope{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "production payload forwarding is disabled by mesh production gate");
  EXPECT_TRUE(f.log.empty());
  EXPECT_TRUE(f.observed.empty());
}

TEST(ForwardProduction, DeliversAtTheDestination) {
  Fixture f;
  ProductionEnvelope e = atDestination();
  e.TTL = 1;  // a destination accepts the last hop
  auto r = f.server.ForwardProduction(Context::background(), e);
  ASSERT_TRUE(r) << r.error().message();
  // NextNodeID is left unset in the expected value, since a local delivery has no next node.
  EXPECT_EQ(*r, (ProductionForwardResult{.Accepted = true,
                                         .Delivered = true,
                                         .Forwarded = false,
                                         .By = kB,
                                         .MessageID = "msg-1",
                                         .RouteID = "r1"}));
  ASSERT_EQ(f.delivered.size(), 1u);
  // The delivery callback gets the envelope as received, with its TTL still 1 and no visited node
  // added.
  EXPECT_EQ(f.delivered[0], e);
  ASSERT_EQ(f.observed.size(), 1u);
  EXPECT_EQ(f.observed[0].MessageID, "msg-1");
  EXPECT_EQ(f.events(), (std::vector<std::string>{"production_forward_accepted",
                                                  "production_forward_delivered"}));
  // Acceptance is not a final outcome and has status 0; the delivered record that follows has 200.
  EXPECT_EQ(f.log[0].StatusCode, 0);
  EXPECT_EQ(f.log[1].StatusCode, 200);
  // A delivered envelope must not be sent on as well.
  EXPECT_TRUE(f.transport->sent.empty());

  // A destination without a delivery callback counts the delivery as done.
  f.server.ProductionEnvelopeDelivery = nullptr;
  EXPECT_TRUE(f.server.ForwardProduction(Context::background(), e));
}

// Covers both callbacks, each failing once by an error result and once by an exception. All four
// cases must look alike from outside: the fixed error for that callback, and a rejected record
// after the accepted one.
TEST(ForwardProduction, FailingOrThrowingCallbacksAreContained) {
  struct Case {
    std::string name;
    std::function<void(Server&)> change;
    ProductionEnvelope envelope;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"observer error",
       [](Server& s) {
         s.ProductionEnvelopeObserver = [](const Context&, const ProductionEnvelopeObservation&) {
           return Status(fail("disk full"));
         };
       },
       inTransit(), &ErrForwardObservationFailed},
      {"observer throws",
       [](Server& s) {
         // The return type is spelled out because a lambda that only throws would be deduced to
         // return void and would not fit a callback that returns Status.
         s.ProductionEnvelopeObserver = [](const Context&,
                                           const ProductionEnvelopeObservation&) -> Status {
           throw std::runtime_error("boom");
         };
       },
       inTransit(), &ErrForwardObservationFailed},
      {"delivery error",
       [](Server& s) {
         s.ProductionEnvelopeDelivery = [](const Context&, const ProductionEnvelope&) {
           return Status(fail("inbox full"));
         };
       },
       atDestination(), &ErrForwardDeliveryFailed},
      {"delivery throws",
       [](Server& s) {
         s.ProductionEnvelopeDelivery = [](const Context&, const ProductionEnvelope&) -> Status {
           // An int is not a std::exception, so this case passes only if the server catches
           // exceptions of any type.
           throw 42;
         };
       },
       atDestination(), &ErrForwardDeliveryFailed},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Runs after the fixture has installed its recording callbacks, so the failing one replaces it
    // while the other stays in place.
    c.change(f.server);
    auto r = f.server.ForwardProduction(Context::background(), c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().same(*c.want)) << c.name << ": " << r.error().message();
    // Stops the test on a wrong count, because the checks below index the second record.
    ASSERT_EQ(f.log.size(), 2u) << c.name;
    EXPECT_EQ(f.log[1].Event, "production_forward_rejected") << c.name;
    // The reason is the server's own error message; texts such as "disk full" from the callback do
    // not appear in it.
    EXPECT_EQ(f.log[1].Reason, c.want->message()) << c.name;
    EXPECT_EQ(f.log[1].StatusCode, 500) << c.name;
    // For the transit envelopes this shows that a failed observer keeps them from being sent.
    EXPECT_TRUE(f.transport->sent.empty()) << c.name;
  }
}

// Both a delivery and a forwarding are run, because each writes an accepted record first and
// another after its work is done. An exception from either record must leave the result as it was.
TEST(ForwardProduction, ThrowingLoggerLosesOnlyItsRecords) {
  Fixture f;
  f.server.ProductionForwardLogger = [](const ProductionForwardLogEntry&) {
    throw std::runtime_error("log");
  };
  auto delivered = f.server.ForwardProduction(Context::background(), atDestination());
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_TRUE(delivered->Delivered);
  EXPECT_EQ(f.delivered.size(), 1u);
  auto forwarded = f.server.ForwardProduction(Context::background(), inTransit());
  ASSERT_TRUE(forwarded) << forwarded.error().message();
  EXPECT_TRUE(forwarded->Forwarded);
}

TEST(ForwardProduction, ForwardsTheAdvancedCopyAndKeepsTheNextHopsDelivery) {
  Fixture f;
  const ProductionEnvelope received = inTransit();
  auto r = f.server.ForwardProduction(Context::background(), received);
  ASSERT_TRUE(r) << r.error().message();
  // Delivered comes from the next hop's answer, while By, the ids and NextNodeID are node-b's own
  // values.
  EXPECT_EQ(*r, (ProductionForwardResult{.Accepted = true,
                                         .Delivered = true,
                                         .Forwarded = true,
                                         .By = kB,
                                         .MessageID = "msg-1",
                                         .RouteID = "r1",
                                         .NextNodeID = "node-c"}));
  ASSERT_EQ(f.transport->sent.size(), 1u);
  EXPECT_EQ(f.transport->nextNodes[0], "node-c");
  // Starting from the received envelope and changing five fields makes the comparison below also
  // prove that nothing else was altered.
  ProductionEnvelope want = received;
  want.CurrentHopNodeID = "node-c";
  want.NextHopNodeID = "node-d";
  want.TTL = 4;
  want.HopCount = 2;
  // Node-b adds itself behind node-a, so the list stays in travel order.
  want.VisitedNodeIDs = {"node-a", "node-b"};
  EXPECT_EQ(f.transport->sent[0], want);  // payload bytes, hash, times and ids unchanged
  EXPECT_EQ(f.events(), (std::vector<std::string>{"production_forward_accepted",
                                                  "production_forward_forwarded"}));
  // The record describes the envelope as received.
  EXPECT_EQ(f.log[1].NextHopNodeID, "node-c");
  // The copy already has TTL 4 at this point, so 5 shows that the record was not taken from it.
  EXPECT_EQ(f.log[1].TTL, 5);

  // A next hop that did not deliver is reported as such.
  f.transport->answer.Delivered = false;
  EXPECT_FALSE(f.server.ForwardProduction(Context::background(), received)->Delivered);
}

// Calls the copying function directly, without validation, so paths that the server would refuse,
// such as one with a repeated node, can be tried as well.
TEST(ForwardProduction, NextHopRules) {
  const std::vector<std::string> path = {"a", "b", "c"};
  struct Case {
    std::vector<std::string> path;
    std::string next;
    std::string wantNext;
  };
  for (const Case& c :
       std::vector<Case>{{path, "b", "c"},
                         {path, "c", "c"},                     // last entry: itself
                         {path, "x", "dest"},                  // not in the path: the destination
                         {{}, "dest", "dest"},                 // no path: the destination
                         {{"a", "c", "b", "c"}, "c", "b"}}) {  // first occurrence counts
    // Current hop and visited list are left empty, which makes what the function sets easy to tell
    // apart.
    ProductionEnvelope e{
        .DestinationNodeID = "dest", .NextHopNodeID = c.next, .RoutePath = c.path, .TTL = 3};
    ProductionEnvelope copy = forwardedProductionEnvelope(e, "me");
    EXPECT_EQ(copy.CurrentHopNodeID, c.next);
    EXPECT_EQ(copy.NextHopNodeID, c.wantNext) << c.next;
    // The received list was empty, so the local node is its sole entry afterwards.
    EXPECT_EQ(copy.VisitedNodeIDs, std::vector<std::string>{"me"});
  }
}

// A hostile previous hop may send the largest hop count the checks admit
// (no route limit): the copy stays at that count instead of overflowing.
TEST(ForwardProduction, HopCountAtItsLimitDoesNotOverflow) {
  Fixture f;
  ProductionEnvelope received = inTransit();
  received.HopCount = std::numeric_limits<std::int64_t>::max();
  auto r = f.server.ForwardProduction(Context::background(), received);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(f.transport->sent.size(), 1u);
  // Adding one to the largest value returns that same value instead of wrapping to a negative
  // count, which the next node's hop count check would refuse.
  EXPECT_EQ(f.transport->sent[0].HopCount, std::numeric_limits<std::int64_t>::max());
  // The TTL still falls from 5 to 4, so a hop count that no longer grows does not keep the
  // envelope alive.
  EXPECT_EQ(f.transport->sent[0].TTL, 4);
}

// These envelopes pass validation and are refused afterwards, for reasons that concern transit
// alone.
TEST(ForwardProduction, TransitRefusals) {
  struct Case {
    std::string name;
    std::function<void(ProductionEnvelope&, Fixture&)> change;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"ttl 1 in transit", [](ProductionEnvelope& e, Fixture&) { e.TTL = 1; }, &ErrTTLExhausted},
      {"no transport",
       [](ProductionEnvelope&, Fixture& f) { f.server.ProductionForwardTransport = nullptr; },
       &ErrForwardRuntimeUnavailable},
      {"no path, next hop not the destination",
       [](ProductionEnvelope& e, Fixture&) { e.RoutePath.clear(); }, &ErrForwardRuntimeUnavailable},
      {"no path, next hop is this node",
       [](ProductionEnvelope& e, Fixture&) {
         // The path has to go first. With it in place, validation would refuse node-b as next hop
         // with ErrInvalidRoutePath and the loop check in ForwardProduction would not be reached.
         e.RoutePath.clear();
         e.NextHopNodeID = "node-b";
       },
       &ErrLoopDetected},
  };
  for (const Case& c : cases) {
    Fixture f;
    ProductionEnvelope e = inTransit();
    // An empty visited list is valid with or without a path, so clearing it does not change which
    // check refuses the envelope.
    e.VisitedNodeIDs.clear();
    c.change(e, f);
    auto r = f.server.ForwardProduction(Context::background(), e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().same(*c.want)) << c.name << ": " << r.error().message();
    EXPECT_TRUE(f.transport->sent.empty()) << c.name;
    // Transit refusals return after the accepted record and write no rejected one; this pins that
    // behaviour.
    EXPECT_EQ(f.events(), std::vector<std::string>{"production_forward_accepted"}) << c.name;
  }
}

TEST(ForwardProduction, CheckAndTransportErrorsPassUnchanged) {
  Fixture f;
  // The error set here stays for the whole test, so the two later errors also show that their
  // checks come before the transport call.
  f.transport->err = ErrForwardPeerUnavailable.wrap("mesh synthetic route is expired");
  auto r = f.server.ForwardProduction(Context::background(), inTransit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "production mesh next peer is unavailable: mesh synthetic route is expired");

  ProductionEnvelope bad = inTransit();
  // The payload and its length are unchanged, so the hash comparison is the first check that can
  // fail.
  bad.PayloadHash = "00";
  r = f.server.ForwardProduction(Context::background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "production mesh envelope is invalid: payload_hash mismatch");

  // The table now has a route, but not r1 that the envelope names, so the lookup must fail.
  f.server.ProductionRoutes = {SyntheticRoute{.RouteID = "other"}};
  r = f.server.ForwardProduction(Context::background(), inTransit());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrRouteNotFound));
}

// The numeric ttl is kept because it is not zero, while status_code, hop_count and the unset
// strings disappear. The time at the Unix epoch is still written, since occurred_at is not an
// optional key.
TEST(ProductionForwardLogEntry, OmitsEmptyKeysButTheTime) {
  ProductionForwardLogEntry e{
      .Event = "production_forward_accepted", .TTL = 3, .OccurredAt = Time::from_unix(0)};
  EXPECT_EQ(
      json::marshal(e).value(),
      R"({"event":"production_forward_accepted","ttl":3,"occurred_at":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qim::mesh
