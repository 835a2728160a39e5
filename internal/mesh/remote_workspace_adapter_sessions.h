// The adapter-session API over the node's remote-workspace adapter sink,
// under "/mesh/v1/remote-workspace/adapter-sessions/" (mounted only when the
// Server has a RemoteWorkspaceFrameSink). The adapter runs on the node, so
// only local callers are served: any other peer gets 403 "remote workspace
// adapter session api is restricted to local callers" before anything is
// read or counted (a peer is local when its address is a loopback address or
// the connection's own local address).
//
//   GET  .../                            session list (include_terminal, limit)
//   GET  .../{id}/mailbox/consumers      consumer list (limit)
//   GET  .../{id}/mailbox/preflight      resume preflight (consumer_id, resume_from, limit)
//   GET  .../{id}/mailbox                mailbox read (drain, limit, wait_ms up to 30000,
//                                        after_sequence, consumer_id, resume_from,
//                                        reset_consumer, ack_sequence)
//   POST .../{id}/control                {"action": "close"|"reset"|"expire", "reason"}
//
// Replies: 200 with one JSON document and a line feed; 400 with the check's
// or the sink's text; 404 "404 page not found" for a path without a usable
// session id; 405 (empty) for a control other than POST; 503 "... unavailable"
// when the sink lacks the extension a route needs. A long poll reads the
// mailbox every 25 ms at most, never holding the sink's lock while it sleeps,
// and ends at once (nothing recorded) when the client goes away.
//
// Thread-safety: stateless; many requests at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/workspace/remote_workspace_sink.h"

namespace qim::mesh {

struct Server;

inline constexpr std::string_view RemoteWorkspaceAdapterSessionsPath =
    "/mesh/v1/remote-workspace/adapter-sessions/";
inline constexpr std::int64_t MaxRemoteWorkspaceAdapterMailboxWaitMs = 30000;

// The router: the session list, the three mailbox routes, then control.
void handleRemoteWorkspaceAdapterSessionControl(const Server& s, platform::http::ResponseWriter& w,
                                                platform::http::Request& r);
void handleRemoteWorkspaceAdapterSessionSnapshot(const Server& s, platform::http::ResponseWriter& w,
                                                 platform::http::Request& r);
void handleRemoteWorkspaceAdapterSessionMailboxConsumers(const Server& s,
                                                         platform::http::ResponseWriter& w,
                                                         platform::http::Request& r);
void handleRemoteWorkspaceAdapterSessionMailboxPreflight(const Server& s,
                                                         platform::http::ResponseWriter& w,
                                                         platform::http::Request& r);
void handleRemoteWorkspaceAdapterSessionMailbox(const Server& s, platform::http::ResponseWriter& w,
                                                platform::http::Request& r);

// The session id of ".../{id}/mailbox" (and the other suffixes): the rest
// between the prefix and the suffix without leading and trailing "/",
// neither blank nor holding "/"; nullopt otherwise.
std::optional<std::string> parseRemoteWorkspaceAdapterSessionMailboxPath(std::string_view path);
std::optional<std::string> parseRemoteWorkspaceAdapterSessionMailboxConsumersPath(
    std::string_view path);
std::optional<std::string> parseRemoteWorkspaceAdapterSessionMailboxPreflightPath(
    std::string_view path);
std::optional<std::string> parseRemoteWorkspaceAdapterSessionControlPath(std::string_view path);

// One mailbox read, or with `waitMs` above 0 a long poll: reads every 25 ms
// at most, outside the sink's lock, until an event is returned ("waited"),
// the wait runs out ("waited" and "wait_timeout", a success) or `ctx` ends
// (its error).
Result<RemoteWorkspaceAdapterMailboxSnapshot> readRemoteWorkspaceAdapterSessionMailbox(
    const Context& ctx, RemoteWorkspaceFrameSinkSessionMailbox& reader,
    std::string_view adapterSessionID, bool drain, std::int64_t limit, std::int64_t afterSequence,
    std::int64_t waitMs);

// True when `remoteAddr` ("ip:port") is a loopback address or the same
// address as `localAddr`.
bool isLocalRemoteWorkspaceAdapterCaller(std::string_view remoteAddr, std::string_view localAddr);

}  // namespace qim::mesh
