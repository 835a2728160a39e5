// HTTP client over libcurl, with the behaviour of Go's net/http client.
//
// One `Client` serves any number of threads at once and keeps connections
// alive between requests (a pool of transfer handles, each with its own
// connection cache). A request sends exactly the headers the caller gives:
// libcurl's own "Accept", "Expect" and form "Content-Type" are suppressed,
// paths go out as given (no dot-segment removal), HTTP/2 is used toward TLS
// servers that offer it, and certificates are checked against the system roots.
//
// Redirects are followed as Go's client does: at most 10, http and https only;
// 301/302/303 turn a request other than GET or HEAD into a body-less GET,
// 307/308 resend method and body; "Referer" is set to the previous URL (never
// from https to http); "Authorization" and "Cookie" are dropped when the host
// changes.
//
//   httpclient::Client http({.timeout = std::chrono::seconds(15)});
//   auto resp = http.send(ctx, {.method = "POST", .url = url,
//                               .headers = {{"Content-Type", "application/json"}},
//                               .body = json});
//
// Errors read as Go's: `Post "http://host/path": <reason>`. The reason of a
// done context is the context's error (qim::is(err, qim::ErrCanceled) holds);
// the client's own time-out is ErrTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qim::platform::httpclient {

// The client's whole-request time-out passed.
extern const Error ErrTimeout;  // "request timed out (client timeout exceeded)"
// An 11th redirect was asked for.
extern const Error ErrTooManyRedirects;  // "stopped after 10 redirects"

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of the header `name` (ASCII case-insensitive); nullopt when absent.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Response;

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent exactly as given, in this order. Names and values are checked
  // (no CR, LF or NUL; names are tokens) before anything is sent.
  Headers headers{};
  // The request body. POST, PUT and PATCH always carry a length, 0 included.
  std::string body{};
  // Instead of `body`: the body is pulled from here (a proxy's upload). Each
  // call fills the span and returns the count, 0 at the end. Such a body is
  // not resent, so a 307/308 reply is returned instead of followed.
  std::function<Result<size_t>(std::span<char>)> body_source{};
  // Length of `body_source`'s body; -1 sends it chunked.
  int64_t body_source_length = -1;

  bool follow_redirects = true;
  // false: the reply's body is not read at all; send() returns once the
  // final headers arrived and the transfer is ended there.
  bool read_body = true;
  // Keep at most this many body bytes; the transfer ends early once more
  // arrive, and that is success (Response::body_truncated).
  std::optional<size_t> body_limit{};
  // Streaming reply (a proxy's download): called once with the final status
  // and headers before any body byte; returning false ends the transfer
  // there (success). Then `on_body` receives each chunk instead of
  // Response::body; returning false ends the transfer (success).
  std::function<bool(const Response&)> on_response{};
  std::function<bool(std::string_view)> on_body{};
  // Streaming reply: called whenever every body byte that has arrived so
  // far went to `on_body`, before the transfer waits for more; a consumer
  // that gathers pieces passes them on here. Returning false ends the
  // transfer (success).
  std::function<bool()> on_body_drained{};
  // Largest read from the connection at once (libcurl's receive buffer, at
  // most 10 MiB; `on_body` still gets pieces of at most 16 KiB). Zero:
  // libcurl's default (16 KiB).
  size_t receive_buffer_bytes = 0;
};

struct Response {
  int status = 0;
  std::string proto{};  // "HTTP/1.1", "HTTP/2"
  Headers headers;      // of the final reply, names as received
  std::string body{};
  bool body_truncated = false;
  // The body could not be read to its end after the headers arrived: "unexpected
  // EOF" for a body cut short, the time-out or context error, or a transport
  // error. The bytes read so far are in `body`.
  std::optional<Error> body_error{};
  std::string url{};  // the URL that answered (after redirects)

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Options {
  // Whole-request limit: connecting, sending, redirects and reading the body.
  // Zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on establishing one connection (Go's default dialer: 30 s).
  std::chrono::milliseconds connect_timeout{30000};
  // Idle transfer handles kept (each keeps its live connections).
  size_t max_idle_handles = 16;
};

// Thread-safety: every operation may be called from any thread at once.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request (with redirects). Fails when no reply arrived: a bad URL
  // or header, a refused connection, the time-out, a done `ctx`, or a
  // redirect failure. Any status is a reply, not an error. `ctx` aborts the
  // transfer in flight within a few milliseconds.
  Result<Response> send(const Context& ctx, const Request& request);

  void set_timeout(std::chrono::milliseconds timeout) { timeout_ms_.store(timeout.count()); }
  std::chrono::milliseconds timeout() const {
    return std::chrono::milliseconds(timeout_ms_.load());
  }

  struct Pool;

 private:
  Options options_;
  std::atomic<int64_t> timeout_ms_;
  std::unique_ptr<Pool> pool_;
};

// The process's client with no time-out of its own (Go's http.DefaultClient).
Client& default_client();

}  // namespace qim::platform::httpclient
