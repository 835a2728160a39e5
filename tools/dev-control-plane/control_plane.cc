/*
 * Serves HTTP requests, answers them from steered answers, templated routes or the mux, and keeps
 * a bounded history of them. serve() drives a request: it removes the API prefix, looks for a
 * templated route before asking the mux, reads the body unless the route streams it, and lets a
 * steered answer replace the handler. The finished call then goes to record(), which logs, counts
 * and stores it and wakes waiters. mu_ guards the routes, answers, history and counts; handlers
 * and log callbacks run without it, so they may call back into the object.
 */
#include "tools/dev-control-plane/control_plane.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/http/url.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/platform/strings.h"

namespace qim::devcp {
namespace http = platform::http;

// A registered route. Its template is split once, at registration, so that match() can compare
// segment by segment.
struct ControlPlane::Templated {
  std::string name;
  std::string method;
  std::vector<std::string> segments;  // "{x}" marks a parameter
  RouteHandler handler;
  bool reads_body = false;  // the handler reads the body itself
};

namespace {

// Leading slashes and one trailing slash leave no segment, but a doubled slash inside does:
// "/a/b/" gives "a", "b", while "/a//b" gives "a", "", "b". The views point into `p`, whose text
// must outlive them.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty()) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Keeps the status a handler answers with.
class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Headers& header() override { return w_.header(); }
  void write_header(int status) override {
    // The first status wins, so a second write_header does not change what is recorded.
    if (!status_) status_ = status;
    w_.write_header(status);
  }
  Status write(std::string_view data) override {
    // Writing without a status implies 200, and fixes it for the record.
    if (!status_) status_ = 200;
    return w_.write(data);
  }
  Status flush() override {
    if (!status_) status_ = 200;
    return w_.flush();
  }
  http::Hijacker* hijacker() override { return w_.hijacker(); }
  void abort() override { w_.abort(); }
  // A handler that neither writes nor sets a status counts as 200.
  int status() const { return status_ ? status_ : 200; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

// Looks for the words anywhere in the key, ignoring case, so "join_token" and "X-Auth" both match.
// It errs towards hiding: "monkey" matches too, through "key".
bool secret_key(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view s :
       {"token", "secret", "key", "password", "auth", "signature", "credential"})
    if (k.find(s) != std::string::npos) return true;
  return false;
}

// `s` as it is when it is plain printable ASCII without blanks, quotes or
// backslashes; otherwise quoted with escapes.
std::string field(std::string_view s) {
  // Empty text is not plain, so it shows as a pair of quotes instead of leaving a gap after the
  // "=".
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? std::string(s) : strings::Quote(s);
}

// record() adds this on storing a call and subtracts it on dropping one, so it must depend only on
// fields that stay unchanged in between; otherwise call_bytes_ drifts.
size_t call_size(const Call& c) {
  size_t n = c.route.size() + c.method.size() + c.path.size() + c.raw_query.size() + c.body.size();
  for (const auto& f : c.headers) n += f.name.size() + f.value.size();
  return n;
}

}  // namespace

void reply_json(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers have to be set before write_header sends them off.
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  (void)w.write(std::string(body) + "\n");
}

std::string call_line(const Call& c) {
  std::string query;
  std::string_view raw = c.raw_query;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    // Without a "&" `amp` is npos, and substr then takes all that is left as the last pair.
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    auto eq = pair.find('=');
    if (!query.empty()) query += '&';
    if (eq != std::string_view::npos && secret_key(pair.substr(0, eq))) {
      query += std::string(pair.substr(0, eq)) + "=redacted";
    } else {
      query += pair;
    }
  }
  // The query is quoted even when it is plain, and a call without a route shows "-".
  return fmt::format(
      "dev_control_plane_call method={} path={} query={} route={} status={} "
      "body_bytes={}",
      field(c.method), field(c.path), strings::Quote(query), c.route.empty() ? "-" : field(c.route),
      c.status, c.body.size());
}

// The names must equal those the routes are registered under; a renamed route drops out of the
// report log until this list follows.
bool is_report_route(std::string_view route) {
  for (std::string_view r :
       {"heartbeat", "telemetry", "mesh_links", "workload_status", "vpn_assignment_status"})
    if (route == r) return true;
  return false;
}

std::string report_line(const Call& c) {
  std::string out = "{\"at\":";
  json::append_string(out, Time::now().format_rfc3339());
  out += ",\"route\":";
  json::append_string(out, c.route);
  out += ",\"path\":";
  json::append_string(out, c.path);
  out += fmt::format(",\"status\":{},\"body\":", c.status);
  // Parsing only decides how the body is written. A valid body is copied as text, which keeps its
  // key order and number spelling; others, the empty body included, become a JSON string so that
  // the whole line stays valid JSON.
  if (json::Document::parse_in_place(c.body, {.strict = true})) {
    // Outside its strings JSON holds no control character but white space,
    // so dropping line breaks keeps the value and makes it one line.
    for (char ch : c.body)
      if (ch != '\n' && ch != '\r') out += ch;
  } else {
    json::append_string(out, c.body);
  }
  return out + "}";
}

// "/api/v1/" and "/api/v1" thus act alike, and "/" becomes empty, which turns prefix removal off
// in serve().
ControlPlane::ControlPlane(Options options) : options_(std::move(options)) {
  while (!options_.api_prefix.empty() && options_.api_prefix.back() == '/')
    options_.api_prefix.pop_back();
}

Result<std::unique_ptr<ControlPlane>> ControlPlane::start(Options options) {
  // Listening comes first because url_ is built from the listener's address: with port 0 in
  // listen_addr the system picks the port.
  auto l = http::Listener::listen(options.listen_addr);
  if (!l) return fail(l.error());
  std::unique_ptr<ControlPlane> cp(new ControlPlane(std::move(options)));
  cp->url_ = "http://" + l->addr();
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move.
  ControlPlane* self = cp.get();
  cp->server_ = std::make_unique<http::Server>(
      http::handler_func([self](http::ResponseWriter& w, http::Request& r) { self->serve(w, r); }),
      http::ServerOptions{.read_header_timeout = std::chrono::seconds(10)});
  if (auto st = cp->server_->start(std::move(*l)); !st) return fail(st.error());
  return cp;
}

// The server must end while the routes, mutex and history its handlers use still exist. Left to
// member order it would outlive them, as it is declared before them and members are destroyed in
// reverse.
ControlPlane::~ControlPlane() { server_.reset(); }

Status ControlPlane::route(std::string name, std::string method, std::string path_template,
                           RouteHandler handler) {
  return add_route(std::move(name), std::move(method), std::move(path_template),
                   std::move(handler), false);
}

Status ControlPlane::streaming_route(std::string name, std::string method,
                                     std::string path_template, RouteHandler handler) {
  return add_route(std::move(name), std::move(method), std::move(path_template),
                   std::move(handler), true);
}

Status ControlPlane::add_route(std::string name, std::string method, std::string path_template,
                               RouteHandler handler, bool reads_body) {
  auto t = std::make_shared<Templated>();
  t->reads_body = reads_body;
  t->name = std::move(name);
  t->method = std::move(method);
  for (auto s : split_path(path_template)) t->segments.emplace_back(s);
  t->handler = std::move(handler);
  // One lock spans the check and the insertion, so two threads cannot both register the same
  // route.
  std::lock_guard lk(mu_);
  // Templates are compared as written: "/a/{x}" and "/a/{y}" count as different, and match() then
  // picks the one registered first.
  for (const auto& r : routes_) {
    if (r->name == t->name) return fail(errorf("route {} registered twice", t->name));
    if (r->method == t->method && r->segments == t->segments)
      return fail(errorf("route {} {} registered twice", t->method, path_template));
  }
  routes_.push_back(std::move(t));
  return ok();
}

// The first fitting route wins, so with "/a/{x}" registered before "/a/b" the latter is never
// reached. The path is split while still escaped and decoded per segment, so "a%2Fb" stays one
// segment and yields the value "a/b".
const ControlPlane::Templated* ControlPlane::match(const http::Request& r, Params* params) const {
  auto segs = split_path(r.raw_path.empty() ? r.path : r.raw_path);
  std::lock_guard lk(mu_);
  for (const auto& t : routes_) {
    if (t->method != r.method || t->segments.size() != segs.size()) continue;
    Params p;
    bool okay = true;
    for (size_t i = 0; i < segs.size() && okay; ++i) {
      const std::string& s = t->segments[i];
      // A bare "{}" has no name and is treated as literal text.
      if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
        auto value = http::unescape_path(segs[i]);
        // A parameter needs a non-empty segment with valid escapes; otherwise the route does not
        // fit.
        if (segs[i].empty() || !value) okay = false;
        p[s.substr(1, s.size() - 2)] = value.value_or("");
      } else {
        // Literals are compared decoded, so "heart%62eats" fits "heartbeats".
        okay = http::unescape_path(segs[i]).value_or("") == s;
      }
    }
    if (okay) {
      *params = std::move(p);
      return t.get();  // routes are never removed, so the pointer stays valid
    }
  }
  return nullptr;
}

void ControlPlane::set_answer(const std::string& route, Answer answer) {
  std::lock_guard lk(mu_);
  fixed_[route] = std::move(answer);
}

// The name is not checked against the routes, so an answer for an unknown name just stays queued.
void ControlPlane::push_answer(const std::string& route, Answer answer) {
  std::lock_guard lk(mu_);
  queued_[route].push_back(std::move(answer));
}

void ControlPlane::clear_answers(const std::string& route) {
  std::lock_guard lk(mu_);
  fixed_.erase(route);
  queued_.erase(route);
}

// A queued answer is used up by one call, a fixed one is copied and stays. A drained queue remains
// in the map, hence the test for empty.
std::optional<Answer> ControlPlane::take_answer(const std::string& route) {
  std::lock_guard lk(mu_);
  if (auto it = queued_.find(route); it != queued_.end() && !it->second.empty()) {
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = fixed_.find(route); it != fixed_.end()) return it->second;
  return std::nullopt;
}

std::vector<Call> ControlPlane::calls() const {
  std::lock_guard lk(mu_);
  return {calls_.begin(), calls_.end()};
}

std::vector<Call> ControlPlane::calls(std::string_view route) const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.route == route) out.push_back(c);
  return out;
}

bool ControlPlane::wait_for_calls(std::string_view route, size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is checked before waiting, so a count already reached returns at once. It reads
  // the counts and not the history, which may have dropped calls.
  return cv_.wait_for(lk, timeout, [&] {
    auto it = call_counts_.find(route);
    return it != call_counts_.end() && it->second >= count;
  });
}

// Steered answers are left alone; clear_answers() removes those.
void ControlPlane::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
  call_bytes_ = 0;
  call_counts_.clear();
}

void ControlPlane::record(Call call) {
  // Logging comes before counting, so whoever wait_for_calls() wakes for this call finds its line
  // already delivered.
  if (options_.call_log) options_.call_log(call_line(call));
  if (options_.report_log && is_report_route(call.route)) options_.report_log(report_line(call));
  {
    std::lock_guard lk(mu_);
    // The count and size are taken before the call is moved into the history.
    ++call_counts_[call.route];
    call_bytes_ += call_size(call);
    calls_.push_back(std::move(call));
    // A client that posts large bodies without end must not grow the history.
    while (calls_.size() > 1 && (calls_.size() > options_.max_recorded_calls ||
                                 call_bytes_ > options_.max_recorded_call_bytes)) {
      call_bytes_ -= call_size(calls_.front());
      calls_.pop_front();
    }
  }
  // Waiters may be waiting for different routes, so all of them are woken to check their own
  // count.
  cv_.notify_all();
}

void ControlPlane::serve(http::ResponseWriter& w, http::Request& r) {
  Call call;
  // Copied before the prefix is removed, so the record shows the request as it was received.
  call.method = r.method;
  call.path = r.path;
  call.host = r.host;
  call.raw_path = r.raw_path;
  call.raw_query = r.raw_query;
  call.headers = r.headers;
  StatusWriter sw(w);

  // Routes see the path without the API prefix.
  const std::string& prefix = options_.api_prefix;
  // Requiring the "/" keeps "/api/v1x" from being taken for the prefix "/api/v1".
  if (!prefix.empty() && (r.path == prefix || r.path.starts_with(prefix + "/"))) {
    r.path = r.path.size() == prefix.size() ? "/" : r.path.substr(prefix.size());
    // Depends on r.path being shortened already: if the escaped path does not begin with the
    // literal prefix, as in "/api/v%31/x", the shortened decoded path stands in.
    r.raw_path = r.raw_path.starts_with(prefix) ? r.raw_path.substr(prefix.size()) : r.path;
    if (r.raw_path.empty()) r.raw_path = "/";
    r.target = r.raw_path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  }

  Params params;
  // Matching comes before the body is read, because the route decides who reads it.
  const Templated* t = match(r, &params);
  if (!t || !t->reads_body) {
    auto body = r.read_body(options_.max_body_bytes);
    if (!body) {
      http::error(sw, body.error().message(), is(body.error(), http::ErrBodyTooLarge) ? 413 : 400);
      // The route name is not set yet, so this call is counted under "".
      call.status = sw.status();
      record(std::move(call));
      return;
    }
    // The record keeps a copy, and the body goes back into the request for the handler to read.
    call.body = *body;
    r.set_body(std::move(*body));
  }
  http::HandlerPtr mux_handler;
  if (t) {
    call.route = t->name;
  } else {
    // Without a fitting pattern the mux still returns a handler, the one answering 404, and the
    // pattern is empty.
    auto [h, pattern] = api_mux_.handler(r);
    mux_handler = h;
    call.route = pattern;
  }

  std::optional<Answer> answer;
  // Unmatched calls have no name to steer by, so they go on to the 404 handler.
  if (!call.route.empty()) answer = take_answer(call.route);
  if (answer) {
    // No lock is held during the delay, so it does not hold up other calls.
    if (answer->delay.count() > 0) r.context().sleep_for(answer->delay);
    if (!answer->content_type.empty() && !answer->body.empty())
      sw.header().set("Content-Type", answer->content_type);
    for (const auto& f : answer->headers) sw.header().add(f.name, f.value);
    sw.write_header(answer->status);
    if (!answer->body.empty()) (void)sw.write(answer->body);
  } else if (t) {
    t->handler(sw, r, params);
  } else {
    mux_handler->serve_http(sw, r);
  }
  // Recorded after the answer, when the status is known.
  call.status = sw.status();
  record(std::move(call));
}

}  // namespace qim::devcp
