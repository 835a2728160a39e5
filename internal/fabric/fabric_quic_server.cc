#include "internal/fabric/fabric_quic_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_worker_pool.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/fabricproto/frame.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/record_fields.h"
#include "internal/fabric/fabric_transport.h"
#include "internal/platform/fair_share.h"
#include "internal/platform/quic/quic.h"

namespace qim::mesh {

namespace quic = platform::quic;

const Error ErrFabricConnectionTaskLimitReached =
    Error::sentinel("fabric connection task limit reached");

// The listener's stream credit bounds a peer's streams before the share of
// its connection does, and our transport's sessions on one connection stay
// under both, the tasks of sessions just closed included.
static_assert(quicFabricServerMaxStreamTasksPerConnection > defaultQUICFabricMaxStreamsPerConn);
static_assert(quicFabricServerStreamIdleTimeout > quicFabricServerFrameTimeout);

namespace {

constexpr std::string_view kAcceptStreamStopped = "accept stream stopped";
constexpr std::uint64_t kSessionErrorCode = 2;
// Application code of the reset that refuses a stream.
constexpr std::uint64_t kStreamRefusedCode = 0;
// Idle workers beyond one per core end after this long: short, so that the
// threads a burst (or a hostile peer) made go back to the process soon after.
constexpr std::chrono::seconds kIdleWorkerRetireAfter{2};

std::function<std::jthread(std::function<void()>)>& testStartThread() {
  static std::function<std::jthread(std::function<void()>)> start;
  return start;
}

std::atomic<std::chrono::nanoseconds::rep>& testFrameTimeout() {
  static std::atomic<std::chrono::nanoseconds::rep> timeout{0};
  return timeout;
}

// "10s", or "250ms" for a time-out that is not whole seconds.
std::string durationText(std::chrono::nanoseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The stream as the frame reader's byte source, with a deadline on frames:
// once a frame did not come whole with its first read, the rest must arrive
// within `timeout`. Frames that arrive in one read (a ping, an ack) touch no
// deadline. The read that waits for a frame's first bytes is bounded by the
// stream's per-read time limit (the idle time-out), set once per stream.
class frameDeadlineReader final : public fabricproto::ByteReader {
 public:
  // `waiting` is set while the stream waits for a frame's first bytes: its
  // task is then the first of its holder's to give way at the bound.
  frameDeadlineReader(quic::Stream& stream, QUICStreamIO& io, std::chrono::nanoseconds timeout,
                      std::atomic<bool>& waiting)
      : stream_(stream), io_(io), timeout_(timeout), waiting_(waiting) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (++reads_ == 2) {
      stream_.set_read_deadline(quic::Clock::now() + timeout_);
      armed_ = true;
    }
    if (reads_ > 1) return io_.read(buf);
    waiting_.store(true, std::memory_order_relaxed);
    auto got = io_.read(buf);
    waiting_.store(false, std::memory_order_relaxed);
    return got;
  }
  // Before the next frame: its first read waits without a deadline again.
  void nextFrame() {
    if (armed_) stream_.set_read_deadline(quic::kNoDeadline);
    armed_ = false;
    reads_ = 0;
  }
  // True when `err` ended the frame because its deadline passed.
  bool expired(const Error& err) const { return armed_ && is(err, quic::ErrDeadline); }
  // True when `err` came while waiting for a frame's first bytes: the
  // stream was idle for its per-read time limit.
  bool idle(const Error& err) const { return !armed_ && is(err, quic::ErrDeadline); }

 private:
  quic::Stream& stream_;
  QUICStreamIO& io_;
  std::chrono::nanoseconds timeout_;
  std::atomic<bool>& waiting_;
  int reads_ = 0;
  bool armed_ = false;
};

// `v`, or `fallback` for a limit left 0 (or negative).
std::size_t orDefault(std::size_t v, std::size_t fallback) { return v > 0 ? v : fallback; }
std::chrono::nanoseconds orDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds fallback) {
  return v > v.zero() ? v : fallback;
}

// Ends a context on every way out of a scope.
struct cancelOnExit {
  CancelFunc cancel;
  ~cancelOnExit() { cancel(); }
};

std::string_view payloadText(const std::vector<std::uint8_t>& p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// The answer bytes of one stream its peer may not have taken yet: an upper
// bound, kept without asking the stream, which is asked (and waited on) only
// once the bound passes quicFabricServerMaxUnackedAnswerBytes.
class answerBacklog {
 public:
  void wrote(const fabricproto::Frame& f) { bytes_ += fabricproto::HeaderSize + f.Payload.size(); }
  // Returns once the peer left at most the allowance untaken; ErrDeadline
  // when it did not within the stream's write time limit.
  Status drain(quic::Stream& stream) {
    if (bytes_ <= quicFabricServerMaxUnackedAnswerBytes) return ok();
    auto left = stream.wait_unacked(quicFabricServerMaxUnackedAnswerBytes);
    if (!left) return fail(left.error());
    bytes_ = *left;
    return ok();
  }

 private:
  std::size_t bytes_ = 0;
};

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
      .field_omitempty("error", e.Error)
      .field("observed_at", e.ObservedAt);
}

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
  Context ctx;
  CancelFunc cancel;
  quic::Endpoint endpoint;
  std::string addr;
  FabricSessionEventLogger logger;
  ProductionForwardHandlerFunc production;
  SyntheticForwardHandlerFunc synthetic;
  FabricSessionDataHandlerFunc sessionData;
  std::size_t maxStreams = quicFabricServerMaxStreamTasks;
  std::size_t maxStreamsPerConn = quicFabricServerMaxStreamTasksPerConnection;
  std::chrono::nanoseconds frameTimeout = quicFabricServerFrameTimeout;
  std::chrono::nanoseconds idleTimeout = quicFabricServerStreamIdleTimeout;
  std::chrono::nanoseconds answerTimeout = quicFabricServerAnswerWriteTimeout;

  std::mutex mu;
  bool closing = false;
  std::list<quic::Connection> conns;
  std::atomic<bool> closed{false};

  // Connection tasks wait in accept_stream, stream tasks in reads and
  // handlers: each holds a worker while it runs. The listener admits at most
  // max_connections connections and `taskShare` places the stream tasks, up
  // to maxStreams by fair share over holders and their connections (each
  // connection's own up to maxStreamsPerConn in its connTasks), so the pool,
  // bounded by their sum, never refuses a task for want of room. A
  // connection task that accepts a stream takes a stream slot, carries
  // itself on to another worker and serves the stream on its own thread: the
  // request reaches its task with one hand-off (loop to acceptor), the
  // acceptor's wake-up of a successor being off its path.
  fabricWorkerPool tasks;
  std::jthread acceptor;

  // A stream task's place: its stream, reset when the place must give way,
  // and whether it waits between frames (it then gives way first).
  struct taskPlace {
    quic::Stream stream;
    std::string remote;
    std::atomic<bool> waiting{false};
    taskPlace(quic::Stream s, std::string r) : stream(std::move(s)), remote(std::move(r)) {}
  };
  std::unique_ptr<platform::FairShare> taskShare;
  // Serialises admissions (a place's waiting mark is read into the share
  // just before it decides) and guards `places` and `known`.
  std::mutex placeMu;
  std::unordered_map<platform::FairShare::Place, std::shared_ptr<taskPlace>> places;
  // Holders of the node's mesh peers; empty: every client counts as one.
  std::unordered_set<std::string> known;
  std::atomic<std::uint64_t> nextConnID{1};

  // The stream tasks of one connection, shared by its connection and stream
  // tasks: a stream task may outlive the connection's task.
  struct connTasks {
    std::atomic<std::size_t> n{0};
    std::string remote;  // the peer's UDP address
    std::string holder;  // that address as fair share counts it
    std::uint64_t id = 0;
  };
  using connShare = std::shared_ptr<connTasks>;

  Core(Context c, CancelFunc cf, quic::Endpoint ep, fabricWorkerPoolOptions pool)
      : ctx(std::move(c)), cancel(std::move(cf)), endpoint(std::move(ep)), tasks(std::move(pool)) {}

  ~Core() {
    shutdown();
    if (acceptor.joinable() && acceptor.get_id() != std::this_thread::get_id()) acceptor.join();
  }

  void log(FabricSessionEventLogEntry e) const {
    if (!logger) return;
    try {
      e.AcceptedBy = "quic";
      e.ObservedAt = Time::now();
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
      std::lock_guard lk(mu);
      closing = true;
      open = conns;
    }
    for (quic::Connection& c : open) c.close(0, kAcceptStreamStopped);
    endpoint.close();
  }

  void join() {
    if (acceptor.joinable() && acceptor.get_id() != std::this_thread::get_id()) acceptor.join();
    tasks.Close();
  }

  bool isClosing() {
    std::lock_guard lk(mu);
    return closing;
  }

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
        entry = conns.insert(conns.end(), *conn);
      }
      Status started = tasks.Submit([self = shared_from_this(), c = *conn, entry] {
        auto share = std::make_shared<connTasks>();
        const std::string remote = c.remote_addr();
        share->remote = remote;
        share->holder = platform::HolderKeyOf(remote);
        share->id = self->nextConnID.fetch_add(1, std::memory_order_relaxed);
        self->connectionLoop(c, entry, remote, share);
      });
      if (!started) {
        // Refused: the peer learns it from the close, the operator from the log.
        const bool quiet = isClosing();
        conn->close(0, quiet ? std::string(kAcceptStreamStopped) : started.error().message());
        if (!quiet) {
          log({.Event = "fabric_session_quic_connection_refused",
               .RemoteAddr = conn->remote_addr(),
               .Error = started.error().message()});
        }
        std::lock_guard lk(mu);
        conns.erase(entry);
      }
    }
    shutdown();
  }

  // `entry`: this connection's place in `conns`, removed when the task ends.
  // Accepts streams until one can be served here (the task then goes on on
  // another worker) or accepting fails (the connection is then closed).
  // Streams already queued behind the accepted one (a burst) go to workers
  // as before, so a burst is not accepted one hand-over at a time; the last
  // of it is served here.
  void connectionLoop(quic::Connection conn, std::list<quic::Connection>::iterator entry,
                      const std::string& remote, const connShare& share) {
    bool handedOn = false;
    try {
      // Already ended: accepting with it takes only a stream that is queued.
      auto [queuedOnly, endQueued] = with_cancel(ctx);
      endQueued();
      for (;;) {
        auto stream = conn.accept_stream(ctx);
        if (!stream) break;
        for (auto next = conn.accept_stream(queuedOnly); next; next = conn.accept_stream(queuedOnly)) {
          if (auto st = startStreamTask(conn, *stream, remote, share); !st) {
            refuseStream(*stream, remote, st.error());
          }
          stream = std::move(next);
        }
        auto place = carryOn(conn, *stream, entry, remote, share);
        if (!place) {
          // No worker is idle to go on accepting (the pool is growing, or
          // every slot is taken): the stream gets a worker of its own, or
          // is refused, and this thread goes on accepting.
          if (auto st = startStreamTask(conn, *stream, remote, share); !st) {
            refuseStream(*stream, remote, st.error());
          }
          continue;
        }
        handedOn = true;
        streamSlot slot{*this, share, place->first};
        streamTask(conn, *stream, remote, *place->second);
        return;
      }
    } catch (...) {
      // Out of memory here ends this connection, not the process; once the
      // task went on elsewhere, the connection is that task's.
      if (handedOn) return;
    }
    conn.close(0, kAcceptStreamStopped);
    std::lock_guard lk(mu);
    conns.erase(entry);
  }

  // Gives back a stream slot, the server's and the connection's, when the
  // stream's task ends.
  struct streamSlot {
    Core& core;
    connShare share;
    platform::FairShare::Place place;
    ~streamSlot() { core.giveStreamSlot(*share, place); }
  };
  using slotTaken = std::pair<platform::FairShare::Place, std::shared_ptr<taskPlace>>;

  // Takes a stream slot of `share` and a place among the server's tasks for
  // `stream`: ErrFabricConnectionTaskLimitReached when the connection holds
  // its share, ErrFabricTaskLimitReached when every place is taken and the
  // stream's own holder runs the most. A place that gives way for it has its
  // stream reset.
  Result<slotTaken> takeStreamSlot(connTasks& share, const quic::Stream& stream) {
    // Only the connection's own task takes its slots, one at a time.
    if (share.n.fetch_add(1, std::memory_order_acq_rel) >= maxStreamsPerConn) {
      share.n.fetch_sub(1, std::memory_order_acq_rel);
      return fail(ErrFabricConnectionTaskLimitReached);
    }
    std::shared_ptr<taskPlace> victim;
    slotTaken taken;
    try {
      std::lock_guard lk(placeMu);
      const bool isKnown = known.empty() || known.contains(share.holder);
      platform::FairShare::Verdict v = taskShare->decide(share.holder, isKnown);
      // The holder that gives way: its streams waiting between frames first.
      for (platform::FairShare::Place p : v.candidates) {
        if (auto it = places.find(p); it != places.end())
          taskShare->set_idle(p, it->second->waiting.load(std::memory_order_relaxed));
      }
      platform::FairShare::Admission a = taskShare->admit(share.holder, share.id, isKnown);
      if (!a.admitted) {
        share.n.fetch_sub(1, std::memory_order_acq_rel);
        return fail(ErrFabricTaskLimitReached);
      }
      if (auto it = places.find(a.victim); a.victim && it != places.end()) victim = it->second;
      try {
        taken = {a.place, std::make_shared<taskPlace>(stream, share.remote)};
        places.emplace(a.place, taken.second);
      } catch (...) {
        taskShare->release(a.place);  // no entry could be made: nothing stays taken
        throw;
      }
    } catch (...) {
      share.n.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
    if (victim) giveWay(*victim);
    return taken;
  }

  void giveStreamSlot(connTasks& share, platform::FairShare::Place place) {
    share.n.fetch_sub(1, std::memory_order_acq_rel);
    {
      std::lock_guard lk(placeMu);
      places.erase(place);
    }
    taskShare->release(place);
  }

  // The task of a stream whose place went to another holder's: its stream
  // is reset, so the task ends and gives the place back.
  void giveWay(taskPlace& victim) {
    victim.stream.cancel_read(kStreamRefusedCode);
    victim.stream.cancel_write(kStreamRefusedCode);
    if (isClosing()) return;
    log({.Event = "fabric_session_quic_stream_reset",
         .RemoteAddr = victim.remote,
         .Error = "fabric stream tasks at capacity: the task went to another address"});
  }

  // Runs `task` (given its slot) on a worker (an idle one only, with
  // `idleOnly`) holding a stream slot taken here; on an error (every slot
  // taken, the connection's share taken, no idle worker, the pool closed, a
  // thread that cannot be made) nothing is held.
  Result<slotTaken> submitWithSlot(connTasks& share, const quic::Stream& stream,
                                   const std::function<std::function<void()>(slotTaken)>& task,
                                   bool idleOnly = false) {
    auto slot = takeStreamSlot(share, stream);
    if (!slot) return fail(slot.error());
    Status started = idleOnly ? tasks.SubmitToIdle(task(*slot)) : tasks.Submit(task(*slot));
    if (!started) {
      giveStreamSlot(share, slot->first);
      return fail(started.error());
    }
    return slot;
  }

  // Serves `stream` on a worker of its own.
  Status startStreamTask(const quic::Connection& conn, const quic::Stream& stream,
                         const std::string& remote, const connShare& share) {
    auto started = submitWithSlot(*share, stream, [&](slotTaken slot) -> std::function<void()> {
      return [self = shared_from_this(), conn, stream, remote, share, slot] {
        streamSlot held{*self, share, slot.first};
        self->streamTask(conn, stream, remote, *slot.second);
      };
    });
    if (!started) return fail(started.error());
    return ok();
  }

  // Takes a stream slot for the stream the calling thread is about to serve
  // and hands this connection's task to an idle worker. Only an idle one:
  // waiting for a new thread to start before the next stream can be
  // accepted would serialise a growing pool's thread starts.
  Result<slotTaken> carryOn(const quic::Connection& conn, const quic::Stream& stream,
                            std::list<quic::Connection>::iterator entry, const std::string& remote,
                            const connShare& share) {
    return submitWithSlot(
        *share, stream,
        [&](slotTaken) -> std::function<void()> {
          return [self = shared_from_this(), conn, entry, remote, share] {
            self->connectionLoop(conn, entry, remote, share);
          };
        },
        true);
  }

  // Resets a stream no task could be started for (the bound of stream tasks
  // or the connection's share is reached, or a thread could not be made) and
  // logs why.
  void refuseStream(quic::Stream& stream, const std::string& remote, const Error& why) {
    reset(stream);
    if (isClosing()) return;
    log({.Event = "fabric_session_quic_stream_refused",
         .RemoteAddr = remote,
         .Error = why.message()});
  }

  // Both directions of `stream` reset, with the refusal code.
  static void reset(quic::Stream& stream) {
    stream.cancel_read(kStreamRefusedCode);
    stream.cancel_write(kStreamRefusedCode);
  }

  void streamTask(quic::Connection conn, quic::Stream stream, const std::string& remote,
                  taskPlace& place) {
    log({.Event = "fabric_session_quic_stream_opened", .RemoteAddr = remote});
    try {
      serveStream(conn, stream, remote, place);
    } catch (...) {
      // Whatever failed (an allocation, say), this stream ends; the others go on.
      reset(stream);
    }
    log({.Event = "fabric_session_quic_stream_closed", .RemoteAddr = remote});
    (void)stream.close_write();
  }

  // What serving one stream keeps between its frames.
  struct streamServing {
    streamServing(quic::Connection& c, quic::Stream& s, const std::string& r, Context h,
                  std::chrono::nanoseconds frameTimeout, std::atomic<bool>& waiting)
        : conn(c),
          stream(s),
          remote(r),
          hctx(std::move(h)),
          io(s),
          frames(s, io, frameTimeout, waiting),
          session(fabricproto::NewSession({})) {}
    quic::Connection& conn;
    quic::Stream& stream;
    const std::string& remote;
    Context hctx;  // handler work: ends with the server or with this stream
    QUICStreamIO io;
    frameDeadlineReader frames;
    answerBacklog untaken;
    std::unique_ptr<fabricproto::Session> session;
  };

  void serveStream(quic::Connection& conn, quic::Stream& stream, const std::string& remote,
                   taskPlace& place) {
    auto [hctx, hcancel] = with_cancel(ctx);
    cancelOnExit endHandlers{hcancel};
    // What the handlers send on toward a next hop counts for this peer.
    FabricUpstreamScope upstream(platform::HolderKeyOf(remote));
    CancelCallback streamDone = stream.context().on_done([c = hcancel] { c(); });

    // Set once here rather than before every read and answer: each would
    // take the endpoint's lock.
    stream.set_read_timeout(idleTimeout);
    stream.set_write_timeout(answerTimeout);
    streamServing sv(conn, stream, remote, hctx, frameTimeout, place.waiting);
    while (!ctx.done()) {
      // No next request while the peer leaves the answers to the last ones
      // untaken: it cannot make the stream hold more than the allowance.
      if (!answered(stream, remote, sv.untaken.drain(stream))) break;
      auto frame = nextFrame(sv);
      if (!frame || !serveFrame(sv, std::move(*frame))) break;
    }
  }

  // The stream's next frame; none when it ended, or was reset for a frame
  // that did not come whole in time or for a stream left idle.
  std::optional<fabricproto::Frame> nextFrame(streamServing& sv) {
    auto frame = fabricproto::ReadFrame(sv.frames, quicFabricServerMaxFramePayload);
    if (!frame) {
      if (sv.frames.expired(frame.error())) {
        resetStream(sv.stream, sv.remote,
                    fmt::format("fabric frame not complete within {}", durationText(frameTimeout)));
      } else if (sv.frames.idle(frame.error())) {
        resetStream(sv.stream, sv.remote,
                    fmt::format("fabric stream idle for {}", durationText(idleTimeout)));
      }
      return std::nullopt;
    }
    sv.frames.nextFrame();
    return std::move(*frame);
  }

  // Answers a forward request, or hands any other frame to the stream's
  // session; false when the stream must end.
  bool serveFrame(streamServing& sv, fabricproto::Frame frame) {
    if (frame.Type == fabricproto::FrameData && frame.StreamID == ProductionForwardQUICStreamID)
      return answered(sv.stream, sv.remote, answerProduction(sv.hctx, sv.io, frame, sv.untaken));
    if (frame.Type == fabricproto::FrameData && frame.StreamID == SyntheticForwardQUICStreamID)
      return answered(sv.stream, sv.remote, answerSynthetic(sv.hctx, sv.io, frame, sv.untaken));
    return serveSessionFrame(sv, std::move(frame));
  }

  // A session frame: its event logged, its reply written, its data handed
  // on. A session error closes the whole connection.
  bool serveSessionFrame(streamServing& sv, fabricproto::Frame frame) {
    auto handled = sv.session->HandleFrame(std::move(frame));
    if (!handled) {
      sv.conn.close(kSessionErrorCode, handled.error().message());
      return false;
    }
    fabricproto::SessionEvent& ev = handled->Event;
    if (!ev.Type.empty()) {
      log({.Event = "fabric_session_event",
           .SessionEvent = ev.Type,
           .StreamID = ev.StreamID,
           .Sequence = ev.Sequence,
           .TrafficClass = static_cast<std::uint8_t>(ev.TrafficClass),
           .RemoteAddr = sv.remote});
    }
    if (handled->Reply) {
      sv.untaken.wrote(*handled->Reply);
      Status wrote = fabricproto::WriteFrame(sv.io, *handled->Reply);
      if (!wrote) {
        (void)answered(sv.stream, sv.remote, wrote);
        return false;
      }
    }
    if (sessionData && ev.Type == fabricproto::SessionEventData) deliverSessionData(sv.hctx, ev);
    return true;
  }

  // Resets a stream whose peer stopped inside a frame, left it idle or does
  // not take its answers, so its task ends, and says so once.
  void resetStream(quic::Stream& stream, const std::string& remote, std::string why) {
    reset(stream);
    if (isClosing()) return;
    log({.Event = "fabric_session_quic_stream_reset",
         .RemoteAddr = remote,
         .Error = std::move(why)});
  }

  // False when the stream must end after writing an answer: the peer did not
  // take it in time (the stream is then reset). Any other write error shows
  // up as the next read's, which ends the task.
  bool answered(quic::Stream& stream, const std::string& remote, const Status& wrote) {
    if (wrote || !is(wrote.error(), quic::ErrDeadline)) return true;
    resetStream(stream, remote,
                fmt::format("fabric answer not read within {}", durationText(answerTimeout)));
    return false;
  }

  // The acknowledged data of a session stream, to the installed handler; one
  // that throws loses that frame only.
  void deliverSessionData(const Context& hctx, fabricproto::SessionEvent& ev) const {
    try {
      sessionData(hctx, fabricproto::Frame{.Type = fabricproto::FrameData,
                                           .TrafficClass = ev.TrafficClass,
                                           .StreamID = ev.StreamID,
                                           .Sequence = ev.Sequence,
                                           .Payload = std::move(ev.Payload)});
    } catch (...) {
    }
  }

  static Status reply(QUICStreamIO& io, const fabricproto::Frame& request, Result<std::string> body,
                      answerBacklog& untaken) {
    if (!body) return ok();  // an answer that cannot be encoded is not sent
    fabricproto::Frame out{.Type = fabricproto::FrameData,
                           .Flags = 0,
                           .TrafficClass = fabricproto::TrafficClassReliable,
                           .StreamID = request.StreamID,
                           .Sequence = request.Sequence};
    out.Payload.assign(body->begin(), body->end());
    untaken.wrote(out);
    return fabricproto::WriteFrame(io, out);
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
  // undecodable: `invalid`) and writes the one reply frame; the write's error.
  template <class Envelope, class Response, class Handler>
  static Status answer(const Context& hctx, QUICStreamIO& io, const fabricproto::Frame& request,
                       answerBacklog& untaken, const Handler& handler, const Error& missing,
                       std::string_view invalid) {
    Response resp;
    Envelope envelope;
    if (!handler) {
      resp.Error = missing.message();
    } else if (!json::unmarshal(payloadText(request.Payload), envelope, json::ParseOptions{.strict = true})) {
      resp.Error = std::string(invalid);
    } else if (auto out = callHandler(handler, hctx, envelope, missing); !out) {
      resp.Error = out.error().message();
    } else if constexpr (std::is_same_v<Response, quicProductionForwardResponse>) {
      resp.Result = std::move(*out);
    } else {
      resp.Envelope = std::move(*out);
    }
    return reply(io, request, json::marshal(resp), untaken);
  }

  Status answerProduction(const Context& hctx, QUICStreamIO& io, const fabricproto::Frame& request,
                          answerBacklog& untaken) const {
    return answer<ProductionEnvelope, quicProductionForwardResponse>(
        hctx, io, request, untaken, production, ErrForwardRuntimeUnavailable,
        "invalid production mesh envelope");
  }

  Status answerSynthetic(const Context& hctx, QUICStreamIO& io, const fabricproto::Frame& request,
                         answerBacklog& untaken) const {
    return answer<SyntheticEnvelope, quicSyntheticForwardResponse>(
        hctx, io, request, untaken, synthetic, ErrMeshRuntimeDisabled,
        "invalid synthetic mesh envelope");
  }
};

QUICFabricServer::~QUICFabricServer() { (void)Close(); }

std::optional<std::string> QUICFabricServer::Addr() const {
  if (!core_) return std::nullopt;
  return core_->addr;
}

void QUICFabricServer::SetKnownPeers(const std::vector<std::string>& addresses) {
  if (!core_) return;
  core_->endpoint.set_known_peers(addresses);
  auto holders = platform::KnownHolders(addresses);
  std::lock_guard lk(core_->placeMu);
  core_->known = std::move(holders);
}

Status QUICFabricServer::Close() {
  if (!core_) return ok();
  core_->shutdown();
  core_->join();
  return ok();
}

void QUICFabricServer::SetFrameTimeoutForTest(std::chrono::nanoseconds timeout) {
  testFrameTimeout() = timeout.count();
}

void QUICFabricServer::SetStartThreadForTest(
    std::function<std::jthread(std::function<void()>)> start) {
  testStartThread() = std::move(start);
}

Result<std::shared_ptr<QUICFabricServer>> StartQUICFabricServer(const Context& ctx, QUICFabricServerConfig cfg) {
  if (cfg.ListenAddr.empty()) return fail("quic fabric listen addr is required");
  if (!cfg.TLSConfig || !cfg.TLSConfig->credentials) return fail("quic fabric tls config is required");
  quic::ServerTls tls = *cfg.TLSConfig;
  if (tls.alpn.empty()) tls.alpn = {FabricQUICALPN};
  auto endpoint = quic::Listen(cfg.ListenAddr, tls, cfg.QUICConfig.value_or(quic::Config{}));
  if (!endpoint) return fail(endpoint.error());

  auto [sctx, cancel] = with_cancel(ctx);
  const quic::Config qcfg = cfg.QUICConfig.value_or(quic::Config{});
  auto core = std::make_shared<QUICFabricServer::Core>(
      sctx, cancel, *endpoint,
      fabricWorkerPoolOptions{
          .MaxWorkers = std::max<std::size_t>(qcfg.max_connections, 1) +
                        orDefault(cfg.Limits.MaxStreamTasks, quicFabricServerMaxStreamTasks),
          .KeepIdle = std::max(1u, std::thread::hardware_concurrency()),
          .RetireAfter = kIdleWorkerRetireAfter,
          .StartThread = testStartThread()});
  core->addr = endpoint->local_addr();
  core->logger = std::move(cfg.Logger);
  core->production = std::move(cfg.ProductionForwardHandler);
  core->synthetic = std::move(cfg.SyntheticForwardHandler);
  core->sessionData = std::move(cfg.SessionDataHandler);
  const QUICFabricServerLimits& limits = cfg.Limits;
  core->maxStreams = orDefault(limits.MaxStreamTasks, quicFabricServerMaxStreamTasks);
  core->maxStreamsPerConn =
      orDefault(limits.MaxStreamTasksPerConnection,
                static_cast<std::size_t>(std::max<std::uint64_t>(qcfg.max_incoming_streams, 1)));
  core->taskShare = std::make_unique<platform::FairShare>(platform::FairShareOptions{
      .capacity = core->maxStreams,
      .reserve = core->maxStreams / quicFabricServerKnownPeerTaskReserveDivisor});
  core->frameTimeout = orDefault(limits.FrameTimeout, quicFabricServerFrameTimeout);
  core->idleTimeout = orDefault(limits.StreamIdleTimeout, quicFabricServerStreamIdleTimeout);
  core->answerTimeout = orDefault(limits.AnswerWriteTimeout, quicFabricServerAnswerWriteTimeout);
  if (const auto t = std::chrono::nanoseconds(testFrameTimeout().load()); t > t.zero()) {
    core->frameTimeout = t;
  }
  try {
    core->acceptor = std::jthread([c = core.get()] { c->acceptLoop(); });
  } catch (const std::exception& e) {
    return fail(errorf("start quic fabric server: {}", e.what()));
  }
  return std::make_shared<QUICFabricServer>(core);
}

}  // namespace qim::mesh
