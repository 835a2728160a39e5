// Test and benchmark support for the client packet ingress: a forward
// transport that records every envelope and answers by a rule, packets of
// distinct flow channels, and routes of the test cluster.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/mesh/production_transport.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/vpnflow/flow_key.h"
#include "internal/vpnflow/packet.h"
#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime::testing {

inline const std::string kIngressCluster = "c1";
inline const std::string kIngressNode = "node-a";

// A route of the test cluster from the first hop to the last.
inline mesh::SyntheticRoute ingressRoute(std::string id, std::vector<std::string> hops,
                                         std::vector<std::string> channels = {"vpn_packet"}) {
  mesh::SyntheticRoute r;
  r.RouteID = std::move(id);
  r.ClusterID = kIngressCluster;
  r.SourceNodeID = hops.front();
  r.DestinationNodeID = hops.back();
  r.Hops = std::move(hops);
  r.AllowedChannels = std::move(channels);
  return r;
}

// A UDP packet of the flow with this source port, `bytes` of data.
inline Packet udpFlowPacket(std::uint16_t port, std::size_t bytes = 8) {
  return ipv4({.proto = 17, .payload = udpDatagram(bytes, port)});
}

// The source ports of `count` flows that fall in distinct shards of 8.
inline std::vector<std::uint16_t> distinctFlowPorts(std::size_t count) {
  std::vector<std::uint16_t> ports;
  std::set<std::uint32_t> shards;
  for (std::uint16_t port = 40000; ports.size() < count; ++port) {
    if (shards.insert(classifyPacketFlow(udpFlowPacket(port), 8).Shard).second) {
      ports.push_back(port);
    }
  }
  return ports;
}

// Records every send; answers by `Rule` (success when empty). The first
// `Gather` sends wait (up to 2 s) until that many have started, so a test
// sees how many run at once.
class RecordingForwardTransport final : public mesh::ProductionForwardTransport {
 public:
  struct Call {
    std::string NextNodeID;
    mesh::ProductionEnvelope Envelope;
  };
  using Rule = std::function<Status(std::size_t index, std::string_view next,
                                    const mesh::ProductionEnvelope& envelope)>;

  explicit RecordingForwardTransport(Rule rule = {}, std::size_t gather = 0, bool keep = true)
      : rule_(std::move(rule)), gather_(gather), keep_(keep) {}

  Result<mesh::ProductionForwardResult> SendProduction(
      const Context&, std::string_view next, const mesh::ProductionEnvelope& envelope) override {
    std::size_t index = 0;
    {
      std::unique_lock lk(mu_);
      index = started_++;
      if (keep_) calls_.push_back({std::string(next), envelope});
      maxConcurrent_ = std::max(maxConcurrent_, ++current_);
      cv_.notify_all();
      if (index < gather_) {
        cv_.wait_for(lk, std::chrono::seconds(2), [&] { return started_ >= gather_; });
      }
    }
    Status st = rule_ ? rule_(index, next, envelope) : ok();
    {
      std::lock_guard lk(mu_);
      --current_;
    }
    if (!st) return fail(st.error());
    return mesh::ProductionForwardResult{.Accepted = true, .MessageID = envelope.MessageID};
  }

  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::size_t started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  std::size_t maxConcurrent() const {
    std::lock_guard lk(mu_);
    return maxConcurrent_;
  }

 private:
  Rule rule_;
  std::size_t gather_;
  bool keep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::size_t started_ = 0, current_ = 0, maxConcurrent_ = 0;
};

}  // namespace qim::vpnruntime::testing
