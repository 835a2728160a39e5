// The mesh HTTP surface: the multiplexer, the cluster API dispatcher and the
// node's own endpoints under "/mesh/v1/".
#include <string>

#include "internal/mesh/remote_workspace_ingress.h"
#include "internal/mesh/server.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/record_fields.h"

namespace qim::mesh {

namespace http = platform::http;

namespace {

// Health messages are small; a larger body is no health message.
constexpr size_t kMaxHealthBodyBytes = 65536;

}  // namespace

// One list serves both directions: write_json and read_json below go through it, so a key added
// here is written and read alike, in this order.
template <detail::RecordOf<HealthMessage> R, class V>
static void fields(R& m, V& v) {
  v("protocol_version", m.ProtocolVersion);
  v("from", m.From);
  v("to", m.To);
  v("observed_at", m.ObservedAt);
  v("link_status", m.LinkStatus);
  // An unset optional leaves its key out while a set 0 is written, so a latency of 0 ms stays
  // distinct from an unknown one.
  v.omitempty("latency_ms", m.LatencyMs);
  v.omitempty("quality_score", m.QualityScore);
}

template <detail::RecordOf<HealthAck> R, class V>
static void fields(R& a, V& v) {
  v("protocol_version", a.ProtocolVersion);
  v("accepted", a.Accepted);
  v("by", a.By);
}

void write_json(json::Writer& w, const HealthMessage& m) { detail::writeFields(w, m); }
Status read_json(const json::Value& v, HealthMessage& m, const json::Scope& at) {
  return detail::readFields(v, m, at, "HealthMessage");
}
void write_json(json::Writer& w, const HealthAck& a) { detail::writeFields(w, a); }
Status read_json(const json::Value& v, HealthAck& a, const json::Scope& at) {
  return detail::readFields(v, a, at, "HealthAck");
}

// LatencyMs and QualityScore are not initialised here, so they stay unset and their keys are
// absent from the JSON.
HealthMessage NewHealthMessage(const PeerIdentity& from, const PeerIdentity& to) {
  return HealthMessage{.ProtocolVersion = std::string(MeshControlProtocolVersion),
                       .From = from,
                       .To = to,
                       .ObservedAt = Time::now(),
                       .LinkStatus = "reachable"};
}

// The first check that fails gives the answer: a message with both a wrong version and a foreign
// cluster gets 400, not 403.
void Server::handleHealth(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "POST") {
    w.write_header(405);
    return;
  }
  auto body = r.read_body(kMaxHealthBodyBytes);
  HealthMessage msg;
  // Text after the first JSON value is ignored. The literal null passes here and leaves msg empty,
  // so the version check below refuses it.
  if (!body || !json::unmarshal(*body, msg)) {
    http::error(w, "invalid health message", 400);
    return;
  }
  if (msg.ProtocolVersion != MeshControlProtocolVersion) {
    http::error(w, "unsupported mesh protocol version", 400);
    return;
  }
  // The emptiness tests keep two unset cluster ids from passing as equal. To.ClusterID is not
  // compared.
  if (Local.ClusterID.empty() || msg.From.ClusterID.empty() ||
      msg.From.ClusterID != Local.ClusterID) {
    http::error(w, ErrClusterMismatch.message(), 403);
    return;
  }
  // An empty target node is accepted, so a prober may address whichever node of the cluster
  // answers.
  if (msg.From.NodeID.empty() || (!msg.To.NodeID.empty() && msg.To.NodeID != Local.NodeID)) {
    http::error(w, ErrNodeMismatch.message(), 403);
    return;
  }
  // Encoded before the status is written, so that a failure can still be answered with 500.
  auto ack = json::marshal(HealthAck{
      .ProtocolVersion = std::string(MeshControlProtocolVersion), .Accepted = true, .By = Local});
  if (!ack) {
    http::error(w, ack.error().message(), 500);
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(*ack + "\n");
}

void Server::handleForward(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "POST") {
    w.write_header(405);
    return;
  }
  http::error(w, "mesh data-plane forwarding requires QUIC fabric transport", 410);
}

void Server::handleSyntheticProbe(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "POST") {
    w.write_header(405);
    return;
  }
  http::error(w, "mesh synthetic probes require QUIC fabric transport", 410);
}

// The handlers share ownership of the copy, so the caller may drop its record while the
// multiplexer still serves. Objects held by shared_ptr, such as VPNPacketIngress, are shared with
// the original, not cloned.
std::shared_ptr<http::ServeMux> Server::Handler() const {
  auto self = std::make_shared<const Server>(*this);
  auto mux = std::make_shared<http::ServeMux>();
  auto bind = [self](void (Server::*h)(http::ResponseWriter&, http::Request&) const) {
    return [self, h](http::ResponseWriter& w, http::Request& r) { ((*self).*h)(w, r); };
  };
  // Registration of fixed, distinct patterns cannot fail.
  (void)mux->handle_func("/mesh/v1/health", bind(&Server::handleHealth));
  (void)mux->handle_func("/mesh/v1/forward", bind(&Server::handleForward));
  (void)mux->handle_func("/mesh/v1/synthetic/probe", bind(&Server::handleSyntheticProbe));
  if (self->RemoteWorkspaceFrameSink) {
    (void)mux->handle_func("/mesh/v1/remote-workspace/adapter-sessions/",
                           [self](http::ResponseWriter& w, http::Request& r) {
                             handleRemoteWorkspaceAdapterSessionControl(*self, w, r);
                           });
  }

  // Settled once, when the multiplexer is built; the dispatcher and the patterns below share one
  // proxy object.
  const bool proxied = !self->BackendProxyBaseURL.empty();
  http::HandlerPtr proxy = proxied ? self->backendProxy() : nullptr;
  if (self->VPNPacketIngress || proxied) {
    (void)mux->handle_func("/api/v1/clusters/",
                           [self, proxy](http::ResponseWriter& w, http::Request& r) {
                             // A true result means the request has been answered, so the
                             // dispatcher must stop there. This route is tried even without a
                             // VPNPacketIngress.
                             if (handleFabricServiceChannelRemoteWorkspaceIngress(*self, w, r))
                               return;
                             if (self->VPNPacketIngress) {
                               if (handleFabricServiceChannelVPNPacketIngress(*self, w, r)) return;
                               if (handleVPNPacketIngress(*self, w, r)) return;
                             }
                             if (proxy) return proxy->serve_http(w, r);
                             http::not_found(w, r);
                           });
  }
  if (proxied) {
    // The bare forms are registered too because the multiplexer would otherwise redirect them to
    // the slash form, as it does for "/api/v1/clusters".
    for (const char* pattern : {"/api/v1/", "/api/v1", "/downloads/", "/downloads"})
      (void)mux->handle(pattern, proxy);
  }
  return mux;
}

}  // namespace qim::mesh
