// HTTP/1.1 server (Go's http.Server) on Boost.Asio/Beast, hiding its event
// loop: every connection is served on its own thread, which calls the
// handler with a blocking API.
//
//   auto l = http::Listener::listen("127.0.0.1:0");
//   http::Server srv(mux, {.read_header_timeout = std::chrono::seconds(5)});
//   srv.start(std::move(*l));              // or serve(): blocks until shutdown
//   ...
//   auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(5));
//   srv.shutdown(ctx);                     // graceful
//
// Behaviour as Go's server: keep-alive, "Date" on every reply, Content-Length
// when the handler's body fits the write buffer (else chunked), "Connection:
// close" while shutting down, "100 Continue" when the handler first reads a
// body that the client holds back, 400/431 replies to malformed requests,
// 501 to a Transfer-Encoding other than a lone "chunked".
// A request's context ends when the client closes its side (seen once the
// body has been read), when a write fails, when the handler returns, and when
// the connection is closed at the end of a shutdown's grace.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/listener.h"
#include "internal/platform/log.h"

namespace qim::platform::http {

// What serve() returns after shutdown() or close() (Go's ErrServerClosed).
extern const Error ErrServerClosed;  // "http: Server closed"
// Hijacking past ServerOptions::max_hijacked_connections.
extern const Error ErrHijackLimit;  // "http: too many hijacked connections"

// Longest header field name or value a request may carry (Beast stores a
// field with 16-bit offsets); a longer one is answered 431 and the
// connection closed, as a header block over max_header_bytes is.
inline constexpr size_t kMaxHeaderFieldBytes = 65533;

// How long a connection's reply write makes no progress before, at the
// connection bound, the connection gives its slot to a new one.
inline constexpr std::chrono::seconds kStalledWriteGivesWay{3};

// A request body that has brought fewer than kSlowBodyMinBytes in the last
// kSlowBodyWindow (and is read for at least that long) may give its
// connection's place up at the bound. The window is twice the longest
// silence a healthy TCP shows (three retransmission back-offs, 1 + 2 + 4 s,
// on a lossy mobile link).
inline constexpr std::chrono::seconds kSlowBodyWindow{15};
inline constexpr size_t kSlowBodyMinBytes = 1024;

// Near the connection bound the waits the server grants shrink (see
// ServerOptions::max_connections); a body read's wait for its next byte
// never shrinks below this, so a healthy client's retransmission back-offs
// still fit.
inline constexpr std::chrono::seconds kHealthyBodyGap{8};

// A client refused at the bound is told to come back after this.
inline constexpr std::chrono::seconds kRetryAfter{1};

struct ServerOptions {
  // Time allowed to read a request's headers, counted from the connection's
  // start or from the first byte of a following request; zero: no limit.
  std::chrono::milliseconds read_header_timeout{0};
  // Time an idle keep-alive connection waits for its next request; zero:
  // read_header_timeout, and no limit when that is zero too.
  std::chrono::milliseconds idle_timeout{0};
  // A write of a reply that makes no progress for this long fails ("i/o
  // timeout"): the request's context is cancelled and the connection is reset
  // (RST), dropping what is left of the answer. The next request on a
  // connection waits until the answer before it has left; that wait ends the
  // same way once this long passes without half of what was unsent leaving.
  // Zero: no limit.
  std::chrono::milliseconds write_timeout{0};
  // A body read that gets no byte for this long, or a request whose body is
  // not all read this long after its headers, ends the request: its context
  // is cancelled, the read fails ("i/o timeout"), the client is answered 408
  // unless the reply has started, and the connection closes. Zero: none.
  std::chrono::milliseconds body_read_timeout{0};
  std::chrono::milliseconds request_read_timeout{0};
  // Longest request head (plus 4096 bytes, as Go allows); past it, 431. A
  // chunked body's size line (its extensions included) or trailer block may
  // take 64 KiB more: past that the body read fails, the client is answered
  // 400 (a size line) or 431 (trailers) unless the reply has started, and the
  // connection closes.
  size_t max_header_bytes = 1 << 20;
  // Largest request body; reading more fails with ErrBodyTooLarge. Zero: none.
  uint64_t max_body_bytes = 0;
  // Connections served at once (hijacked ones included); zero: no bound.
  // Below it no connection is refused for where it comes from. At it, fair
  // share decides (platform::FairShare; a client address or an IPv6 /64 is
  // one holder): a new connection takes a place from the address that
  // holds the most, and is itself answered 503 (with "Retry-After") and
  // closed when its own address holds the most. Within the address that
  // gives, a connection idle between requests goes first (the one idle
  // longest), then one whose reply write has made no progress for
  // stalled_write_gives_way (closed, its request's context cancelled), then
  // a request that can give way (below), the one that began longest ago
  // first; when none can yet, the new connection waits (further clients
  // wait in the accept queue). As the bound nears, the head, idle, body and
  // request time-outs granted shrink: in full up to half the bound, then
  // linearly down to a quarter at it (a body's wait for its next byte not
  // below kHealthyBodyGap), so a crowd of slow clients turns over in seconds.
  size_t max_connections = 0;
  // Zero: a connection stalled in a write never gives way.
  std::chrono::milliseconds stalled_write_gives_way{kStalledWriteGivesWay};
  // At the bound a request gives its place up too, but only to a new
  // connection whose address holds less than its fair share (the bound over
  // the addresses holding places): one whose body is read slower than
  // slow_body_min_bytes in slow_body_window is answered 408 and closed; one
  // whose handler waits on its Request::give_way_context() (a long poll) is
  // asked to answer with what it has, and its connection closes after the
  // answer. Zero window: bodies never give way.
  std::chrono::milliseconds slow_body_window{kSlowBodyWindow};
  size_t slow_body_min_bytes = kSlowBodyMinBytes;
  // A new connection is kept from giving its place up until its first
  // request's head has arrived (for its head time-out): at most this many
  // of one address at once; past it a new connection counts as idle until
  // its head arrives. Zero: every new connection is kept so.
  size_t protected_heads_per_address = 0;
  // Addresses of fronts (CIDRs, or lone addresses) whose connections carry
  // many clients: each such connection counts for the client its request
  // names ("X-Forwarded-For"'s last address, else "Forwarded"'s last
  // "for"), and for no address while none is named. Entries that are no
  // CIDR are logged and left out.
  std::vector<std::string> trusted_fronts{};
  // Hijacked connections (WebSockets) at once, within max_connections;
  // hijack() past it fails with ErrHijackLimit. Zero: no bound.
  size_t max_hijacked_connections = 0;
  size_t io_threads = 1;
  // Accept errors and failures inside handlers (Go's ErrorLog).
  LogFunc error_log{};
};

class Server {
 public:
  explicit Server(HandlerPtr handler, ServerOptions options = {});
  // Closes every connection (hijacked ones through their contexts) and joins
  // every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `listener` until shutdown() or close(); returns ErrServerClosed
  // then, or the accept error that stopped serving ("accept: ..." once a
  // listening socket is closed or shut down; other accept errors are
  // retried).
  Status serve(Listener listener);
  // Starts serving `listener` in the background. Fails when the server is
  // already shut down.
  Status start(Listener listener);

  // Graceful shutdown: stops accepting, closes idle connections, waits for
  // requests in progress until `ctx` is done, then closes what is left and
  // returns ctx's error. Hijacked connections are not waited for. Unless the
  // grace ran out, the listening sockets are closed when it returns, so their
  // ports can be bound again at once.
  Status shutdown(const Context& ctx);
  // Closes listeners and connections at once.
  void close();

  // Connections open now (hijacked ones excluded).
  size_t open_connections() const;
  // Connection threads not yet joined; each is joined soon after its
  // connection ends.
  size_t connection_threads() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qim::platform::http
