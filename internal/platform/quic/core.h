// Internal state shared by the loop thread and the user-facing handles.
//
// Shards: an endpoint runs a few loops (EndpointGroup), each an EndpointCore
// with its own UDP socket, mutex and thread; a connection belongs to one
// loop for its whole life. A listener's sockets share the port
// (SO_REUSEPORT), and the kernel steers each datagram by the first byte of
// its destination connection id, which the server's ids encode; a datagram
// that still reaches the wrong loop is handed to the right one.
//
// Locking: one mutex per loop (EndpointCore::mu) guards everything below,
// every ngtcp2 and GnuTLS call included. The thread driving the endpoint
// drops it only around ppoll, recvmmsg and sendmmsg. User threads take it for
// cheap state changes and non-I/O ngtcp2 calls, then mark the connection dirty
// and wake the driver; a stream write that finds the connection idle also
// writes its packets on the calling thread (into that thread's TxQueue, sent
// after unlocking), which saves a thread hand-off per request.
//
// Driving: one thread at a time polls the socket, reads and processes
// datagrams, runs timers and the write pass of dirty connections. A reader
// that must wait for data does this itself when nobody else is (so its own
// data reaches it without a wake-up); otherwise the loop thread does. A
// reader that got its data leaves the role free for a short lease, so its
// next read takes it back without waking the loop; when the lease runs out
// the loop takes over. A reader that waits while another thread drives puts
// its buffer in its stream's hand slot: the driver copies the stream's bytes
// into it, finishes the read (credit included) and wakes the reader, which
// returns without taking the lock again; many readers of one connection
// otherwise queue for that lock after every wake-up. Context cancellations
// triggered under the lock are queued in `pending_cancels` and run after it
// is released.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/fair_share.h"
#include "internal/platform/quic/address.h"
#include "internal/platform/quic/byte_queue.h"
#include "internal/platform/quic/config.h"
#include "internal/platform/quic/errors.h"
#include "internal/platform/quic/quic.h"
#include "internal/platform/quic/tls.h"
#include "internal/platform/quic/udp.h"

namespace qim::platform::quic::detail {

using TimePoint = Clock::time_point;
inline constexpr size_t kCidLen = 16;
inline constexpr size_t kMaxReasonLen = 512;
// Spare blocks a connection keeps: 2 MiB, the default stream window.
inline constexpr size_t kPoolBlocks = 32;
// Write cork: a stream write that follows the previous one within kCorkGap is
// a run of small writes; its bytes are held (not packetised) for at most
// kCorkHold or kCorkBytes, so the run fills packets instead of sending one
// per write. Anything that could leave the bytes unsent or waited for (a read,
// FIN, reset, handle drop, close) flushes them first; a timer ends the hold.
inline constexpr auto kCorkGap = std::chrono::microseconds(25);
inline constexpr auto kCorkHold = std::chrono::microseconds(40);
inline constexpr size_t kCorkBytes = 16 * 1024;

inline uint64_t now_ns(TimePoint t = Clock::now()) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

struct ConnCore;
struct EndpointCore;

// A datagram handed from the loop that received it to the loop that owns its
// connection.
struct Forwarded {
  RxDatagram d;
  std::vector<unsigned char> bytes;
};

// What the loops of one endpoint share. `shards` is set before any loop
// starts and never changes; `mu` guards the members after it (taken under a
// loop's mutex, never the other way round).
struct EndpointGroup {
  std::vector<std::weak_ptr<EndpointCore>> shards;
  std::mutex mu;
  // Listener: connections whose handshake completed, for accept.
  std::condition_variable_any accept_cv;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  int accept_waiters = 0;
  bool closed = false;
  // Which loop owns each connection id (only with more than one loop).
  std::unordered_map<std::string, size_t> cid_shard;
  // Connections of all loops (a listener's max_connections bounds them).
  std::atomic<size_t> conns{0};
  // Listener: its connection places, by holder (see admit in endpoint.cc);
  // made with the group. `placed` names each place's connection and loop,
  // for a place that must give way to a newcomer.
  std::unique_ptr<FairShare> places;
  struct Placed {
    size_t loop = 0;
    std::weak_ptr<ConnCore> conn;
    bool established = false;
  };
  std::unordered_map<FairShare::Place, Placed> placed;
  // Listener: handshakes in progress by holder, and how many of them from an
  // address not yet validated; an entry lives while its holder has one.
  struct Handshaking {
    size_t all = 0;
    size_t unvalidated = 0;
  };
  std::unordered_map<std::string, Handshaking> handshaking;
  size_t unvalidated = 0;
  // Listener: holders of the node's mesh peers (empty: every client counts
  // as one).
  std::unordered_set<std::string> known;
  // Listener: new handshakes in this second and the last, and each holder's
  // bucket of them (entries pruned once full again).
  TimePoint rate_window{};
  size_t this_second = 0, last_second = 0;
  struct Bucket {
    double tokens = 0;
    TimePoint at{};
  };
  std::unordered_map<std::string, Bucket> buckets;
  // A dialer's next first byte of an initial destination id: a listener
  // steers by it, so consecutive dials spread over its loops.
  std::atomic<uint8_t> next_dcid{0};
  bool sharded() const { return shards.size() > 1; }
};

struct TxQueue {
  std::vector<TxDatagram> q;
  size_t n = 0;
  // The driver is to be woken once these datagrams have left (see write_through).
  bool poke = false;
};

// A Context made on first request and cancelled once.
struct LazyDone {
  std::optional<Context> ctx;
  CancelFunc cancel;
  bool fired = false;
  Context get(std::vector<CancelFunc>& pending);  // under lock
  void fire(std::vector<CancelFunc>& pending);    // under lock
};

// A waiting reader's buffer, on the reader's stack. While it is registered
// with its stream (under lock), arriving bytes are copied straight into it and
// the driver finishes the read for the reader: with many readers on one
// connection, the endpoint lock is what they queue for, and a reader woken
// this way returns without taking it again.
struct HandSlot {
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t n = 0;         // bytes copied in
  bool handed = false;  // the read is done: n bytes, credit given
};

// Waits while `word` holds `seen`, at most until `deadline`; may return early.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, TimePoint deadline);
void futex_wake(std::atomic<uint32_t>& word);

struct StreamCore {
  std::shared_ptr<ConnCore> conn;
  int64_t id = -1;
  bool local = false;  // opened by this side
  // Readers and writers wait apart, so waking one side leaves the other asleep.
  std::condition_variable_any read_cv, write_cv;

  // Receive side.
  ByteQueue rx;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;  // peer RESET_STREAM
  bool read_canceled = false;
  TimePoint read_deadline = kNoDeadline;
  std::chrono::nanoseconds read_timeout{0};  // per read call; 0: none
  int readers = 0;
  // The reader waiting with its buffer (at most one; others wait on read_cv).
  // Settling it detaches it and bumps hand_seq, which its reader waits on.
  HandSlot* hand = nullptr;
  std::atomic<uint32_t> hand_seq{0};

  // Send side: offsets into the stream; tx holds [tx_acked, tx_end).
  ByteQueue tx;
  uint64_t tx_acked = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  // The peer asked us to stop sending; ngtcp2 0.12 reports no code until the
  // stream closes, so the code may be unknown.
  bool peer_stopped = false;
  std::optional<uint64_t> stop_code;
  bool write_canceled = false;
  TimePoint write_deadline = kNoDeadline;
  std::chrono::nanoseconds write_timeout{0};  // per write call; 0: none
  TimePoint last_write{};  // when a write last queued bytes (for the cork)
  int writers = 0;
  bool queued = false;  // in the connection's send queue
  bool parked = false;  // waiting for flow-control credit (ConnCore::parked)

  std::thread::id reader_thread;  // the thread last waiting to read it
  bool notify_pending = false;  // in EndpointCore::to_notify
  bool driving = false;         // its reader is the endpoint's driver
  bool delivered = false;       // a read has returned data
  bool closed = false;          // ngtcp2 closed it (both sides done)
  bool abandoned = false;       // its last handle was dropped
  // A peer's stream that ngtcp2 closed while the application still held it:
  // its stream credit goes back when the last handle is dropped, so the
  // peer never has more streams than this side has tasks for.
  bool credit_owed = false;
  LazyDone done;

  // Something for a reader: data, the end, a reset or cancel, or no stream.
  bool readable() const {
    return reset_code || read_canceled || !rx.empty() || fin_received || closed;
  }
  bool has_unsent() const {
    return !write_canceled && !peer_stopped && (tx_sent < tx_end || (fin_wanted && !fin_sent));
  }
  // Bytes received and not yet read, the hand slot's included.
  size_t unread() const { return rx.size() + (hand ? hand->n : 0); }
  void drop_unread() {
    rx.clear();
    if (hand) hand->n = 0;
  }
  // Under lock: the hand slot's reader stops waiting; with `handed` its read
  // is done. The caller wakes it (futex_wake on hand_seq), at once or after
  // unlocking.
  void settle(bool handed);
  // Under lock: wakes every reader to look at the stream again.
  void wake_readers() {
    read_cv.notify_all();
    if (hand) {
      settle(false);
      futex_wake(hand_seq);
    }
  }
  void notify_readers() {
    if (readers > 0) wake_readers();
  }
  void notify_writers() {
    if (writers > 0) write_cv.notify_all();
  }
  void notify_all() {
    wake_readers();
    write_cv.notify_all();
  }
};

enum class ConnState { kHandshaking, kEstablished, kClosing, kDraining, kDead };

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  std::shared_ptr<EndpointCore> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  Config cfg;

  SockAddr local, remote;
  std::string remote_text;

  ConnState state = ConnState::kHandshaking;
  bool ended = false;
  std::optional<Error> err;
  CloseInfo info;
  LazyDone done;

  // Local close requested: the connection's next write pass writes it once
  // the queued stream bytes are out, or at close_by at the latest.
  bool close_requested = false;
  bool close_draining = false;
  TimePoint close_by = TimePoint::min();
  uint64_t close_code = 0;
  std::string close_reason;
  // Closing period: the stored CONNECTION_CLOSE, resent when packets arrive.
  std::vector<unsigned char> close_pkt;
  TimePoint close_resend_at{};
  TimePoint linger_until{};  // end of closing/draining period

  // TLS verification and ALPN.
  std::string pin;
  std::string verify_name;  // host name or IP literal for unpinned checks
  std::string verify_failure;
  bool verify_failed_pin = false;
  bool verify_missing_cert = false;
  bool alpn_failed = false;
  bool stateless_reset = false;
  // A packet from the peer was accepted: ICMP errors no longer end the dial.
  bool heard = false;
  // Listener: the holder this connection counts under and its place
  // (EndpointGroup::places), whether it still counts as a handshake, and
  // whether from an address not yet validated.
  std::string holder;
  FairShare::Place place = 0;
  bool counts_handshake = false;
  bool unvalidated = false;
  // A mesh peer's address, placed as a stranger's until its handshake is done.
  bool named_peer = false;
  // A local close with CONNECTION_REFUSED (a transport code) rather than an
  // application code: its place went to another holder's newcomer.
  bool close_refused = false;
  std::string alpn;

  // Spare stream-buffer blocks, at most what the receive window can fill.
  BlockPool pool{kPoolBlocks};
  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::shared_ptr<StreamCore>> sendq;
  std::vector<std::shared_ptr<StreamCore>> parked;
  std::condition_variable_any cv;  // handshake, open_stream, accept_stream
  int waiters = 0;

  // streams.empty(), for another loop's admission deciding who gives way.
  std::atomic<bool> no_streams{true};
  std::vector<std::string> cids;  // keys this connection holds in the endpoint map
  bool dirty = false;
  // Stream bytes held by the write cork until cork_until (max: none held);
  // any write pass of the connection sends them and ends the hold.
  TimePoint cork_until = TimePoint::max();
  size_t corked = 0;
  bool is_corked() const { return cork_until != TimePoint::max(); }
  void start_cork(TimePoint until, size_t n);
  void end_cork();
  uint64_t credit_unannounced = 0;
  TimePoint not_before = TimePoint::min();  // loop guard, see EndpointCore::run

  void notify() {
    if (waiters > 0) cv.notify_all();
  }
};

enum class Driver { kNone, kLoop, kUser };

// Readers to wake, cancellations to run and datagrams to hand to other
// loops once the lock is released.
struct Flush {
  std::vector<std::shared_ptr<StreamCore>> wake;
  std::vector<std::shared_ptr<StreamCore>> handed;  // hand slots settled
  std::vector<CancelFunc> cancels;
  std::vector<std::pair<std::shared_ptr<EndpointCore>, Forwarded>> forwards;
  std::vector<std::pair<std::shared_ptr<EndpointCore>, std::weak_ptr<ConnCore>>> evictions;
  bool empty() const {
    return wake.empty() && handed.empty() && cancels.empty() && forwards.empty() &&
           evictions.empty();
  }
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  using Lock = std::unique_lock<std::mutex>;
  // How long a reader that got its data keeps the role reserved.
  static constexpr auto kLease = std::chrono::microseconds(500);

  std::mutex mu;
  UdpSocket sock;
  int efd = -1;  // wakes the driver out of ppoll
  int tfd = -1;  // the loop's own timer: lease end, or at once to take over
  std::atomic<bool> wake_pending{false};
  Driver driver = Driver::kNone;
  TimePoint lease_until = TimePoint::min();
  const StreamCore* lease_for = nullptr;  // the reader the lease waits for (identity only)
  std::thread::id lease_thread;            // that reader's thread
  bool lease_armed = false;
  std::condition_variable drive_cv;  // shutdown waits here for a user driver to leave
  std::unique_ptr<RxBatch> user_rx;  // the receive batch of user drivers
  bool user_more_rx = false;
  bool server = false;
  ServerTls server_tls;
  Config cfg;
  unsigned char reset_secret[32];
  unsigned char token_secret[32];  // seals Retry tokens

  std::shared_ptr<EndpointGroup> group;
  size_t index = 0;  // in group->shards
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> cids;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::atomic<size_t> live{0};  // conns.size(), for a dialer choosing a loop
  // Datagrams other loops received for this loop's connections, and those
  // this loop received for theirs (handed over after unlocking).
  std::vector<Forwarded> inbox;
  std::vector<std::pair<std::shared_ptr<EndpointCore>, Forwarded>> to_forward;
  // Listener: connections (of any loop) whose places went to newcomers,
  // closed after unlocking, each under its own loop's lock.
  std::vector<std::pair<std::shared_ptr<EndpointCore>, std::weak_ptr<ConnCore>>> to_evict;
  static constexpr size_t kMaxInbox = 1024;
  std::vector<std::shared_ptr<ConnCore>> dirty;
  std::vector<CancelFunc> pending_cancels;
  // Streams whose readers the loop wakes once per batch, not once per packet.
  std::vector<std::shared_ptr<StreamCore>> to_notify;
  bool closing = false;
  bool stopped = false;
  std::jthread thread;

  // Datagrams written under the lock, sent after it is released: the loop's
  // queue, or the queue of a user thread writing through (see api.cc).
  TxQueue loop_tx;
  TxQueue* tx = &loop_tx;
  TimePoint loop_wake_at = TimePoint::min();  // when the sleeping loop will look again
  // Loop-only state.
  TimePoint reset_window{};
  int resets_in_window = 0;

  ~EndpointCore();
  // Marks `c` for the driver's next write pass and wakes the driver (under lock).
  void wake(ConnCore* c);
  // Work is waiting (under lock): wakes the driver, or the loop if none.
  void wake_loop();
  // A connection's timer moved to `t` (under lock): wakes the driver if it
  // sleeps past it. Without a driver the lease's end covers it.
  void timer_moved(TimePoint t);
  // Whether timer_moved(t) would wake the driver (under lock).
  bool sleeps_past(TimePoint t) const { return driver != Driver::kNone && t < loop_wake_at; }
  // Wakes the driver out of ppoll; any thread.
  void poke();
  // Ends the lease: the loop takes over at once (under lock).
  void kick();
  // Readers waiting for a driver to bring their data.
  int read_followers = 0;
  // Connections whose write cork holds bytes: their timer needs a driver, so
  // while there are any the role is not left to a lease.
  int corked_conns = 0;
  // Threads waiting for the peer's next stream. A new stream's packets
  // should not wait long for a lease to run out, so with such a waiter the
  // lease is short. So it is on a listening endpoint: a handler that goes off
  // to do its request's work must not hold up its other connections.
  int stream_acceptors = 0;
  static constexpr auto kShortLease = std::chrono::microseconds(60);
  Clock::duration lease_length() const {
    return stream_acceptors > 0 || server ? Clock::duration(kShortLease) : Clock::duration(kLease);
  }
  // A reader takes the role only when it is free (a lease, or nobody driving).
  // Taking it from the loop would cost the loop two wake-ups, one to step
  // aside and one to take it back, more than the one hand-off it saves; the
  // loop instead leaves the role with a lease when it hands data to a reader
  // that waits alone on a stream that has delivered before (a conversation).
  bool can_drive() const { return !closing && !stopped && driver == Driver::kNone; }
  // User drivers, under lock: take the role, do one round of the endpoint's
  // work (sleeping in ppoll until `deadline` at most), leave the role.
  void claim();
  void drive_once(Lock& lk, TimePoint deadline, TxQueue& out, StreamCore* reader);
  void release(const StreamCore* linger_for);
  // The stream the lease waits for is done with. Dropped on the reader's own
  // thread, the lease stays for that thread: a requester opens its next
  // stream and reads again at once, and takes the role back without a loop
  // wake-up on either side. Elsewhere nobody will come back.
  void drop_lease(const StreamCore* s) {
    if (driver != Driver::kNone || lease_for != s || lease_until == TimePoint::min()) return;
    lease_for = nullptr;
    if (lease_thread != std::this_thread::get_id()) kick();
  }
  // A thread is about to wait for something only a driver brings (stream
  // credit, acknowledgements) while a lease keeps the role for a reader that
  // may not come back: the loop takes over now (under lock).
  void need_driver() {
    if (driver == Driver::kNone && lease_until != TimePoint::min()) kick();
  }
  void run(std::stop_token st);
  void shutdown();
  void add_conn(std::shared_ptr<ConnCore> c);
  // Under no lock: queues `f` for this loop and wakes its driver.
  void deliver(Forwarded f);
  // Under no lock: closes `c`, one of this loop's, with CONNECTION_REFUSED
  // (its place went to another holder's newcomer), if it still runs.
  void evict(const std::weak_ptr<ConnCore>& c);
  // Takes the queued cancellations (under lock) to run after unlocking.
  std::vector<CancelFunc> take_cancels() { return std::exchange(pending_cancels, {}); }

 private:
  void arm(Clock::duration d);
  TimePoint next_event();
  void process(RxBatch* rx, size_t nrx, TimePoint now, StreamCore* reader = nullptr);
  // Under lock: ICMP port unreachable came back for these datagrams; ends
  // the connections they were for that cannot be answering (see the definition).
  void refused(const std::vector<PortUnreachable>& reports);
  void take_flush(Flush& f);
};

inline void ConnCore::start_cork(TimePoint until, size_t n) {
  if (!is_corked()) ++ep->corked_conns;
  cork_until = until;
  corked = n;
}

inline void ConnCore::end_cork() {
  if (!is_corked()) return;
  --ep->corked_conns;
  cork_until = TimePoint::max();
  corked = 0;
}

inline void run_cancels(std::vector<CancelFunc> v) {
  for (auto& f : v) f();
}

inline void run_flush(Flush& f) {
  for (auto& s : f.wake) s->read_cv.notify_all();
  f.wake.clear();
  for (auto& s : f.handed) futex_wake(s->hand_seq);
  f.handed.clear();
  for (auto& [to, d] : f.forwards) to->deliver(std::move(d));
  f.forwards.clear();
  for (auto& [to, c] : f.evictions) to->evict(c);
  f.evictions.clear();
  run_cancels(std::exchange(f.cancels, {}));
}

// Connection operations, all under the endpoint lock (connection.cc).
ngtcp2_callbacks make_callbacks(bool server);
void conn_settings(const Config& cfg, ngtcp2_settings& s, ngtcp2_transport_params& p);
// Ends the connection with `e` (first call wins): wakes every waiter.
void set_ended(ConnCore& c, Error e, CloseInfo info);
void conn_read(ConnCore& c, const RxDatagram& d, unsigned char* data, TimePoint now);
void conn_write(ConnCore& c, TimePoint now);
void conn_on_expiry(ConnCore& c, TimePoint now);
// When the loop must next look at the connection; TimePoint::max() for never.
TimePoint conn_next_event(ConnCore& c);
// Drops the ngtcp2 state and the endpoint's references.
void conn_reap(ConnCore& c);
// Listener (under the endpoint lock): the connection's handshake is done,
// or it is gone; its place in the counts of EndpointGroup is given back.
void handshake_done(ConnCore& c);
void release_address(ConnCore& c);
// A listener's admission state, made with its group.
void start_admission(EndpointGroup& g, const Config& cfg);
// Listener: the holders of the node's mesh peers from their addresses (IP
// literals, with or without a port; others are skipped). Under no lock.
void set_known(EndpointGroup& g, const std::vector<std::string>& addresses);
// Listener (under the endpoint lock): closes `c` at once with
// CONNECTION_REFUSED, its place having gone to another holder's newcomer.
void refuse_conn(ConnCore& c);
// Credits `n` consumed or discarded bytes of stream `s` back to the peer.
void credit(ConnCore& c, StreamCore* s, uint64_t n);
// A read of `s` took `n` bytes: credits them; true when enough credit has
// gathered that the peer should be told now (a write pass is due).
bool took(ConnCore& c, StreamCore& s, size_t n);
void register_cid(ConnCore& c, const ngtcp2_cid& cid);
void unregister_cid(ConnCore& c, const std::string& key);
// A listener with several loops makes the first byte of its connection ids
// name the loop (the kernel steers datagrams by it).
void steer_cid(const EndpointCore& ep, uint8_t* id);
TxDatagram& tx_slot(EndpointCore& ep);
inline void tx_unslot(EndpointCore& ep) { --ep.tx->n; }

// TLS sessions (tls_session.cc).
Status setup_server_tls(ConnCore& c, const ServerTls& tls);
Status setup_client_tls(ConnCore& c, const ClientTls& tls, const std::string& host);
// The connection's handshake failure text, from the verify callback or ALPN.
std::string tls_failure_text(ConnCore& c);

}  // namespace qim::platform::quic::detail
