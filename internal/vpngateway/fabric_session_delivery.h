// The far side of a VPN fabric session: the data frames that arrive on the
// node's QUIC fabric server carry fabric VPN packet batches, which this
// delivery puts into the node's packet inbox under each payload's own VPN
// connection id and direction, for whoever serves that connection here (the
// client ingress's download, or a gateway's upload). It delivers at this
// node only and forwards nothing.
//
//   auto delivery = NewFabricVPNSessionDelivery(inbox);
//   serverConfig.SessionDataHandler = delivery->Handler();
//
// A payload that does not decode was already acknowledged by the server; it
// is counted and dropped. Deliveries never wait (the inbox drops a batch for
// a full queue and counts it). A batch joins the one of its key still
// waiting in the inbox while together they stay within 2048 packets and a
// batch body of 256 KiB, packet lengths included (what one download body
// carries to a client), so the frames one sent batch was cut into (one per
// stream) are taken by one download.
//
// Thread-safety: called from many stream tasks at once; counters are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/fabricproto/frame.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/vpnflow/packet_inbox.h"

namespace qim::vpnruntime {

inline constexpr std::size_t fabricSessionDeliveryMergePackets = 2048;
inline constexpr std::size_t fabricSessionDeliveryMergeBytes = 262144;

class FabricVPNSessionDelivery : public std::enable_shared_from_this<FabricVPNSessionDelivery> {
 public:
  explicit FabricVPNSessionDelivery(FabricPacketInboxPtr inbox) : inbox_(std::move(inbox)) {}

  // Decodes one data frame and queues its batch. Errors: the decoder's (the
  // frame is counted as undecodable), ErrForwardRuntimeUnavailable without
  // an inbox, the inbox's.
  Status Deliver(const Context& ctx, const fabricproto::Frame& frame);
  // Deliver as the QUIC fabric server's session data handler; it holds this
  // delivery (and so the inbox) for as long as the server keeps it.
  std::function<void(const Context&, const fabricproto::Frame&)> Handler();

  std::uint64_t Delivered() const { return delivered_.load(); }
  std::uint64_t Undecodable() const { return undecodable_.load(); }
  // The last decoding error's text; empty while there was none.
  std::string LastError() const;

 private:
  const FabricPacketInboxPtr inbox_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> undecodable_{0};
  mutable std::mutex mu_;
  std::optional<Error> lastError_;
};

std::shared_ptr<FabricVPNSessionDelivery> NewFabricVPNSessionDelivery(FabricPacketInboxPtr inbox);

}  // namespace qim::vpnruntime
