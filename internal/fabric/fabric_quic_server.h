// QUICFabricServer: the node's listening side of the fabric carrier.
//
// It accepts QUIC connections (ALPN "qim-fabric-data-session-v1") from other
// nodes and serves every bidirectional stream they open on a task of its own.
// A data frame on fabric stream 1 is a production forward request, one on
// fabric stream 1001 a synthetic forward request: each is decoded, handed to
// the installed handler on the stream's task (so requests on one stream are
// served strictly in order) and answered with one data frame (class
// reliable, flags 0, the same fabric stream id and sequence). Every other
// frame goes to the stream's fabric session, whose replies are written back;
// a session error closes the whole QUIC connection with application code 2
// and the error's text as the reason. A data frame the session accepted is
// then handed to the optional session data handler.
//
//   auto srv = StartQUICFabricServer(ctx, {.ListenAddr = ":19443", .TLSConfig = tls,
//                                          .ProductionForwardHandler = forward});
//   (*srv)->Addr();   // "[::]:19443"
//   (*srv)->Close();  // listener and every accepted connection closed, tasks joined
//
// Peers present no client certificate and none is asked for: any host that
// reaches the fabric port may open streams, so the port must be reachable
// only from cluster nodes.
//
// Tasks: one accept task, one per connection and one per stream, all owned
// by the server and joined by Close. Connection and stream tasks run on one
// bounded pool of reused threads (no thread is made per stream once the
// pool has grown to the load): connection tasks up to the listener's
// Config::max_connections, stream tasks up to quicFabricServerMaxStreamTasks
// in total over all connections and up to the listener's stream credit
// (Config::max_incoming_streams) for one connection. Below the bound any
// address may run as many as it opens; at it, by fair share over holders (an
// IPv4 address or an IPv6 /64) and their connections, a new stream takes the
// task of the holder that runs the most (its connection with the most, a
// stream waiting between frames first, else the oldest), whose stream is
// reset and logged as "fabric_session_quic_stream_reset"; a quarter of the
// tasks are kept for the node's mesh peers (SetKnownPeers). The thread
// whose connection task accepts a stream serves it, and the connection task
// goes on on another worker, so a request waits for one thread wake-up, not
// two (streams already queued behind it go to workers of their own at once).
// A stream that arrives while every stream task is busy at that bound and
// its own holder runs the most, while its connection runs its share of
// them, or whose connection
// task cannot be carried on, is reset and logged as
// "fabric_session_quic_stream_refused" (with "error"); a connection whose
// task cannot be started is closed with the error's text and logged as
// "fabric_session_quic_connection_refused". A frame
// not complete quicFabricServerFrameTimeout after its first bytes, a stream on
// which no frame began for quicFabricServerStreamIdleTimeout, and an answer
// whose write waited quicFabricServerAnswerWriteTimeout for the peer to take
// earlier bytes (it does not read) each reset the stream, logged once as
// "fabric_session_quic_stream_reset" (with "error" saying which) before the
// stream's closed record; the connection goes on. So a peer that stops sending
// frames or reading answers gives its stream tasks back within those times.
// While more than quicFabricServerMaxUnackedAnswerBytes of a stream's answers
// are not yet taken by the peer, its next frame is not read (a peer that
// sends requests and never reads their answers makes the server hold at most
// that and one answer per stream); that wait, too, ends in the answer reset.
// Workers idle for a couple of seconds end, so threads a burst made are given
// back soon after it. An exception inside a stream task (an allocation failure, say) resets that
// stream only. A handler receives the server's context joined with its
// stream's: it ends when the server is closed, its `ctx` ends, or the request's
// stream or connection ends. It runs in a FabricUpstreamScope of the peer's
// holder, so what it forwards toward a next hop counts for that peer.
//
// Thread-safety: Addr and Close may be called from any thread, Close more
// than once. Handlers and the logger are called from many stream tasks at
// once and must be safe for that. A handler that throws is answered with the
// text of an absent handler; a logger that throws loses that record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fabricproto/session.h"
#include "internal/meshproto/production_envelope.h"
#include "internal/meshproto/synthetic_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/quic/config.h"
#include "internal/platform/quic/tls.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// Fabric stream ids of the forward requests and their replies.
inline constexpr std::uint64_t ProductionForwardQUICStreamID = 1;
inline constexpr std::uint64_t SyntheticForwardQUICStreamID = 1001;
// Largest frame payload the server reads.
inline constexpr std::int64_t quicFabricServerMaxFramePayload = 1048576;
// Stream tasks running at once, over all connections; streams past it are
// refused. Each holds a thread while it waits for frames or a handler.
inline constexpr std::size_t quicFabricServerMaxStreamTasks = 1024;
// A frame whose first bytes arrived must be complete this long after them,
// or its stream is reset ("fabric_session_quic_stream_reset"): a peer that
// stops inside a frame cannot hold a stream task. Between frames a stream may
// stay silent up to quicFabricServerStreamIdleTimeout.
inline constexpr std::chrono::seconds quicFabricServerFrameTimeout{10};
// Stream tasks one connection may run at once: the streams the listener lets
// a peer have open at once (Config::max_incoming_streams; this is its
// default), so a peer that opens more waits for stream credit instead of
// being refused. It is above the sessions our transport opens on one
// connection, so the task of a session just closed (it ends once it read the
// close) never costs the next one its place. Streams past it (a peer that
// resets its streams gets their credit back before their tasks end) are
// refused ("fabric connection task limit reached") as the bound refuses them.
inline constexpr std::size_t quicFabricServerMaxStreamTasksPerConnection =
    platform::quic::Config{}.max_incoming_streams;
// Of the stream tasks, one in this many is kept for the node's mesh peers
// (QUICFabricServer::SetKnownPeers): strangers share the rest.
inline constexpr std::size_t quicFabricServerKnownPeerTaskReserveDivisor = 4;
// Answer bytes of one stream the peer may leave untaken before the server
// reads its next frame: a peer that never reads makes each of its streams
// hold this and one answer, not a whole send buffer.
inline constexpr std::size_t quicFabricServerMaxUnackedAnswerBytes = 64 * 1024;
// A stream on which no frame begins for this long is reset: between frames
// it holds a task doing nothing. Thirty times the fabric session's keep-alive
// (a VPN session with nothing to send pings every second), so a live
// session never comes near it.
inline constexpr std::chrono::seconds quicFabricServerStreamIdleTimeout{30};
// An answer (a forward reply, an ack, a pong) whose write waits this long for
// the peer to take earlier bytes resets its stream: a peer that never reads
// would otherwise hold the task and the stream's send buffer.
inline constexpr std::chrono::seconds quicFabricServerAnswerWriteTimeout{10};

// "fabric connection task limit reached": the stream's connection runs its
// share of the stream tasks.
extern const Error ErrFabricConnectionTaskLimitReached;

// One server event. "observed_at" is always written, every other key only
// when not empty or 0.
struct FabricSessionEventLogEntry {
  std::string Event = {};                        // "event"
  std::string AcceptedBy = {};                   // "accepted_by": "quic"
  fabricproto::SessionEventType SessionEvent = {};  // "session_event"
  std::uint64_t StreamID = 0;                    // "stream_id"
  std::uint64_t Sequence = 0;                    // "sequence"
  std::uint8_t TrafficClass = 0;                 // "traffic_class": the class code
  std::string RemoteAddr = {};                   // "remote_addr": the peer's UDP address
  std::string Error = {};                        // "error": why a stream or connection was refused
  Time ObservedAt = {};                          // "observed_at": UTC

  bool operator==(const FabricSessionEventLogEntry&) const = default;
};
void write_json(json::Writer& w, const FabricSessionEventLogEntry& e);

using FabricSessionEventLogger = std::function<void(const FabricSessionEventLogEntry&)>;
using ProductionForwardHandlerFunc =
    std::function<Result<ProductionForwardResult>(const Context&, const ProductionEnvelope&)>;
using SyntheticForwardHandlerFunc =
    std::function<Result<SyntheticEnvelope>(const Context&, const SyntheticEnvelope&)>;
// Takes a data frame of a session stream (any stream but the two forward
// streams) once the session accepted it and its acknowledgement was written;
// the frame's class is the stream's when the frame carried 0. Called on the
// stream's task, so frames of one QUIC stream arrive in order; it must not
// block for long (the stream reads nothing meanwhile).
using FabricSessionDataHandlerFunc = std::function<void(const Context&, const fabricproto::Frame&)>;

// The server's bounds; each 0 (the default) takes the constant named beside it.
struct QUICFabricServerLimits {
  std::size_t MaxStreamTasks = 0;                  // quicFabricServerMaxStreamTasks
  std::size_t MaxStreamTasksPerConnection = 0;     // the listener's max_incoming_streams
  std::chrono::nanoseconds FrameTimeout{0};        // quicFabricServerFrameTimeout
  std::chrono::nanoseconds StreamIdleTimeout{0};   // quicFabricServerStreamIdleTimeout
  std::chrono::nanoseconds AnswerWriteTimeout{0};  // quicFabricServerAnswerWriteTimeout
};

struct QUICFabricServerConfig {
  std::string ListenAddr = {};                             // required, such as ":19443"
  std::optional<platform::quic::ServerTls> TLSConfig = {};  // required; empty ALPN: the fabric's
  std::optional<platform::quic::Config> QUICConfig = {};   // absent: the QUIC layer's defaults
  FabricSessionEventLogger Logger = {};                    // absent: no records
  ProductionForwardHandlerFunc ProductionForwardHandler = {};  // absent: requests get ErrForwardRuntimeUnavailable
  SyntheticForwardHandlerFunc SyntheticForwardHandler = {};    // absent: requests get ErrMeshRuntimeDisabled
  FabricSessionDataHandlerFunc SessionDataHandler = {};        // absent: session data is only acknowledged
  QUICFabricServerLimits Limits = {};                          // absent: the constants above
};

// The reply bodies of the forward requests. "result"/"envelope" are always
// written (all zero on error); "error" only when not empty.
struct quicProductionForwardResponse {
  ProductionForwardResult Result = {};
  std::string Error = {};
};
struct quicSyntheticForwardResponse {
  SyntheticEnvelope Envelope = {};
  std::string Error = {};
};
void write_json(json::Writer& w, const quicProductionForwardResponse& r);
Status read_json(const json::Value& v, quicProductionForwardResponse& r, const json::Scope& at);
void write_json(json::Writer& w, const quicSyntheticForwardResponse& r);
Status read_json(const json::Value& v, quicSyntheticForwardResponse& r, const json::Scope& at);

class QUICFabricServer {
 public:
  struct Core;
  explicit QUICFabricServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Closes the server.
  ~QUICFabricServer();
  QUICFabricServer(const QUICFabricServer&) = delete;
  QUICFabricServer& operator=(const QUICFabricServer&) = delete;

  // The listener's local address, such as "127.0.0.1:40211".
  std::optional<std::string> Addr() const;
  // The addresses of the peers in the node's current mesh configuration (IP
  // literals, a port allowed; names are skipped), each call replacing the
  // last: their holders may take the connection slots and stream tasks kept
  // for peers. Named none, every client counts as a peer.
  void SetKnownPeers(const std::vector<std::string>& addresses);
  // Once: stops accepting, closes every accepted connection with code 0 and
  // "accept stream stopped", releases the UDP port and joins the server's
  // tasks (all but the calling one, when called from a handler). Handler
  // calls in progress see their context end and are waited for. Always
  // returns no error; later calls do nothing.
  Status Close();

  // For tests: how servers started from now on start their worker threads
  // (one that throws makes task starts fail). Empty: std::jthread.
  static void SetStartThreadForTest(std::function<std::jthread(std::function<void()>)> start);
  // For tests: the frame time-out of servers started from now on, over
  // Limits::FrameTimeout; 0 restores the configured one.
  static void SetFrameTimeoutForTest(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<Core> core_;
};

// Listens and starts serving. `ctx` bounds the whole server. Errors: "quic
// fabric listen addr is required", "quic fabric tls config is required"
// (also for settings without credentials), or the QUIC layer's listen error
// as it is (such as an address already in use).
Result<std::shared_ptr<QUICFabricServer>> StartQUICFabricServer(const Context& ctx, QUICFabricServerConfig cfg);

}  // namespace qim::mesh
