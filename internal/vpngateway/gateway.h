// The VPN exit gateway: owns one TUN device and moves raw IP packets between
// it and the client side of one VPN connection.
//
//   Gateway gw(&client, log);
//   gw.Configure({.ClusterID = "c1", .VPNConnectionID = "vpn-1"});
//   gw.SetTransport(std::make_shared<LocalPacketTransport>(inbox, "vpn-1"));
//   gw.EnsureStarted(ctx);          // opens "qimvpn0" 10.77.0.1/24 and sets the host up
//   gw.Snapshot();                  // counters, last packets, host checks
//   gw.Stop();                      // returns at once; the run ends on its own tasks
//
// A run has a device-to-client pump (reads, checks checksums, offers each
// packet to a priority lane of 1024 for TCP control segments, i.e. SYN, FIN,
// RST and bare ACKs, or a normal lane of 4096, dropping it when the lane is
// full), an uploader (batches of at most 2048 packets or 8388608 bytes
// counting 4 per packet; a normal batch leaves at most 3 ms after its first
// packet, priority packets or not; a priority batch collects for 20 ms and
// never shares a batch with normal packets; each lane is flow-queued and
// held by CoDel, vpnqueue/flow_queue.h, so a packet is dropped for its wait
// only while the lane stands, or past the stalled bound while the uploader
// is held in a send, and counted by cause) and a
// client-to-device pump (receives batches with PollTimeout, checks and
// writes each packet; a failed receive is logged and followed by a 1 s
// pause). A packet the device refuses alone (EINVAL, EMSGSIZE, ENOBUFS,
// ENOMEM) is counted in download_errors, logged and dropped; any other
// device error ends the run. Checksums (checksum.h): one that verifies is
// kept, offload's partial form is completed, an ICMP or TCP checksum field
// of zero (not computed) is filled, and a packet with any other ICMP, TCP or
// UDP checksum changed on the way; it is dropped and counted rather than
// given a checksum that would hide the change.
//
// The transport is read afresh for every batch; with none set a batch is
// dropped and a receive skipped (with the 1 s pause). A replaced transport
// that offers Close is closed once no call holds it; a run closes the
// transport it started with when it ends. The run task joins its pumps,
// then closes that transport and the device (which sets the interface
// down). A start after a Stop waits (up to 5 s) for the old run to end, so
// the device name is free again; an old run that outlasts the wait only
// closes its descriptor once a newer run, or a start opening its device,
// holds the name, so it never sets the new interface down.
//
// Thread-safety: every operation may be called from any thread. The
// settings and the transport are published whole (Configure, SetTransport)
// while runs read them; the run state has its own lock, never held across a
// device operation, transport call, host command or log call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/vpngateway/host_network.h"
#include "internal/vpngateway/packet_transport.h"
#include "internal/vpnqueue/codel.h"

namespace qim::client {
class Client;
}

namespace qim::vpnruntime {

inline constexpr std::size_t vpnGatewayBatchMaxPackets = 2048;
inline constexpr std::size_t vpnGatewayBatchMaxBytes = 8388608;
inline constexpr std::chrono::milliseconds vpnGatewayBatchFlushTimeout{3};
inline constexpr std::chrono::milliseconds vpnGatewayPriorityBatchWait{20};
inline constexpr std::size_t vpnGatewayReadBufferBytes = 65535;
inline constexpr std::size_t vpnGatewayPriorityLanePackets = 1024;
// Some 4 MB of the exit's 1000-byte packets: a fraction of a second of
// the road. A deeper lane only holds packets longer, seconds under a bulk
// download, ahead of every ping and acknowledgement in it.
inline constexpr std::size_t vpnGatewayNormalLanePackets = 4096;
inline constexpr std::chrono::seconds vpnGatewayReceiveErrorPause{1};
inline constexpr std::uint64_t vpnGatewayLoggedEvents = 5;
inline constexpr std::chrono::seconds vpnGatewayStartWaitForOldRun{5};

inline constexpr std::string_view defaultGatewayInterfaceName = "qimvpn0";
inline constexpr std::string_view defaultGatewayAddressCIDR = "10.77.0.1/24";
inline constexpr std::string_view defaultGatewayRouteCIDR = "10.77.0.0/24";
inline constexpr std::chrono::seconds defaultGatewayPollTimeout{25};

// The identity and device settings a caller sets before EnsureStarted.
struct GatewaySettings {
  std::string ClusterID = {};
  std::string VPNConnectionID = {};
  std::string InterfaceName = {};           // empty: "qimvpn0"
  std::string AddressCIDR = {};             // empty: "10.77.0.1/24"
  std::string RouteCIDR = {};               // empty: "10.77.0.0/24"; masqueraded, not validated
  std::chrono::nanoseconds PollTimeout{0};  // zero or less: 25 s
};

class Gateway {
 public:
  // Opens and configures the device of a run (tests give devices of their own).
  using DeviceOpener =
      std::function<Result<std::unique_ptr<readWriteCloser>>(const GatewaySettings&)>;
  // The clock that dates packets in the upload lanes (tests move it on).
  using LaneClock = std::function<std::chrono::steady_clock::time_point()>;

  // `api` may be null when a transport is always set; `log` may be empty.
  explicit Gateway(const client::Client* api, LogFunc log = {},
                   hostNetwork host = defaultHostNetwork());
  // Stops and waits for every run to end.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const client::Client* const API;

  void Configure(GatewaySettings settings);
  GatewaySettings Settings() const;
  // Replaces the transport (null: none); the replaced one is closed when it
  // offers Close and no call holds it any more.
  void SetTransport(std::shared_ptr<PacketTransport> transport);
  std::shared_ptr<PacketTransport> Transport() const;
  void SetDeviceOpener(DeviceOpener opener);
  // Takes effect with the next run; empty: the steady clock.
  void SetLaneClock(LaneClock now);

  // Starts a run unless one is running. The run lives under a child of
  // `ctx`. Errors: "api client or packet transport is required", "cluster id
  // and vpn connection id are required", the device and host set-up's
  // (host_network.h); each leaves the gateway stopped with that error.
  ::qim::Status EnsureStarted(const Context& ctx);
  // Ends the current run without waiting for it.
  void Stop();
  // Whether a run is on, and the text of why the last one ended or the last
  // start failed ("" when none).
  std::pair<bool, std::string> Status() const;
  bool IsReadyForConnection(std::string_view vpnConnectionID) const;
  // Waits up to `timeout` until no run task is left; true when none is.
  bool WaitStopped(std::chrono::nanoseconds timeout);
  // Counters, last packet summaries and activity, the transport's name and
  // snapshot, and the host checks (runs host commands).
  json::Object Snapshot();

  // The counters, never reset.
  struct Counters {
    std::atomic<std::uint64_t> clientToGatewayBatches{0}, clientToGatewayPackets{0},
        clientToGatewayBytes{0};
    std::atomic<std::uint64_t> gatewayToClientBatches{0}, gatewayToClientPackets{0},
        gatewayToClientBytes{0};
    std::atomic<std::uint64_t> tunReadPackets{0}, tunReadBytes{0}, tunWritePackets{0},
        tunWriteBytes{0};
    std::atomic<std::uint64_t> uploadQueueDrops{0}, downloadErrors{0}, uploadErrors{0};
    // The upload lanes' drops by cause; uploadQueueDrops counts its full ones
    // as they happen, "upload_queue_expired" is its standing and stalled ones.
    vpnqueue::DropCounters uploadQueue;
    std::atomic<std::uint64_t> uploadQueueWaitEvents{0};  // logged drops for the wait
    // Packets dropped for a checksum changed on the way: read from the
    // device (upload) or received from the client side (download).
    std::atomic<std::uint64_t> uploadChecksumDrops{0}, downloadChecksumDrops{0};
  };
  const Counters& counters() const { return counters_; }

  // A published transport. The gateway and every call in progress hold it;
  // once it is replaced, the last holder to let go closes a transport that
  // offers Close. A run closes its start transport itself when it ends.
  // A published transport: held by the gateway and by every call in
  // progress. Once replaced, the last holder closes a transport that offers
  // Close; a run closes its start transport itself when it ends.
  struct transportSlot {
    explicit transportSlot(std::shared_ptr<PacketTransport> t) : transport(std::move(t)) {}
    ~transportSlot() {
      if (closeOnRelease) closeOnce();
    }
    void closeOnce() {
      if (closed.exchange(true)) return;
      if (auto* c = dynamic_cast<packetTransportCloser*>(transport.get())) (void)c->Close();
    }
    std::shared_ptr<PacketTransport> transport;
    std::atomic<bool> closeOnRelease{false};
    std::atomic<bool> closed{false};
  };
  struct runTask;

 private:
  qim::Result<GatewaySettings> normalize();
  void setStopped(std::optional<Error> err);
  ::qim::Status run(const Context& ctx, readWriteCloser& device,
                    const std::weak_ptr<transportSlot>& startTransport);
  ::qim::Status copyGatewayToClient(const Context& ctx, readWriteCloser& device);
  ::qim::Status uploadGatewayPackets(const Context& ctx, struct gatewayLanes& lanes,
                                     const LaneClock& now);
  // The uploader's steps: queue a packet read from the device, wait for the
  // next packet of either lane (nullopt at `until`; true: a priority one),
  // add it to its batch, send a batch.
  void queueForUpload(gatewayLanes& lanes, Packet packet, std::chrono::steady_clock::time_point now);
  std::optional<std::pair<Packet, bool>> nextUploadPacket(const Context& ctx, gatewayLanes& lanes,
                                                          bool normalFirst,
                                                          std::chrono::steady_clock::time_point until,
                                                          const LaneClock& now);
  void addToUploadBatch(const Context& ctx, struct uploadBatch& b, Packet packet);
  void flushUploadBatch(const Context& ctx, uploadBatch& b);
  // Logs a lane drop for the wait since the count stood at `waitedBefore`.
  void logWaitDrops(std::uint64_t waitedBefore);
  // Checks and repairs `packet`'s checksums; false (counted in `drops` and
  // logged) when it changed on the way.
  bool checkPacket(std::span<std::uint8_t> packet, std::atomic<std::uint64_t>& drops,
                   std::string_view direction);
  ::qim::Status copyClientToGateway(const Context& ctx, readWriteCloser& device);
  void closeRunDevice(readWriteCloser& device, std::uint64_t generation);
  std::shared_ptr<transportSlot> currentTransport() const;
  std::string connectionID() const;
  void log(std::string_view line) const;

  void recordTunRead(std::span<const std::uint8_t> packet);
  void recordTunWrite(std::span<const std::uint8_t> packet);
  void recordClientToGatewayBatch(std::size_t count, std::size_t bytes,
                                  std::span<const std::uint8_t> first);
  void recordGatewayToClientBatch(std::size_t count, std::size_t bytes,
                                  std::span<const std::uint8_t> first);

  const LogFunc log_;
  const hostNetwork host_;
  Counters counters_;

  mutable std::mutex fieldsMu_;  // settings, transport, device opener
  GatewaySettings settings_;
  std::shared_ptr<transportSlot> transport_;
  DeviceOpener openDevice_;
  LaneClock laneClock_;

  mutable std::mutex mu_;  // run state
  std::condition_variable cv_;
  bool running_ = false;
  std::optional<Error> lastErr_;
  CancelFunc cancel_;
  std::uint64_t generation_ = 0;
  std::string lastClientToGatewayPacket_;
  std::string lastGatewayToClientPacket_;
  Time lastRuntimeActivityAt_;
  std::list<std::unique_ptr<runTask>> runs_;

  // Orders a run's closing of its device by name against a start claiming
  // the name; held across that host command, and taken before mu_.
  std::mutex deviceMu_;
  int deviceOpenings_ = 0;  // starts opening a device now; under mu_, raised under both
};

}  // namespace qim::vpnruntime
