// Server-side WebSocket connections (RFC 6455) over a hijacked HTTP/1.1
// connection, with a blocking API.
//
//   auto ws = http::WebSocket::accept(w, r, {.read_limit = 262144});
//   if (!ws) return;                     // the facility answered the client
//   // one reader thread:
//   auto msg = (*ws)->read();            // binary or text; pings answered
//   // one writer thread at the same time:
//   (*ws)->write_binary(bytes, std::chrono::seconds(10));
//   (*ws)->write_ping("hello", std::chrono::seconds(10));
//   (*ws)->close();                      // wakes both
//
// Upgrade: GET with "Connection: Upgrade", "Upgrade: websocket", a
// "Sec-WebSocket-Key" and version 13; no subprotocol, no compression, any
// Origin. A request that is not a valid upgrade is answered 400 (426 with
// "Sec-WebSocket-Version: 13" for another version) and accept fails.
//
// Beast allows one reader and one writer at once only through its
// asynchronous operations on one strand, so every operation runs there and
// the calling thread waits for it; a call starts its operation on its own
// thread when the strand is free, completions arrive on the server's I/O
// threads. Reading runs one message ahead of read(): a connection holds at
// most two messages of the read limit, the one read() returned and the next,
// and, once the client streams, 64 KiB it read ahead from the socket. A
// write's deadline is a timer of its own:
// when it fires the connection is closed; it never touches a read in
// progress. The read deadline (an option) is one timer per connection that
// looks at when bytes last arrived, so an arrival costs a clock read, not a
// timer reset. The connection is also closed when the request's context ends
// (client gone, handler returned, server closed), so the object must be used
// within the handler that accepted it.
//
// Thread-safety: read() from one thread and write_*() from one other thread
// at a time; close() and the accessors from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace qim::platform::http {

// Operations on a connection that was closed by close(), a write deadline, the
// request's context, the peer, or a protocol error.
extern const Error ErrWebSocketClosed;  // "websocket: connection closed"
// A message larger than the read limit; the connection is closed with 1009.
extern const Error ErrWebSocketMessageTooBig;  // "websocket: read limit exceeded"

struct WebSocketOptions {
  // Largest message read(); zero: Beast's default (16 MiB).
  size_t read_limit = 0;
  // The socket's receive buffer (SO_RCVBUF, which the kernel doubles);
  // zero: the kernel's, which grows to megabytes while the reader keeps up
  // only in part, and holds what the peer sent that long.
  int receive_buffer_bytes = 0;
  // The connection is closed once nothing (no frame, a pong included) has
  // arrived for this long while a read is wanted, counted from the later of
  // the last arrival and the start of that read: time a message read ahead
  // waits for read() does not count. Zero: no such deadline.
  std::chrono::milliseconds read_deadline{0};
};

class WebSocket {
 public:
  enum class MessageType { text, binary };
  struct Message {
    MessageType type = MessageType::binary;
    std::string data;
  };

  // Upgrades the request's connection. On failure the client has had its
  // answer (or the connection was unusable) and the error says why.
  static Result<std::unique_ptr<WebSocket>> accept(ResponseWriter& w, Request& r,
                                                   WebSocketOptions options = {});

  // Closes the connection (as close()) and waits until no operation of this
  // connection is in progress.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data message. Pings are answered and pongs skipped on the way.
  // Errors: ErrWebSocketMessageTooBig, ErrWebSocketClosed (wrapping the
  // cause when there is one).
  Result<Message> read();
  // Sends one binary message, or a ping with `payload` (at most 125 bytes).
  // `deadline` zero means none; when it passes the connection is closed and
  // the call fails with ErrWebSocketClosed.
  Status write_binary(std::string_view data, std::chrono::milliseconds deadline);
  Status write_ping(std::string_view payload, std::chrono::milliseconds deadline);
  // Closes the underlying socket at once (no closing handshake): pending and
  // later operations fail with ErrWebSocketClosed. Idempotent.
  void close();
  // From the writer's thread: sends a close frame with `code` (RFC 6455
  // 7.4), waits at most `deadline` for it to leave and the peer's answer,
  // then close().
  void close_with(std::uint16_t code, std::chrono::milliseconds deadline);
  bool closed() const;
  // When bytes last arrived from the peer (or the connection was accepted).
  std::chrono::steady_clock::time_point last_received() const;
  // The socket's receive buffer as the kernel reports it (SO_RCVBUF, twice
  // what was asked); -1 once closed. From the handler's thread.
  int receive_buffer_bytes() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qim::platform::http
