/*
 * Binds and runs the node's mesh HTTP listener and reports how that went. Agent settings are first
 * overlaid with the control plane's record; the merged config then drives the bind, the server
 * options and the report. A started listener has two tasks, one serving and one waiting for the
 * process context to end, and both use the same server object. If serving ends on its own, the
 * serve task leaves the error in a small mutex-guarded record, which is later combined with the
 * start report to show the current state. The handler sits behind an atomically swapped pointer,
 * so it can change without a rebind.
 */
#include "internal/node/listeners/mesh_listener.h"

#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/node/listeners/mesh_quic_endpoint.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace http = platform::http;

dynamicHTTPHandler::dynamicHTTPHandler(http::HandlerPtr handler)
    : current_(handler ? std::move(handler) : http::not_found_handler()) {}

void dynamicHTTPHandler::Update(http::HandlerPtr handler) {
  // The swap is one atomic store, so a concurrent request loads either the old handler or the new
  // one. The old one is destroyed once the last request holding it lets go.
  std::atomic_store(&current_, handler ? std::move(handler) : http::not_found_handler());
}

void dynamicHTTPHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The request keeps its handler alive for its whole length.
  std::shared_ptr<http::Handler> h = std::atomic_load(&current_);
  // The constructor and Update both turn a null argument into the not-found handler, so this
  // branch is only a fallback.
  if (!h) {
    http::not_found(w, r);
    return;
  }
  h->serve_http(w, r);
}

std::shared_ptr<dynamicHTTPHandler> newDynamicHTTPHandler(http::HandlerPtr handler) {
  return std::make_shared<dynamicHTTPHandler>(std::move(handler));
}

void write_json(json::Writer& w, const meshListenerReport& r) {
  json::ObjectWriter o(w);
  o.field("schema_version", r.SchemaVersion)
      .field_omitempty("configured_listen_addr", r.ConfiguredListenAddr)
      .field_omitempty("effective_listen_addr", r.EffectiveListenAddr)
      .field("listen_port_mode", r.ListenPortMode)
      .field("status", r.Status)
      .field("inbound_reachability", r.InboundReachability)
      .field("control_plane_reachable", r.ControlPlaneReachable)
      .field("one_way_connectivity", r.OneWayConnectivity)
      .field_omitempty("failure_reason", r.FailureReason)
      .field_omitempty("failure_error", r.FailureError)
      .field_omitempty("port_conflict", r.PortConflict)
      .field_omitempty("auto_port_selected", r.AutoPortSelected)
      .field("observed_at", r.ObservedAt);
}

void meshListenerServing::ended(const Error& err) {
  std::lock_guard lk(mu_);
  if (!err_) err_ = err.message();
}

// Returns a copy taken under the lock, so the caller can use the text while the serve task may
// still be writing.
std::optional<std::string> meshListenerServing::endError() const {
  std::lock_guard lk(mu_);
  return err_;
}

// Works on a copy and changes only four fields. The effective address, the port flags and the
// observation time keep their values from the start, so they still describe the listener that was
// running.
meshListenerReport currentMeshListenerReport(const meshListenerReport& report,
                                             const meshListenerServing* serving) {
  std::optional<std::string> err = serving ? serving->endError() : std::nullopt;
  if (!err) return report;
  meshListenerReport out = report;
  out.Status = "listen_failed";
  out.FailureReason = "serve_stopped";
  out.FailureError = *err;
  out.InboundReachability = "unavailable";
  return out;
}

// The comparison is exact, without trimming or lower-casing: "direct" gives "public", but "Direct"
// gives "unknown".
std::string reachabilityFromConnectivityMode(std::string_view mode) {
  if (mode == "direct") return "public";
  if (mode == "private_lan") return "private";
  if (mode == "outbound_only") return "outbound_only";
  if (mode == "relay_required") return "relay";
  return "unknown";
}

namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Removes every trailing slash, not just one: "host//" becomes "host", and "/" becomes empty.
std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The host of "host:port", "[v6]:port" or ":port"; nullopt when the text
// does not split into host and port.
std::optional<std::string> hostPart(std::string_view addr) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives "[::1]" here and
  // "::1" once the brackets are removed. ":8080" gives an empty host, which is a valid result and
  // differs from nullopt. A bare "::1" leaves ":" as its host and is rejected below, because an
  // unbracketed host may not contain a colon.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(host);
}

// Puts back the brackets that hostPart removed, since a colon in the host marks it as IPv6: "::1"
// with 8080 gives "[::1]:8080", and an empty host gives ":8080".
std::string joinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A running listener: the server and the task that shuts it down when the
// process context ends. Destroying it closes the server and joins the task.
class runningMeshListener {
 public:
  runningMeshListener(http::HandlerPtr handler, http::ServerOptions options)
      : server_(std::move(handler), std::move(options)) {}
  // The order matters. The watcher goes first because it may be calling shutdown on the server; if
  // it is, the join waits for that call to finish. Closing the server then makes the serve call
  // return, without which the last join would not end.
  ~runningMeshListener() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    server_.close();
    if (serveTask_.joinable()) serveTask_.join();
  }

  // Serves `l` on the serve task. An end that no shutdown asked for is
  // logged and noted in `serving`.
  void serve(http::Listener l, std::shared_ptr<meshListenerServing> serving) {
    // The lambda is mutable so that the captured listener can be moved on into the server. It
    // holds a shared reference to the serving record but only a plain pointer to this object,
    // which is why the destructor must join the task.
    serveTask_ = std::jthread([this, l = std::move(l), serving = std::move(serving)]() mutable {
      Status st = server_.serve(std::move(l));
      // ErrServerClosed is how serving ends after a shutdown or close, so it is not recorded as a
      // failure.
      if (st || is(st.error(), http::ErrServerClosed)) return;
      logf("synthetic mesh endpoint stopped unexpectedly: {}", st.error());
      serving->ended(st.error());
    });
  }

  Status shutdown() {
    // The timeout hangs off the background context, not the process context: the watcher calls
    // this once the process context has ended, and a child of that one would leave no grace at
    // all.
    auto [grace, cancel] = with_timeout(Context::background(), meshListenerShutdownGrace);
    return server_.shutdown(grace);
  }

  void watch(const Context& ctx) {
    watcher_ = std::jthread([this, ctx](std::stop_token own) {
      std::mutex mu;
      std::condition_variable_any cv;
      // The callback takes the mutex before notifying, so a wake-up cannot fall between the
      // waiter's check of the context and its sleep. If the context has already ended, the
      // callback runs right here in the constructor, so this thread must not lock the mutex until
      // afterwards.
      std::stop_callback wake(ctx.stop_token(), [&] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      // Wakes for either of two reasons: the context ended, or the destructor requested a stop
      // through this thread's own token. The check that follows tells them apart, and only the
      // first leads to a shutdown.
      cv.wait(lk, own, [&] { return ctx.done(); });
      if (!ctx.done()) return;  // the listener is being destroyed
      // Unlocked before the shutdown, which can last the whole grace; otherwise the thread that
      // ended the context could be stuck in the callback waiting for the mutex.
      lk.unlock();
      if (auto st = shutdown(); !st)
        logf("synthetic mesh endpoint shutdown failed: {}", st.error());
    });
  }

 private:
  // Declared before both threads, so it is destroyed after them; each of them uses it through this
  // object.
  http::Server server_;
  std::jthread watcher_;
  std::jthread serveTask_;
};

}  // namespace

http::ServerOptions meshListenerServerOptions(const config::Config& cfg) {
  std::vector<std::string> fronts;
  // Walks the comma-separated list, trimming entries and dropping blank ones: "a, ,b," gives "a"
  // and "b". Without a further comma, substr takes the whole remainder and the loop ends.
  for (std::string_view rest = cfg.MeshListenTrustedFronts; !rest.empty();) {
    const auto comma = rest.find(',');
    if (auto t = strings::TrimSpace(rest.substr(0, comma)); !t.empty()) fronts.emplace_back(t);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return {
      .read_header_timeout = meshListenerReadHeaderTimeout,
      .idle_timeout = meshListenerIdleTimeout,
      .write_timeout = meshListenerWriteTimeout,
      .body_read_timeout = meshListenerBodyReadTimeout,
      .request_read_timeout = meshListenerRequestReadTimeout,
      .max_connections = meshListenerMaxConnections,
      .stalled_write_gives_way = http::kStalledWriteGivesWay,
      .slow_body_window = meshListenerSlowBodyWindow,
      .slow_body_min_bytes = meshListenerSlowBodyMinBytes,
      .protected_heads_per_address = meshListenerProtectedHeadsPerAddress,
      .trusted_fronts = std::move(fronts),
      .max_hijacked_connections = meshListenerMaxWebSockets,
      // Failures inside the server (a handler's or an I/O thread's throw)
      // go to the agent's log, as Go's server writes them to its logger.
      .error_log = [](std::string_view line) { log_line(line); },
  };
}

// An empty string or a number that is not positive in the record means "not set" and keeps the
// base value. Without a record, the QUIC adjustments below are skipped too.
config::Config meshListenerRuntimeConfig(const config::Config& base,
                                         const std::optional<client::MeshListenerConfig>& desired) {
  config::Config cfg = base;
  if (!desired) return cfg;
  const client::MeshListenerConfig& d = *desired;
  if (!d.ListenAddr.empty()) cfg.MeshListenAddr = trimmed(d.ListenAddr);
  if (!d.ListenPortMode.empty()) cfg.MeshListenPortMode = strings::TrimLower(d.ListenPortMode);
  // Comes after the port mode so that it wins: a record with mode "auto" and a state other than
  // "enabled" ends up "disabled".
  if (!d.DesiredState.empty() && d.DesiredState != "enabled") cfg.MeshListenPortMode = "disabled";
  if (d.AutoPortStart > 0) cfg.MeshListenAutoPortStart = d.AutoPortStart;
  if (d.AutoPortEnd > 0) cfg.MeshListenAutoPortEnd = d.AutoPortEnd;
  if (!d.AdvertiseEndpoint.empty())
    cfg.MeshAdvertiseEndpoint = withoutTrailingSlashes(strings::TrimSpace(d.AdvertiseEndpoint));
  if (!d.AdvertiseTransport.empty()) cfg.MeshAdvertiseTransport = trimmed(d.AdvertiseTransport);
  // Tests the merged transport, so a QUIC label from the base settings counts as well. The
  // fallback address relies on MeshListenAddr having been overlaid already.
  if (mesh::fabricTransportLabelIsQUIC(cfg.MeshAdvertiseTransport)) {
    cfg.MeshFabricSessionEnabled = true;
    cfg.MeshQUICFabricEnabled = true;
    if (strings::TrimSpace(cfg.MeshQUICFabricListenAddr).empty())
      cfg.MeshQUICFabricListenAddr = cfg.MeshListenAddr;
  }
  if (!d.ConnectivityMode.empty()) cfg.MeshConnectivityMode = trimmed(d.ConnectivityMode);
  if (!d.NATType.empty()) cfg.MeshNATType = trimmed(d.NATType);
  if (!d.Region.empty()) cfg.MeshRegion = trimmed(d.Region);
  // The two values are OR-ed, so the record can switch forwarding on but cannot switch off what
  // the agent's own settings enable.
  cfg.MeshProductionForwardingEnabled =
      base.MeshProductionForwardingEnabled || d.ProductionForwarding;
  return cfg;
}

// Applies the same trimming, lower-casing and slash removal as the overlay, so values differing
// only in those ways give equal keys.
std::string meshListenerConfigKey(const config::Config& cfg) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", trimmed(cfg.MeshListenAddr),
                     strings::TrimLower(cfg.MeshListenPortMode), cfg.MeshListenAutoPortStart,
                     cfg.MeshListenAutoPortEnd,
                     withoutTrailingSlashes(strings::TrimSpace(cfg.MeshAdvertiseEndpoint)),
                     trimmed(cfg.MeshAdvertiseTransport), trimmed(cfg.MeshConnectivityMode),
                     trimmed(cfg.MeshNATType), trimmed(cfg.MeshRegion),
                     flag(cfg.MeshProductionForwardingEnabled),
                     flag(cfg.VPNFabricSessionTransportEnabled), flag(cfg.MeshQUICFabricEnabled),
                     trimmed(cfg.MeshQUICFabricListenAddr));
}

Result<boundMeshListener> bindSyntheticMeshListener(const config::Config& cfg) {
  auto first = http::Listener::listen(cfg.MeshListenAddr);
  if (first) {
    // Read before the listener is moved: the braces below initialise in order, so the listener
    // would already be moved from when the address is filled in.
    std::string addr = first->addr();
    return boundMeshListener{std::move(*first), std::move(addr), false};
  }
  if (cfg.MeshListenPortMode != "auto") return fail(first.error());
  std::string host = hostPart(cfg.MeshListenAddr).value_or("");
  // Both ends are included: 9000 to 9002 tries three ports. A start above the end tries none and
  // returns the first error. The scan follows any failure of the first attempt, not only a port in
  // use.
  for (std::int64_t port = cfg.MeshListenAutoPortStart; port <= cfg.MeshListenAutoPortEnd; ++port) {
    auto l = http::Listener::listen(joinHostPort(host, port));
    if (!l) continue;
    std::string addr = l->addr();
    return boundMeshListener{std::move(*l), std::move(addr), true};
  }
  // The caller derives the report's port conflict flag from this error, so that flag describes the
  // configured address, not the scanned ports.
  return fail(first.error());
}

meshHTTPListenerStart startSyntheticMeshHTTPServer(const Context& ctx, const config::Config& cfg,
                                                   const state::Identity& identity,
                                                   std::shared_ptr<dynamicHTTPHandler> handler,
                                                   int peerCount, int routeCount, bool gateEnabled,
                                                   bool runtimeEnabled,
                                                   std::optional<http::ServerOptions> options) {
  std::string mode =
      strings::TrimSpace(cfg.MeshListenPortMode).empty() ? "manual" : cfg.MeshListenPortMode;
  meshHTTPListenerStart out;
  // Set up front so that the early returns below still hand back something callable.
  out.Stop = [] {};
  meshListenerReport& report = out.Report;
  report.ConfiguredListenAddr = cfg.MeshListenAddr;
  report.ListenPortMode = mode;
  report.ObservedAt = Time::now();

  // Checked before the mode, so a blank address with mode "disabled" is reported as
  // "listen_addr_empty". Both cases leave the report's status at its default, "disabled".
  bool blankAddr = strings::TrimSpace(cfg.MeshListenAddr).empty();
  if (blankAddr) {
    report.FailureReason = "listen_addr_empty";
    log_line(
        "synthetic mesh runtime enabled, but QIM_MESH_LISTEN_ADDR is empty; inbound endpoint "
        "disabled");
    return out;
  }
  if (mode == "disabled") {
    report.FailureReason = "listen_disabled";
    logf("synthetic mesh endpoint disabled by listen port mode: node_id={} cluster_id={}",
         identity.NodeID, identity.ClusterID);
    return out;
  }

  auto bound = bindSyntheticMeshListener(cfg);
  if (!bound) {
    report.Status = "listen_failed";
    report.FailureReason = "bind_failed";
    report.FailureError = bound.error().message();
    report.PortConflict = isAddressInUse(bound.error());
    logf(
        "synthetic mesh endpoint unavailable: listen_addr={} mode={} node_id={} cluster_id={} "
        "err={}",
        cfg.MeshListenAddr, mode, identity.NodeID, identity.ClusterID, bound.error());
    return out;
  }
  report.Status = bound->AutoPortSelected ? "auto_rebound" : "listening";
  report.EffectiveListenAddr = bound->Addr;
  report.InboundReachability = reachabilityFromConnectivityMode(cfg.MeshConnectivityMode);
  report.OneWayConnectivity = cfg.MeshConnectivityMode == "outbound_only";
  report.AutoPortSelected = bound->AutoPortSelected;

  auto listener = std::make_shared<runningMeshListener>(
      std::move(handler), options ? std::move(*options) : meshListenerServerOptions(cfg));
  logf(
      "synthetic mesh endpoint starting: listen_addr={} effective_listen_addr={} mode={} "
      "node_id={} cluster_id={} "
      "peers={} routes={} production_forwarding_gate_enabled={} "
      "production_forwarding_runtime_enabled={}",
      cfg.MeshListenAddr, bound->Addr, mode, identity.NodeID, identity.ClusterID, peerCount,
      routeCount, gateEnabled, runtimeEnabled);
  out.Serving = std::make_shared<meshListenerServing>();
  listener->serve(std::move(bound->Listener), out.Serving);
  listener->watch(ctx);
  // This closure holds the only lasting reference to the listener, since its tasks keep just a
  // plain pointer. The caller must therefore keep Stop for as long as the listener should run,
  // even if it never calls it.
  out.Stop = [listener] { (void)listener->shutdown(); };
  return out;
}

}  // namespace qim::node_agent
