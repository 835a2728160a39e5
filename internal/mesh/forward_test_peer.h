// A QUIC fabric peer for the forward transport tests: a real listener on
// loopback that reads frames on every stream it accepts and answers each
// with what the test's handler returns (nothing keeps the peer silent). It
// records every frame it read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_route.h"
#include "internal/fabricproto/frame.h"
#include "internal/platform/context.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"

namespace qim::mesh::testing {

class ForwardTestPeer {
 public:
  // The frames to write back for one request frame.
  using Handler = std::function<std::vector<fabricproto::Frame>(const fabricproto::Frame&)>;

  // `config`: the listener's QUIC settings (its bounds), the defaults unless given.
  explicit ForwardTestPeer(std::string nodeID, Handler handler = {},
                           const platform::quic::Config& config = {})
      : nodeID_(std::move(nodeID)), handler_(std::move(handler)) {
    auto cert = platform::quic::make_node_certificate(nodeID_);
    EXPECT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    auto ln = platform::quic::Listen(
        "127.0.0.1:0", platform::quic::node_server_tls(cert_, {FabricQUICALPN}), config);
    EXPECT_TRUE(ln) << ln.error().message();
    listener_.emplace(*ln);
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  ~ForwardTestPeer() {
    cancel_();
    listener_->close();
    accept_.join();
    std::lock_guard lk(mu_);
    workers_.clear();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  const std::string& pin() const { return cert_.sha256; }
  const std::string& nodeID() const { return nodeID_; }
  std::vector<fabricproto::Frame> received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  int streams() const { return streams_.load(); }
  // Connections whose handshake completed here.
  int connections() const { return connections_.load(); }
  // Streams whose reading ended (the sender closed or reset them).
  int streamsEnded() const { return ended_.load(); }

  // A reply to `request` carrying `body` on the request's stream and sequence.
  static fabricproto::Frame replyTo(const fabricproto::Frame& request, std::string_view body) {
    return fabricproto::Frame{.Type = fabricproto::FrameData,
                              .TrafficClass = fabricproto::TrafficClassReliable,
                              .StreamID = request.StreamID,
                              .Sequence = request.Sequence,
                              .Payload = std::vector<std::uint8_t>(body.begin(), body.end())};
  }

 private:
  struct IO : fabricproto::ByteReader, fabricproto::ByteWriter {
    explicit IO(platform::quic::Stream& s) : s(s) {}
    Result<size_t> read(std::span<uint8_t> b) override {
      auto n = s.read(std::span<unsigned char>(b.data(), b.size()));
      if (!n && is(n.error(), platform::quic::ErrEOF)) return fail(fabricproto::ErrEOF);
      return n;
    }
    Result<size_t> write(std::span<const uint8_t> d) override {
      auto st = s.write(std::span<const unsigned char>(d.data(), d.size()));
      if (!st) return fail(st.error());
      return d.size();
    }
    platform::quic::Stream& s;
  };

  void acceptLoop() {
    for (;;) {
      auto c = listener_->accept(ctx_);
      if (!c) return;
      connections_++;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, conn = *c]() mutable { serve(conn); });
    }
  }
  void serve(platform::quic::Connection conn) {
    std::vector<std::jthread> streams;
    for (;;) {
      auto st = conn.accept_stream(ctx_);
      if (!st) break;
      streams_++;
      streams.emplace_back([this, s = *st]() mutable { answer(s); });
    }
  }
  void answer(platform::quic::Stream s) {
    IO io(s);
    for (;;) {
      auto f = fabricproto::ReadFrame(io, 0);
      if (!f) {
        ended_++;
        return;
      }
      {
        std::lock_guard lk(mu_);
        received_.push_back(*f);
      }
      if (!handler_) continue;
      for (const auto& reply : handler_(*f)) {
        if (!fabricproto::WriteFrame(io, reply)) return;
      }
    }
  }

  std::string nodeID_;
  Handler handler_;
  platform::quic::NodeCertificate cert_;
  std::optional<platform::quic::Endpoint> listener_;
  std::pair<Context, CancelFunc> life_ = with_cancel(Context::background());
  Context ctx_ = life_.first;
  CancelFunc cancel_ = life_.second;
  std::atomic<int> streams_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<fabricproto::Frame> received_;
  std::vector<std::jthread> workers_;
  std::jthread accept_;
};

// A healthy direct route from `local` to the node at `endpoint` with `pin`.
inline FabricRoute directRoute(std::string routeID, std::string local, std::string peer,
                               std::string endpoint, std::string pin,
                               std::string cluster = "cluster-1") {
  return FabricRoute{.RouteID = std::move(routeID),
                     .ClusterID = std::move(cluster),
                     .SourceNodeID = local,
                     .DestinationNodeID = peer,
                     .Hops = {FabricRouteHop{.NodeID = local},
                              FabricRouteHop{.NodeID = peer,
                                             .Mode = std::string(FabricRouteModeDirectQUIC),
                                             .Address = std::move(endpoint),
                                             .PeerCertSHA256 = std::move(pin)}},
                     .BaseLatencyMs = 1,
                     .Capacity = 100,
                     .Healthy = true};
}

// The set toward `peer`: the first route primary, the others warm standby.
inline FabricRouteSet routeSetOf(std::string peer, std::vector<FabricRoute> routes) {
  FabricRouteSet set{.TargetKind = std::string(FabricChannelTargetKindNode),
                     .TargetID = std::move(peer)};
  return routeSetFromRoutes(set, routes);
}

}  // namespace qim::mesh::testing
