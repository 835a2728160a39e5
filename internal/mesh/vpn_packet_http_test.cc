/*
 * Pins down how VPN packets travel over a node's HTTP surface, starting with the pure helpers and
 * ending at a running server. Path parsers, wait query, status table and batch framing are called
 * directly, and the download backlog runs mostly on a hand-moved clock. The route tests then share
 * one fixture: a recording ingress and a backlog are handed to a loopback server, a test scripts
 * the ingress answer before the request that uses it, and afterwards reads what the ingress
 * recorded. The pass-on tests extend that fixture with a development control plane, which the node
 * calls when the ingress has no packets or fails a send. Tests about the bound on pass-on calls
 * take real places first, so each place must be given back before the next test counts them.
 */
#include "internal/mesh/vpn_packet_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "internal/client/packet_batch.h"
#include "internal/mesh/http_surface_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/http/raw_client_test_util.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;
namespace http = platform::http;

// Names cluster c1 and connection v1, the ids that route tests expect at the ingress. Tests append
// a query, "/ws" or a stray segment to it.
const std::string kDirect = "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets";
const std::string kChannel =
    "/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/v1/packets";

// ---------------------------------------------------------------------------
// Path shapes, timeout, status table, batch body
// ---------------------------------------------------------------------------

struct PathCase {
  std::string name, path;
  int parser;  // which parser accepts: 0 none, 1 direct, 2 direct ws, 3 channel, 4 channel ws
  // Compared only where a parser accepts the path; rows with parser 0 leave it empty.
  vpnPacketPath ids;
};

class VPNPacketPathTest : public ::testing::TestWithParam<PathCase> {};

// Every path goes through all four parsers, so a path accepted by its own parser and also by a
// neighbour fails the test.
TEST_P(VPNPacketPathTest, OnlyItsShapeMatches) {
  const PathCase& c = GetParam();
  std::optional<vpnPacketPath> got[] = {parseVPNClientPacketPath(c.path),
                                        parseVPNClientPacketWebSocketPath(c.path),
                                        parseFabricServiceChannelVPNPacketPath(c.path),
                                        parseFabricServiceChannelVPNPacketWebSocketPath(c.path)};
  for (int i = 0; i < 4; ++i) {
    // The parser number counts from 1 and the index from 0. With parser 0 no index matches, so all
    // four results must be empty.
    if (i + 1 == c.parser) {
      ASSERT_TRUE(got[i]) << "parser " << i + 1;
      EXPECT_EQ(*got[i], c.ids);
    } else {
      EXPECT_FALSE(got[i]) << "parser " << i + 1;
    }
  }
}

// Slashes around the path are dropped, but an empty segment inside it is refused, since that would
// give an empty cluster or channel id. Ids keep their blanks (" c1 " stays " c1 "), and fixed
// segments match by exact letter case, so "Packets" and "/WS" fit no parser. The substr(1) removes
// kDirect's own leading slash, so that row starts with exactly two.
INSTANTIATE_TEST_SUITE_P(
    Shapes, VPNPacketPathTest,
    ::testing::Values(
        PathCase{"Direct", kDirect, 1, {"c1", "", "v1"}},
        PathCase{"DirectWebSocket", kDirect + "/ws", 2, {"c1", "", "v1"}},
        PathCase{"Channel", kChannel, 3, {"c1", "ch1", "v1"}},
        PathCase{"ChannelWebSocket", kChannel + "/ws", 4, {"c1", "ch1", "v1"}},
        PathCase{"SlashesAroundIgnored", "//" + kDirect.substr(1) + "//", 1, {"c1", "", "v1"}},
        PathCase{"IdsUntrimmed",
                 "/api/v1/clusters/ c1 /vpn-connections/v 1/tunnel/client/packets",
                 1,
                 {" c1 ", "", "v 1"}},
        PathCase{"EmptyClusterSegment",
                 "/api/v1/clusters//vpn-connections/v1/tunnel/client/packets",
                 0,
                 {}},
        PathCase{"ExtraSegment", kDirect + "/x", 0, {}},
        PathCase{"MissingSegment", "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client", 0, {}},
        PathCase{"FixedSegmentCase",
                 "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/Packets",
                 0,
                 {}},
        PathCase{"WsCase", kDirect + "/WS", 0, {}},
        PathCase{"EmptyChannel",
                 "/api/v1/clusters/c1/fabric/service-channels//vpn-connections/v1/packets",
                 0,
                 {}},
        PathCase{"Empty", "", 0, {}}, PathCase{"Root", "/", 0, {}}),
    [](const auto& info) { return info.param.name; });

// The table of the Part's values runs over HTTP below; these are the
// parser's own edges.
TEST(VPNIngressTimeoutTest, DecimalParsingEdges) {
  // "%2B5" decodes to "+5" and is read as 5, while a bare "+5" decodes to " 5" and falls back to
  // 25000 ms, as "%2012" does. Twenty digits overflow and also give the default, as does the
  // smallest 64-bit value. Of two timeout_ms pairs the first one counts.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
      {"?timeout_ms=30000", 30000ms},
      {"?timeout_ms=%2B5", 5ms},
      {"?timeout_ms=+5", 25000ms},  // "+" is a blank in a query
      {"?timeout_ms=99999999999999999999", 25000ms},
      {"?timeout_ms=-9223372036854775808", 25000ms},
      {"?timeout_ms=5&timeout_ms=7", 5ms},
      {"?timeout_ms=%2012", 25000ms},
      {"?timeout_ms=12ms", 25000ms},
      {"?timeout_ms=", 25000ms},
  };
  for (const auto& [query, want] : cases) {
    // The request is built without a server; the path "/x" belongs to no route, because the wait
    // is read from the query.
    auto r = http::Request::make("GET", "/x" + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(vpnIngressTimeout(*r), want) << query;
  }
}

TEST(VPNIngressStatusCodeTest, ByIdentityOnly) {
  // A wrapped error drops to 502 although the bare one gives 503 or 403, so the table does not
  // look inside a wrap. The last row carries the same text as ErrRouteNotFound and still gets 502,
  // so the message is not compared either.
  const std::vector<std::pair<Error, int>> cases = {
      {ErrForwardRuntimeUnavailable, 503},
      {ErrRouteNotFound, 503},
      {ErrForwardPeerUnavailable, 503},
      {ErrUnauthorizedChannel, 403},
      {ErrClusterMismatch, 403},
      {ErrNodeMismatch, 403},
      {ErrForwardPeerUnavailable.wrap("peer n2"), 502},
      {ErrUnauthorizedChannel.wrap("detail"), 502},
      {ErrSyntheticRelayQueueFull, 502},
      {ErrFabricRouteNotFound, 502},
      {Error("mesh synthetic route not found"), 502},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(vpnIngressStatusCode(err), want) << err.message();
}

// The decoded batch equals the cleaned input rather than the input itself, because the empty
// packet in the middle is left out when encoding.
TEST(VPNIngressPacketBatchTest, EncodeSkipsEmptyPacketsAndDecodeRoundTrips) {
  std::vector<VPNPacket> in = {pkt("ab"), {}, pkt("c")};
  const std::string body = encodeVPNIngressPacketBatch(in);
  // Each packet is a four-byte big-endian length followed by its bytes: 4 + 2 for "ab" and 4 + 1
  // for "c" make 11. The length must be given to std::string, which would otherwise stop at the
  // first zero byte.
  EXPECT_EQ(body, std::string("\0\0\0\2ab\0\0\0\1c", 11));
  auto out = decodeVPNIngressPacketBatch(body);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<VPNPacket>{pkt("ab"), pkt("c")}));
  EXPECT_EQ(cleanVPNIngressPacketBatch(in), (std::vector<VPNPacket>{pkt("ab"), pkt("c")}));
}

TEST(VPNIngressPacketBatchTest, MalformedBodiesFailWithTheirDetail) {
  // One byte more than the largest item. The whole item is supplied behind its header, so the
  // refusal comes from the size and not from missing bytes.
  const std::string big(65536, 'x');
  // The third row holds one complete item and then a single header byte, so a good first item does
  // not rescue the body. The last row claims a huge size with no bytes behind it and is refused
  // for the size, which is therefore checked before the remaining length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty vpn packet batch"},
      {std::string("\0\0\0", 3), "truncated vpn packet batch header"},
      {std::string("\0\0\0\1a\0", 6), "truncated vpn packet batch header"},
      {std::string("\0\0\0\0", 4), "invalid vpn packet batch item size"},
      {std::string("\0\1\0\0", 4) + big, "invalid vpn packet batch item size"},
      {std::string("\0\0\0\5abc", 7), "truncated vpn packet batch item"},
      {std::string("\xff\xff\xff\xff", 4), "invalid vpn packet batch item size"},
  };
  for (const auto& [body, detail] : cases) {
    auto r = decodeVPNIngressPacketBatch(body);
    ASSERT_FALSE(r) << detail;
    // Callers can match the identity, while the detail that tells the cases apart is found only in
    // the message.
    EXPECT_TRUE(is(r.error(), ErrForwardEnvelopeInvalid));
    EXPECT_EQ(r.error().message(), "production mesh envelope is invalid: " + detail);
  }
  // The header 00 00 ff ff is 65535, the largest item size accepted; 65536 is refused above.
  std::string max = std::string("\0\0\xff\xff", 4) + std::string(65535, 'y');
  auto r = decodeVPNIngressPacketBatch(max);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().size(), 65535u);
}

// ---------------------------------------------------------------------------
// The download backlog
// ---------------------------------------------------------------------------

struct FakeClock {
  // Moved by hand, so ages are exact and no test sleeps to reach them.
  VPNPacketDownloadBacklog::Clock::time_point t{};
  // The returned function points back at this object, so the clock must stay in place and outlive
  // the backlog that uses it. The tests declare it before the backlog for that reason.
  std::function<VPNPacketDownloadBacklog::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(VPNPacketDownloadBacklogTest, TakesOldestFirstPerConnection) {
  VPNPacketDownloadBacklog b;
  b.put("c", "v1", {pkt("1"), pkt("2")});
  b.put("c", "v2", {pkt("x")});
  // The empty packet is neither stored nor counted as dropped: the later take returns "2" and "3"
  // only, and dropped() stays 0.
  b.put("c", "v1", {pkt("3"), {}});
  EXPECT_EQ(b.take("c", "v1", 1), std::vector<VPNPacket>{pkt("1")});
  EXPECT_EQ(b.take("c", "v1", 10), (std::vector<VPNPacket>{pkt("2"), pkt("3")}));
  EXPECT_TRUE(b.take("c", "v1", 10).empty());
  EXPECT_TRUE(b.take("other", "v2", 10).empty()) << "the cluster is part of the key";
  EXPECT_EQ(b.take("c", "v2", 10), std::vector<VPNPacket>{pkt("x")});
  // size() counts connections, not packets, and a connection whose packets are all taken no longer
  // counts.
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.dropped(), 0u);
}

TEST(VPNPacketDownloadBacklogTest, EntriesExpireAfterTheirLastStore) {
  FakeClock clock;
  // No discipline here: the entry's time to live alone.
  VPNPacketDownloadBacklog b({.ttl = 30s, .discipline = vpnqueue::limitsOnly, .now = clock.fn()});
  b.put("c", "v1", {pkt("a"), pkt("b")});
  clock.t += 20s;
  b.put("c", "v2", {pkt("z")});
  // "v1" is now exactly 30 s old and already gone, so the time to live ends at the bound, not
  // after it. "v2" was stored 10 s ago and stays.
  clock.t += 10s;
  EXPECT_TRUE(b.take("c", "v1", 10).empty());
  // Dropped packets are counted, not dropped entries: one expired entry with two packets adds 2.
  EXPECT_EQ(b.dropped(), 2u);
  EXPECT_EQ(b.take("c", "v2", 10), std::vector<VPNPacket>{pkt("z")});
}

// Nobody downloads: what was stored more than the stalled bound ago gives
// way to what comes, and a download after the bound gets nothing that old.
TEST(VPNPacketDownloadBacklogTest, PacketsOfAStalledConnectionAreDroppedAndCounted) {
  FakeClock clock;
  // Four bytes hold "a", "b", "c" and "d" but not "e", so all of the later store fits only if the
  // stale packets leave first.
  VPNPacketDownloadBacklog b({.max_entry_bytes = 4, .now = clock.fn()});
  b.put("c", "v1", {pkt("a"), pkt("b")});
  clock.t += vpnqueue::stalledReceiverMaxWait - 500ms;
  b.put("c", "v1", {pkt("c")});
  // "a" and "b" are now 1 ms past the bound, as -500 + 501 = 1, while "c" is 501 ms old.
  clock.t += 501ms;
  // "a" and "b" waited past the bound, and their bytes make room for "d" and "e".
  b.put("c", "v1", {pkt("d"), pkt("e")});
  // The same two packets show up in all three counters: dropped() is the total, expired() the part
  // lost to age, and drops() splits it by cause.
  EXPECT_EQ(b.dropped(), 2u);
  EXPECT_EQ(b.expired(), 2u);
  EXPECT_EQ(b.drops().stalled, 2u);
  EXPECT_EQ(b.take("c", "v1", 1), std::vector<VPNPacket>{pkt("c")});
  // Together with the 401 ms below, this puts "d" and "e" 1 ms past the bound and leaves "f" at
  // 401 ms.
  clock.t += vpnqueue::stalledReceiverMaxWait - 400ms;
  b.put("c", "v2", {pkt("f")});
  clock.t += 401ms;
  // "d" and "e" were stored past the bound ago: a download now gets
  // nothing that old; "f" is fresh.
  EXPECT_TRUE(b.takeBatch("c", "v1", 1 << 20).empty());
  EXPECT_EQ(b.takeBatch("c", "v2", 1 << 20), std::vector<VPNPacket>{pkt("f")});
  // "a" and "b" were dropped by a store, "d" and "e" by a download; both paths add to the same
  // count.
  EXPECT_EQ(b.expired(), 4u);
}

// A download every 600 ms takes what waits: however long each packet waited
// for it, nothing is dropped.
TEST(VPNPacketDownloadBacklogTest, DownloadsOverASlowPathLoseNothing) {
  FakeClock clock;
  VPNPacketDownloadBacklog b({.now = clock.fn()});
  std::size_t got = 0;
  // Each round stores three packets and empties the queue, so 100 rounds must yield 300. "x" and
  // "y" wait 600 ms and "z" 300 ms each time.
  for (int i = 0; i < 100; ++i) {
    b.put("c", "v", {pkt("x"), pkt("y")});
    clock.t += 300ms;
    b.put("c", "v", {pkt("z")});
    clock.t += 300ms;
    got += b.takeBatch("c", "v", 1 << 20).size();
  }
  EXPECT_EQ(got, 300u);
  EXPECT_EQ(b.dropped(), 0u);
}

// Single-packet downloads over a 600 ms round trip work off a backlog one
// packet per round trip: the queue never drains, so once it stood a few
// round trips CoDel drops from its head, counted as standing, and what
// leaves keeps its order.
TEST(VPNPacketDownloadBacklogTest, ABacklogWorkedOffOnePacketARoundTripStands) {
  FakeClock clock;
  VPNPacketDownloadBacklog b({.now = clock.fn()});
  std::vector<VPNPacket> held;
  for (int i = 0; i < 10; ++i) held.push_back(pkt(std::to_string(i)));
  b.put("c", "v1", held);
  std::vector<VPNPacket> got;
  // There is one take per packet, but a packet dropped from the head uses up no take, so later
  // takes may come back empty. Ten rounds are therefore enough to end with an empty queue.
  for (int i = 0; i < 10; ++i) {
    clock.t += 600ms;
    for (VPNPacket& p : b.take("c", "v1", 1)) got.push_back(std::move(p));
  }
  ASSERT_GE(got.size(), 4u) << "the first round trips are no standing queue";
  EXPECT_EQ(got.front(), held.front());
  // The newest packet still arrives: drops are made at the head, and the last packet is not given
  // up to them.
  EXPECT_EQ(got.back(), held.back());
  // Single digits sort as they were stored, so sorted output means that drops left gaps but
  // changed no order.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Every packet was either handed out or dropped as standing, so the two numbers add up to 10.
  EXPECT_EQ(b.drops().standing, 10u - got.size());
  // A connection that keeps downloading, however slowly, is not counted as stalled.
  EXPECT_EQ(b.drops().stalled, 0u);
}

TEST(VPNPacketDownloadBacklogTest, BoundsEvictOldestAndCountDrops) {
  // The three bounds are chosen to be reached one at a time: two connections, 4 bytes for each, 6
  // bytes in total.
  VPNPacketDownloadBacklog b({.max_entries = 2, .max_entry_bytes = 4, .max_total_bytes = 6});
  b.put("c", "v1", {pkt("11")});
  b.put("c", "v2", {pkt("22")});
  b.put("c", "v3", {pkt("33")});  // evicts v1
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.dropped(), 1u);
  EXPECT_TRUE(b.take("c", "v1", 1).empty());
  // "33" and "44" fill the entry's 4 bytes, so the arriving "5" is the one dropped and the stored
  // packets stay. With v2's 2 bytes the total is 6, exactly at its bound, so v2 is not evicted
  // yet.
  b.put("c", "v3", {pkt("44"), pkt("5")});  // v3 holds 4 bytes; "5" over the entry bound
  EXPECT_EQ(b.dropped(), 2u);
  b.put("c", "v4", {pkt("66")});  // v2 evicted by count
  EXPECT_EQ(b.dropped(), 3u);
  EXPECT_EQ(b.take("c", "v3", 10), (std::vector<VPNPacket>{pkt("33"), pkt("44")}));
  EXPECT_EQ(b.take("c", "v4", 10), std::vector<VPNPacket>{pkt("66")});
}

TEST(VPNPacketDownloadBacklogTest, TotalBytesEvictOtherConnections) {
  // Each connection stays within its own 4 bytes, but 4 + 4 = 8 exceeds the total of 6, so the
  // older connection gives way as a whole.
  VPNPacketDownloadBacklog b({.max_entry_bytes = 4, .max_total_bytes = 6});
  b.put("c", "v1", {pkt("1111")});
  b.put("c", "v2", {pkt("2222")});
  EXPECT_EQ(b.dropped(), 1u);
  EXPECT_TRUE(b.take("c", "v1", 1).empty());
  EXPECT_EQ(b.take("c", "v2", 1), std::vector<VPNPacket>{pkt("2222")});
}

// ---------------------------------------------------------------------------
// The routes over loopback HTTP
// ---------------------------------------------------------------------------

class VPNPacketRoutesTest : public ::testing::Test {
 protected:
  // Supplies the fixture's ingress unless the test brought its own. It may be called again within
  // one test, in which case the new server replaces the old one.
  void serve(Server s) {
    if (!s.VPNPacketIngress) s.VPNPacketIngress = ingress;
    loop = std::make_unique<Loopback>(surfaceHandler(std::move(s)));
  }
  // Hands over the fixture's backlog so a test can fill and inspect it. A test that passes its own
  // Server gets a backlog only if it sets one.
  void serve() { serve(Server{.VPNPacketDownloadBacklog = backlog}); }

  // Shared with the server, so the test scripts answers and reads recorded calls on the very
  // object the routes use.
  std::shared_ptr<ExtendedIngress> ingress = std::make_shared<ExtendedIngress>();
  // Without the age bounds: on a slow machine the time between answers is
  // no packet's age.
  std::shared_ptr<VPNPacketDownloadBacklog> backlog = std::make_shared<VPNPacketDownloadBacklog>(
      VPNPacketDownloadBacklog::Options{.discipline = vpnqueue::limitsOnly});
  // Null until serve() runs or a test builds it directly. Being declared last, it is destroyed
  // before the fixture's hold on the ingress and the backlog.
  std::unique_ptr<Loopback> loop;
};

TEST_F(VPNPacketRoutesTest, DownloadWaitFollowsTimeoutQuery) {
  serve();
  // Zero and negative values mean the default wait, not an immediate answer, and 30001 is cut to
  // the upper bound of 30000.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
      {"", 25000ms},
      {"?timeout_ms=0", 25000ms},
      {"?timeout_ms=-1", 25000ms},
      {"?timeout_ms=abc", 25000ms},
      {"?timeout_ms=300", 300ms},
      {"?timeout_ms=30001", 30000ms}};
  for (const auto& [query, want] : cases) {
    // An empty receive with no control plane configured ends in 204. The test checks the wait that
    // the route asked of the ingress, not the time that passed.
    ingress->script_receive(std::vector<VPNPacket>{});
    auto r = call("GET", loop->url(kDirect + query));
    EXPECT_EQ(r.status, 204) << query;
    ASSERT_FALSE(ingress->receives().empty());
    EXPECT_EQ(ingress->receives().back().timeout, want) << query;
  }
  EXPECT_EQ(ingress->receives().back().cluster, "c1");
  EXPECT_EQ(ingress->receives().back().vpn, "v1");
}

TEST_F(VPNPacketRoutesTest, BatchModeAnswersEveryPacketOfTheReceive) {
  serve();
  ingress->script_receive(std::vector<VPNPacket>{pkt("one"), {}, pkt("two")});
  auto r = call("GET", loop->url(kDirect + "?batch=true"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/vnd.qim.vpn-packet-batch.v1");
  // The empty packet in the middle of the receive is left out of the answer; a zero-length item
  // would make the whole body undecodable.
  EXPECT_EQ(r.body, encodeVPNIngressPacketBatch(std::vector<VPNPacket>{pkt("one"), pkt("two")}));
}

TEST_F(VPNPacketRoutesTest, SingleModeAnswersOnePacketPerGetFromOneReceive) {
  serve();
  ingress->script_receive(std::vector<VPNPacket>{pkt("p1"), pkt("p2"), pkt("p3")});
  for (const char* want : {"p1", "p2", "p3"}) {
    // Only the lower-case word "true" selects batch mode, so "TRUE" is answered with one bare
    // packet as an octet stream.
    auto r = call("GET", loop->url(kDirect + "?batch=TRUE&timeout_ms=50"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(ingress->receives().size(), 1u) << "the backlog answered the later GETs";
  // The backlog is empty now, so this GET has to ask the ingress again and finds nothing.
  ingress->script_receive(std::vector<VPNPacket>{});
  EXPECT_EQ(call("GET", loop->url(kDirect)).status, 204);
}

TEST_F(VPNPacketRoutesTest, BatchDownloadTakesTheBacklogFirst) {
  serve();
  ingress->script_receive(std::vector<VPNPacket>{pkt("p1"), pkt("p2"), pkt("p3")});
  // Answers "p1" and leaves "p2" and "p3" in the backlog for the batch request that follows.
  EXPECT_EQ(call("GET", loop->url(kDirect)).body, "p1");
  auto r = call("GET", loop->url(kDirect + "?batch=true"));
  EXPECT_EQ(r.body, encodeVPNIngressPacketBatch(std::vector<VPNPacket>{pkt("p2"), pkt("p3")}));
  // The second GET was answered from the backlog alone; another receive would have been recorded
  // here.
  EXPECT_EQ(ingress->receives().size(), 1u);
}

// Neither a full backlog (about 1 MiB) nor a receive larger than one body
// goes out whole: each answer stays within what a client reads, the rest
// waits for the next download, and every packet arrives once, in order.
TEST_F(VPNPacketRoutesTest, BatchDownloadsStayWithinTheBodyLimit) {
  serve();
  // Packets 0 to 699 wait in the backlog and 700 to 999 come from the single receive, so the
  // numbering shows if either source is read out of turn.
  backlog->put("c1", "v1", numberedPackets(0, 700));
  ingress->script_receive(numberedPackets(700, 300));
  int next = 0;
  std::size_t answers = 0;
  // The limit of 20 answers ends the loop if downloads stop making progress.
  while (next < 1000 && answers < 20) {
    auto r = call("GET", loop->url(kDirect + "?batch=true&timeout_ms=50"));
    ++answers;
    ASSERT_EQ(r.status, 200) << "after packet " << next;
    EXPECT_LE(r.body.size(), maxVPNIngressBodyBytes);
    auto got = decodeVPNIngressPacketBatch(r.body);
    ASSERT_TRUE(got) << got.error().message();
    // Comparing with a running counter catches a lost, repeated or swapped packet in one check,
    // also across two answers.
    for (const VPNPacket& p : *got) EXPECT_EQ(packetNumber(p), next++);
  }
  EXPECT_EQ(next, 1000);
  EXPECT_EQ(ingress->receives().size(), 1u) << "the rest of the receive waited in the backlog";
  // What the receive brought beyond one body was put back without pushing anything out of the
  // backlog.
  EXPECT_EQ(backlog->dropped(), 0u);
  ingress->script_receive(std::vector<VPNPacket>{});
  EXPECT_EQ(call("GET", loop->url(kDirect + "?batch=true")).status, 204);
}

TEST_F(VPNPacketRoutesTest, WithoutBacklogTheRestOfASingleModeReceiveIsGone) {
  serve(Server{});
  ingress->script_receive(std::vector<VPNPacket>{pkt("p1"), pkt("p2")});
  EXPECT_EQ(call("GET", loop->url(kDirect)).body, "p1");
  // "p2" had nowhere to wait, so the second GET goes to the ingress again and gets this empty
  // receive.
  ingress->script_receive(std::vector<VPNPacket>{});
  EXPECT_EQ(call("GET", loop->url(kDirect)).status, 204);
}

// One upload and its expected result. An empty `sent` means that nothing may reach the ingress,
// which is how the refused rows are told apart.
struct UploadCase {
  std::string name, query, body;
  hc::Headers headers;
  int status;
  std::string answer;                // error body without its line feed; "" for none
  std::vector<VPNPacket> sent = {};  // what reached the ingress
  // The class as the ingress sees it, after trimming, lower-casing and any change for TCP control
  // packets; empty when the client sent no header.
  std::string traffic_class = {};
};

// Takes the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class VPNPacketUploadTest : public VPNPacketRoutesTest,
                            public ::testing::WithParamInterface<UploadCase> {};

// An IPv4 TCP segment with only ACK set.
std::string tcpAck() {
  // Twenty bytes of IPv4 header and twenty of TCP header, with no payload.
  std::string p(40, '\0');
  // Version 4 in the high half and a header of 5 words, 5 * 4 = 20 bytes, in the low half. The TCP
  // header therefore begins at offset 20.
  p[0] = 0x45;
  // The protocol field; 6 is TCP.
  p[9] = 6;
  // Byte 13 of the TCP header holds the flags, and 0x10 is ACK.
  p[20 + 13] = 0x10;
  return p;
}

TEST_P(VPNPacketUploadTest, Answers) {
  const UploadCase& c = GetParam();
  serve();
  auto r = call("POST", loop->url(kDirect + c.query), c.headers, c.body);
  EXPECT_EQ(r.status, c.status);
  // Error texts end with a line feed, while an accepted upload has an empty body without one.
  EXPECT_EQ(r.body, c.answer.empty() ? "" : c.answer + "\n");
  auto sends = ingress->sends();
  if (c.sent.empty()) {
    EXPECT_TRUE(sends.empty());
    return;
  }
  ASSERT_EQ(sends.size(), 1u);
  // This ingress supports sends with a class, and the route uses that form even when the client
  // named none.
  EXPECT_TRUE(sends[0].with_class);
  EXPECT_EQ(sends[0].packets, c.sent);
  EXPECT_EQ(sends[0].traffic_class, c.traffic_class);
}

// A well-formed batch of "ab" and "c". Sent without batch=true, the same bytes count as a single
// packet, framing included.
const std::string kTwo = std::string("\0\0\0\2ab\0\0\0\1c", 11);

// Two refusals are kept apart: "payload" means the body could not be read within its limit,
// "batch" that it was read but not decoded. 262144 bytes pass and 262145 do not. A trailing byte
// refuses the whole batch, so "ab" and "c" are not sent ahead of the error. A bulk upload carrying
// a bare TCP ACK is raised to interactive, while other bulk data keeps its class.
INSTANTIATE_TEST_SUITE_P(
    Uploads, VPNPacketUploadTest,
    ::testing::Values(
        UploadCase{"SinglePacket", "", "abc", {}, 202, "", {pkt("abc")}},
        UploadCase{"Batch", "?batch=true", kTwo, {}, 202, "", {pkt("ab"), pkt("c")}},
        UploadCase{"BatchWordInCapitalsIsOnePacket", "?batch=TRUE", kTwo, {}, 202, "", {pkt(kTwo)}},
        UploadCase{"EmptySingle", "", "", {}, 400, "empty vpn packet payload"},
        UploadCase{"EmptyBatch", "?batch=true", "", {}, 400, "invalid vpn packet batch"},
        UploadCase{"ZeroLengthItem",
                   "?batch=true",
                   std::string("\0\0\0\0", 4),
                   {},
                   400,
                   "invalid vpn packet batch"},
        UploadCase{"ItemOf65536",
                   "?batch=true",
                   std::string("\0\1\0\0", 4) + std::string(65536, 'x'),
                   {},
                   400,
                   "invalid vpn packet batch"},
        UploadCase{"TrailingBytes", "?batch=true", kTwo + "z", {}, 400, "invalid vpn packet batch"},
        UploadCase{"AtTheBodyLimit",
                   "",
                   std::string(262144, 'q'),
                   {},
                   202,
                   "",
                   {pkt(std::string(262144, 'q'))}},
        UploadCase{"OverTheBodyLimit",
                   "",
                   std::string(262145, 'q'),
                   {},
                   400,
                   "invalid vpn packet payload"},
        UploadCase{"ExplicitClassKept",
                   "",
                   "abc",
                   {{"X-QIM-Traffic-Class", " Reliable "}},
                   202,
                   "",
                   {pkt("abc")},
                   "reliable"},
        UploadCase{"BulkWithTCPControlIsInteractive",
                   "",
                   tcpAck(),
                   {{"X-QIM-Traffic-Class", "BULK"}},
                   202,
                   "",
                   {pkt(tcpAck())},
                   "interactive"},
        UploadCase{"BulkStaysBulk",
                   "",
                   "abc",
                   {{"X-QIM-Traffic-Class", "bulk"}},
                   202,
                   "",
                   {pkt("abc")},
                   "bulk"}),
    [](const auto& info) { return info.param.name; });

// Sends `bytes` on a fresh connection, closes its sending side, and returns
// everything the node answers until it closes.
std::string rawExchange(const std::string& addr, const std::string& bytes) {
  // Works on a plain socket because the requests it carries break HTTP framing on purpose, which
  // an ordinary client would not send.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only the port is taken from the address; the connection goes to loopback in any case.
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. The shutdown that follows closes the sending side only, so the
  // answer can still be read.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The 5 s apply to each wait for more data, not to the whole exchange. On a timeout, a close or
  // a receive error, whatever has arrived so far is returned.
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(VPNPacketRoutesTest, MalformedUploadBodiesAreRefusedAndNothingIsSent) {
  serve();
  const std::string head = "POST " + kDirect + "?batch=true HTTP/1.1\r\nHost: node\r\n";
  // The first body ends before its declared 100 bytes, "zz" is no hexadecimal chunk size, and
  // chunk size 10 means 16 bytes of which two arrive. In the last row 0x40001 is 262145, one byte
  // over the body limit, so the limit also holds when no Content-Length announces the size.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BodyCutShort", head + "Content-Length: 100\r\n\r\n\0\0\0\2ab"},
      {"BadChunkSize", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"ChunkedCutShort", head + "Transfer-Encoding: chunked\r\n\r\n10\r\nab"},
      {"ChunkedOverLimit", head + "Transfer-Encoding: chunked\r\n\r\n40001\r\n" +
                               std::string(0x40001, 'x') + "\r\n0\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string reply = rawExchange(loop->addr(), bytes);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << name << ": " << reply.substr(0, 80);
    // Matching from the blank line to the end proves that the body is exactly this text and that
    // no second response follows it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\ninvalid vpn packet payload\n")) << name << ": " << reply;
  }
  EXPECT_TRUE(ingress->sends().empty());
  // The node still serves.
  EXPECT_EQ(call("POST", loop->url(kDirect), {}, "abc").status, 202);
}

TEST_F(VPNPacketRoutesTest, IngressWithoutExtensionsGetsPlainSends) {
  // An ingress without the class-aware send. The client's class is lost, but the packet is still
  // accepted and forwarded.
  auto plain = std::make_shared<RecordingIngress>();
  serve(Server{.VPNPacketIngress = plain});
  EXPECT_EQ(call("POST", loop->url(kDirect), {{"X-QIM-Traffic-Class", "reliable"}}, "abc").status,
            202);
  ASSERT_EQ(plain->sends().size(), 1u);
  EXPECT_FALSE(plain->sends()[0].with_class);
}

TEST_F(VPNPacketRoutesTest, OtherMethodsAre405WithoutBody) {
  serve();
  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    // The path is known but the method is not served. Unlike the other refusals, this one carries
    // no text.
    auto r = call(m, loop->url(kDirect));
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "") << m;
  }
}

TEST_F(VPNPacketRoutesTest, IngressErrorsAnswerByTheErrorTable) {
  serve();
  // Runs the status table through both directions. A wrapped error falls to 502, yet its full
  // message, detail included, still reaches the client.
  const std::vector<std::pair<Error, int>> cases = {
      {ErrForwardPeerUnavailable, 503},
      {ErrForwardPeerUnavailable.wrap("peer n2 gone"), 502},
      {ErrNodeMismatch, 403},
      {ErrSyntheticRelayQueueFull, 502},
  };
  for (const auto& [err, status] : cases) {
    // No control plane is configured here, so a failed receive or send is answered by the node
    // itself.
    ingress->script_receive(fail(err));
    auto down = call("GET", loop->url(kDirect));
    EXPECT_EQ(down.status, status) << err.message();
    EXPECT_EQ(down.body, err.message() + "\n");
    ingress->script_send(fail(err));
    auto up = call("POST", loop->url(kDirect), {}, "abc");
    EXPECT_EQ(up.status, status) << err.message();
    EXPECT_EQ(up.body, err.message() + "\n");
  }
}

TEST_F(VPNPacketRoutesTest, ClosingTheClientEndsTheWait) {
  // Far longer than the test allows for the end of the wait, so a receive that ends within 1 s was
  // ended by the cancelled client.
  ingress->set_max_wait(30s);
  serve();
  auto [ctx, cancel] = with_cancel(Context::background());
  // The context is copied into the thread, and the client lives there too, so cancel() below is
  // the only thing that ends the request.
  std::thread client([&, ctx = ctx] {
    hc::Client c;
    (void)c.send(ctx, {.url = loop->url(kDirect)});
  });
  // Cancelling earlier could hit a request that has not reached the ingress, and then nothing
  // about ending a wait would be shown.
  ASSERT_TRUE(ingress->wait_parked(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  EXPECT_TRUE(ingress->wait_unparked(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  client.join();
  // Tells a receive ended by cancellation from one that merely ran out of time.
  EXPECT_EQ(ingress->cancelled(), 1u);
}

TEST_F(VPNPacketRoutesTest, DeliveredPacketsWakeAParkedDownload) {
  ingress->set_max_wait(30s);
  serve();
  std::thread deliver([&] {
    // Delivers only once the download is parked, so the packet has to wake a waiting receive
    // rather than be found by a new one.
    ASSERT_TRUE(ingress->wait_parked(1, 5s));
    ingress->deliver({pkt("late")});
  });
  auto r = call("GET", loop->url(kDirect));
  deliver.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
}

// At the server's connection bound, with every slot in a waiting download
// poll, the poll that began first gives way: answered 204 as a poll that
// waited in vain, so a new client is served.
TEST_F(VPNPacketRoutesTest, AWaitingDownloadGivesWayAtTheConnectionBound) {
  // Both this and the 30 s asked for by the polls exceed the 10 s waits below, so a 204 is not
  // simply a poll whose time was up.
  ingress->set_max_wait(60s);
  // Built directly because serve() has no way to pass server options; the backlog and ingress are
  // therefore set by hand.
  loop = std::make_unique<Loopback>(
      surfaceHandler(Server{.VPNPacketIngress = ingress, .VPNPacketDownloadBacklog = backlog}),
      http::ServerOptions{.max_connections = 2});
  std::vector<int> polls;
  for (int i = 0; i < 2; ++i) {
    // From another address than the upload's, which holds less than its share.
    polls.push_back(http::testing::raw_connect(loop->addr(), "127.0.0.2"));
    ASSERT_GE(polls.back(), 0);
    const std::string req = "GET " + kDirect + "?timeout_ms=30000 HTTP/1.1\r\nHost: node\r\n\r\n";
    ASSERT_EQ(::send(polls.back(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    // One after the other, so the first is the older.
    ASSERT_TRUE(ingress->wait_parked(static_cast<std::size_t>(i) + 1, 10s));
  }
  // Runs on its own thread so the test can put a limit on how long the new client waits for a
  // slot.
  auto upload = std::async(std::launch::async,
                           [&] { return call("POST", loop->url(kDirect), {}, "abc").status; });
  ASSERT_EQ(upload.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(upload.get(), 202);
  const std::string gave = http::testing::raw_read_all(polls[0], 10s);
  EXPECT_TRUE(gave.starts_with("HTTP/1.1 204 No Content\r\n")) << gave;
  // Closing the connection is what frees the slot; a 204 on a connection kept open would still
  // occupy it.
  EXPECT_NE(gave.find("\r\nConnection: close\r\n"), std::string::npos) << gave;
  // Only the older poll gave way, and the second one is still waiting.
  EXPECT_EQ(ingress->parked(), 1u);
  for (int fd : polls) ::close(fd);
}

// ---------------------------------------------------------------------------
// The pass-on to the control plane
// ---------------------------------------------------------------------------

class VPNPacketPassOnTest : public VPNPacketRoutesTest {
 protected:
  void SetUp() override {
    // Started anew for each test, so recorded calls begin at zero.
    auto started = devcp::ControlPlane::start({});
    ASSERT_TRUE(started) << started.error().message();
    cp = std::move(*started);
    // The plain answers for both directions, 204 for a download and 202 for an upload. Tests that
    // need another answer replace it by route name with set_answer.
    ASSERT_TRUE(cp->route("client_packets", "GET",
                          "/clusters/{cluster_id}/vpn-connections/{vpn}/tunnel/client/packets",
                          [](http::ResponseWriter& w, http::Request&, const devcp::Params&) {
                            w.write_header(204);
                          }));
    ASSERT_TRUE(cp->route("client_packets_up", "POST",
                          "/clusters/{cluster_id}/vpn-connections/{vpn}/tunnel/client/packets",
                          [](http::ResponseWriter& w, http::Request&, const devcp::Params&) {
                            w.write_header(202);
                          }));
  }
  // Gives the node the identity it reports to the control plane and the base it passes calls on
  // to. The ingress is left for serve() to fill in, and no backlog is set.
  Server withBase(std::string base) {
    return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                  .FabricServiceChannelLogger = records.logger(),
                  .BackendProxyBaseURL = std::move(base)};
  }

  std::unique_ptr<devcp::ControlPlane> cp;
  RecordLog records;
};

TEST_F(VPNPacketPassOnTest, EmptyDownloadIsPassedOnWithItsOwnTargetAndOnlyItsHeaders) {
  // Blanks around the base and a slash at its end must not spoil the target; the recorded path
  // below is exactly kDirect.
  serve(withBase(" " + cp->base_url() + "/ "));
  cp->set_answer("client_packets", {.status = 200, .body = "from-cp", .content_type = "text/x-cp"});
  // An empty receive is what makes the node turn to the control plane for a download.
  ingress->script_receive(std::vector<VPNPacket>{});
  auto r = call("GET", loop->url(kDirect + "?timeout_ms=5&x=%2F"),
                {{"Accept", "application/octet-stream"},
                 {"Content-Type", "text/y"},
                 {"X-QIM-Entry-Node", "evil"},
                 {"Authorization", "Bearer qim_svc_other"},
                 {"X-Other", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from-cp");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/x-cp");
  auto calls = cp->calls("client_packets");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, kDirect);
  // The client's wait was spent at the node: the control plane is asked for
  // what it holds now, not for another wait the node would be blind during.
  EXPECT_EQ(calls[0].raw_query, "x=%2F&timeout_ms=50");
  std::vector<std::string> names;
  for (const auto& f : calls[0].headers)
    names.push_back(http::iequals(f.name, "Host") ? "" : f.name);
  // Host belongs to the HTTP call itself, so it is taken out before the list is compared.
  std::erase(names, "");
  // Comparing the complete list shows that Authorization and X-Other stay behind, which checking
  // single headers would miss.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "X-QIM-Entry-Node",
                                             "X-QIM-Entry-Cluster"}));
  // The client sent this header with a value of its own; the node's id replaces it.
  EXPECT_EQ(calls[0].headers.get("X-QIM-Entry-Node"), "n1");
  EXPECT_EQ(calls[0].headers.get("X-QIM-Entry-Cluster"), "c1");
  EXPECT_EQ(calls[0].headers.get("Accept"), "application/octet-stream");
}

TEST(VPNIngressQueryWithWaitTest, ReplacesEveryWaitAndKeepsTheRest) {
  // A wait is added even when the query had none, and it goes last. Keys are compared whole and
  // after decoding, so "timeout%5Fms" is replaced while "timeout_msx" stays. Empty pairs between
  // ampersands disappear.
  const struct {
    std::string_view query, want;
  } cases[] = {
      {"", "timeout_ms=50"},
      {"timeout_ms=25000", "timeout_ms=50"},
      {"batch=true&timeout_ms=2000", "batch=true&timeout_ms=50"},
      {"timeout_ms=1&a=%2F&timeout_ms=2", "a=%2F&timeout_ms=50"},
      {"timeout%5Fms=30000&batch=true", "batch=true&timeout_ms=50"},  // decoded key
      {"timeout_ms&x=1&&", "x=1&timeout_ms=50"},
      {"timeout_msx=1&ttimeout_ms=2", "timeout_msx=1&ttimeout_ms=2&timeout_ms=50"},
      {"a=%zz&timeout_ms=9", "a=%zz&timeout_ms=50"},  // an undecodable pair stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vpnIngressQueryWithWait(c.query, 50ms), c.want) << c.query;
  }
}

// At the bound on pass-on calls in progress a request waits its turn, then
// takes a place from the holder that holds the most (whose call is cut
// short), or, when its own address holds them all, is refused for capacity
// (503, "Retry-After: 1") without reaching the control plane; once a place
// frees, the next one goes through.
TEST_F(VPNPacketPassOnTest, PassOnAtTheBoundGoesByFairShare) {
  // The test client connects from loopback, so the first row makes the request's own address the
  // holder of every place and the second row a different address.
  const struct {
    std::string_view name;
    std::string holder;  // of every place held before the request
    int status;
  } cases[] = {
      {"its own address holds them all", "127.0.0.1", 503},
      {"another address holds them all", "192.0.2.7", 202},
  };
  serve(withBase(cp->base_url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owns the places: they are given back when the vector goes out of scope, so the second case
    // starts with all of them free.
    std::vector<VPNPassOnPlace> held;
    for (std::size_t i = 0; i < maxConcurrentVPNPassOnCalls; ++i) {
      held.push_back(takeVPNPassOnPlace(Context::background(), c.holder));
      ASSERT_TRUE(held.back()) << "place " << i;
    }
    EXPECT_FALSE(takeVPNPassOnPlace(Context::background(), c.holder)) << "the holder's own";
    // Recorded calls add up over the cases, so each case compares against its own starting count.
    const std::size_t before = cp->calls("client_packets_up").size();
    // Only a failed send is passed on. It is scripted again for the second request below, as each
    // scripted answer serves one call.
    ingress->script_send(fail(ErrForwardPeerUnavailable));
    auto r = call("POST", loop->url(kDirect + "?batch=true"),
                  {{"Content-Type", std::string(VPNPacketBatchMediaType)}}, kTwo);
    EXPECT_EQ(r.status, c.status);
    // Counts the held places that were taken away, which is how a holder learns that its call was
    // cut short.
    const std::size_t gaveWay = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const auto& p) { return p.gaveWay(); }));
    if (c.status == 503) {
      EXPECT_EQ(r.body, "too many vpn packet calls to the control plane in progress\n");
      EXPECT_EQ(r.header("Retry-After").value_or(""), "1");
      EXPECT_EQ(cp->calls("client_packets_up").size(), before);
      EXPECT_EQ(gaveWay, 0u);
      // Gives back one place, so the same request that was just refused can now go through.
      held.pop_back();
      ingress->script_send(fail(ErrForwardPeerUnavailable));
      r = call("POST", loop->url(kDirect + "?batch=true"),
               {{"Content-Type", std::string(VPNPacketBatchMediaType)}}, kTwo);
      EXPECT_EQ(r.status, 202);
      EXPECT_EQ(cp->calls("client_packets_up").size(), before + 1);
    } else {
      EXPECT_EQ(cp->calls("client_packets_up").size(), before + 1);
      // Making room for one request costs the large holder exactly one place.
      EXPECT_EQ(gaveWay, 1u);
    }
  }
}

// Long polls that find every place held wait in a line of their own, not
// retrying at random, so every poller's turn comes round: a freed place goes
// to the waiting address that holds fewest, then to the poll that has waited
// longest.
TEST(VPNPassOnPlaceTest, LongPollsAtTheBoundTakeFreedPlacesInTurn) {
  const std::string busy = "192.0.2.1", other = "192.0.2.9";
  // A deque, so places can be given back one at a time from the front.
  std::deque<VPNPassOnPlace> held;
  for (std::size_t i = 0; i < maxConcurrentVPNPassOnCalls; ++i) {
    held.push_back(takeVPNPassOnPlace(Context::background(), busy));
    ASSERT_TRUE(held.back()) << "place " << i;
  }
  // Guards `served` and `polls`, which the poller threads write and the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> served;  // by whom each freed place was taken
  // Keeps every granted place alive. If a poller let its place go on returning, that would serve
  // the next in line and the turns could not be told apart.
  std::vector<VPNPassOnPlace> polls;
  auto [ctx, stop] = with_cancel(Context::background());
  std::vector<std::jthread> pollers;
  // Three polls of the address holding every place, then one of another.
  const std::vector<std::string> arrivals = {busy + "#1", busy + "#2", busy + "#3", other + "#1"};
  // Starts the polls one by one and waits until each is in line, since the order of arrival
  // decides the turns between polls of one address.
  for (const std::string& who : arrivals) {
    const std::string holder = who.substr(0, who.find('#'));
    const std::size_t before = vpnPassOnIdlePollsWaiting();
    pollers.emplace_back([&, who, holder, ctx = ctx] {
      VPNPassOnPlace p = takeVPNPassOnPlace(ctx, holder, /*idlePoll=*/true);
      std::lock_guard lk(mu);
      // A refusal is recorded under a different name, so it fails the order check instead of
      // passing for a turn.
      served.push_back(p ? who : "refused " + who);
      polls.push_back(std::move(p));
      cv.notify_all();
    });
    // Waits at most 2000 * 5 ms = 10 s for the poll to appear in the line.
    for (int i = 0; i < 2000 && vpnPassOnIdlePollsWaiting() == before; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(vpnPassOnIdlePollsWaiting(), before + 1) << who << " waits in line";
  }
  // The other address arrived last but holds nothing, while the busy one still holds all places
  // but one, so it goes first. After that only the busy address is waiting, and its polls go by
  // arrival.
  const std::vector<std::string> order = {other + "#1", busy + "#1", busy + "#2", busy + "#3"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Frees exactly one place per turn, so exactly one more poll may be served before the next
    // check.
    held.pop_front();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return served.size() == i + 1; })) << "turn " << i;
    EXPECT_EQ(served[i], order[i]);
  }
  EXPECT_EQ(vpnPassOnIdlePollsWaiting(), 0u);
  stop();
  // Joins the pollers while the lock and the lists they use still exist.
  pollers.clear();
}

// The control plane's answer is taken whole before the client sees any of
// it, up to the relay's batch bound (its packets have left the control
// plane's queue); past it the client is refused rather than given a part, and
// the place is given back either way.
TEST_F(VPNPacketPassOnTest, AnswerOverTheBodyBoundIsRefused) {
  serve(withBase(cp->base_url()));
  constexpr std::size_t kBound = client::vpnPacketBatchMaxBytes;
  // One mebibyte is already four times the 262144-byte limit on uploads, so that limit does not
  // apply to these answers. The other two sizes are the last one accepted and the first one
  // refused.
  for (std::size_t size : {std::size_t{1} << 20, kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    cp->set_answer("client_packets", {.status = 200,
                                      .body = std::string(size, 'p'),
                                      .content_type = std::string(VPNPacketBatchMediaType)});
    ingress->script_receive(std::vector<VPNPacket>{});
    auto r = call("GET", loop->url(kDirect + "?batch=true"));
    // Bodies this long are told by their size in a failure.
    const std::string body =
        r.body.size() < 100 ? r.body : std::to_string(r.body.size()) + " bytes";
    if (size <= kBound) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body == std::string(size, 'p') ? "the whole answer" : body, "the whole answer");
      EXPECT_EQ(r.header("Content-Type").value_or(""), VPNPacketBatchMediaType);
    } else {
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(body, "vpn packet answer from the control plane is too large\n");
    }
  }
  // The refused answer was fetched as well: its size shows only while it is being read, after the
  // call was made.
  EXPECT_EQ(cp->calls("client_packets").size(), 3u);
  std::vector<VPNPassOnPlace> held;
  // Taking every place shows that the three calls gave theirs back; one still held would leave
  // this loop short.
  for (std::size_t i = 0; i < maxConcurrentVPNPassOnCalls; ++i) {
    held.push_back(takeVPNPassOnPlace(Context::background()));
    EXPECT_TRUE(held.back()) << "place " << i;
  }
}

// A control plane that holds its answer past the pass-on bound is a failed
// pass-on: the client hears the node's own answer, and the place is free.
TEST_F(VPNPacketPassOnTest, ControlPlaneHoldingItsAnswerPastTheBoundIsAFailedPassOn) {
  Server s = withBase(cp->base_url());
  // Shortens the pass-on bound so the test need not wait out the default.
  s.VPNPassOnTimeout = 300ms;
  serve(std::move(s));
  // The delay lies well above the 10 s checked below and the bound well under it, so the elapsed
  // time tells which of the two ended the call.
  cp->set_answer("client_packets", {.status = 200, .body = "late", .delay = 20s});
  ingress->script_receive(std::vector<VPNPacket>{});
  const auto start = std::chrono::steady_clock::now();
  auto r = call("GET", loop->url(kDirect));
  // The node's own answer to an empty receive, not the control plane's "late".
  EXPECT_EQ(r.status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The control plane records the call once its held answer has noticed
  // the node went away, which may come after the node's answer.
  EXPECT_TRUE(cp->wait_for_calls("client_packets", 1, 10s));
  EXPECT_EQ(cp->calls("client_packets").size(), 1u);
  // Being cut short must also free the place, so all of them can be taken again.
  std::vector<VPNPassOnPlace> held;
  for (std::size_t i = 0; i < maxConcurrentVPNPassOnCalls; ++i) {
    held.push_back(takeVPNPassOnPlace(Context::background()));
    EXPECT_TRUE(held.back()) << "place " << i;
  }
}

TEST_F(VPNPacketPassOnTest, FailedSendIsPassedOnWithTheBody) {
  serve(withBase(cp->base_url()));
  ingress->script_send(fail(ErrForwardPeerUnavailable));
  // A status the node would not give for this failure itself, so seeing it proves where the answer
  // came from.
  cp->set_answer("client_packets_up",
                 {.status = 409, .body = "busy", .content_type = "text/plain"});
  auto r = call("POST", loop->url(kDirect + "?batch=true"),
                {{"Content-Type", std::string(VPNPacketBatchMediaType)}}, kTwo);
  EXPECT_EQ(r.status, 409) << "a control-plane error status passes back unchanged";
  EXPECT_EQ(r.body, "busy");
  auto calls = cp->calls("client_packets_up");
  ASSERT_EQ(calls.size(), 1u);
  // The node decoded the batch for the ingress, but the control plane gets the body as the client
  // sent it.
  EXPECT_EQ(calls[0].body, kTwo);
  // Uploads keep their query as it came; no wait is added as it is for downloads.
  EXPECT_EQ(calls[0].raw_query, "batch=true");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), VPNPacketBatchMediaType);
  EXPECT_TRUE(records.entries().empty()) << "direct routes record no violation";
}

TEST_F(VPNPacketPassOnTest, BaseHostEqualToHostIsNeverCalled) {
  // The base names the node's own address (in other letter case): the node
  // answers itself instead of calling itself.
  auto holder = std::make_shared<Server>();
  // The port is known only once the server listens, yet the base must contain it. The handler
  // therefore reaches its Server through a shared pointer that is filled in afterwards, which has
  // to happen before the first request.
  loop = std::make_unique<Loopback>(
      http::handler_func([holder](http::ResponseWriter& w, http::Request& r) {
        surfaceHandler(*holder)->serve_http(w, r);
      }));
  const std::string port = loop->addr().substr(loop->addr().rfind(':'));
  *holder = withBase("http://LocalHost" + port + "/api/v1");
  // Set by hand because this test does not go through serve().
  holder->VPNPacketIngress = ingress;
  ingress->script_receive(std::vector<VPNPacket>{});
  // Sent to "localhost" so that the request's host equals the base's host apart from letter case.
  auto r = call("GET", "http://localhost" + port + kDirect);
  EXPECT_EQ(r.status, 204);
  // A failed send would normally be passed on, so the upload direction needs the same check; the
  // node answers with its own status and text.
  ingress->script_send(fail(ErrRouteNotFound));
  auto up = call("POST", "http://localhost" + port + kDirect, {}, "abc");
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(up.body, "mesh synthetic route not found\n");
}

TEST_F(VPNPacketPassOnTest, WebSocketPathsStayWithTheNode) {
  serve(withBase(cp->base_url()));
  // A plain GET is no upgrade: the node's WebSocket route refuses it itself.
  EXPECT_EQ(call("GET", loop->url(kDirect + "/ws")).status, 400);
  const std::string channelWS =
      "/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/v1/packets/ws";
  auto refused = call("GET", loop->url(channelWS));
  EXPECT_EQ(refused.status, 401) << "service-channel checks still run first";
  EXPECT_EQ(refused.body, "fabric service channel token is required\n");
  // Neither WebSocket path led to a pass-on call, although a base is configured.
  EXPECT_TRUE(cp->calls().empty());
}

TEST_F(VPNPacketPassOnTest, UnreachableOrUnusableBaseAnswersItself) {
  // A base that cannot be reached, one without a scheme and one made of blanks all end the same
  // way: the client gets the 204 the node would give with no control plane at all.
  for (std::string base : {std::string("http://127.0.0.1:1/api/v1"),
                           std::string("cp.example/api/v1"), std::string("   ")}) {
    // Starts a new server for each base, while the fixture's ingress carries over.
    serve(withBase(base));
    ingress->script_receive(std::vector<VPNPacket>{});
    EXPECT_EQ(call("GET", loop->url(kDirect)).status, 204) << base;
  }
}

}  // namespace
}  // namespace qim::mesh
