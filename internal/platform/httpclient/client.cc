/*
 * Sends an HTTP request through libcurl and follows its redirects by hand, one exchange per hop.
 * Client::send checks the headers and URL first, borrows a transfer slot from the pool, then
 * loops: run an exchange, return the reply, or work out the next URL, method and headers and go
 * round again. After the slot is taken, each return hands it back to the pool first. Concurrent
 * sends share the pool's idle list and, through a curl share handle, DNS results and TLS sessions,
 * each under its own mutex.
 */
#include "internal/platform/httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/platform/httpclient/transfer.h"
#include "internal/platform/strings.h"

namespace qim::platform::httpclient {

const Error ErrTimeout = Error::sentinel("request timed out (client timeout exceeded)");
const Error ErrTooManyRedirects = Error::sentinel("stopped after 10 redirects");

namespace {

// The text of ErrTooManyRedirects spells this number out, so the two must change together.
constexpr int kMaxRedirects = 10;

using detail::iequals;

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A CR or LF inside a value would end the header line early and turn the rest into another header,
// so "1\r\nX-B: 2" is refused. An empty value passes, an empty name does not.
Status check_headers(const Headers& headers) {
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        }))
      return fail(errorf("net/http: invalid header field name {:?}", h.name));
    for (char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0')
        return fail(errorf("net/http: invalid header field value for {:?}", h.name));
    }
  }
  return ok();
}

// Go's url.Error operation: "Get", "Post", ...
std::string op_name(std::string_view method) {
  // Only the letters after the first are lowered: "POST" gives "Post", and an empty method stays
  // empty.
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Error texts end up in logs: the URL goes in without its credentials.
Error url_error(std::string_view method, std::string_view url, const Error& cause) {
  return wrap(fmt::format("{} \"{}\"", op_name(method), strings::WithoutUserInfo(url)), cause);
}

struct ParsedURL {
  std::string url;  // normalised by curl
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when the URL names none
};

bool same_origin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && iequals(a.host, b.host) && a.port == b.port;
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses `ref`, relative to `base` when given.
Result<ParsedURL> parse_url(const std::string* base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  auto cleanup = std::unique_ptr<CURLU, void (*)(CURLU*)>(u, curl_url_cleanup);
  // Keep the caller's path as given on the first request; a redirect target
  // is resolved like any relative reference.
  unsigned flags = base ? 0 : CURLU_PATH_AS_IS;
  if (base && curl_url_set(u, CURLUPART_URL, base->c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return fail("invalid base url");
  // With a base already in the handle, curl resolves a relative `ref` against it.
  // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to curl through, so that the scheme check
  // further down reports them.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), flags | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(errorf("invalid url: {}", curl_url_strerror(rc)));
  ParsedURL out;
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = part;
    curl_free(part);
  }
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  }
  if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = part;
    curl_free(part);
  }
  // same_origin and referer_for compare schemes exactly and rely on this lower-casing.
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.scheme != "http" && out.scheme != "https")
    return fail(errorf("unsupported protocol scheme {:?}", out.scheme));
  // A first URL goes on exactly as the caller wrote it; only a resolved redirect target is read
  // back from curl.
  if (!base) {
    out.url = ref;
  } else if (curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK) {
    out.url = part;
    curl_free(part);
  } else {
    return fail("invalid url");
  }
  return out;
}

// The Referer Go's client sets on a redirect: the previous URL without user
// information or fragment, and nothing when going from https to http.
std::string referer_for(const ParsedURL& last, const ParsedURL& next) {
  if (last.scheme == "https" && next.scheme == "http") return {};
  CURLU* u = curl_url();
  if (!u) return {};
  auto cleanup = std::unique_ptr<CURLU, void (*)(CURLU*)>(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, last.url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return {};
  // Setting a part to null removes it from the handle, so the URL read back below lacks it.
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  char* part = nullptr;
  std::string out;
  if (curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK) {
    out = part;
    curl_free(part);
  }
  return out;
}

// Other 3xx codes, such as 304, count as ordinary replies and go back to the caller.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The view points into `headers` and is valid only while that header stays alive and unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Idle transfer slots plus the curl share that new slots are built with. A slot belongs to one
// send at a time: take() moves it out, give() moves it back.
struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<detail::Slot>> idle;  // most recently used last
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's lock number, so a DNS lookup doesn't wait
  // for a TLS session update.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  Pool() {
    curl_global();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_cb);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    // Slots must go before the share: curl refuses to clean up a share that handles still use.
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_mu[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_mu[data].unlock();
  }

  // Reuses the slot given back last, whose connections have been idle the shortest. The lock is
  // dropped before a new slot is built, so that work holds up no other thread.
  std::unique_ptr<detail::Slot> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<detail::Slot>(share);
  }
  void give(std::unique_ptr<detail::Slot> s, size_t max_idle) {
    std::lock_guard lk(mu);
    // When the list is full, `s` keeps the slot and destroys it on return. With a limit of 16, a
    // 17th idle slot is dropped; a limit of 0 keeps none.
    if (idle.size() < max_idle) idle.push_back(std::move(s));
  }
};

Client::Client(Options options)
    : options_(options), timeout_ms_(options.timeout.count()), pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

Result<Response> Client::send(const Context& ctx, const Request& request) {
  // The conditional yields a temporary string, and binding it to a const reference keeps it alive
  // until send() returns.
  const std::string& method0 = request.method.empty() ? std::string("GET") : request.method;
  auto fail_url = [&](std::string_view url, const Error& e) {
    return fail(url_error(method0, url, e));
  };
  if (auto st = check_headers(request.headers); !st) return fail_url(request.url, st.error());
  auto first = parse_url(nullptr, request.url);
  if (!first) return fail_url(request.url, first.error());
  if (ctx.done()) return fail_url(request.url, *ctx.err());

  std::optional<Context::Clock::time_point> deadline;
  // Fixed once, before the loop, so all hops share it: with 15 s and a first hop of 10 s, 5 s
  // remain for the rest. A later set_timeout() doesn't affect this request.
  if (auto t = timeout(); t.count() > 0) deadline = Context::Clock::now() + t;

  const std::string first_host = first->host;
  ParsedURL cur = std::move(*first);
  std::string method = method0;
  bool send_body = true;
  Headers headers = request.headers;
  const bool streaming = static_cast<bool>(request.body_source);

  auto slot = pool_->take();
  for (int redirects = 0;; ++redirects) {
    detail::Exchange ex;
    ex.method = method;
    ex.url = cur.url;
    ex.headers = &headers;
    bool method_has_length = method == "POST" || method == "PUT" || method == "PATCH";
    // An empty POST still passes a pointer to its empty body, which tells it apart from a GET with
    // no body.
    if (send_body && !streaming && (!request.body.empty() || method_has_length))
      ex.body = &request.body;
    ex.source = &request;
    ex.stream_body = streaming && send_body;
    ex.read_body = request.read_body;
    ex.deadline = deadline;
    ex.connect_timeout = options_.connect_timeout;
    bool follow = request.follow_redirects;
    // Must make the same decision as `redirect` below. If the two differed, a reply meant for the
    // caller could lose its body, or a redirect's body could be read as the answer.
    ex.stop_at_headers = [&](const Response& r) {
      if (!follow || !is_redirect(r.status) || !r.header("Location")) return false;
      if ((r.status == 307 || r.status == 308) && streaming) return false;
      return true;
    };
    detail::Outcome out = detail::run_exchange(*slot, ctx, ex);
    // An error after the headers arrived is no failure of send(): it ends up in body_error, or is
    // ignored when the reply is a redirect to follow.
    if (out.error && !out.got_headers) {
      pool_->give(std::move(slot), options_.max_idle_handles);
      return fail_url(cur.url, *out.error);
    }
    Response resp = std::move(out.response);
    resp.url = cur.url;
    bool redirect = follow && is_redirect(resp.status) && resp.header("Location") &&
                    !((resp.status == 307 || resp.status == 308) && streaming);
    if (!redirect) {
      pool_->give(std::move(slot), options_.max_idle_handles);
      if (out.error) resp.body_error = *out.error;
      return resp;
    }
    // `redirects` counts hops already followed: the tenth redirect reply arrives at 9 and is
    // followed, the eleventh at 10 and fails.
    if (redirects + 1 > kMaxRedirects) {
      pool_->give(std::move(slot), options_.max_idle_handles);
      return fail_url(cur.url, ErrTooManyRedirects);
    }
    std::string location(*resp.header("Location"));
    auto next = parse_url(&cur.url, location);
    if (!next) {
      pool_->give(std::move(slot), options_.max_idle_handles);
      return fail_url(cur.url, errorf("failed to parse Location header {:?}: {}", location,
                                      next.error().message()));
    }
    if (request.same_origin_redirects_only && !same_origin(cur, *next)) {
      // The redirect reply ended at its headers; it is the answer.
      pool_->give(std::move(slot), options_.max_idle_handles);
      return resp;
    }
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      // Stays false for the remaining hops, so a 307 after a 303 doesn't bring the body back.
      send_body = false;
    }
    // Credentials go only to the host they were meant for.
    headers = request.headers;
    // Each hop starts from the caller's full list and compares with the first host, not the
    // previous one. Going a, b, b, the third request still lacks these headers; going a, b, a, it
    // has them again.
    if (!iequals(next->host, first_host))
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "Authorization") || iequals(h.name, "Www-Authenticate") ||
               iequals(h.name, "Cookie") || iequals(h.name, "Cookie2");
      });
    std::string ref = referer_for(cur, *next);
    if (!ref.empty()) {
      // The caller's own Referer would otherwise be sent beside the new one.
      std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Referer"); });
      headers.push_back(Header{"Referer", ref});
    }
    cur = std::move(*next);
    // `cur` has already moved on, so the error names the target that was about to be requested.
    if (ctx.done()) {
      pool_->give(std::move(slot), options_.max_idle_handles);
      return fail_url(cur.url, *ctx.err());
    }
  }
}

Client& default_client() {
  // Created on first use, which C++ makes thread-safe, and never destroyed, so code running at
  // process exit can still use it.
  static Client* client = new Client();
  return *client;
}

}  // namespace qim::platform::httpclient
