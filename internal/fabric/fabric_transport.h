// The fabric carrier as its users see it: a dial target, a transport that
// connects to one, and the session it returns.
//
// The only transport is the QUIC one (pooled connections, certificate pins,
// one QUIC stream per session). Route sets produce targets through
// FabricTransportTargetForRoute; forwarders, probes and VPN sessions fill the
// rest (token, headers, time-out, limits, queue sizes) themselves.
//
//   Result<std::shared_ptr<FabricTransportSession>> s = transport.Connect(ctx, target);
//   (*s)->Send(ctx, frame);
//   Result<fabricproto::Frame> reply = (*s)->Receive(ctx);   // a frame, or the session's error
//   (*s)->Close();
//
// Thread-safety: implementations are safe to use from any task; a session
// may be sent on by several tasks (frames never interleave) while one reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/quic/tls.h"

namespace qim::mesh {

// The upstream a send is made for: the holder (platform::HolderKey) of the
// peer whose request the calling task serves, set by the fabric server on
// the task of each stream it serves; empty for the node's own sends. A
// carrier shares a next hop's sessions by it, so the forwards one upstream
// has a relay make cannot take every place toward the next hop.
//
//   FabricUpstreamScope upstream(platform::HolderKeyOf(remoteAddr));
//   ... FabricUpstreamScope::holder() ...   // on this thread, until it ends
class FabricUpstreamScope {
 public:
  explicit FabricUpstreamScope(std::string holder) : prev_(std::exchange(current(), std::move(holder))) {}
  ~FabricUpstreamScope() { current() = std::move(prev_); }
  FabricUpstreamScope(const FabricUpstreamScope&) = delete;
  FabricUpstreamScope& operator=(const FabricUpstreamScope&) = delete;
  static const std::string& holder() { return current(); }

 private:
  static std::string& current() {
    static thread_local std::string h;
    return h;
  }
  std::string prev_;
};

// Where and how to dial one fabric peer. A plain record filled by the caller.
struct FabricTransportTarget {
  std::string EndpointID = {};      // not read by the carrier (route sets keep a route's endpoint id here)
  std::string PeerID = {};          // peer's node id; trimmed; part of the pool key
  std::string Endpoint = {};        // host:port of the peer's QUIC listener, optionally "quic://"; required
  std::string Transport = {};       // transport label, read only when choosing the carrier
  std::string Token = {};           // carried, not read by the QUIC carrier
  std::map<std::string, std::vector<std::string>> Header = {};  // carried, not read by the QUIC carrier
  // When present, used instead of the pinned settings (the ALPN is added when
  // it lists none, and the pin is then not applied).
  std::optional<platform::quic::ClientTls> TLSConfig = {};
  std::string PeerCertSHA256 = {};  // hex SHA-256 of the peer's certificate; part of the pool key
  // Per-frame read and write deadline when the caller's context has none; 0: none.
  std::chrono::nanoseconds Timeout{0};
  std::int64_t MaxPayload = 0;      // read limit per frame; 0 or less: 1048576
  std::int64_t OutboundBuffer = 0;  // carried, not read by the QUIC carrier
  std::int64_t InboundBuffer = 0;   // frame queue capacity; 0 or less: 64
  std::int64_t ErrorBuffer = 0;     // error queue capacity; 0 or less: 8
};

// A receive-only view of one of a session's bounded queues. The queues are
// never closed: a consumer learns of a session's end from its error queue or
// from its own time limit.
template <typename T>
class FabricReceiveQueue {
 public:
  virtual ~FabricReceiveQueue() = default;
  // Waits for the next value; empty when `ctx` ends first.
  virtual std::optional<T> Receive(const Context& ctx) = 0;
  // The next value when one is queued now.
  virtual std::optional<T> TryReceive() = 0;
};

// One fabric session on one carrier stream.
class FabricTransportSession {
 public:
  virtual ~FabricTransportSession() = default;
  // Ends the session. The first call returns the result of closing the
  // stream's sending side; later calls return no error.
  virtual Status Close() = 0;
  // Read errors (end of stream, deadline, reset, bad frame), oldest first;
  // an error is dropped when the queue is full.
  virtual FabricReceiveQueue<Error>& Errors() = 0;
  // Frames in the order read; nothing more is read while the queue is full.
  virtual FabricReceiveQueue<fabricproto::Frame>& Frames() = 0;
  // Waits on both queues at once: the next frame, else the next queued error
  // (as the error), else `ctx`'s error when it ends first.
  virtual Result<fabricproto::Frame> Receive(const Context& ctx) = 0;
  // Writes one frame (validated against the 1 MiB limit; nothing is written
  // when it fails). Fails with "quic fabric session is closed" once ended.
  virtual Status Send(const Context& ctx, const fabricproto::Frame& frame) = 0;
};

// Opens fabric sessions to peers.
class FabricTransport {
 public:
  virtual ~FabricTransport() = default;
  // Closes every pooled connection; the transport stays usable.
  virtual Status Close() = 0;
  // A new session on its own stream. `ctx` bounds the dial and the stream
  // opening, not the session's life.
  virtual Result<std::shared_ptr<FabricTransportSession>> Connect(
      const Context& ctx, const FabricTransportTarget& target) = 0;
};

}  // namespace qim::mesh
