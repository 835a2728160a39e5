// Path multiplexer with the rules of Go's http.ServeMux (without host or
// method patterns): a pattern ending in "/" covers its subtree, any other
// matches its exact path, and the longest match wins. A request for a
// subtree root without its slash is redirected (301) to the slashed path;
// a path that cleaning changes (".", "..", "//") is redirected (301) to the
// clean path; an unmatched path gets 404 "404 page not found".
//
// Thread-safety: handle() and serve_http() may run concurrently.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/http/handler.h"

namespace qim::platform::http {

class ServeMux : public Handler {
 public:
  // Registers `handler` for `pattern`. Errors: an empty pattern, one not
  // starting with "/", a null handler, or a pattern registered before.
  Status handle(std::string pattern, HandlerPtr handler);
  Status handle_func(std::string pattern, HandlerFn fn) {
    return handle(std::move(pattern), handler_func(std::move(fn)));
  }

  // The handler for `r` and the pattern it matched ("" for the not-found
  // handler); redirects come back as handlers that answer 301.
  std::pair<HandlerPtr, std::string> handler(const Request& r) const;

  void serve_http(ResponseWriter& w, Request& r) override;

 private:
  HandlerPtr match(const std::string& path, std::string* pattern) const;
  bool should_redirect_slash(const std::string& path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, HandlerPtr> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, HandlerPtr>> subtrees_;
};

}  // namespace qim::platform::http
