/*
 * Builds in-process requests and reads a request's body. Reads go through Request::read() to
 * whichever BodyReader was set, so a limit reported by the source and one found by read_body()
 * both end up in the same flag, which stays set.
 */
#include "internal/platform/http/request.h"

#include "internal/platform/fair_share.h"
#include "internal/platform/http/url.h"

namespace qim::platform::http {

const Error ErrBodyTooLarge = Error::sentinel("http: request body too large");

namespace {

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<char> out) override {
    // off_ never passes the size, so the subtraction cannot wrap; once all is read n is 0, the
    // end-of-body signal.
    size_t n = std::min(out.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, out.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

Request::Request() : ctx_(Context::background()) {}

Result<Request> Request::make(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  auto q = target.find('?');
  // Without a "?" q is npos, and substr takes the whole target.
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  auto p = unescape_path(r.raw_path);
  if (!p) return fail(p.error());
  r.path = std::move(*p);
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  // The size must be taken before the next line moves the body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.set_body(std::move(body));
  return r;
}

std::string Request::holder_key() const {
  return forwarded_holder.empty() ? HolderKeyOf(remote_addr) : forwarded_holder;
}

std::optional<std::string> Request::query(std::string_view key) const {
  return query_value(raw_query, key);
}

void Request::set_body(std::string body) { body_ = std::make_unique<StringBody>(std::move(body)); }

Result<size_t> Request::read(std::span<char> out) {
  if (!body_ || out.empty()) return 0;
  auto n = body_->read(out);
  if (!n && is(n.error(), ErrBodyTooLarge)) limit_hit_ = true;
  return n;
}

Result<std::string> Request::read_body(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read(std::span<char>(buf, sizeof buf));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit: with a limit of 5, five bytes
    // pass and a sixth fails. The flag is set here because read() sees no error in this case.
    if (out.size() + *n > limit) {
      limit_hit_ = true;
      return fail(ErrBodyTooLarge);
    }
    out.append(buf, *n);
  }
}

}  // namespace qim::platform::http
