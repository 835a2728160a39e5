/*
 * Routes a request to a registered handler by its path, trying the exact entry first and then the
 * subtree prefixes. Registration fills both tables under the exclusive lock, and lookup reads them
 * under the shared one. Redirects and misses also come back as handlers, so serving just runs what
 * lookup returned, after the lock is released.
 */
#include "internal/platform/http/mux.h"

#include <algorithm>
#include <mutex>

#include "internal/platform/http/url.h"

namespace qim::platform::http {

namespace {

HandlerPtr redirect_handler(std::string url) {
  return handler_func(
      [url = std::move(url)](ResponseWriter& w, Request& r) { redirect(w, r, url, 301); });
}

// `path` is decoded, so it is escaped again for the Location, while the query goes on as it was
// sent: "/a b" with "x=1" gives "/a%20b?x=1".
std::string with_query(const std::string& path, const Request& r) {
  std::string u = escape_path(path);
  if (!r.raw_query.empty()) u += "?" + r.raw_query;
  return u;
}

}  // namespace

Status ServeMux::handle(std::string pattern, HandlerPtr handler) {
  if (pattern.empty()) return fail("http: invalid pattern");
  if (pattern[0] != '/') return fail(errorf("http: invalid pattern {:?}", pattern));
  if (!handler) return fail("http: nil handler");
  std::unique_lock lk(mu_);
  if (exact_.count(pattern)) return fail(errorf("http: multiple registrations for {}", pattern));
  exact_[pattern] = handler;
  // A subtree pattern sits in both tables: exact_ serves its root and lets should_redirect_slash()
  // find it, subtrees_ serves what lies below.
  if (pattern.back() == '/') {
    subtrees_.emplace_back(pattern, handler);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  return ok();
}

HandlerPtr ServeMux::match(const std::string& path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    *pattern = it->first;
    return it->second;
  }
  for (const auto& [p, h] : subtrees_) {
    if (path.starts_with(p)) {
      *pattern = p;
      return h;
    }
  }
  return nullptr;
}

bool ServeMux::should_redirect_slash(const std::string& path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact_.count(path)) return false;
  return exact_.count(path + "/") > 0;
}

std::pair<HandlerPtr, std::string> ServeMux::handler(const Request& r) const {
  std::shared_lock lk(mu_);
  std::string pattern;
  // A CONNECT path is matched without cleaning.
  if (r.method == "CONNECT") {
    if (should_redirect_slash(r.path))
      return {redirect_handler(with_query(r.path + "/", r)), r.path + "/"};
    if (auto h = match(r.path, &pattern)) return {h, pattern};
    return {not_found_handler(), ""};
  }
  std::string path = clean_path(r.path);
  // Tried before the clean-path redirect, so that one 301 does both: with "/a/b/" registered,
  // "/a//b" goes straight to "/a/b/".
  if (should_redirect_slash(path)) return {redirect_handler(with_query(path + "/", r)), path + "/"};
  if (path != r.path) {
    // Only the pattern is wanted here; the redirect goes out even when nothing matches the clean
    // path.
    match(path, &pattern);
    return {redirect_handler(with_query(path, r)), pattern};
  }
  if (auto h = match(path, &pattern)) return {h, pattern};
  return {not_found_handler(), ""};
}

void ServeMux::serve_http(ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1))
      w.header().set("Connection", "close");
    w.write_header(400);
    return;
  }
  auto [h, pattern] = handler(r);
  h->serve_http(w, r);
}

}  // namespace qim::platform::http
