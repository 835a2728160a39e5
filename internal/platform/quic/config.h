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
  // Listener only: connections (handshaking or established) kept at once.
  // Below it nobody is refused for where it comes from; at it a newcomer
  // takes the place of a connection of the holder (an IPv4 address or an
  // IPv6 /64) that holds the most, which is closed with CONNECTION_REFUSED,
  // and is itself refused so when its own holder holds the most. A quarter
  // is kept for the node's mesh peers (Endpoint::set_known_peers). Only
  // handshakes have fixed bounds per holder (see endpoint.cc): a few from an
  // address not yet validated (past them a new client is sent a Retry and
  // gets a slot once it returns the token), a few dozen in all.
  size_t max_connections = 256;
  // Listener only: while new handshakes come faster than busy_handshake_rate
  // a second over all holders, each holder may start holder_handshake_rate a
  // second (bursts of holder_handshake_burst); past that its Initials are
  // sent a Retry, or dropped once it answered one. The node's mesh peers are
  // not held to it.
  double busy_handshake_rate = 100;
  double holder_handshake_rate = 10;
  double holder_handshake_burst = 20;
  // Loop threads (each with its own socket) an endpoint spreads its
  // connections over; 0 takes one per core, from 1 to 8. Applies where the
  // endpoint is made (client or listen), not per dial.
  size_t loop_threads = 0;
};

}  // namespace qim::platform::quic
