/*
 * Accepts fabric connections over QUIC and answers the frames that arrive on their streams. One
 * task accepts connections, each connection has a task that accepts its streams, and each stream
 * has a task that reads its frames one at a time. Data frames on two reserved stream ids go to the
 * production or synthetic forward handler and are answered with JSON; other frames go to a
 * fabricproto session. The tasks share one core, whose mutex guards the task and connection lists.
 * Closing takes two steps in order: `shutdown` unblocks the tasks, then `join` waits for them.
 */
#include "internal/mesh/fabric_quic_server.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/mesh/errors.h"
#include "internal/mesh/fabric_quic_transport.h"
#include "internal/mesh/quic_stream_io.h"
#include "internal/mesh/record_fields.h"
#include "internal/platform/quic/quic.h"

namespace qim::mesh {

namespace quic = platform::quic;

namespace {

constexpr std::string_view kAcceptStreamStopped = "accept stream stopped";
// Sent when the session rejects a frame; the other closes here use code 0.
constexpr std::uint64_t kSessionErrorCode = 2;

// The view borrows the frame's bytes, so the vector must outlive every use of it.
std::string_view payloadText(const std::vector<std::uint8_t>& p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

}  // namespace

void write_json(json::Writer& w, const FabricSessionEventLogEntry& e) {
  json::ObjectWriter o(w);
  o.field_omitempty("event", e.Event)
      .field_omitempty("accepted_by", e.AcceptedBy)
      .field_omitempty("session_event", e.SessionEvent)
      .field_omitempty("stream_id", e.StreamID)
      .field_omitempty("sequence", e.Sequence)
      .field_omitempty("traffic_class", e.TrafficClass)
      .field_omitempty("remote_addr", e.RemoteAddr)
      .field("observed_at", e.ObservedAt);
}

// One field list serves both encoding and decoding, so the two cannot drift apart. `result` is
// visited even in an error reply, where it holds its default value, so a reader has to look at
// `error` to recognise a failure.
template <detail::RecordOf<quicProductionForwardResponse> R, class V>
static void fields(R& r, V& v) {
  v("result", r.Result);
  v.omitempty("error", r.Error);
}

template <detail::RecordOf<quicSyntheticForwardResponse> R, class V>
static void fields(R& r, V& v) {
  v("envelope", r.Envelope);
  v.omitempty("error", r.Error);
}

void write_json(json::Writer& w, const quicProductionForwardResponse& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, quicProductionForwardResponse& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "quicProductionForwardResponse");
}
void write_json(json::Writer& w, const quicSyntheticForwardResponse& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, quicSyntheticForwardResponse& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "quicSyntheticForwardResponse");
}

// The server's shared state. Tasks hold a reference, so it outlives every
// task; Close joins them.
struct QUICFabricServer::Core : std::enable_shared_from_this<QUICFabricServer::Core> {
  struct Task {
    std::jthread thread;
    // Set by the thread once its work has returned; `spawn` reads it to pick threads whose join
    // will hardly wait.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Context ctx;
  CancelFunc cancel;
  quic::Endpoint endpoint;
  // The address, the logger and both handlers are set before the first task starts and only read
  // afterwards, so they need no lock.
  std::string addr;
  FabricSessionEventLogger logger;
  ProductionForwardHandlerFunc production;
  SyntheticForwardHandlerFunc synthetic;

  // Guards `closing`, `tasks` and `conns`. It must not be held during a join, because a connection
  // task takes it on its way out.
  std::mutex mu;
  bool closing = false;
  std::list<Task> tasks;
  std::list<quic::Connection> conns;
  // Picks the one caller that carries out the shutdown. `closing` is separate because it has to
  // change under `mu`, in step with the lists.
  std::atomic<bool> closed{false};

  Core(Context c, CancelFunc cf, quic::Endpoint ep) : ctx(std::move(c)), cancel(std::move(cf)), endpoint(std::move(ep)) {}

  ~Core() {
    // Only a task dropping the last reference can run this on a server
    // thread; that task is returning and touches nothing of the core.
    for (Task& t : tasks) {
      if (t.thread.joinable() && t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
    }
  }

  // Starts `fn` on a task of its own unless the server is closing. Tasks
  // that have finished are joined here, so the list holds live tasks only.
  bool spawn(std::function<void()> fn) {
    std::list<Task> done;
    {
      std::lock_guard lk(mu);
      if (closing) return false;
      for (auto it = tasks.begin(); it != tasks.end();) {
        // Taken before the splice, which moves `it` into `done`; stepping from `it` afterwards
        // would walk the wrong list.
        auto next = std::next(it);
        if (it->finished->load()) done.splice(done.end(), tasks, it);
        it = next;
      }
      auto finished = std::make_shared<std::atomic<bool>>(false);
      // `self` keeps the core alive while `fn` runs, which is why callers may capture a bare
      // `this`. It also requires the core to be owned by a shared_ptr.
      tasks.push_back(Task{std::jthread([self = shared_from_this(), fn = std::move(fn), finished] {
                             fn();
                             finished->store(true);
                           }),
                           finished});
    }
    return true;  // `done` joins its threads here, outside the lock
  }

  void log(FabricSessionEventLogEntry e) const {
    if (!logger) return;
    e.AcceptedBy = "quic";
    e.ObservedAt = Time::now();
    try {
      logger(e);
    } catch (...) {
      // A failing logger loses its record, never the stream's task.
    }
  }

  // Stops accepting and ends every connection; idempotent. Joins nothing.
  void shutdown() {
    if (closed.exchange(true)) return;
    cancel();
    std::list<quic::Connection> open;
    {
      // Setting the flag and copying the list in one critical section leaves no gap: a connection
      // is either in the copy and closed below, or its accept sees `closing` and closes it.
      std::lock_guard lk(mu);
      closing = true;
      open = conns;
    }
    for (quic::Connection& c : open) c.close(0, kAcceptStreamStopped);
    endpoint.close();
  }

  void join() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        auto next = std::next(it);
        // A thread cannot join itself, so when a handler closes the server its own task stays in
        // the list.
        if (it->thread.get_id() != std::this_thread::get_id()) all.splice(all.end(), tasks, it);
        it = next;
      }
    }
    all.clear();  // joins
  }

  // Runs until accepting fails or the server closes, then shuts the whole server down. `shutdown`
  // joins nothing, so this task can call it on itself.
  void acceptLoop() {
    for (;;) {
      auto conn = endpoint.accept(ctx);
      if (!conn) break;
      std::list<quic::Connection>::iterator entry;
      {
        std::lock_guard lk(mu);
        if (closing) {
          conn->close(0, kAcceptStreamStopped);
          break;
        }
        // List iterators survive insertions and removals elsewhere, so the connection's task can
        // keep `entry` and erase it later.
        entry = conns.insert(conns.end(), *conn);
      }
      if (!spawn([this, c = *conn, entry]() mutable { connectionLoop(c, entry); })) {
        // No task was started to remove the entry, so it is closed and removed here.
        conn->close(0, kAcceptStreamStopped);
        std::lock_guard lk(mu);
        conns.erase(entry);
      }
    }
    shutdown();
  }

  // `entry`: this connection's place in `conns`, removed when the task ends.
  void connectionLoop(quic::Connection conn, std::list<quic::Connection>::iterator entry) {
    for (;;) {
      auto stream = conn.accept_stream(ctx);
      if (!stream) break;
      if (!spawn([this, conn, s = *stream]() mutable { streamLoop(conn, s); })) break;
    }
    // Reached when no more streams can be accepted or spawned. Closing the connection also ends
    // the reads of stream tasks still running on it.
    conn.close(0, kAcceptStreamStopped);
    std::lock_guard lk(mu);
    conns.erase(entry);
  }

  // Serves one stream until a read or write fails, the session rejects a frame or the server ends.
  // Handlers run on this task, so a slow one delays later frames of the same stream but not those
  // of other streams.
  void streamLoop(quic::Connection conn, quic::Stream stream) {
    auto session = fabricproto::NewSession({});
    const std::string remote = conn.remote_addr();
    log({.Event = "fabric_session_quic_stream_opened", .RemoteAddr = remote});

    // Handler work ends with the server or with this request's stream.
    auto [hctx, hcancel] = with_cancel(ctx);
    CancelCallback streamDone = stream.context().on_done([c = hcancel] { c(); });

    QUICStreamIO io(stream);
    for (;;) {
      if (ctx.done()) break;
      auto frame = fabricproto::ReadFrame(io, quicFabricServerMaxFramePayload);
      if (!frame) break;
      // Both forward ids are tested before the session sees the frame, so these requests never
      // touch its state. A frame with such an id but another type still goes to the session.
      if (frame->Type == fabricproto::FrameData && frame->StreamID == ProductionForwardQUICStreamID) {
        answerProduction(hctx, io, *frame);
        continue;
      }
      if (frame->Type == fabricproto::FrameData && frame->StreamID == SyntheticForwardQUICStreamID) {
        answerSynthetic(hctx, io, *frame);
        continue;
      }
      auto handled = session->HandleFrame(std::move(*frame));
      if (!handled) {
        // This ends the whole connection, including its other streams, not just this one.
        conn.close(kSessionErrorCode, handled.error().message());
        break;
      }
      const fabricproto::SessionEvent& ev = handled->Event;
      if (!ev.Type.empty()) {
        log({.Event = "fabric_session_event",
             .SessionEvent = ev.Type,
             .StreamID = ev.StreamID,
             .Sequence = ev.Sequence,
             .TrafficClass = static_cast<std::uint8_t>(ev.TrafficClass),
             .RemoteAddr = remote});
      }
      if (handled->Reply && !fabricproto::WriteFrame(io, *handled->Reply)) break;
    }
    log({.Event = "fabric_session_quic_stream_closed", .RemoteAddr = remote});
    (void)stream.close_write();
    hcancel();
  }

  // Echoes the request's stream id and sequence so the caller can match the answer: a request with
  // sequence 7 is answered with sequence 7. The traffic class is fixed, whatever the request used.
  static void reply(QUICStreamIO& io, const fabricproto::Frame& request, Result<std::string> body) {
    if (!body) return;  // an answer that cannot be encoded is not sent
    fabricproto::Frame out{.Type = fabricproto::FrameData,
                           .Flags = 0,
                           .TrafficClass = fabricproto::TrafficClassReliable,
                           .StreamID = request.StreamID,
                           .Sequence = request.Sequence};
    out.Payload.assign(body->begin(), body->end());
    // A failed write shows up as the next read's error, which ends the task.
    (void)fabricproto::WriteFrame(io, out);
  }

  // Calls a forward handler; one that throws answers as an absent handler
  // would (`unavailable`), so it cannot take the stream's task down.
  template <class Handler, class Envelope>
  static auto callHandler(const Handler& handler, const Context& hctx, const Envelope& envelope,
                          const Error& unavailable) -> decltype(handler(hctx, envelope)) {
    try {
      return handler(hctx, envelope);
    } catch (...) {
      return fail(unavailable);
    }
  }

  // Decodes a forward request, calls `handler` (absent: `missing`'s text;
  // undecodable: `invalid`) and writes the one reply frame.
  template <class Envelope, class Response, class Handler>
  static void answer(const Context& hctx, QUICStreamIO& io, const fabricproto::Frame& request,
                     const Handler& handler, const Error& missing, std::string_view invalid) {
    Response resp;
    Envelope envelope;
    // The handler is tested first, so without one even an undecodable payload gets the `missing`
    // text.
    if (!handler) {
      resp.Error = missing.message();
    } else if (!json::unmarshal(payloadText(request.Payload), envelope, json::ParseOptions{.strict = true})) {
      resp.Error = std::string(invalid);
    } else if (auto out = callHandler(handler, hctx, envelope, missing); !out) {
      resp.Error = out.error().message();
    } else if constexpr (std::is_same_v<Response, quicProductionForwardResponse>) {
      // `out` belongs to the if chain and is still in scope here. The choice is made at compile
      // time because each response type has only one of the two fields.
      resp.Result = std::move(*out);
    } else {
      resp.Envelope = std::move(*out);
    }
    reply(io, request, json::marshal(resp));
  }

  void answerProduction(const Context& hctx, QUICStreamIO& io, const fabricproto::Frame& request) const {
    answer<ProductionEnvelope, quicProductionForwardResponse>(hctx, io, request, production,
                                                              ErrForwardRuntimeUnavailable,
                                                              "invalid production mesh envelope");
  }

  void answerSynthetic(const Context& hctx, QUICStreamIO& io, const fabricproto::Frame& request) const {
    answer<SyntheticEnvelope, quicSyntheticForwardResponse>(hctx, io, request, synthetic, ErrMeshRuntimeDisabled,
                                                            "invalid synthetic mesh envelope");
  }
};

// The running tasks hold the core, so dropping this handle alone would not stop them; closing
// does.
QUICFabricServer::~QUICFabricServer() { (void)Close(); }

std::optional<std::string> QUICFabricServer::Addr() const {
  if (!core_) return std::nullopt;
  return core_->addr;
}

// May be called again: the second shutdown does nothing and the join covers only tasks still
// listed.
Status QUICFabricServer::Close() {
  if (!core_) return ok();
  core_->shutdown();
  core_->join();
  return ok();
}

Result<std::shared_ptr<QUICFabricServer>> StartQUICFabricServer(const Context& ctx, QUICFabricServerConfig cfg) {
  if (cfg.ListenAddr.empty()) return fail("quic fabric listen addr is required");
  if (!cfg.TLSConfig || !cfg.TLSConfig->credentials) return fail("quic fabric tls config is required");
  quic::ServerTls tls = *cfg.TLSConfig;
  // Changes the local copy only; protocols listed by the caller are kept.
  if (tls.alpn.empty()) tls.alpn = {FabricQUICALPN};
  auto endpoint = quic::Listen(cfg.ListenAddr, tls, cfg.QUICConfig.value_or(quic::Config{}));
  if (!endpoint) return fail(endpoint.error());

  // Cancelling the caller's context ends the server, while `cancel` ends the server without
  // touching the caller's context.
  auto [sctx, cancel] = with_cancel(ctx);
  auto core = std::make_shared<QUICFabricServer::Core>(sctx, cancel, *endpoint);
  core->addr = endpoint->local_addr();
  core->logger = std::move(cfg.Logger);
  core->production = std::move(cfg.ProductionForwardHandler);
  core->synthetic = std::move(cfg.SyntheticForwardHandler);
  auto server = std::make_shared<QUICFabricServer>(core);
  // Comes last, since the accept loop and its tasks read the fields set above without a lock.
  core->spawn([c = core.get()] { c->acceptLoop(); });
  return server;
}

}  // namespace qim::mesh
