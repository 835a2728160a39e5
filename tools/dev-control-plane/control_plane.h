// The dev control plane: a real HTTP server on loopback that serves the
// control-plane API for tests and the demo.
//
// Requests arrive under the API prefix ("/api/v1/clusters/..."); the prefix
// is taken off before routing, so route files register paths as the agent's
// client writes them ("/clusters/{cluster_id}/nodes/{node_id}/heartbeats",
// "/node-agents/enroll"). The recent calls are kept (method, path, query,
// headers, body, the route it reached and the status answered), at most a
// bounded number and size of them, oldest dropped first; every call is
// counted, so waits see calls the history no longer holds. A log callback gets
// one line per call, which never shows a body or a header value (join tokens
// travel in bodies) and shows no control character.
//
// Each route has a name: the name given to route(), or the pattern a route
// file registered on api_mux(). Tests steer a route by name: a fixed answer
// for every call, or answers queued for the next calls, each with an
// optional delay; without one the route's own handler answers.
//
//   auto cp = devcp::ControlPlane::start({});
//   devcp::register_core_routes(**cp);
//   (*cp)->push_answer("heartbeat", {.status = 500});
//   ... agent with BackendURL = (*cp)->base_url() ...
//   (*cp)->wait_for_calls("heartbeat", 2, std::chrono::seconds(10));
//
// Thread-safety: every operation may be called from any thread, also while
// requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/mux.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log.h"

namespace qim::devcp {

struct Call {
  std::string route;  // route name; "" when nothing matched (answered 404)
  std::string method;
  std::string path;       // as received, API prefix included
  std::string raw_path;   // the same, still escaped
  std::string raw_query;  // without "?"
  std::string host;       // the Host header
  platform::http::Headers headers;
  std::string body;
  int status = 0;  // what was answered
};

struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  // Further reply headers ("Location" of a redirect).
  platform::http::Headers headers{};
  // Waited before answering; cut short when the client goes away.
  std::chrono::milliseconds delay{0};
};

// The {name} segments of a route's path, by name, each decoded on its own
// (an escaped "/" stays inside its segment).
using Params = std::map<std::string, std::string, std::less<>>;
using RouteHandler =
    std::function<void(platform::http::ResponseWriter&, platform::http::Request&, const Params&)>;

// Bounds of the recent-call history. A call's size is its body, path, query
// and headers; the newest call is always kept, whatever its size (a body is
// at most Options::max_body_bytes).
inline constexpr size_t kMaxRecordedCalls = 1024;
inline constexpr size_t kMaxRecordedCallBytes = 64 << 20;

struct Options {
  std::string listen_addr = "127.0.0.1:0";
  std::string api_prefix = "/api/v1";
  // One line per call.
  LogFunc call_log{};
  // One line per report call (report_line), for an operator who reads what a
  // node reports; empty: none.
  LogFunc report_log{};
  // Largest request body kept; larger ones are answered 413.
  size_t max_body_bytes = 16 << 20;
  // The recent-call history keeps at most this many calls and bytes.
  size_t max_recorded_calls = kMaxRecordedCalls;
  size_t max_recorded_call_bytes = kMaxRecordedCallBytes;
};

class ControlPlane {
 public:
  static Result<std::unique_ptr<ControlPlane>> start(Options options);
  // Stops serving (requests in progress are cut off).
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // "http://127.0.0.1:43117"
  std::string url() const { return url_; }
  // url() + the API prefix: the agent's backend URL.
  std::string base_url() const { return url_ + options_.api_prefix; }

  // Where route files register plain patterns (Go ServeMux rules), relative
  // to the API prefix. The route's name is its pattern.
  platform::http::ServeMux& api_mux() { return api_mux_; }

  // A route with {name} segments ("/clusters/{cluster_id}/mesh/links") for
  // one method. Errors: a name or method+path given twice.
  Status route(std::string name, std::string method, std::string path_template,
               RouteHandler handler);
  // As route(), but the handler reads the request body itself, so bodies of
  // any size stream through; the call's record holds no body.
  Status streaming_route(std::string name, std::string method, std::string path_template,
                         RouteHandler handler);

  // Every later call of `route` gets `answer` (until clear_answers).
  void set_answer(const std::string& route, Answer answer);
  // The next call of `route` gets `answer`; queued answers come first.
  void push_answer(const std::string& route, Answer answer);
  void clear_answers(const std::string& route);

  // The recent calls, oldest first (see the bounds above).
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view route) const;
  // Waits until `route` has had at least `count` calls since the start or the
  // last clear_calls, also calls the history has dropped; false on time-out.
  bool wait_for_calls(std::string_view route, size_t count,
                      std::chrono::milliseconds timeout) const;
  // Empties the history and the counts.
  void clear_calls();

  struct Templated;

 private:
  explicit ControlPlane(Options options);
  Status add_route(std::string name, std::string method, std::string path_template,
                   RouteHandler handler, bool reads_body);
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r);
  // The templated route for the request, or nullptr.
  const Templated* match(const platform::http::Request& r, Params* params) const;
  std::optional<Answer> take_answer(const std::string& route);
  void record(Call call);

  Options options_;
  std::string url_;
  platform::http::ServeMux api_mux_;
  std::unique_ptr<platform::http::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<const Templated>> routes_;
  std::map<std::string, Answer, std::less<>> fixed_;
  std::map<std::string, std::deque<Answer>, std::less<>> queued_;
  std::deque<Call> calls_;
  size_t call_bytes_ = 0;                                   // of calls_
  std::map<std::string, size_t, std::less<>> call_counts_;  // by route, also dropped calls
};

// How the core routes answer beyond their defaults.
struct CoreRouteOptions {
  // The heartbeat's testing flags turn synthetic links (mesh upkeep) on.
  bool synthetic_links_enabled = false;
  // Sees every heartbeat (path parameters, body) before it is answered.
  std::function<void(const Params&, std::string_view body)> on_heartbeat{};
  // Handlers replacing a route's default answer, by route name ("vpn_assignments").
  std::map<std::string, RouteHandler> handlers{};
};

// Registers the heartbeat, telemetry, mesh, workload, VPN assignment, lease
// and packet relay routes with sane default answers (see core_routes.cc).
Status register_core_routes(ControlPlane& cp, CoreRouteOptions options = {});

// A JSON answer: "Content-Type: application/json", `body` and a line feed.
void reply_json(platform::http::ResponseWriter& w, int status, std::string_view body);

// The call's log line: method, path, query (values of keys that may hold a
// secret replaced by "redacted"), route, status and body size. A text with a
// blank, a quote, a backslash or a control or other non-printing character
// is written quoted with escapes ("\n", "\x00"), so no request can forge or
// break a line.
std::string call_line(const Call& call);

// Whether the route's bodies are a node's reports: heartbeat, telemetry, mesh
// links, workload status and VPN assignment status. The enrollment calls are
// not, since their bodies carry the join token.
bool is_report_route(std::string_view route);

// A report call as one line of JSON: {"at":...,"route":...,"path":...,
// "status":...,"body":...}, the body as JSON when it is JSON (on one line),
// else as a string.
std::string report_line(const Call& call);

}  // namespace qim::devcp
