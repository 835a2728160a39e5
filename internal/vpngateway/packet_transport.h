// The gateway's way to the VPN client side: `PacketTransport` takes the
// batches travelling from the clients to the gateway and delivers those
// travelling back. Implementations: `BackendPacketTransport` (the control
// plane's packet relay, here), `LocalPacketTransport` and
// `FabricPacketTransport` (inbox_transport.h).
//
// Two operations are optional and found with dynamic_cast:
// `packetTransportCloser` (a run closes the transport it started with when it
// ends, and a replaced one once no call holds it) and
// `packetTransportSnapshotter` (embedded in the gateway's snapshot).
//
// Thread-safety: implementations must allow one send and one receive at once.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/vpnflow/packet.h"

namespace qim::client {
class Client;
}

namespace qim::vpnruntime {

class PacketTransport {
 public:
  virtual ~PacketTransport() = default;
  // Waits about `timeout` at most for the next batch from the clients; an
  // empty list without error means nothing came.
  virtual Result<std::vector<Packet>> ReceiveGatewayPacketBatch(
      const Context& ctx, std::chrono::nanoseconds timeout) = 0;
  // Delivers one batch to the clients; `packets` is valid only during the
  // call (the caller reuses the list's storage right after).
  virtual Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) = 0;
};

class packetTransportCloser {
 public:
  virtual ~packetTransportCloser() = default;
  virtual Status Close() = 0;
};

class packetTransportSnapshotter {
 public:
  virtual ~packetTransportSnapshotter() = default;
  virtual json::Object Snapshot() = 0;
};

// The control plane's packet relay: both calls go through `API` unchanged.
// A receive asks for a long poll of `timeout` in whole milliseconds; the
// client's whole-request time-out (15 s) ends longer polls with its error.
struct BackendPacketTransport final : PacketTransport {
  BackendPacketTransport(const client::Client* api, std::string clusterID,
                         std::string vpnConnectionID)
      : API(api), ClusterID(std::move(clusterID)), VPNConnectionID(std::move(vpnConnectionID)) {}

  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override;
  Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) override;

  const client::Client* API;
  std::string ClusterID;
  std::string VPNConnectionID;
};

// The name the gateway reports for `t`: "backend_http_packet_relay",
// "fabric_mesh", "local_fabric_inbox", "fabric_session", "none" for no transport, else the
// name of its type.
std::string transportName(const PacketTransport* t);

}  // namespace qim::vpnruntime
