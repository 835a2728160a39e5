// One HTTP request as a handler sees it (Go's http.Request).
//
// The body is read through the request, at most once, from the handler's own
// thread. A server request's context is cancelled when the client goes away,
// when the handler returns, or when the server closes the connection at the
// end of a shutdown's grace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/headers.h"

namespace qim::platform::http {

// A body read past a limit (Go's http.MaxBytesReader text).
extern const Error ErrBodyTooLarge;  // "http: request body too large"

// Where a request's body comes from.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills `out` with the next bytes; 0 at the end of the body.
  virtual Result<size_t> read(std::span<char> out) = 0;
};

// The server's side of Request::give_way_context().
class GiveWay {
 public:
  virtual ~GiveWay() = default;
  // A child of `request_ctx` that the server may also end; from now until the
  // reply starts, the server may ask the request to give way.
  virtual Context wait_context(const Context& request_ctx) = 0;
  // The server asked.
  virtual bool asked() const = 0;
};

class Request {
 public:
  Request();

  // An in-process request (for handler tests): `target` is an origin-form
  // request target ("/path?query"); the context is Background.
  static Result<Request> make(std::string_view method, std::string_view target,
                              std::string body = {});

  std::string method;
  std::string target;     // as on the request line
  std::string path;       // decoded, not cleaned
  std::string raw_path;   // as sent (escaped)
  std::string raw_query;  // without "?"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Headers headers;              // without "Host"
  std::string host;             // the Host header (or the target's authority)
  std::string remote_addr;      // "ip:port"
  std::string local_addr;       // "ip:port" the connection was accepted on; empty when unknown
  // The client the request counts for at a bound shared by fair share
  // (platform::HolderKey): through a trusted front (ServerOptions::
  // trusted_fronts), the client the front names; else empty, and
  // holder_key() is remote_addr's.
  std::string forwarded_holder;
  int64_t content_length = -1;  // -1 when unknown (chunked)

  // The holder the request's client counts under: forwarded_holder when a
  // trusted front named one, else remote_addr's.
  std::string holder_key() const;

  // First value of query parameter `key` (decoded), nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;

  const Context& context() const { return ctx_; }
  void set_context(Context ctx) { ctx_ = std::move(ctx); }

  // For a wait that has a valid empty answer (a long poll): a context that
  // ends with context(), and also when the server, at its connection bound,
  // wants this connection's slot for another client. gave_way() then says so,
  // and the handler answers with what it has; the connection closes after.
  // Without a server (an in-process request): context().
  Context give_way_context() { return give_way_ ? give_way_->wait_context(ctx_) : ctx_; }
  bool gave_way() const { return give_way_ && give_way_->asked(); }
  // Set by the server; `g` outlives the handler's call.
  void set_give_way(GiveWay* g) { give_way_ = g; }

  // Next body bytes; 0 at the end. Errors: ErrBodyTooLarge over the server's
  // body limit, "unexpected EOF" when the client stops sending.
  Result<size_t> read(std::span<char> out);
  // The whole body. More than `limit` bytes fails with ErrBodyTooLarge (the
  // connection is then closed after the reply, as Go's MaxBytesReader does).
  Result<std::string> read_body(size_t limit);

  void set_body(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }
  void set_body(std::string body);
  // True once a read hit a limit; the server then closes after the reply.
  bool body_limit_hit() const { return limit_hit_; }

 private:
  Context ctx_;
  GiveWay* give_way_ = nullptr;
  std::unique_ptr<BodyReader> body_;
  bool limit_hit_ = false;
};

}  // namespace qim::platform::http
