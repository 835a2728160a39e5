#include "internal/vpngateway/fabric_session_delivery.h"

#include "internal/meshproto/errors.h"
#include "internal/vpngateway/fabric_vpn_packet.h"

namespace qim::vpnruntime {

Status FabricVPNSessionDelivery::Deliver(const Context&, const fabricproto::Frame& frame) {
  auto batch = DecodeFabricVPNPacketDataFrame(frame);
  if (!batch) {
    ++undecodable_;
    std::lock_guard lk(mu_);
    lastError_ = batch.error();
    return fail(batch.error());
  }
  if (!inbox_) return fail(mesh::ErrForwardRuntimeUnavailable);
  // The sender cut one batch into a frame per stream; the pieces that wait
  // together leave together, so a download takes them in one answer.
  if (Status st = inbox_->enqueueCoalesced(std::move(*batch), fabricSessionDeliveryMergePackets,
                                           fabricSessionDeliveryMergeBytes);
      !st) {
    return st;
  }
  ++delivered_;
  return ok();
}

std::function<void(const Context&, const fabricproto::Frame&)> FabricVPNSessionDelivery::Handler() {
  return [self = shared_from_this()](const Context& ctx, const fabricproto::Frame& frame) {
    (void)self->Deliver(ctx, frame);
  };
}

std::string FabricVPNSessionDelivery::LastError() const {
  std::lock_guard lk(mu_);
  return lastError_ ? lastError_->message() : std::string();
}

std::shared_ptr<FabricVPNSessionDelivery> NewFabricVPNSessionDelivery(FabricPacketInboxPtr inbox) {
  return std::make_shared<FabricVPNSessionDelivery>(std::move(inbox));
}

}  // namespace qim::vpnruntime
