// AFL++ harness for the fabric VPN packet batch reader (built only by
// scripts/fuzz): the payload of every data frame a peer sends on a VPN
// fabric session.
//
// Besides "never crash": a payload that decodes encodes back to the same
// bytes once its reserved bytes are zeroed, and its packets are non-empty;
// decoding into a kept batch (as the session receiver does) gives the same
// answer as a fresh decode, whatever the batch held before.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/vpngateway/fabric_vpn_packet.h"
#include "tests/fuzz/afl_harness.h"

namespace vpn = qim::vpnruntime;

void fuzz_one(std::string_view in) {
  std::vector<std::uint8_t> payload(in.begin(), in.end());
  auto batch = vpn::decodeFabricVPNPacketPayload(payload);
  static qim::mesh::VPNPacketBatchPayload kept;
  auto keptStatus = vpn::decodeFabricVPNPacketPayloadInto(payload, kept);
  if (static_cast<bool>(keptStatus) != static_cast<bool>(batch) ||
      (batch && !(kept == *batch)) || (!batch && !kept.Packets.empty())) {
    std::fprintf(stderr, "decoding into a kept batch differs from a fresh decode\n");
    std::abort();
  }
  if (!batch) return;
  for (const auto& p : batch->Packets) {
    if (p.empty()) std::abort();
  }
  auto again = vpn::encodeFabricVPNPacketPayload({.VPNConnectionID = batch->VPNConnectionID,
                                                  .Direction = batch->Direction.str(),
                                                  .Now = batch->SentAt},
                                                 batch->Packets);
  // The reader never gives the zero time, so the writer keeps the instant.
  std::vector<std::uint8_t> want = payload;
  for (int i : {10, 11, 20, 21, 22, 23}) want[i] = 0;
  if (!again || *again != want) {
    std::fprintf(stderr, "decoded batch does not encode back to its payload\n");
    std::abort();
  }
}

QIM_FUZZ_MAIN()
