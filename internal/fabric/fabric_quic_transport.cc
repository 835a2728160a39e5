#include "internal/fabric/fabric_quic_transport.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <limits>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "internal/fabric/fabric_route_planner.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/platform/backoff.h"
#include "internal/platform/fair_share.h"
#include "internal/platform/json.h"
#include "internal/platform/quic/quic.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace quic = platform::quic;
using fabricproto::Frame;

const Error errQUICFabricStreamLimitReached = Error::sentinel("quic fabric stream limit reached");

namespace {

const Error errQUICFabricSessionClosed = Error::sentinel("quic fabric session is closed");
const Error errQUICFabricEndpointRequired = Error::sentinel("quic fabric endpoint is required");
const Error errQUICFabricConnNotCached = Error::sentinel("quic fabric connection is not cached");

constexpr std::int64_t kDefaultMaxPayload = 1048576;
constexpr std::int64_t kDefaultInboundBuffer = 64;
constexpr std::int64_t kDefaultErrorBuffer = 8;
// Retries after a capacity refusal wait 20 ms, doubling up to 1 s, jittered.
constexpr std::chrono::milliseconds kCapacityRetryBase{20};
constexpr std::chrono::seconds kCapacityRetryMax{1};
// A session waits this long for a slot on a connection that carries its
// limit: a burst is queued, a pool held full for longer is refused.
constexpr std::chrono::milliseconds kStreamSlotWait{2000};
// The slot wait ends this long before the caller's deadline, so a caller
// whose time is up while the pool is full hears capacity, not a deadline.
constexpr std::chrono::milliseconds kStreamSlotWaitMargin{10};
// A new stream waits this long for the peer's stream credit when the
// session's target sets no time-out of its own.
constexpr std::chrono::seconds kDefaultStreamCreditWait{10};

bool starts_with_quic_scheme(std::string_view s) {
  constexpr std::string_view p = "quic://";
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  }
  return true;
}

void sat_inc(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}


// Identity of one dialled connection: a session releases its slot only on
// the connection that granted it, never on a replacement under the same key.
struct ConnHolder {
  explicit ConnHolder(quic::Connection c) : conn(std::move(c)) {}
  quic::Connection conn;
};

// The session slots of one pooled connection, shared by the upstreams they
// are opened for (FabricUpstreamScope): a relay's forwards toward one next
// hop for many senders. Below the bound every upstream gets a slot; at it
// a newcomer under its share takes one from the upstream holding the most,
// whose session gives way (it ends with errQUICFabricStreamLimitReached).
struct SessionSlots {
  using Place = platform::FairShare::Place;
  explicit SessionSlots(std::size_t capacity) : places({.capacity = capacity}) {}

  // A session that must give way is told at once when it is attached, or
  // when it attaches (it may be named before its stream is open).
  void name(Place victim) {
    std::function<void()> tell;
    {
      std::lock_guard lk(mu);
      if (auto it = sessions.find(victim); it != sessions.end()) {
        tell = std::move(it->second);
        sessions.erase(it);
      } else if (places.giving_way(victim)) {
        // Not attached yet. One released meanwhile is gone: nothing to keep.
        named.insert(victim);
      }
    }
    if (tell) tell();
  }
  void attach(Place place, std::function<void()> giveWay) {
    {
      std::lock_guard lk(mu);
      if (!named.erase(place)) {
        sessions[place] = std::move(giveWay);
        return;
      }
    }
    giveWay();
  }
  void release(Place place) {
    // Under mu, so that name() never keeps a place released meanwhile.
    std::lock_guard lk(mu);
    sessions.erase(place);
    named.erase(place);
    places.release(place);
  }

  platform::FairShare places;
  std::mutex mu;
  std::unordered_map<Place, std::function<void()>> sessions;  // attached, not named
  std::unordered_set<Place> named;  // named before they attached
};

// A session's slot: none for an unpooled connection.
struct SessionSlot {
  std::shared_ptr<SessionSlots> slots;
  SessionSlots::Place place = 0;
};

}  // namespace

struct QUICFabricTransport::Core {
  struct Entry {
    std::shared_ptr<ConnHolder> conn;
    WallClock::time_point last_used{};
    std::int64_t active = 0;  // sessions holding a slot, those giving way too
    std::shared_ptr<SessionSlots> slots;
  };

  std::optional<quic::Config> config;
  mutable std::mutex mu;
  std::map<std::string, Entry> pool;
  QUICFabricTransportStats stats;
  std::chrono::nanoseconds idle_ttl{defaultQUICFabricConnIdleTTL};
  int max_streams = defaultQUICFabricMaxStreamsPerConn;
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  std::function<void()> after_dial_hook;
  std::function<void()> before_session_hook;

  std::mutex endpoint_mu;
  std::optional<quic::Endpoint> endpoint;

  // The last user (the transport handle or a session) is gone.
  ~Core() {
    for (auto& [key, e] : pool) {
      if (e.conn) e.conn->conn.close(0, "closed");
    }
  }

  std::chrono::nanoseconds effective_ttl_locked() const {
    return idle_ttl.count() > 0 ? idle_ttl : std::chrono::nanoseconds(defaultQUICFabricConnIdleTTL);
  }
  int effective_max_locked() const {
    return max_streams > 0 ? max_streams : defaultQUICFabricMaxStreamsPerConn;
  }

  // Every connection of this transport shares one client endpoint (one UDP
  // socket and loop thread), demultiplexed by connection id.
  Result<quic::Connection> dial(const Context& ctx, const std::string& addr,
                                const quic::ClientTls& tls) {
    quic::Endpoint ep{nullptr};
    {
      std::lock_guard lk(endpoint_mu);
      if (!endpoint) {
        auto made = quic::Endpoint::client(config.value_or(quic::Config{}));
        if (!made) return fail(made.error());
        endpoint.emplace(std::move(*made));
      }
      ep = *endpoint;
    }
    return ep.dial(ctx, addr, tls, config);
  }

  void prune_idle_locked(WallClock::time_point t) {
    auto ttl = effective_ttl_locked();
    for (auto it = pool.begin(); it != pool.end();) {
      Entry& e = it->second;
      if (!e.conn) {
        it = pool.erase(it);
        continue;
      }
      if (e.last_used != WallClock::time_point{} && t - e.last_used > ttl && e.active <= 0) {
        e.conn->conn.close(0, "idle");
        sat_inc(stats.IdleEvicted);
        it = pool.erase(it);
        continue;
      }
      ++it;
    }
  }

  // Takes a session slot on the pooled `conn` for the calling task's
  // upstream. When every slot is taken it waits briefly (kStreamSlotWait,
  // within the caller's time) for one, waiting upstreams served fewest
  // first, so a burst of sends is queued rather than refused; past the wait
  // the upstream holding the most gives one up, or, when that is the
  // caller's own, the caller is refused.
  Result<SessionSlot> reserve(const Context& ctx, const std::string& key,
                              const std::shared_ptr<ConnHolder>& conn) {
    if (key.empty()) return SessionSlot{};
    std::shared_ptr<SessionSlots> slots;
    {
      std::lock_guard lk(mu);
      auto it = pool.find(key);
      if (it == pool.end() || it->second.conn != conn) return fail(errQUICFabricConnNotCached);
      slots = it->second.slots;
    }
    auto wait = kStreamSlotWait;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *d - Context::Clock::now()) - kStreamSlotWaitMargin;
      wait = std::clamp(left, std::chrono::milliseconds{0}, wait);
    }
    auto got = slots->places.acquire(ctx, FabricUpstreamScope::holder(), wait);
    if (!got) {
      if (!is(got.error(), platform::ErrAtCapacity)) return fail(got.error());
      std::lock_guard lk(mu);
      sat_inc(stats.StreamLimitRejects);
      return fail(errQUICFabricStreamLimitReached);
    }
    if (got->victim) slots->name(got->victim);
    SessionSlot slot{slots, got->place};
    std::lock_guard lk(mu);
    auto it = pool.find(key);
    if (it == pool.end() || it->second.conn != conn) {
      slots->release(slot.place);
      return fail(errQUICFabricConnNotCached);
    }
    it->second.active++;
    it->second.last_used = now();
    sat_inc(stats.StreamOpens);
    return slot;
  }

  void release(const std::string& key, const std::shared_ptr<ConnHolder>& conn,
               const SessionSlot& slot) {
    if (key.empty()) return;
    if (slot.slots) slot.slots->release(slot.place);
    std::lock_guard lk(mu);
    auto it = pool.find(key);
    if (it != pool.end() && it->second.conn == conn) {
      if (it->second.active > 0) it->second.active--;
      it->second.last_used = now();
    }
    sat_inc(stats.StreamCloses);
  }

  // Drops the entry when it still holds this very connection. A connection
  // left with no sessions is closed so that it cannot leak.
  void evict(const std::string& key, const std::shared_ptr<ConnHolder>& conn) {
    if (key.empty()) return;
    std::shared_ptr<ConnHolder> to_close;
    {
      std::lock_guard lk(mu);
      auto it = pool.find(key);
      if (it == pool.end() || it->second.conn != conn) return;
      if (it->second.active <= 0) to_close = it->second.conn;
      pool.erase(it);
      sat_inc(stats.ClosedEvicted);
    }
    if (to_close) to_close->conn.close(0, "closed");
  }

  struct Got {
    std::shared_ptr<ConnHolder> conn;
    std::string key;
  };

  // One dial under way for a pool key. Every other caller for that key
  // waits for it (within its own deadline) and takes its connection or its
  // error, so a burst of first sends makes one handshake, not one each.
  struct Flight {
    bool done = false;
    std::shared_ptr<ConnHolder> conn;  // set when the dial worked
    std::optional<Error> err;          // set when it failed
    // The dialler's own context ended the dial: a waiter with time left
    // dials again rather than take that error as its own.
    bool dialler_gave_up = false;
    // Its waiters: a dial's end wakes those of its own key only.
    std::condition_variable_any cv;
  };
  std::map<std::string, std::shared_ptr<Flight>> flights;  // under mu

  // A pooled connection for `key` that has not ended; prunes idle ones and
  // drops an ended one. Runs under mu.
  std::shared_ptr<ConnHolder> pooled_locked(const std::string& key) {
    auto t = now();
    prune_idle_locked(t);
    auto it = pool.find(key);
    if (it == pool.end()) return nullptr;
    if (it->second.conn->conn.ended()) {
      pool.erase(it);
      sat_inc(stats.ClosedEvicted);
      return nullptr;
    }
    it->second.last_used = t;
    sat_inc(stats.Reuses);
    return it->second.conn;
  }

  // How long a caller keeps trying after capacity refusals: its deadline,
  // or one handshake time-out when it has none.
  Context::Clock::time_point retry_until(const Context& ctx, Context::Clock::time_point start) const {
    if (auto d = ctx.deadline()) return *d;
    return start + std::chrono::duration_cast<Context::Clock::duration>(
                       config.value_or(quic::Config{}).handshake_timeout);
  }

  // After a capacity refusal: waits the next backoff step, false when the
  // caller's time is up before it ends.
  static bool back_off(const Context& ctx, std::int64_t& refusals,
                       Context::Clock::time_point until) {
    auto wait = jitteredBackoff(kCapacityRetryBase, kCapacityRetryMax, refusals++);
    if (Context::Clock::now() + wait >= until) return false;
    return ctx.sleep_for(wait);
  }

  // Dials `key` as the one dialler of its flight and hands the outcome to
  // everyone waiting on it.
  Result<std::shared_ptr<ConnHolder>> dial_for_flight(const Context& ctx, const std::string& key,
                                                      const std::shared_ptr<Flight>& flight,
                                                      const FabricTransportTarget& target,
                                                      const quic::ClientTls& tls) {
    Result<quic::Connection> dialled = fail("quic fabric dial not started");
    try {
      dialled = dial(ctx, target.Endpoint, tls);
      if (dialled && after_dial_hook) after_dial_hook();
    } catch (...) {
      finish_flight(key, flight, nullptr, Error("quic fabric dial failed"), ctx.done());
      throw;
    }
    if (!dialled) {
      finish_flight(key, flight, nullptr, dialled.error(), ctx.done());
      return fail(dialled.error());
    }
    auto fresh = std::make_shared<ConnHolder>(std::move(*dialled));
    finish_flight(key, flight, fresh, std::nullopt, false);
    return fresh;
  }

  void finish_flight(const std::string& key, const std::shared_ptr<Flight>& flight,
                     std::shared_ptr<ConnHolder> conn, std::optional<Error> err, bool gave_up) {
    {
      std::lock_guard lk(mu);
      if (auto it = flights.find(key); it != flights.end() && it->second == flight) flights.erase(it);
      if (conn) {
        pool[key] = Entry{conn, now(), 0,
                          std::make_shared<SessionSlots>(
                              static_cast<std::size_t>(effective_max_locked()))};
        sat_inc(stats.Opens);
      } else {
        sat_inc(stats.OpenFailures);
      }
      flight->done = true;
      flight->conn = std::move(conn);
      flight->err = std::move(err);
      flight->dialler_gave_up = gave_up;
    }
    flight->cv.notify_all();
  }

  Result<Got> connect_conn(const Context& ctx, const FabricTransportTarget& target,
                           const quic::ClientTls& tls) {
    const std::string key = quicFabricConnKey(target);
    const auto until = retry_until(ctx, Context::Clock::now());
    std::int64_t refusals = 0;
    std::optional<Error> refused;  // the last refusal for capacity
    for (;;) {
      Result<std::shared_ptr<ConnHolder>> got = fail("quic fabric dial not started");
      if (key.empty()) {
        auto c = dial(ctx, target.Endpoint, tls);
        if (c) return Got{std::make_shared<ConnHolder>(std::move(*c)), ""};
        got = fail(c.error());
      } else {
        std::shared_ptr<Flight> flight;
        bool dialler = false;
        {
          std::unique_lock lk(mu);
          if (auto c = pooled_locked(key)) return Got{c, key};
          auto& slot = flights[key];
          if (!slot) {
            slot = std::make_shared<Flight>();
            dialler = true;
          }
          flight = slot;
          if (!dialler) {
            if (!ctx.wait(flight->cv, lk, [&] { return flight->done; })) {
              return fail(refused ? *refused : ctx.err().value_or(ErrDeadlineExceeded));
            }
            if (flight->conn && !flight->conn->conn.ended()) {
              if (auto it = pool.find(key); it != pool.end() && it->second.conn == flight->conn) {
                it->second.last_used = now();
              }
              sat_inc(stats.Reuses);
              return Got{flight->conn, key};
            }
            if (flight->conn || (flight->dialler_gave_up && !ctx.done())) continue;
            got = fail(*flight->err);
          }
        }
        if (dialler) {
          got = dial_for_flight(ctx, key, flight, target, tls);
          if (got) return Got{*got, key};
        }
      }
      // A listener at capacity is busy, not broken: come back after a while,
      // within the caller's time. A retry the caller's time cut short says
      // no more than the refusal before it.
      if (!isFabricCapacityRefusal(got.error())) {
        if (refused && ctx.done()) return fail(*refused);
        return fail(got.error());
      }
      refused = got.error();
      if (!back_off(ctx, refusals, until)) return fail(*refused);
    }
  }
};

namespace {

// One fabric session on one QUIC stream. Frames are read on the threads that
// wait for them: a waiter that finds nothing queued and nobody reading reads
// the stream's next frame itself, so a session costs no thread of its own and
// a reply reaches its waiter without a hand-off. Frames read for someone else
// (a waiter on the error queue reads the frames ahead of an error) are
// queued, up to the frame queue's capacity; while it is full nothing more is
// read, which is the back-pressure a slow consumer applies.
class quicFabricSession final : public FabricTransportSession {
 public:
  quicFabricSession(std::shared_ptr<ConnHolder> conn, quic::Stream stream,
                    const FabricTransportTarget& target,
                    std::shared_ptr<QUICFabricTransport::Core> transport, std::string key,
                    SessionSlot slot)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        transport_(std::move(transport)),
        key_(std::move(key)),
        slot_(std::move(slot)),
        closeConn_(key_.empty()),
        timeout_(target.Timeout),
        frameCap_(static_cast<std::size_t>(target.InboundBuffer > 0 ? target.InboundBuffer
                                                                    : kDefaultInboundBuffer)),
        errorCap_(static_cast<std::size_t>(target.ErrorBuffer > 0 ? target.ErrorBuffer
                                                                  : kDefaultErrorBuffer)),
        reader_(target.MaxPayload > 0 ? target.MaxPayload : kDefaultMaxPayload) {}
  ~quicFabricSession() override { (void)Close(); }

  Status Close() override {
    if (closed_.exchange(true)) return ok();
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    // Wakes a waiter blocked in a read; it reports the stop as the session's
    // error. Both halves end in one packet.
    Status st = stream_.close(0);
    if (gaveWay_.load()) st = ok();  // its stream was reset on purpose
    if (transport_) transport_->release(key_, conn_, slot_);
    if (closeConn_) conn_->conn.close(0, "closed");
    return st;
  }

  // Its slot went to another upstream's session: the stream is reset both
  // ways at once (the peer's task for it ends, its credit comes back, a
  // read or write under way fails), and the session's error is the pool's
  // refusal for capacity.
  void giveWay() {
    gaveWay_.store(true);
    stream_.cancel_read(0);
    stream_.cancel_write(0);
  }

  FabricReceiveQueue<Error>& Errors() override { return errorsView_; }
  FabricReceiveQueue<Frame>& Frames() override { return framesView_; }

  Result<Frame> Receive(const Context& ctx) override {
    Got got = receive(ctx, Want::kEither);
    if (auto* f = std::get_if<Frame>(&got)) return std::move(*f);
    if (auto* e = std::get_if<Error>(&got)) return fail(std::move(*e));
    return fail(contextError(ctx));
  }

  Status Send(const Context& ctx, const Frame& frame) override {
    if (gaveWay_.load()) return fail(errQUICFabricStreamLimitReached);
    if (closed_.load()) return fail(errQUICFabricSessionClosed);
    std::lock_guard lk(writeMu_);
    if (auto d = ctx.deadline()) {
      stream_.set_write_deadline(*d);
    } else if (timeout_.count() > 0) {
      stream_.set_write_deadline(quic::Clock::now() + timeout_);
    }
    QUICStreamIO io(stream_);
    Status st = fabricproto::WriteFrame(io, frame);
    if (!st && gaveWay_.load()) return fail(errQUICFabricStreamLimitReached);
    return st;
  }

 private:
  enum class Want { kFrame, kError, kEither };
  // A frame, an error, or nothing (the caller's context ended first).
  using Got = std::variant<std::monostate, Frame, Error>;

  template <class T, Want W>
  class View final : public FabricReceiveQueue<T> {
   public:
    explicit View(quicFabricSession& s) : s_(s) {}
    std::optional<T> Receive(const Context& ctx) override { return take(s_.receive(ctx, W)); }
    std::optional<T> TryReceive() override {
      std::lock_guard lk(s_.mu_);
      return take(s_.popLocked(W));
    }

   private:
    static std::optional<T> take(Got got) {
      if (auto* v = std::get_if<T>(&got)) return std::move(*v);
      return std::nullopt;
    }
    quicFabricSession& s_;
  };

  static Error contextError(const Context& ctx) {
    if (auto e = ctx.err()) return *e;
    // The read deadline taken from the context can pass a moment before
    // the context itself reports it.
    auto d = ctx.deadline();
    return d && quic::Clock::now() >= *d ? ErrDeadlineExceeded : ErrCanceled;
  }

  Got popLocked(Want want) {
    Got out;
    if (want != Want::kError && !frames_.empty()) {
      out = std::move(frames_.front());
      frames_.pop_front();
    } else if (want != Want::kFrame && !errors_.empty()) {
      out = std::move(errors_.front());
      errors_.pop_front();
    }
    return out;
  }

  bool mayReadLocked(Want want) const {
    return !reading_ && !ended_ && (want != Want::kError || frames_.size() < frameCap_);
  }

  Got receive(const Context& ctx, Want want) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (Got got = popLocked(want); got.index() != 0) return got;
      if (ctx.done()) return {};
      if (!mayReadLocked(want)) {
        ++waiters_;
        ctx.wait(cv_, lk, [&] {
          return (want != Want::kError && !frames_.empty()) ||
                 (want != Want::kFrame && !errors_.empty()) || mayReadLocked(want);
        });
        --waiters_;
        continue;  // an ended context is seen at the top
      }
      reading_ = true;
      lk.unlock();
      Got got = readOne(ctx);
      lk.lock();
      reading_ = false;
      // Another waiter may read now, or take the frame queued below. A
      // session has one waiter as a rule: then nobody is told.
      if (waiters_ > 0) cv_.notify_all();
      if (auto* f = std::get_if<Frame>(&got)) {
        if (want != Want::kError) return got;
        frames_.push_back(std::move(*f));  // room was checked; only the reader adds frames
        continue;
      }
      if (got.index() == 0) return {};
      // A read error ends the session. It reaches the error queue (dropped
      // when full) unless this waiter takes it.
      ended_ = true;
      if (want == Want::kFrame && errors_.size() < errorCap_)
        errors_.push_back(std::get<Error>(got));
      lk.unlock();
      (void)Close();
      if (want != Want::kFrame) return got;
      lk.lock();
    }
  }

  // Reads the next frame (or the rest of one a previous waiter began). The
  // session's Timeout bounds the wait for each whole frame, from the moment
  // someone began waiting for it; the caller's context only ends this wait,
  // and the frame is resumed by the next waiter. Runs with reading_ held.
  Got readOne(const Context& ctx) {
    if (!frameDeadline_) {
      frameDeadline_ = timeout_.count() > 0 ? quic::Clock::now() + timeout_ : quic::kNoDeadline;
    }
    auto deadline = *frameDeadline_;
    if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    stream_.set_read_deadline(deadline);
    if (gaveWay_.load()) return Error(errQUICFabricStreamLimitReached);
    // A cancelled context (one without a deadline too) wakes the read.
    CancelCallback wake = ctx.on_done([this] { stream_.set_read_deadline(quic::Clock::now()); });
    QUICStreamIO io(stream_);
    Result<Frame> f = reader_.read(io);
    if (f) {
      frameDeadline_.reset();
      return std::move(*f);
    }
    if (gaveWay_.load()) return Error(errQUICFabricStreamLimitReached);
    if (is(f.error(), quic::ErrDeadline) && quic::Clock::now() < *frameDeadline_) return {};
    frameDeadline_.reset();
    return f.error();
  }

  const std::shared_ptr<ConnHolder> conn_;
  quic::Stream stream_;
  // The owning transport: its pool lives at least as long as this session.
  const std::shared_ptr<QUICFabricTransport::Core> transport_;
  const std::string key_;
  const SessionSlot slot_;
  const bool closeConn_;  // an unpooled connection lives as long as its session
  const std::chrono::nanoseconds timeout_;
  const std::size_t frameCap_;
  const std::size_t errorCap_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> gaveWay_{false};
  std::mutex writeMu_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Frame> frames_;
  std::deque<Error> errors_;
  bool reading_ = false;  // one waiter reads the stream at a time
  int waiters_ = 0;       // waiting on cv_ for another's read
  bool ended_ = false;

  // Touched only by the waiter that holds reading_.
  fabricproto::FrameReader reader_;
  std::optional<quic::Clock::time_point> frameDeadline_;

  View<Frame, Want::kFrame> framesView_{*this};
  View<Error, Want::kError> errorsView_{*this};
};

// Undoes a half-made Connect: the stream is reset, its slot released and an
// unpooled connection closed, on every path that does not hand a session out.
struct connectRollback {
  QUICFabricTransport::Core& transport;
  const std::shared_ptr<ConnHolder>& conn;
  const std::string& key;
  std::optional<quic::Stream> stream = {};
  std::optional<SessionSlot> slot = {};
  bool done = false;

  ~connectRollback() {
    if (done) return;
    if (stream) {
      stream->cancel_read(0);
      stream->cancel_write(0);
    }
    if (slot) transport.release(key, conn, *slot);
    if (key.empty()) conn->conn.close(0, "closed");
  }
};

}  // namespace

bool isFabricCapacityRefusal(const Error& err) { return is(err, quic::ErrCapacityRefused); }

std::string normalizeCertSHA256(std::string_view pin) { return quic::normalize_cert_sha256(pin); }

std::string normalizeQUICFabricEndpoint(std::string_view endpoint) {
  std::string_view e = strings::TrimSpace(endpoint);
  if (starts_with_quic_scheme(e)) e.remove_prefix(7);
  return std::string(e);
}

std::string quicFabricConnKey(const FabricTransportTarget& target) {
  std::string peer(strings::TrimSpace(target.PeerID));
  std::string endpoint = normalizeQUICFabricEndpoint(target.Endpoint);
  if (peer.empty() || endpoint.empty()) return "";
  std::string key = peer;
  key.push_back('\0');
  key += endpoint;
  key.push_back('\0');
  key += normalizeCertSHA256(target.PeerCertSHA256);
  return key;
}

QUICFabricConnKeyParts parseQUICFabricConnKey(std::string_view key) {
  QUICFabricConnKeyParts parts;
  std::string* fields[] = {&parts.PeerID, &parts.Endpoint, &parts.CertSHA256};
  std::size_t i = 0;
  while (i < 3) {
    auto pos = i < 2 ? key.find('\0') : std::string_view::npos;
    *fields[i] = std::string(key.substr(0, pos));
    if (pos == std::string_view::npos) break;
    key.remove_prefix(pos + 1);
    ++i;
  }
  return parts;
}

QUICFabricTransport::QUICFabricTransport(std::optional<platform::quic::Config> config)
    : core_(std::make_shared<Core>()) {
  core_->config = std::move(config);
}

// Sessions hold the core too: the pool closes when the last of them and this
// handle are gone (Core's destructor), or on an explicit Close.
QUICFabricTransport::~QUICFabricTransport() = default;

Result<std::shared_ptr<FabricTransportSession>> QUICFabricTransport::Connect(
    const Context& ctx, const FabricTransportTarget& target) {
  // No exception leaves the carrier: what was reserved is undone on the way
  // out (see connectRollback) and the caller gets an error value.
  try {
    return connect(ctx, target);
  } catch (const std::exception& e) {
    return fail(errorf("quic fabric session not started: {}", e.what()));
  } catch (...) {
    return fail("quic fabric session not started");
  }
}

Result<std::shared_ptr<FabricTransportSession>> QUICFabricTransport::connect(
    const Context& ctx, const FabricTransportTarget& target_in) {
  if (target_in.Endpoint.empty()) return fail(errQUICFabricEndpointRequired);
  FabricTransportTarget target = target_in;
  target.Endpoint = normalizeQUICFabricEndpoint(target.Endpoint);

  quic::ClientTls tls;
  if (target.TLSConfig) {
    tls = *target.TLSConfig;
    if (tls.alpn.empty()) tls.alpn = {FabricQUICALPN};
  } else {
    tls.alpn = {FabricQUICALPN};
    tls.pin_sha256 = normalizeCertSHA256(target.PeerCertSHA256);
  }

  auto got = core_->connect_conn(ctx, target, tls);
  if (!got) return fail(got.error());
  connectRollback rollback{.transport = *core_, .conn = got->conn, .key = got->key, .stream = {}};
  auto slot = core_->reserve(ctx, got->key, got->conn);
  if (!slot) {
    rollback.done = true;  // the pooled connection stays, nothing is closed
    return fail(slot.error());
  }
  rollback.slot = *slot;

  // The peer gives stream credit back as its tasks end: a burst waits for
  // it, within the caller's time and the session's own time-out.
  auto [openCtx, endOpen] = with_timeout(
      ctx, target.Timeout.count() > 0 ? target.Timeout
                                      : std::chrono::nanoseconds(kDefaultStreamCreditWait));
  auto stream = got->conn->conn.open_stream(openCtx);
  endOpen();
  if (!stream) {
    rollback.done = true;
    core_->release(got->key, got->conn, *slot);
    // Only a connection that ended leaves the pool; one that had no credit
    // in time serves the next caller.
    if (got->conn->conn.ended()) core_->evict(got->key, got->conn);
    if (got->key.empty()) got->conn->conn.close(1, "open stream failed");
    return fail(stream.error());
  }
  rollback.stream = *stream;
  if (core_->before_session_hook) core_->before_session_hook();
  auto session = std::make_shared<quicFabricSession>(got->conn, std::move(*stream), target, core_,
                                                     got->key, *slot);
  rollback.done = true;
  if (slot->slots) {
    slot->slots->attach(slot->place, [weak = std::weak_ptr<quicFabricSession>(session)] {
      if (auto s = weak.lock()) s->giveWay();
    });
  }
  return std::shared_ptr<FabricTransportSession>(std::move(session));
}

Status QUICFabricTransport::Close() {
  std::map<std::string, Core::Entry> old;
  {
    std::lock_guard lk(core_->mu);
    sat_inc(core_->stats.CloseAllCalls);
    old.swap(core_->pool);
  }
  for (auto& [key, e] : old) {
    if (e.conn) e.conn->conn.close(0, "closed");
  }
  // A replaced carrier may stay referenced for minutes by work begun on it;
  // its endpoint's threads, sockets and timers should not stay with it. A
  // dial under way holds its own handle and ends with it.
  std::optional<quic::Endpoint> endpoint;
  {
    std::lock_guard lk(core_->endpoint_mu);
    endpoint.swap(core_->endpoint);
  }
  return ok();
}

QUICFabricTransportSnapshot QUICFabricTransport::Snapshot() {
  QUICFabricTransportSnapshot snap;
  std::lock_guard lk(core_->mu);
  core_->prune_idle_locked(core_->now());
  const std::int64_t limit = core_->effective_max_locked();
  snap.MaxStreamsPerConn = limit;
  for (auto it = core_->pool.begin(); it != core_->pool.end();) {
    auto& e = it->second;
    if (!e.conn) {
      it = core_->pool.erase(it);
      continue;
    }
    if (e.conn->conn.ended()) {
      sat_inc(core_->stats.ClosedEvicted);
      it = core_->pool.erase(it);
      continue;
    }
    auto parts = parseQUICFabricConnKey(it->first);
    QUICFabricConnSnapshot c;
    c.PeerID = parts.PeerID;
    c.Endpoint = parts.Endpoint;
    c.CertSHA256 = parts.CertSHA256;
    c.ActiveStreams = e.active;
    c.MaxStreams = limit;
    c.Saturated = e.active >= limit;
    c.CapacityPressurePercent = e.active * 100 / limit;
    c.LastUsedUnixSec =
        std::chrono::duration_cast<std::chrono::seconds>(e.last_used.time_since_epoch()).count();
    snap.ActiveCount++;
    snap.ActiveStreams += e.active;
    if (c.Saturated) snap.SaturatedConnections++;
    snap.Connections.push_back(std::move(c));
    ++it;
  }
  snap.Stats = core_->stats;
  if (snap.ActiveCount > 0) {
    snap.CapacityPressurePercent = snap.ActiveStreams * 100 / (limit * snap.ActiveCount);
  }
  std::sort(snap.Connections.begin(), snap.Connections.end(),
            [](const QUICFabricConnSnapshot& a, const QUICFabricConnSnapshot& b) {
              return std::tie(a.PeerID, a.Endpoint, a.CertSHA256) <
                     std::tie(b.PeerID, b.Endpoint, b.CertSHA256);
            });
  return snap;
}

QUICFabricTransportStats QUICFabricTransport::Stats() const {
  std::lock_guard lk(core_->mu);
  return core_->stats;
}

void QUICFabricTransport::SetIdleTTL(std::chrono::nanoseconds ttl) {
  std::lock_guard lk(core_->mu);
  core_->idle_ttl = ttl;
}
void QUICFabricTransport::SetMaxStreamsPerConn(int n) {
  std::lock_guard lk(core_->mu);
  core_->max_streams = n;
}
std::chrono::nanoseconds QUICFabricTransport::IdleTTL() const {
  std::lock_guard lk(core_->mu);
  return core_->effective_ttl_locked();
}
int QUICFabricTransport::MaxStreamsPerConn() const {
  std::lock_guard lk(core_->mu);
  return core_->effective_max_locked();
}
void QUICFabricTransport::SetBeforeSessionHookForTest(std::function<void()> hook) {
  std::lock_guard lk(core_->mu);
  core_->before_session_hook = std::move(hook);
}
void QUICFabricTransport::SetAfterDialHookForTest(std::function<void()> hook) {
  std::lock_guard lk(core_->mu);
  core_->after_dial_hook = std::move(hook);
}
void QUICFabricTransport::SetClockForTest(std::function<WallClock::time_point()> now) {
  std::lock_guard lk(core_->mu);
  core_->now = std::move(now);
}

QUICFabricTransportSnapshot SnapshotOf(QUICFabricTransport* transport) {
  if (!transport) {
    QUICFabricTransportSnapshot s;
    s.MaxStreamsPerConn = 0;
    return s;
  }
  return transport->Snapshot();
}

namespace {
void write_stats(json::Writer& w, const QUICFabricTransportStats& s) {
  w.begin_object();
  w.key("opens"); w.uint64(s.Opens);
  w.key("reuses"); w.uint64(s.Reuses);
  w.key("open_failures"); w.uint64(s.OpenFailures);
  w.key("closed_evicted"); w.uint64(s.ClosedEvicted);
  w.key("close_all_calls"); w.uint64(s.CloseAllCalls);
  w.key("idle_evicted"); w.uint64(s.IdleEvicted);
  w.key("stream_opens"); w.uint64(s.StreamOpens);
  w.key("stream_closes"); w.uint64(s.StreamCloses);
  w.key("stream_limit_rejects"); w.uint64(s.StreamLimitRejects);
  w.end_object();
}
}  // namespace

std::string QUICFabricTransportStatsJSON(const QUICFabricTransportStats& s) {
  json::Writer w;
  write_stats(w, s);
  return w.finish().value_or("null");
}

std::string QUICFabricTransportSnapshotJSON(const QUICFabricTransportSnapshot& s) {
  json::Writer w;
  w.begin_object();
  w.key("schema_version"); w.string(s.SchemaVersion);
  w.key("active_count"); w.int64(s.ActiveCount);
  w.key("active_streams"); w.int64(s.ActiveStreams);
  w.key("max_streams_per_conn"); w.int64(s.MaxStreamsPerConn);
  w.key("saturated_connections"); w.int64(s.SaturatedConnections);
  w.key("capacity_pressure_percent"); w.int64(s.CapacityPressurePercent);
  if (!s.Connections.empty()) {
    w.key("connections");
    w.begin_array();
    for (const auto& c : s.Connections) {
      w.begin_object();
      if (!c.PeerID.empty()) { w.key("peer_id"); w.string(c.PeerID); }
      if (!c.Endpoint.empty()) { w.key("endpoint"); w.string(c.Endpoint); }
      if (!c.CertSHA256.empty()) { w.key("cert_sha256"); w.string(c.CertSHA256); }
      w.key("active_streams"); w.int64(c.ActiveStreams);
      w.key("max_streams"); w.int64(c.MaxStreams);
      w.key("capacity_pressure_percent"); w.int64(c.CapacityPressurePercent);
      w.key("saturated"); w.boolean(c.Saturated);
      if (c.LastUsedUnixSec != 0) { w.key("last_used_unix_sec"); w.int64(c.LastUsedUnixSec); }
      w.end_object();
    }
    w.end_array();
  }
  w.key("stats");
  write_stats(w, s.Stats);
  w.end_object();
  return w.finish().value_or("null");
}

}  // namespace qim::mesh

namespace qim::mesh {

bool fabricTransportLabelIsQUIC(std::string_view label) { return isQUICOnlyCandidateTransport(label); }

FabricTransportChoice FabricTransportForTarget(const FabricTransportTarget& target,
                                               std::shared_ptr<QUICFabricTransport> quicTransport) {
  FabricTransportChoice out;
  out.Target = target;
  std::string label = strings::TrimLower(target.Transport);
  std::string_view endpoint = strings::TrimSpace(target.Endpoint);
  if (starts_with_quic_scheme(endpoint)) {
    out.Target.Endpoint = normalizeQUICFabricEndpoint(endpoint);
    if (label.empty()) label = "quic";
  }
  if (!fabricTransportLabelIsQUIC(label)) {
    out.Err = errorf("unsupported fabric transport {}: quic is required", strings::Quote(target.Transport));
    return out;
  }
  out.Transport = quicTransport ? std::move(quicTransport) : std::make_shared<QUICFabricTransport>();
  return out;
}

}  // namespace qim::mesh
