// FabricSessionPacketTransport: the gateway's packet transport over one
// fabric session to the next hop of a VPN route (one QUIC stream carrying
// several logical fabric streams).
//
// Outgoing batches are cut into data frames of the fabric VPN packet batch
// format (fabric_vpn_packet.h): each packet goes to a stream chosen by its
// class (TCP control segments "interactive", others "bulk", unless a class
// is configured) and by its flow's shard, so one flow keeps its order while
// flows spread over the shards. A stream's group of a batch becomes as many
// consecutive frames (consecutive sequence numbers, the first frame of a
// stream numbered 1) as the 2048-packet and 1 MiB payload limits need.
//
// Batches for the gateway come from the node's packet inbox or from data
// frames arriving on the session; data frames for another VPN connection or
// direction are put into the inbox under their own id and direction. A
// receive waits on the session and wakes as well when a batch for its own
// (id, direction) reaches the inbox.
//
// While the transport has written nothing for `KeepAliveInterval` (1 s) it
// writes one ping frame (stream 0); the far side's pong keeps the session's
// read time-out from ending an idle session. Close stops that task (joining
// it), writes one close-stream frame per stream and closes the session.
//
//   FabricSessionPacketTransport t({.Sender = io, .Receiver = io, .Inbox = inbox,
//                                   .StreamID = ids[0], .VPNConnectionID = "vpn-1",
//                                   .StreamIDsByTrafficClass = byClass});
//   t.SendGatewayPacketBatch(ctx, packets);
//   t.ReceiveGatewayPacketBatch(ctx, 25s);
//   t.Close();
//
// Thread-safety: sends, receives, snapshots and Close may overlap; whole
// frame writes are serialised by the session. The configuration never
// changes after construction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/fabric/fabric_transport.h"
#include "internal/fabricproto/frame.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/vpnflow/packet_inbox.h"
#include "internal/vpngateway/packet_transport.h"

namespace qim::vpnruntime {

inline constexpr std::string_view FabricSessionPacketTransportSchemaVersion =
    "qim.vpn_fabric_session_packet_transport.v1";
inline constexpr std::chrono::seconds fabricSessionKeepAliveInterval{1};
inline constexpr std::chrono::milliseconds fabricSessionInboxCheck{5};
inline constexpr std::chrono::seconds fabricSessionCloseTimeout{1};
// The most bytes of one frame's payload.
inline constexpr std::size_t fabricSessionMaxFramePayload = 1048576;
// A sending thread keeps its frame's payload storage up to this size.
inline constexpr std::size_t fabricSessionKeptFramePayload = 262144;

// The session as frame writer.
class FabricSessionFrameSender {
 public:
  virtual ~FabricSessionFrameSender() = default;
  virtual Status Send(const Context& ctx, const fabricproto::Frame& frame) = 0;
};

// The session as frame reader: its two queues, and a wait on both at once
// (the next frame, else the next error, else the context's error).
class FabricSessionFrameReceiver {
 public:
  virtual ~FabricSessionFrameReceiver() = default;
  virtual mesh::FabricReceiveQueue<Error>& Errors() = 0;
  virtual mesh::FabricReceiveQueue<fabricproto::Frame>& Frames() = 0;
  virtual Result<fabricproto::Frame> Receive(const Context& ctx) = 0;
};

// Closing the session; an optional extension of the sender.
class FabricSessionCloser {
 public:
  virtual ~FabricSessionCloser() = default;
  virtual Status Close() = 0;
};

// A fabric transport session seen through the three interfaces above.
std::shared_ptr<FabricSessionFrameSender> FabricSessionFrameIO(
    std::shared_ptr<mesh::FabricTransportSession> session);

// The packets of one batch that share one stream and class, in batch order.
struct fabricSessionPacketGroup {
  std::uint64_t StreamID = 0;
  std::string TrafficClass = {};
  std::vector<Packet> Packets = {};
};

struct FabricSessionPacketTransportConfig {
  std::shared_ptr<FabricSessionFrameSender> Sender = {};
  std::shared_ptr<FabricSessionFrameReceiver> Receiver = {};  // may be absent
  FabricPacketInboxPtr Inbox = {};
  std::uint64_t StreamID = 0;  // primary stream; 0: none
  std::string VPNConnectionID = {};
  std::string SendDirection = {};     // empty: "gateway_to_client"
  std::string ReceiveDirection = {};  // empty: "client_to_gateway"
  std::string TrafficClass = {};      // empty or "bulk": each packet classified by itself
  std::map<std::string, std::vector<std::uint64_t>> StreamIDsByTrafficClass = {};
  std::vector<std::uint64_t> StreamIDs = {};  // shards when a class has no list
  // Idle time after which a ping is written; 0 or less: no keep-alive.
  std::chrono::nanoseconds KeepAliveInterval = fabricSessionKeepAliveInterval;
};

class FabricSessionPacketTransport final : public PacketTransport,
                                           public packetTransportCloser,
                                           public packetTransportSnapshotter {
 public:
  // Starts the keep-alive task when there is a sender and an interval.
  explicit FabricSessionPacketTransport(FabricSessionPacketTransportConfig config);
  // Stops the keep-alive task; writes nothing.
  ~FabricSessionPacketTransport() override;
  FabricSessionPacketTransport(const FabricSessionPacketTransport&) = delete;
  FabricSessionPacketTransport& operator=(const FabricSessionPacketTransport&) = delete;

  // Only empty packets: success, nothing written. Errors:
  // ErrForwardRuntimeUnavailable without a sender; "fabric session packet
  // transport identity is incomplete" without a stream or VPN connection id;
  // the frame builder's and the session's, unchanged (frames written before
  // stay written and counted; the fan-out is then not recorded).
  Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) override;
  // The next batch of (VPNConnectionID, receive direction) from the inbox or
  // the session, waiting at most `timeout` (25 s when 0 or less): none and
  // no error when it runs out. Errors: ErrForwardRuntimeUnavailable without
  // an inbox; the context's; the session's read error; a data frame's
  // decoding error; the inbox's.
  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override;
  // Runs once (a second caller waits for the first): stops the keep-alive,
  // writes a close-stream frame on every stream (1 s in all), closes the
  // session. Every call returns the first failure.
  Status Close() override;
  // The 21 keys of "qim.vpn_fabric_session_packet_transport.v1"; copies.
  json::Object Snapshot() override;

  const FabricSessionPacketTransportConfig& Config() const { return cfg_; }
  // Pings written by the keep-alive task.
  std::uint64_t KeepAlivePings() const { return keepAlivePings_.load(); }

  // The building blocks, exposed for tests.
  std::vector<fabricSessionPacketGroup> groupPacketsByStream(std::vector<Packet> packets) const;
  std::pair<std::uint64_t, std::string> selectStreamForPackets(
      std::span<const Packet> packets) const;
  std::uint64_t nextSequence(std::uint64_t streamID);
  bool acceptsStream(std::uint64_t streamID) const;
  bool hasSendStream() const;
  std::vector<std::uint64_t> allStreamIDs() const;

 private:
  using Clock = std::chrono::steady_clock;

  const std::vector<std::uint64_t>& streamIDsForTrafficClass(std::string_view cls) const;
  void recordSend(const std::string& cls, std::uint64_t streamID, std::size_t packets);
  void recordBatchFanout(std::uint64_t frames);
  void recordReceive(fabricproto::TrafficClass cls, std::uint64_t streamID, std::size_t packets);
  // Counts and queues a batch of another connection or direction.
  Status deliverDecodedFabricSessionFrame(const fabricproto::Frame& frame,
                                          mesh::VPNPacketBatchPayload batch);
  Status writeFrame(const Context& ctx, const fabricproto::Frame& frame);
  void keepAlive(std::stop_token stop);
  void stopKeepAlive();

  const FabricSessionPacketTransportConfig cfg_;

  std::mutex sequenceMu_;
  std::map<std::uint64_t, std::uint64_t> sequenceByStream_;

  std::mutex statsMu_;
  std::map<std::string, std::uint64_t> sendFramesByClass_, sendPacketsByClass_;
  std::map<std::uint64_t, std::uint64_t> sendFramesByStream_, sendPacketsByStream_;
  std::uint64_t splitBatchCount_ = 0;
  std::uint64_t lastBatchFrameCount_ = 0;
  std::uint64_t maxBatchFrameCount_ = 0;
  std::map<std::string, std::uint64_t> receiveFramesByClass_, receivePacketsByClass_;
  std::map<std::uint64_t, std::uint64_t> receiveFramesByStream_, receivePacketsByStream_;
  std::uint64_t closeStreamFrames_ = 0;
  std::uint64_t closeErrors_ = 0;

  std::mutex closeMu_;
  bool closed_ = false;
  std::optional<Error> closeErr_;

  // Steady-clock nanoseconds of the last successful write.
  std::atomic<Clock::rep> lastWrite_;
  std::atomic<std::uint64_t> keepAlivePings_{0};
  std::mutex keepAliveMu_;
  std::condition_variable_any keepAliveCv_;
  std::jthread keepAliveTask_;
};

// The class name of a frame class code: 1 "control", 3 "interactive", 4
// "reliable", 6 "droppable", any other "bulk".
std::string_view fabricSessionTrafficClassName(fabricproto::TrafficClass code);
// The normalised configured class; "bulk" becomes "interactive" when a packet
// is a TCP control segment.
std::string fabricSessionTrafficClassForPackets(std::string_view configured,
                                                std::span<const Packet> packets);

}  // namespace qim::vpnruntime
