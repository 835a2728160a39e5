// Request handlers (Go's http.Handler).
#pragma once

#include <functional>
#include <memory>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace qim::platform::http {

// Called on the connection's own thread, one request at a time per
// connection and many connections at once: implementations must be safe for
// concurrent calls.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serve_http(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFn = std::function<void(ResponseWriter&, Request&)>;

HandlerPtr handler_func(HandlerFn fn);
// Answers every request 404 "404 page not found".
HandlerPtr not_found_handler();

}  // namespace qim::platform::http
