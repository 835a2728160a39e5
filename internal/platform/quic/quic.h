// A blocking, thread-safe QUIC API over ngtcp2 (RFC 9000, TLS 1.3 via GnuTLS).
//
//   auto ln = Listen(":19443", ServerTls{cred, {"proto"}});        // listener
//   auto conn = ln->accept(ctx); auto st = conn->accept_stream(ctx);
//
//   auto conn = Dial(ctx, "10.0.0.2:19443", ClientTls{{"proto"}, pin});
//   auto st = conn->open_stream(ctx); st->write(bytes); st->close_write();
//
// Each Endpoint runs a few event loops (Config::loop_threads; by default from
// the core count), each with its own UDP socket and thread, and each
// connection belongs to one of them (a listener's sockets share its port).
// User calls block on condition variables and never run on a loop; a reader
// waiting alone may do its loop's work itself. Endpoint, Connection and Stream are handles:
// copies share one object, and every operation may be called from any thread.
// A Connection closes (code 0) when its last Connection and Stream handle is
// dropped; a Stream still open in some direction is reset (code 0) when its
// last handle is dropped, unless its connection is closing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/quic/config.h"
#include "internal/platform/quic/errors.h"
#include "internal/platform/quic/tls.h"

namespace qim::platform::quic {

namespace detail {
struct EndpointCore;
struct EndpointOwner;
struct ConnCore;
struct ConnOwner;
struct StreamCore;
struct StreamOwner;
}  // namespace detail

using Clock = std::chrono::steady_clock;
// "No deadline" for the stream deadline setters.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// One bidirectional stream.
class Stream {
 public:
  int64_t id() const;

  // Blocks until at least one byte is available, then returns up to
  // buf.size() bytes. Errors: ErrEOF at the clean end, ErrStreamReset (peer
  // reset), ErrStreamCanceled (after cancel_read), ErrDeadline (read deadline
  // passed; retry with a new deadline), or the connection's error. Data
  // received before a connection close is still returned first.
  Result<size_t> read(std::span<unsigned char> buf);
  // Reads exactly buf.size() bytes. ErrEOF when the stream ended before the
  // first byte, ErrUnexpectedEOF when it ended in the middle; other errors as read.
  Status read_exact(std::span<unsigned char> buf);
  // Queues all of `data`, blocking while the stream's send buffer is full
  // (the peer grants flow-control credit as it reads). On error a prefix of
  // `data` may have been queued. Errors: ErrStreamReset (peer sent
  // STOP_SENDING), ErrStreamCanceled, ErrStreamClosed (after close_write),
  // ErrDeadline, the connection's error.
  Status write(std::span<const unsigned char> data);
  // As write, for the concatenation of `parts`: queued together, so they
  // leave in the same packets as one buffer would, without joining them first.
  Status writev(std::span<const std::span<const unsigned char>> parts);
  Status write(std::string_view data) {
    return write(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()),
                                                data.size()));
  }
  // Blocks while more than `at_most` bytes written to the stream are not yet
  // acknowledged by the peer (bytes a peer that does not read has no window
  // for are never sent, so stay unacknowledged), then returns how many are.
  // Bounded by the write deadline and write time limit (ErrDeadline); other
  // errors as write.
  Result<size_t> wait_unacked(size_t at_most);
  // Sends FIN after the queued data. Idempotent. Fails only when the write
  // side was reset or the connection ended.
  Status close_write();
  // STOP_SENDING with `code`: the peer's writes fail; blocked and later local
  // reads fail with ErrStreamCanceled; buffered data is dropped.
  void cancel_read(uint64_t code);
  // cancel_read(code) and close_write() together, with one packet for both
  // from the calling thread (the loop is not woken). close_write's errors.
  Status close(uint64_t code);
  // RESET_STREAM with `code`: queued data is abandoned; local writes fail.
  void cancel_write(uint64_t code);

  // Deadlines for blocked and later calls; kNoDeadline removes one. Setting a
  // deadline wakes a blocked call, which re-reads it.
  void set_read_deadline(Clock::time_point t);
  void set_write_deadline(Clock::time_point t);
  void set_deadline(Clock::time_point t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }
  // Time limits per call: each later read (write) that has to wait fails
  // with ErrDeadline once `d` passed since the call began; zero removes the
  // limit. With a deadline set too, whichever comes first ends the wait. For
  // a stream every read or write of which is bounded, without a deadline set
  // (a lock taken) before each call.
  void set_read_timeout(std::chrono::nanoseconds d);
  void set_write_timeout(std::chrono::nanoseconds d);

  // A context that ends when the peer resets the stream or stops our sending
  // side, when the stream is fully closed, or when the connection ends (at
  // the latest just after the event wakes blocked calls); work done for a
  // request on this stream can end with it. Callbacks registered
  // on it may run on the endpoint's loop thread: keep them short and
  // non-blocking.
  Context context();

  explicit Stream(std::shared_ptr<detail::StreamOwner> o) : o_(std::move(o)) {}

 private:
  std::shared_ptr<detail::StreamOwner> o_;
};

class Connection {
 public:
  // Opens a bidirectional stream, waiting until the peer grants stream
  // credit or `ctx` ends (its error, wrapped). Fails with the connection's
  // error once it has ended.
  Result<Stream> open_stream(const Context& ctx);
  // Waits for the next stream the peer opened.
  Result<Stream> accept_stream(const Context& ctx);
  // Closes with an application code and reason (capped at 512 bytes).
  // Non-blocking and idempotent; blocked calls on the connection and its
  // streams fail with the local application close error.
  void close(uint64_t code, std::string_view reason);
  // True once the connection ended: idle time-out, peer close, local close,
  // handshake or transport failure, endpoint closed.
  bool ended() const;
  // The error blocked calls return once ended.
  std::optional<Error> err() const;
  CloseInfo close_info() const;
  // A context that ends when the connection ends (callbacks as Stream::context).
  Context context();
  // Waits until the connection ended or `ctx` ended.
  Status wait_ended(const Context& ctx);

  // "a.b.c.d:port" or "[v6]:port" (IPv4-mapped addresses are shown as IPv4).
  std::string remote_addr() const;
  std::string local_addr() const;
  // The ALPN protocol selected in the handshake.
  std::string alpn() const;

  explicit Connection(std::shared_ptr<detail::ConnOwner> o) : o_(std::move(o)) {}

 private:
  std::shared_ptr<detail::ConnOwner> o_;
};

class Endpoint {
 public:
  // A client endpoint on ephemeral dual-stack UDP ports, one per loop. A dial
  // joins the loop with fewest connections; connections of one loop share
  // its socket and are told apart by connection id.
  static Result<Endpoint> client(const Config& cfg = {});
  // A listener. ":port" (or "[::]:port") binds every address, IPv4 and IPv6,
  // and answers from the address each datagram came to; port 0 picks a free
  // port (see local_addr / port). Errors keep the OS text, e.g.
  // "listen udp 127.0.0.1:9: bind: address already in use".
  static Result<Endpoint> listen(std::string_view addr, const ServerTls& tls,
                                 const Config& cfg = {});

  // Resolves "host:port" (IPv4 or IPv6), and returns once the handshake is
  // complete and an ALPN protocol of `tls` was selected. `ctx` bounds the whole
  // dial; the handshake also fails after cfg.handshake_timeout. `cfg` (or the
  // endpoint's) sets the connection's transport settings. Errors are wrapped
  // as "quic dial <addr>: ..." around ErrHandshake (with the pin texts),
  // ErrTransport, ErrIdleTimeout or the context's error.
  Result<Connection> dial(const Context& ctx, std::string_view addr, const ClientTls& tls,
                          std::optional<Config> cfg = std::nullopt);
  // Listener: waits for the next connection whose handshake completed.
  // Fails with ErrEndpointClosed after close, or the context's error.
  Result<Connection> accept(const Context& ctx);

  // Listener: the addresses of the node's mesh peers (IP literals, a port
  // allowed; names are skipped), each replacing the last. Their holders may
  // take the quarter of max_connections kept for peers, once they proved
  // their address (a Retry answered, or the handshake done), and start
  // handshakes at any rate; strangers share the rest. Named none (the
  // start), every client counts as a peer.
  void set_known_peers(const std::vector<std::string>& addresses);

  // The bound address, e.g. "[::]:19443" or "127.0.0.1:40211".
  std::string local_addr() const;
  uint16_t port() const;
  // Closes every connection (their calls fail with ErrEndpointClosed), stops
  // the loop and releases the socket. Idempotent; also done when the last
  // handle is dropped.
  void close();

  explicit Endpoint(std::shared_ptr<detail::EndpointOwner> o) : o_(std::move(o)) {}

 private:
  std::shared_ptr<detail::EndpointOwner> o_;
};

// Dials through one client endpoint shared by the whole process.
Result<Connection> Dial(const Context& ctx, std::string_view addr, const ClientTls& tls,
                        std::optional<Config> cfg = std::nullopt);
// Same as Endpoint::listen.
Result<Endpoint> Listen(std::string_view addr, const ServerTls& tls, const Config& cfg = {});

}  // namespace qim::platform::quic
