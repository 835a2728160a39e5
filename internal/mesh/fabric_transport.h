// The fabric carrier interfaces: what one dial needs, the carrier that dials,
// and one fabric session on one QUIC stream.
//
// Route sets, probes, forwarding and VPN sessions all fill a
// FabricTransportTarget and call `Connect` on the shared carrier
// (QUICFabricTransport, the only implementation).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/platform/chan.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/quic/tls.h"

namespace qim::mesh {

// What one dial needs; a plain value filled by the caller.
struct FabricTransportTarget {
  std::string EndpointID;      // not read by the carrier (route sets use it as a route id)
  std::string PeerID;          // the peer's node id; part of the pool key
  std::string Endpoint;        // "host:port", optionally "quic://host:port"; required
  std::string Transport;       // transport label, read by FabricTransportForTarget only
  std::string Token;           // carried, not read by the QUIC carrier
  std::map<std::string, std::vector<std::string>> Header;  // carried, not read by the QUIC carrier
  // When set, used instead of the pinned settings (given the fabric ALPN when
  // it lists no protocol; the pin is then not applied).
  std::optional<platform::quic::ClientTls> TLSConfig;
  std::string PeerCertSHA256;  // certificate pin; part of the pool key
  // Per-frame read and write deadline when the caller's context has none; zero: none.
  std::chrono::nanoseconds Timeout{0};
  std::int64_t MaxPayload = 0;      // read limit for frames; <= 0 means 1048576
  std::int64_t OutboundBuffer = 0;  // carried, not read by the QUIC carrier
  std::int64_t InboundBuffer = 0;   // frame queue capacity; <= 0 means 64
  std::int64_t ErrorBuffer = 0;     // error queue capacity; <= 0 means 8
};

// One fabric session on one QUIC stream. Both queues share one ChanGroup, so
// a consumer may wait on both with qim::select_recv. Neither queue is ever
// closed: a consumer learns of the end from the error queue or its own limit.
//
// Thread-safety: every operation may be called from any thread; Send calls
// are serialised so whole frames never interleave.
class FabricTransportSession {
 public:
  virtual ~FabricTransportSession() = default;
  // Ends the session. The first call returns the error of closing the
  // stream's sending side; later calls return success at once.
  virtual Status Close() = 0;
  virtual Chan<Error> Errors() = 0;
  virtual Chan<fabricproto::Frame> Frames() = 0;
  // Writes one whole frame. Fails with "quic fabric session is closed" once ended.
  virtual Status Send(const Context& ctx, const fabricproto::Frame& frame) = 0;
};

// The dial interface.
class FabricTransport {
 public:
  virtual ~FabricTransport() = default;
  virtual Status Close() = 0;
  // A new session on its own stream. `ctx` bounds the dial and the stream
  // opening, not the session's life.
  virtual Result<std::shared_ptr<FabricTransportSession>> Connect(
      const Context& ctx, const FabricTransportTarget& target) = 0;
};

}  // namespace qim::mesh
