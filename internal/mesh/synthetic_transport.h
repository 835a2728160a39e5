// How the synthetic runtime hands a message to the next node of a route.
#pragma once

#include <string_view>

#include "internal/meshproto/synthetic_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qim::mesh {

// Delivers synthetic envelopes hop by hop. The QUIC implementation sends a
// data frame on fabric stream 1001 and waits for the reply frame.
//
// Thread-safety: implementations must allow concurrent calls (probes run on
// the main task, forwards on many stream tasks at once).
class SyntheticTransport {
 public:
  virtual ~SyntheticTransport() = default;
  // Delivers `envelope` to `nextNodeID` and returns that node's answer
  // envelope, or the failure (ErrSyntheticPeerUnavailable with the peer's
  // text, a transport error, `ctx`'s error).
  virtual Result<SyntheticEnvelope> SendSynthetic(const Context& ctx, std::string_view nextNodeID,
                                                  const SyntheticEnvelope& envelope) = 0;
};

}  // namespace qim::mesh
