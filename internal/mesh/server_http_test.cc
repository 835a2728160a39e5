// The mesh HTTP surface on real loopback HTTP: Handler() served by the
// platform server, libcurl and raw-socket clients, the dev control plane as
// the upstream of the backend proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/mesh/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http/raw_client_test_util.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/transfer_routes.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace hc = platform::httpclient;
using http::testing::raw_exchange;

// The expected acks and entry headers below spell these ids out, so a change here must be carried
// into those texts.
const PeerIdentity kLocal{.ClusterID = "c1", .NodeID = "node-1"};

// An ingress that has nothing to deliver and accepts every upload.
class IdleIngress : public VPNPacketIngress {
 public:
  // Returns an empty batch at once instead of waiting out the timeout, so a download never blocks
  // a test.
  Result<std::vector<VPNPacket>> ReceiveClientPacketBatch(const Context&, std::string_view,
                                                          std::string_view,
                                                          std::chrono::milliseconds) override {
    return std::vector<VPNPacket>{};
  }
  // Drops the packets and reports success, which is what lets an upload served by the node end in
  // 202.
  Status SendClientPacketBatch(const Context&, std::string_view, std::string_view,
                               std::vector<VPNPacket>) override {
    return ok();
  }
};

// One node serving Handler() of its record on loopback.
struct Node {
  // The node owns its server, so a test must keep the Node alive for as long as it sends requests
  // to addr.
  std::unique_ptr<http::Server> server;
  std::string addr;
  std::string url(std::string_view target) const { return "http://" + addr + std::string(target); }
};

// Port 0 lets the system pick a free port, so several nodes can run side by side. The chosen
// address has to be read before the listener is moved into start().
Node serve(const Server& record) {
  auto l = http::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().message();
  Node n;
  n.addr = l->addr();
  n.server = std::make_unique<http::Server>(record.Handler());
  EXPECT_TRUE(n.server->start(std::move(*l)));
  return n;
}

// The dev control plane with its routes, and one route that redirects.
std::unique_ptr<devcp::ControlPlane> startControlPlane() {
  auto cp = devcp::ControlPlane::start({});
  EXPECT_TRUE(cp) << cp.error().message();
  EXPECT_TRUE(devcp::register_core_routes(**cp));
  EXPECT_TRUE(devcp::register_transfer_routes(**cp));
  // Patterns on this multiplexer lie below the API prefix: a client reaches this route as
  // "/api/v1/moved". The redirect target is relative to the host, so a test can see whether the
  // proxy alters it.
  EXPECT_TRUE((*cp)->api_mux().handle_func("/moved", [](http::ResponseWriter& w, http::Request& r) {
    http::redirect(w, r, "/api/v1/elsewhere?from=moved", 302);
  }));
  return std::move(*cp);
}

std::string hostOf(const std::string& url) {
  auto rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

// Starts from NewHealthMessage, so the time and link status are valid and a case varies just the
// ids or the version. The version is overwritten afterwards because NewHealthMessage sets its own.
std::string healthBody(std::string_view fromCluster, std::string_view fromNode,
                       std::string_view toCluster, std::string_view toNode,
                       std::string_view version = MeshControlProtocolVersion) {
  HealthMessage m = NewHealthMessage({std::string(fromCluster), std::string(fromNode)},
                                     {std::string(toCluster), std::string(toNode)});
  m.ProtocolVersion = std::string(version);
  return json::marshal(m).value();
}

TEST(HealthMessages, NewMessageAndItsJSON) {
  Time before = Time::now();
  HealthMessage m = NewHealthMessage({"c1", "a"}, {"c1", "b"});
  EXPECT_EQ(m.ProtocolVersion, "mesh-control-v1");
  EXPECT_EQ(m.From, (PeerIdentity{"c1", "a"}));
  EXPECT_EQ(m.To, (PeerIdentity{"c1", "b"}));
  EXPECT_EQ(m.LinkStatus, "reachable");
  EXPECT_FALSE(m.LatencyMs);
  EXPECT_FALSE(m.QualityScore);
  // The two clock readings around the call bracket the stamp, so the test needs no fixed clock.
  EXPECT_GE(m.ObservedAt, before);
  EXPECT_LE(m.ObservedAt, Time::now());

  // A fixed time makes the whole JSON text comparable. The 5 is nanoseconds and must survive as
  // the last of nine fraction digits.
  m.ObservedAt = Time::from_unix(1700000000, 5);
  // Compares the text in full, which pins the key order and shows that the two unset numbers leave
  // no trace, not even a null.
  EXPECT_EQ(
      json::marshal(m).value(),
      R"({"protocol_version":"mesh-control-v1","from":{"cluster_id":"c1","node_id":"a"},)"
      R"("to":{"cluster_id":"c1","node_id":"b"},"observed_at":"2023-11-14T22:13:20.000000005Z",)"
      R"("link_status":"reachable"})");
  m.LatencyMs = 0;  // a set zero is written
  m.QualityScore = 97;
  auto text = json::marshal(m).value();
  EXPECT_TRUE(text.ends_with(R"("link_status":"reachable","latency_ms":0,"quality_score":97})"))
      << text;
  // The defaulted comparison covers all fields, so this round trip also proves that the
  // nanoseconds and the set zero are read back.
  HealthMessage back;
  ASSERT_TRUE(json::unmarshal(text, back));
  EXPECT_EQ(back, m);
}

TEST(MeshEndpoints, AnswersTable) {
  Node node = serve(Server{.Local = kLocal, .DisableHTTPDataPlane = true});
  // Has a node id but no cluster id. A message whose own cluster id is also empty would match it
  // by plain comparison, and the table checks that it is still refused with 403.
  Node clusterless = serve(Server{.Local = {.NodeID = "node-1"}, .DisableHTTPDataPlane = true});
  // The handler appends a line feed to the JSON, so the expected body ends with one.
  const std::string ack =
      R"({"protocol_version":"mesh-control-v1","accepted":true,"by":{"cluster_id":"c1","node_id":"node-1"}})"
      "\n";
  // Besides being an expected value, this marks the cases whose answer must carry "nosniff",
  // checked at the end of the loop.
  const std::string text = "text/plain; charset=utf-8";
  const std::string jsonType = "application/json";
  struct Case {
    std::string name;
    const Node* node;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
    std::string contentType;  // "" when none may be sent
  };
  // The valid message that several cases reuse, so that the method, path, padding or trailing text
  // is the one thing that differs.
  const std::string good = healthBody("c1", "peer", "c1", "node-1");
  // The size cases pad the valid message with spaces, which JSON permits after a value, so length
  // alone decides: 65537 bytes in total are refused and 65536 are accepted. The "null" case parses
  // but leaves an empty version, hence its different 400 text. Bodies sent to the forward and
  // probe endpoints have no influence on the answer.
  std::vector<Case> cases = {
      {"health GET", &node, "GET", "/mesh/v1/health", "", 405, "", ""},
      {"health PUT", &node, "PUT", "/mesh/v1/health", good, 405, "", ""},
      {"health accepted", &node, "POST", "/mesh/v1/health", good, 200, ack, jsonType},
      {"health to any node of the cluster", &node, "POST", "/mesh/v1/health",
       healthBody("c1", "peer", "", ""), 200, ack, jsonType},
      {"health to cluster not looked at", &node, "POST", "/mesh/v1/health",
       healthBody("c1", "peer", "other", "node-1"), 200, ack, jsonType},
      {"health first value only", &node, "POST", "/mesh/v1/health", good + "{garbage", 200, ack,
       jsonType},
      {"health unknown keys", &node, "POST", "/mesh/v1/health",
       R"({"protocol_version":"mesh-control-v1","extra":[1,2],"from":{"cluster_id":"c1","node_id":"p"}})",
       200, ack, jsonType},
      {"health empty body", &node, "POST", "/mesh/v1/health", "", 400, "invalid health message\n",
       text},
      {"health not JSON", &node, "POST", "/mesh/v1/health", "hello", 400,
       "invalid health message\n", text},
      {"health wrong type", &node, "POST", "/mesh/v1/health",
       R"({"protocol_version":"mesh-control-v1","from":"c1/peer"})", 400,
       "invalid health message\n", text},
      {"health over 65536 bytes", &node, "POST", "/mesh/v1/health",
       good + std::string(65537 - good.size(), ' '), 400, "invalid health message\n", text},
      {"health at 65536 bytes", &node, "POST", "/mesh/v1/health",
       good + std::string(65536 - good.size(), ' '), 200, ack, jsonType},
      {"health other version", &node, "POST", "/mesh/v1/health",
       healthBody("c1", "peer", "c1", "node-1", "mesh-control-v0"), 400,
       "unsupported mesh protocol version\n", text},
      {"health null message", &node, "POST", "/mesh/v1/health", "null", 400,
       "unsupported mesh protocol version\n", text},
      {"health other cluster", &node, "POST", "/mesh/v1/health",
       healthBody("c2", "peer", "c1", "node-1"), 403, "mesh peer cluster mismatch\n", text},
      {"health empty from cluster", &node, "POST", "/mesh/v1/health",
       healthBody("", "peer", "c1", "node-1"), 403, "mesh peer cluster mismatch\n", text},
      {"health to a node without cluster", &clusterless, "POST", "/mesh/v1/health",
       healthBody("", "peer", "", "node-1"), 403, "mesh peer cluster mismatch\n", text},
      {"health empty from node", &node, "POST", "/mesh/v1/health",
       healthBody("c1", "", "c1", "node-1"), 403, "mesh peer node mismatch\n", text},
      {"health to another node", &node, "POST", "/mesh/v1/health",
       healthBody("c1", "peer", "c1", "node-2"), 403, "mesh peer node mismatch\n", text},
      {"forward GET", &node, "GET", "/mesh/v1/forward", "", 405, "", ""},
      {"forward POST", &node, "POST", "/mesh/v1/forward", "{}", 410,
       "mesh data-plane forwarding requires QUIC fabric transport\n", text},
      {"forward POST any body", &node, "POST", "/mesh/v1/forward", "\x01not json", 410,
       "mesh data-plane forwarding requires QUIC fabric transport\n", text},
      {"probe DELETE", &node, "DELETE", "/mesh/v1/synthetic/probe", "", 405, "", ""},
      {"probe POST", &node, "POST", "/mesh/v1/synthetic/probe", "", 410,
       "mesh synthetic probes require QUIC fabric transport\n", text},
      {"below the endpoints", &node, "POST", "/mesh/v1/health/x", good, 404, "404 page not found\n",
       text},
  };
  hc::Client client({.timeout = 10s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(Context::background(),
                         {.method = c.method, .url = c.node->url(c.path), .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    // A missing header reads as "", so the 405 cases also prove that no content type is sent with
    // an empty answer.
    EXPECT_EQ(r->header("Content-Type").value_or(""), c.contentType);
    // The plain-text error answers carry this header; the JSON ack and the empty 405 answers must
    // not.
    EXPECT_EQ(r->header("X-Content-Type-Options").value_or(""),
              c.contentType == text ? "nosniff" : "");
  }
}

// Which configuration mounts what, and where each request ends.
TEST(MeshHandler, MountsByConfiguration) {
  // Declared before the nodes, so it is destroyed after them and the proxying nodes do not outlive
  // their upstream.
  auto cp = startControlPlane();
  auto ingress = std::make_shared<IdleIngress>();
  Node neither = serve(Server{.Local = kLocal});
  Node proxyOnly = serve(Server{.Local = kLocal, .BackendProxyBaseURL = cp->base_url()});
  Node ingressOnly = serve(Server{.Local = kLocal, .VPNPacketIngress = ingress});
  // The base URL is not empty, so the proxy is mounted, but it has no scheme, so each proxied
  // request ends in 503. Routes the node serves itself must keep working.
  Node misconfigured = serve(Server{
      .Local = kLocal, .VPNPacketIngress = ingress, .BackendProxyBaseURL = "cp.example/api/v1"});
  Node both = serve(
      Server{.Local = kLocal, .VPNPacketIngress = ingress, .BackendProxyBaseURL = cp->base_url()});
  // The same path ends in three places: at the node when there is an ingress, at the control plane
  // when there is just a proxy, and in a 404 when there is neither.
  const std::string vpnSend = "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets";
  const std::vector<VPNPacket> packets = {VPNPacket{0x45, 0, 0, 20}};
  // Sent in the cases where the node itself takes the upload and so has to decode it. The proxied
  // upload goes out without a body, as the control plane route answers it with 202 anyway.
  const std::string batch = encodeVPNIngressPacketBatch(packets);
  struct Case {
    std::string name;
    const Node* node;
    std::string method;
    std::string target;
    int status;
    std::string answer;    // checked when not "*"
    std::string location;  // "" when none
    // An empty name is different from "-": the call did arrive at the control plane but matched
    // none of its named routes.
    std::string upstream;  // the control-plane route reached; "-": none reached
    std::string body = {};
  };
  // The node and the control plane use the same 404 text, so the answer alone cannot tell who sent
  // it; the upstream column does.
  const std::string notFound = "404 page not found\n";
  // "/api/v1/clusters" gets a 301 although "/api/v1/" is proxied, because the multiplexer prefers
  // the redirect to the mounted "/api/v1/clusters/". The bare "/api/v1" and "/downloads" are
  // registered themselves and therefore pass straight to the proxy.
  std::vector<Case> cases = {
      {"endpoints always", &neither, "POST", "/mesh/v1/forward", 410, "*", "", "-"},
      {"no ingress nor proxy: vpn path", &neither, "POST", vpnSend, 404, notFound, "", "-"},
      {"no ingress nor proxy: cluster api", &neither, "GET",
       "/api/v1/clusters/c1/nodes/n1/workloads/desired", 404, notFound, "", "-"},
      {"no ingress nor proxy: downloads", &neither, "GET", "/downloads/x?bytes=1", 404, notFound,
       "", "-"},
      {"proxy: vpn path without ingress", &proxyOnly, "POST", vpnSend, 202, "", "",
       "client_packets_send"},
      {"proxy: cluster api", &proxyOnly, "GET", "/api/v1/clusters/c1/nodes/n1/workloads/desired",
       200, "{\"desired_workloads\":[]}\n", "", "desired_workloads"},
      {"proxy: other api", &proxyOnly, "POST", "/api/v1/node-agents/enroll", 404, notFound, "", ""},
      {"proxy: /api/v1 exact", &proxyOnly, "GET", "/api/v1", 404, notFound, "", ""},
      {"proxy: /downloads exact", &proxyOnly, "GET", "/downloads", 404, notFound, "", ""},
      {"proxy: a download", &proxyOnly, "GET", "/downloads/blob?bytes=3", 200, "*", "", "download"},
      {"proxy: clusters root redirected", &proxyOnly, "GET", "/api/v1/clusters", 301, "*",
       "/api/v1/clusters/", "-"},
      {"proxy: clusters root redirect keeps the query", &proxyOnly, "GET", "/api/v1/clusters?a=1",
       301, "*", "/api/v1/clusters/?a=1", "-"},
      {"ingress: vpn upload served by the node", &ingressOnly, "POST", vpnSend, 202, "", "", "-",
       batch},
      {"ingress and proxy: vpn upload served by the node", &both, "POST", vpnSend, 202, "", "", "-",
       batch},
      {"ingress and proxy: other cluster api proxied", &both, "GET",
       "/api/v1/clusters/c1/nodes/n1/vpn/assignments", 200, "{\"vpn_assignments\":[]}\n", "",
       "vpn_assignments"},
      {"bad base: vpn upload still served", &misconfigured, "POST", vpnSend, 202, "", "", "-",
       batch},
      {"ingress: unrecognised cluster api", &ingressOnly, "GET",
       "/api/v1/clusters/c1/nodes/n1/workloads/desired", 404, notFound, "", "-"},
      {"ingress: downloads", &ingressOnly, "GET", "/downloads/x", 404, notFound, "", "-"},
      {"ingress: other api", &ingressOnly, "GET", "/api/v1/other", 404, notFound, "", "-"},
      {"bad base: cluster api", &misconfigured, "GET",
       "/api/v1/clusters/c1/nodes/n1/workloads/desired", 503, "backend proxy misconfigured\n", "",
       "-"},
      {"bad base: downloads", &misconfigured, "GET", "/downloads/x", 503,
       "backend proxy misconfigured\n", "", "-"},
      {"bad base: /api/v1", &misconfigured, "GET", "/api/v1", 503, "backend proxy misconfigured\n",
       "", "-"},
  };
  hc::Client client({.timeout = 10s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls are shared by all cases, so they are cleared first to leave just those of
    // this request.
    cp->clear_calls();
    // Redirects are not followed, so that the 301 and its Location can be checked instead of the
    // page behind them.
    hc::Request req{.method = c.method, .url = c.node->url(c.target), .follow_redirects = false};
    if (!c.body.empty()) {
      // The batch is sent under its own media type; cases without a body send no content type.
      req.headers = {{"Content-Type", std::string(VPNPacketBatchMediaType)}};
      req.body = c.body;
    }
    auto r = client.send(Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    if (c.answer != "*") {
      EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_EQ(r->header("Location").value_or(""), c.location);
    auto calls = cp->calls();
    if (c.upstream == "-") {
      EXPECT_TRUE(calls.empty());
    } else {
      // Exactly one call also rules out that the proxy sends a request twice.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].route, c.upstream);
    }
  }
}

class BackendProxy : public ::testing::Test {
 protected:
  // The control plane has to start first, since its base URL, with a port known just then, goes
  // into the node's record.
  void SetUp() override {
    cp_ = startControlPlane();
    node_ = serve(Server{.Local = kLocal, .BackendProxyBaseURL = cp_->base_url()});
  }
  // Members are destroyed in reverse order: the client goes first, then the node, and the control
  // plane last.
  std::unique_ptr<devcp::ControlPlane> cp_;
  Node node_;
  // Longer than the 10 s used elsewhere, to leave room for the 200 MiB download and the 50 MiB
  // upload.
  hc::Client client_{{.timeout = 60s}};
};

TEST_F(BackendProxy, RewritesOnlyWhatItMust) {
  const std::string path = "/api/v1/clusters/c1/nodes/n1/workloads/desired";
  // The query holds an escaped slash and a plus sign, which would change if the proxy decoded and
  // rebuilt it. Connection names X-Foo, which makes that header valid for this hop alone. The
  // entry headers are sent in two spellings, as header names ignore case.
  auto r = client_.send(Context::background(), {.url = node_.url(path + "?b=2&a=%2F+x"),
                                                .headers = {{"Connection", "X-Foo"},
                                                            {"X-Foo", "hop"},
                                                            {"X-QIM-Entry-Node", "evil"},
                                                            {"x-qim-entry-cluster", "evil"},
                                                            {"X-Forwarded-For", "203.0.113.9"},
                                                            {"Accept", "application/json"},
                                                            {"X-Trace", "t1"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"desired_workloads\":[]}\n");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  auto calls = cp_->calls("desired_workloads");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.path, path);
  EXPECT_EQ(c.raw_query, "b=2&a=%2F+x");
  // The upstream sees its own host, not the node's address that the client used.
  EXPECT_EQ(c.host, hostOf(cp_->url()));
  // Headers named by Connection end at this hop, and so does Connection itself.
  EXPECT_FALSE(c.headers.has("X-Foo"));
  EXPECT_FALSE(c.headers.has("Connection"));
  // The whole list of values is compared: adding the node's id next to the client's "evil" would
  // fail, so the client's value must be replaced.
  EXPECT_EQ(c.headers.values("X-QIM-Entry-Node"), std::vector<std::string>{"node-1"});
  EXPECT_EQ(c.headers.values("X-QIM-Entry-Cluster"), std::vector<std::string>{"c1"});
  // The client's entry is kept and the address the proxy saw, here loopback, is appended to it.
  EXPECT_EQ(c.headers.get("X-Forwarded-For"), "203.0.113.9, 127.0.0.1");
  EXPECT_EQ(c.headers.get("Accept"), "application/json");
  EXPECT_EQ(c.headers.get("X-Trace"), "t1");
}

TEST_F(BackendProxy, DotSegmentsAreRedirectedBeforeTheProxy) {
  struct Case {
    std::string target;
    std::string location;
  };
  // In "/api/v1/clusters/c1/../../../etc" the three ".." remove c1, clusters and v1, which leaves
  // "/api/etc". The first case shows that "%2e%2e" is treated like "..", and the second that the
  // query is kept.
  std::vector<Case> cases = {
      {"/api/v1/%2e%2e/admin", "/api/admin"},           {"/api/v1/../admin?x=1", "/api/admin?x=1"},
      {"/api/v1/clusters/c1/../../../etc", "/api/etc"}, {"/downloads/./blob", "/downloads/blob"},
      {"/api/v1//clusters/c1", "/api/v1/clusters/c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Written as raw bytes because libcurl by default removes dot segments before sending, and the
    // node would then not see them.
    auto reply = raw_exchange(
        node_.addr, "GET " + c.target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << reply;
    // The line breaks on both sides pin the whole header value, so a longer Location cannot pass.
    EXPECT_NE(reply.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << reply;
  }
  EXPECT_TRUE(cp_->calls().empty());
}

TEST_F(BackendProxy, ConnectIsRefusedBeforeTheControlPlane) {
  // Two targets hold dot segments and two are clean paths the proxy would otherwise pass on. All
  // get 405, so the dotted ones are not even redirected as they would be for GET.
  for (std::string target : {"/api/v1/../../probe", "/api/v1/clusters/c1/../../../probe",
                             "/api/v1/clusters/c1/nodes/n1/vpn/assignments", "/downloads/x"}) {
    SCOPED_TRACE(target);
    auto reply = raw_exchange(
        node_.addr, "CONNECT " + target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 405 ")) << reply;
  }
  EXPECT_TRUE(cp_->calls().empty());
}

TEST_F(BackendProxy, AbsoluteFormTargetReachesTheControlPlane) {
  // The request line carries a full URL with a foreign host. The node routes by the path alone,
  // and the host has no say in where the request is sent.
  auto reply = raw_exchange(node_.addr,
                            "GET http://other.invalid/api/v1/clusters/c1/nodes/n1/vpn/assignments "
                            "HTTP/1.1\r\nHost: other.invalid\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("{\"vpn_assignments\":[]}"), std::string::npos) << reply;
  auto calls = cp_->calls("vpn_assignments");
  ASSERT_EQ(calls.size(), 1u);
  // Neither the host in the target nor the Host header replaces the base URL's host.
  EXPECT_EQ(calls[0].host, hostOf(cp_->url()));
}

TEST_F(BackendProxy, UpstreamRedirectPassesBack) {
  auto r = client_.send(Context::background(),
                        {.url = node_.url("/api/v1/moved"), .follow_redirects = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  // Location comes back exactly as the control plane wrote it, and the proxy does not follow it on
  // its own.
  EXPECT_EQ(r->header("Location"), "/api/v1/elsewhere?from=moved");
}

TEST_F(BackendProxy, RefusedWithoutAnUpstreamCall) {
  std::string dead;
  {
    // The listener closes at the end of this block, which leaves an address where nothing listens,
    // so that connecting to it fails.
    auto l = http::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    dead = l->addr();
  }
  Node downNode =
      serve(Server{.Local = kLocal, .BackendProxyBaseURL = "http://" + dead + "/api/v1"});
  // Used as the Host header below: a request that names the control plane's own address would loop
  // and must be refused.
  const std::string cpHost = hostOf(cp_->url());
  struct Case {
    std::string name;
    const Node* node;
    std::string request;
  };
  // The upgrade case goes to a node without a VPNPacketIngress. The WebSocket path is therefore
  // not served locally but falls through to the proxy, which does not relay upgrades.
  std::vector<Case> cases = {
      {"control plane down", &downNode,
       "GET /api/v1/clusters/c1/x HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
      {"addressed to the control plane itself", &node_,
       "GET /downloads/x?bytes=1 HTTP/1.1\r\nHost: " + cpHost + "\r\nConnection: close\r\n\r\n"},
      {"protocol upgrade", &node_,
       "GET /api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets/ws HTTP/1.1\r\n"
       "Host: node\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = raw_exchange(c.node->addr, c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;
    // Together with the next check this proves an empty body: the length is declared as 0 and
    // nothing follows the blank line after the headers.
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
  }
  // The node whose upstream is down points elsewhere, so this count speaks for the loop and
  // upgrade cases.
  EXPECT_TRUE(cp_->calls().empty());
}

TEST_F(BackendProxy, SelfLoopIgnoresCaseAndComparesHostAndPort) {
  const std::string port = cp_->url().substr(cp_->url().rfind(':'));
  // Mixed case in the scheme and host shows that the base URL is matched without regard to case as
  // well.
  Node named =
      serve(Server{.Local = kLocal, .BackendProxyBaseURL = "HTTP://LocalHost" + port + "/api/v1"});
  struct Case {
    std::string host;
    std::string status;
  };
  std::vector<Case> cases = {
      {"localhost" + port, "502 Bad Gateway"},
      {"LOCALHOST" + port, "502 Bad Gateway"},
      {"localhost", "404 Not Found"},         // another port: passed on
      {"127.0.0.1" + port, "404 Not Found"},  // another name for the same address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    cp_->clear_calls();
    auto reply = raw_exchange(
        named.addr, "GET /api/v1/x HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + "\r\n")) << reply;
    // The call count confirms who answered: none for a refused request, one for a request passed
    // on.
    EXPECT_EQ(cp_->calls().size(), c.status.starts_with("502") ? 0u : 1u);
  }
}

// RSS of this process (node, control plane and client alike).
int64_t residentBytes() {
  // The first two numbers in statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size.
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(BackendProxy, LargeDownloadStreamsWithBoundedMemory) {
  // 200 MiB, far above the growth allowed at the end, so a proxy that collected the body before
  // sending it would be noticed.
  constexpr uint64_t kBytes = 200ull << 20;
  crypto::Sha256 want;
  {
    // The expected hash is built from 200 pieces of 1 MiB, each filled for its own offset, so the
    // test itself does not hold the whole content. The buffer's scope ends before the memory
    // baseline is read.
    std::vector<char> piece(1 << 20);
    for (uint64_t off = 0; off < kBytes; off += piece.size()) {
      devcp::download_fill("big", off, piece);
      want.update(std::string_view(piece.data(), piece.size()));
    }
  }
  crypto::Sha256 got;
  uint64_t received = 0;
  const int64_t before = residentBytes();
  int64_t peak = before;
  auto r = client_.send(Context::background(),
                        {.url = node_.url("/downloads/big?bytes=" + std::to_string(kBytes)),
                         .on_body = [&](std::string_view d) {
                           got.update(d);
                           received += d.size();
                           // True when this chunk crossed a multiple of 4 MiB. With 4195304 bytes
                           // received after a chunk of 16384, the remainder is 1000, which is
                           // smaller than the chunk, so memory is sampled. That makes about 50
                           // samples instead of one per chunk.
                           if (received % (4 << 20) < d.size())
                             peak = std::max(peak, residentBytes());
                           return true;
                         }});
  ASSERT_TRUE(r) << r.error().message();
  peak = std::max(peak, residentBytes());
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(crypto::to_hex(got.finish()), crypto::to_hex(want.finish()));
  // The limit is 32 MiB for the node, the control plane and the client together, since they share
  // this process.
  EXPECT_LT(peak - before, 32 << 20) << "RSS grew by " << (peak - before) / (1 << 20) << " MiB";
}

TEST_F(BackendProxy, LargeUploadArrivesIntact) {
  std::string data(50 << 20, '\0');
  // Filled with generated content instead of zeros, so that lost or reordered parts would change
  // the hash.
  devcp::download_fill("upload", 0, data);
  auto r = client_.send(Context::background(),
                        {.method = "POST",
                         .url = node_.url("/api/v1/uploads/big"),
                         .headers = {{"Content-Type", "application/octet-stream"}},
                         .body = data});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The control plane reports the size and hash of what reached it. 52428800 is 50 << 20, the full
  // length of data.
  EXPECT_EQ(r->body, "{\"bytes\":52428800,\"sha256\":\"" + crypto::sha256_hex(data) + "\"}\n");
}

TEST_F(BackendProxy, DownloadCutMidwayArrivesCutShort) {
  // The upstream announces 1000000 bytes and stops after 100000. By then the 200 has already gone
  // out, so the proxy can no longer turn it into a 502.
  auto r = client_.send(Context::background(),
                        {.url = node_.url("/downloads/x?bytes=1000000&cut_after=100000")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The send itself succeeds, and the cut shows up in body_error. Without it a client would take
  // the short body for the complete file.
  EXPECT_TRUE(r->body_error);
  EXPECT_LT(r->body.size(), 1000000u);
}

}  // namespace
}  // namespace qim::mesh
