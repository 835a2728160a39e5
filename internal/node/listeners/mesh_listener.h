// The node's mesh HTTP listener: its settings (the agent's settings overlaid
// with the control plane's listener record), the key that decides whether a
// refresh restarts it, binding with the automatic port scan, the swappable
// handler every listener serves, the listener's start and stop, and the
// report the heartbeat carries.
//
//   auto handler = newDynamicHTTPHandler(server.Handler());
//   config::Config lc = meshListenerRuntimeConfig(cfg, loaded.MeshListener);
//   auto started = startSyntheticMeshHTTPServer(ctx, lc, identity, handler, peers, routes, fwd,
//   fwd); handler->Update(refreshed.Handler());   // later requests only started.Stop(); // 5 s
//   grace
//
// The listener reads request headers for at most 5 s, keeps idle keep-alive
// connections 120 s, serves at most 4096 connections at once (upgraded ones
// counted), any number of them from one client address while there is room
// and by fair share at the bound, and binds with address reuse, so a
// restart on the same port binds at once.
//
// Thread-safety: the start, the stop operation and Update run on the main
// thread; ServeHTTP runs on many request tasks at once, each request wholly
// on the handler it found.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/client/mesh_config_records.h"
#include "internal/config/config.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/listener.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

inline constexpr std::chrono::seconds meshListenerReadHeaderTimeout{5};
inline constexpr std::chrono::seconds meshListenerIdleTimeout{120};
inline constexpr std::size_t meshListenerMaxConnections = 4096;
// Below meshListenerMaxConnections no connection is refused for its
// address. At it a new connection takes a place from the client address (an
// IPv6 /64) holding the most, its idle or stalled connections first, and is
// answered 503 with "Retry-After" when its own address holds the most; a
// request gives its place up only to an address holding less than its fair
// share: a body that brought fewer than meshListenerSlowBodyMinBytes in its
// last meshListenerSlowBodyWindow is answered 408, a VPN download poll still
// waiting is answered 204. Near the bound the head, idle, body and request
// time-outs shrink, to a quarter at it.
inline constexpr std::chrono::seconds meshListenerSlowBodyWindow = platform::http::kSlowBodyWindow;
inline constexpr std::size_t meshListenerSlowBodyMinBytes = platform::http::kSlowBodyMinBytes;
// New connections of one address kept from giving way until their first
// request's head arrives (for the head time-out); more count as idle until
// then, so connections that never speak cannot shield a crowd.
inline constexpr std::size_t meshListenerProtectedHeadsPerAddress = 64;
// WebSockets open at once, within meshListenerMaxConnections; past it an
// upgrade is answered 503. A backstop: the VPN WebSocket places (1024,
// shared by fair share) bound them first, and the rest is room for those
// still closing to give their places up.
inline constexpr std::size_t meshListenerMaxWebSockets = 1024 + 64;
// A request body read that gets no byte for this long, or a body not all read
// this long after its headers, ends the request (408 unless the reply has
// started) and frees its connection's slot.
inline constexpr std::chrono::seconds meshListenerBodyReadTimeout{10};
inline constexpr std::chrono::seconds meshListenerRequestReadTimeout{60};
// A reply write that makes no progress for this long (a client that stopped
// reading) ends its request, and a handler or proxy streaming to it stops; at
// the connection bound such a connection gives way sooner
// (platform::http::kStalledWriteGivesWay).
inline constexpr std::chrono::seconds meshListenerWriteTimeout{30};
// Grace of every listener shutdown, counted afresh by each.
inline constexpr std::chrono::seconds meshListenerShutdownGrace{5};

// The handler every mesh listener serves; the handler it holds can be
// replaced while requests run.
class dynamicHTTPHandler : public platform::http::Handler {
 public:
  // Holds `handler`, or the not-found handler when it is null.
  explicit dynamicHTTPHandler(platform::http::HandlerPtr handler);

  // Replaces the held handler (null: the not-found handler). Requests in
  // progress finish on the handler they found.
  void Update(platform::http::HandlerPtr handler);
  // Passes the request to the held handler; 404 "404 page not found" when
  // none is held.
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);
  void serve_http(platform::http::ResponseWriter& w, platform::http::Request& r) override {
    ServeHTTP(w, r);
  }

 private:
  // Read and replaced only through std::atomic_load / std::atomic_store:
  // libstdc++ 12's std::atomic<std::shared_ptr> guards its pointer with a
  // lock bit ThreadSanitizer cannot see, which hides real races behind false
  // ones; these take a mutex it understands.
  std::shared_ptr<platform::http::Handler> current_;
};

std::shared_ptr<dynamicHTTPHandler> newDynamicHTTPHandler(platform::http::HandlerPtr handler);

// The listener's status as the heartbeat reports it. JSON keys in this order:
// "schema_version", "configured_listen_addr" (omitted when empty),
// "effective_listen_addr" (omitted when empty), "listen_port_mode", "status",
// "inbound_reachability", "control_plane_reachable", "one_way_connectivity",
// "failure_reason", "failure_error" (both omitted when empty), "port_conflict",
// "auto_port_selected" (both omitted when false), "observed_at".
struct meshListenerReport {
  std::string SchemaVersion = "c17z21.mesh_listener_report.v1";
  std::string ConfiguredListenAddr;
  std::string EffectiveListenAddr;
  std::string ListenPortMode;
  std::string Status = "disabled";  // "disabled", "listen_failed", "listening" or "auto_rebound"
  std::string InboundReachability = "unavailable";
  bool ControlPlaneReachable = true;
  bool OneWayConnectivity = true;
  // "listen_disabled", "listen_addr_empty", "bind_failed", "serve_stopped" or empty
  std::string FailureReason;
  std::string FailureError;
  bool PortConflict = false;
  bool AutoPortSelected = false;
  Time ObservedAt;

  bool operator==(const meshListenerReport&) const = default;
};
void write_json(json::Writer& w, const meshListenerReport& r);

// Inbound reachability of a listening node: "direct" gives "public",
// "private_lan" "private", "outbound_only" "outbound_only", "relay_required"
// "relay", anything else (compared as it stands) "unknown".
std::string reachabilityFromConnectivityMode(std::string_view mode);

// `base` with the control plane's listener record applied (none: `base`
// unchanged). Always called with the agent's own settings, so overlays never
// accumulate.
config::Config meshListenerRuntimeConfig(const config::Config& base,
                                         const std::optional<client::MeshListenerConfig>& desired);

// The thirteen listener settings, normalised, joined with "|"; equal keys
// never restart the listener.
std::string meshListenerConfigKey(const config::Config& cfg);

// The listener's server options: the bounds and time-outs above, and the
// trusted fronts of `cfg` (QIM_MESH_LISTEN_TRUSTED_FRONTS).
platform::http::ServerOptions meshListenerServerOptions(const config::Config& cfg = {});

struct boundMeshListener {
  platform::http::Listener Listener;
  std::string Addr;               // the bound address text
  bool AutoPortSelected = false;  // bound by the port scan
};

// Listens on MeshListenAddr; when that fails and the mode is exactly "auto",
// on the host part with each port from MeshListenAutoPortStart up to
// MeshListenAutoPortEnd in turn. Error: the first attempt's, not the scan's.
Result<boundMeshListener> bindSyntheticMeshListener(const config::Config& cfg);

// Whether a started listener still serves: its serve task notes the error
// when serving ends on its own rather than through a shutdown.
// Thread-safe.
class meshListenerServing {
 public:
  // Keeps the first error.
  void ended(const Error& err);
  // The error serving ended with on its own; empty while it serves.
  std::optional<std::string> endError() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> err_;
};

// `report` as it stands now: once `serving` ended on its own, the listener
// is down as after a failed bind (status "listen_failed", so the heartbeat
// warns and advertises no interface candidates) with failure reason
// "serve_stopped", the error as failure error and inbound reachability
// "unavailable"; otherwise (or without `serving`) `report` unchanged.
meshListenerReport currentMeshListenerReport(const meshListenerReport& report,
                                             const meshListenerServing* serving);

// A started (or refused) listener: its report and its stop operation.
struct meshHTTPListenerStart {
  meshListenerReport Report;
  // Set for a listener that serves; null for one that stays off.
  std::shared_ptr<meshListenerServing> Serving;
  // Shuts the listener down gracefully with a fresh grace of 5 s: waits for
  // requests in progress up to then, closes what is left and returns; logs
  // nothing. Does nothing for a listener that never started. Destroying the
  // last copy of it closes the listener and joins its task.
  std::function<void()> Stop;
};

// Starts the mesh HTTP listener on `cfg` serving `handler`. A disabled
// listener (mode "disabled" or a blank address) and a bind failure are
// reported and logged, and give a stop operation that does nothing. Serving
// that ends on its own logs "synthetic mesh endpoint stopped unexpectedly:
// ..." and is noted in `Serving`. The
// listener also shuts itself down (fresh 5 s grace) when `ctx` ends, logging
// "synthetic mesh endpoint shutdown failed: ..." when the grace runs out.
// `peerCount`, `routeCount` and the two flags only appear in the start line.
// `options` are the server's bounds and time-outs (tests shrink them);
// none: meshListenerServerOptions(cfg).
meshHTTPListenerStart startSyntheticMeshHTTPServer(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    std::shared_ptr<dynamicHTTPHandler> handler, int peerCount, int routeCount, bool gateEnabled,
    bool runtimeEnabled, std::optional<platform::http::ServerOptions> options = std::nullopt);

}  // namespace qim::node_agent
