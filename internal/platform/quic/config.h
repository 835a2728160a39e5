// Transport settings of QUIC connections and endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qim::platform::quic {

// The defaults stand in for "the QUIC transport's defaults" of the fabric.
// Memory per connection is bounded by the windows: at most
// connection_receive_window bytes received but unread, and
// stream_send_buffer bytes queued per stream.
struct Config {
  // A connection with no packets received for this long ends (ErrIdleTimeout).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // A handshake not complete after this long fails.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // Bidirectional streams the peer may have open at once; credit is given
  // back as streams close. No unidirectional streams are allowed.
  uint64_t max_incoming_streams = 100;
  // Flow-control windows, replenished as the application reads.
  uint64_t stream_receive_window = 2u << 20;
  uint64_t connection_receive_window = 6u << 20;
  // Bytes a stream may hold unacknowledged before write blocks.
  size_t stream_send_buffer = 1u << 20;
  // Listener only: connections (handshaking or established) kept at once;
  // further clients are refused with CONNECTION_REFUSED. At most half of
  // them may be in a handshake from an address not yet validated, and only
  // a few from any one address (see endpoint.cc); past that a new client
  // is sent a Retry and gets a slot once it returns the token.
  size_t max_connections = 256;
  // Listener only: connections kept at once from one remote host (any of
  // its ports); further ones from it are refused with CONNECTION_REFUSED.
  // 0 takes a quarter of max_connections.
  size_t max_connections_per_address = 0;
  // Loop threads (each with its own socket) an endpoint spreads its
  // connections over; 0 takes one per core, from 1 to 8. Applies where the
  // endpoint is made (client or listen), not per dial.
  size_t loop_threads = 0;
};

// The bound on connections from one remote host that `cfg` sets (at least 1).
inline size_t connections_per_address(const Config& cfg) {
  size_t n = cfg.max_connections_per_address > 0 ? cfg.max_connections_per_address
                                                 : cfg.max_connections / 4;
  return n > 0 ? n : 1;
}

}  // namespace qim::platform::quic
