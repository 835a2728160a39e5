// Driving an endpoint: socket I/O, demultiplexing datagrams by connection id,
// accepting new server connections, answering unknown ids with stateless
// resets, timers and writes; done by a waiting reader or by the loop thread.
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "internal/platform/quic/core.h"

namespace qim::platform::quic::detail {

namespace {

constexpr int kMaxResetsPerSecond = 200;

// Queues an answer to `d`, written by `write` into the datagram's buffer
// (it returns the length, or 0 or less when it wrote none).
template <typename Write>
void answer(EndpointCore& ep, const RxDatagram& d, Write write) {
  TxDatagram& t = tx_slot(ep);
  auto n = write(t.data.data(), t.data.size());
  if (n <= 0) {
    tx_unslot(ep);
    return;
  }
  t.len = static_cast<size_t>(n);
  t.remote = d.remote;
  t.local = d.local;
}

void send_version_negotiation(EndpointCore& ep, const RxDatagram& d, const ngtcp2_version_cid& vc) {
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  answer(ep, d, [&](uint8_t* buf, size_t len) {
    return ngtcp2_pkt_write_version_negotiation(buf, len, unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  });
}

void send_stateless_reset(EndpointCore& ep, const RxDatagram& d, const ngtcp2_version_cid& vc,
                          TimePoint now) {
  // Smaller than what triggered it, so two endpoints cannot ping-pong resets.
  constexpr size_t kMin = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  if (d.len <= kMin || vc.dcidlen != kCidLen) return;
  if (now - ep.reset_window >= std::chrono::seconds(1)) {
    ep.reset_window = now;
    ep.resets_in_window = 0;
  }
  if (++ep.resets_in_window > kMaxResetsPerSecond) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep.reset_secret, sizeof(ep.reset_secret),
                                                   &cid) != 0)
    return;
  uint8_t rand[64];
  size_t randlen = std::min(sizeof(rand), d.len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  answer(ep, d, [&](uint8_t* buf, size_t len) {
    return ngtcp2_pkt_write_stateless_reset(buf, len, token, rand, randlen);
  });
}

// Handshakes from one holder that may hold a slot before its address is
// validated: a few dials at once from a node are the usual; beyond them each
// new one is asked to prove its address with a Retry first.
constexpr size_t kMaxUnvalidatedHandshakesPerHolder = 4;
// Handshakes in progress from one holder, validated or not: a client that
// answered the Retry and then stopped still holds its slot for the handshake
// time-out, so a few holders doing that must not take every slot. Past it a
// validated Initial is dropped (the client sends it again) and another is
// sent a Retry. A site of many nodes behind one address dialling at once
// gets through in turns: a handshake takes a round trip or two.
constexpr size_t kMaxHandshakesPerHolder = 32;
// At most max_connections / kHandshakeSlotsShare slots are held by
// handshakes from addresses not validated (spoofed sources included); the
// rest are kept for clients that answered a Retry and for established ones.
constexpr size_t kHandshakeSlotsShare = 2;
// Of max_connections, one in this many is kept for the node's mesh peers.
constexpr size_t kKnownPeerReserveDivisor = 4;
// How long a Retry token stays good: the client returns it at once.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);

// A CONNECTION_CLOSE for a client Initial, without making a connection.
void refuse(EndpointCore& ep, const RxDatagram& d, const ngtcp2_pkt_hd& hd,
            uint64_t code = NGTCP2_CONNECTION_REFUSED) {
  answer(ep, d, [&](uint8_t* buf, size_t len) {
    return ngtcp2_crypto_write_connection_close(buf, len, hd.version, &hd.scid, &hd.dcid, code,
                                                nullptr, 0);
  });
}

// A Retry for a client Initial: the client sends its Initial again with the
// token, which proves it receives at its address. Smaller than the Initial
// that drew it, so a spoofed source gains nothing by it.
void send_retry(EndpointCore& ep, const RxDatagram& d, const ngtcp2_pkt_hd& hd, TimePoint now) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  steer_cid(ep, scid.data);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, ep.token_secret, sizeof(ep.token_secret), hd.version, d.remote.sa(), d.remote.len,
      &scid, &hd.dcid, now_ns(now));
  if (tokenlen < 0) return;
  answer(ep, d, [&](uint8_t* buf, size_t len) {
    return ngtcp2_crypto_write_retry(buf, len, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  });
}

// The holder a listener counts a client's connections under: its IPv4
// address (its IPv4-mapped form alike) or its IPv6 /64, whatever the port.
std::string holder_of(const SockAddr& a) {
  SockAddr m = to_v6(a);
  const auto& in6 = reinterpret_cast<const sockaddr_in6*>(&m.ss)->sin6_addr;
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), in6.s6_addr, b.size());
  return HolderKey(netaddr::IP::FromBytes(b));
}

// Whether a new handshake from `holder` may start now, as far as the rate of
// new handshakes goes (under the group's lock); takes its token if so. The
// holder's bucket is kept at all times, but only while the listener is busy
// with handshakes does an empty one hold a client back.
bool handshake_rate_allows(EndpointGroup& g, const Config& cfg, const std::string& holder,
                           bool exempt, TimePoint now) {
  if (now - g.rate_window >= std::chrono::seconds(1)) {
    g.last_second = now - g.rate_window < std::chrono::seconds(2) ? g.this_second : 0;
    g.this_second = 0;
    g.rate_window = now;
    std::erase_if(g.buckets, [&](const auto& kv) {
      const double seconds = std::chrono::duration<double>(now - kv.second.at).count();
      return kv.second.tokens + seconds * cfg.holder_handshake_rate >= cfg.holder_handshake_burst;
    });
  }
  const bool busy =
      static_cast<double>(std::max(g.this_second, g.last_second)) > cfg.busy_handshake_rate;
  auto [it, fresh] = g.buckets.try_emplace(holder);
  EndpointGroup::Bucket& b = it->second;
  if (fresh) {
    b.tokens = cfg.holder_handshake_burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(cfg.holder_handshake_burst, b.tokens + seconds * cfg.holder_handshake_rate);
  }
  b.at = now;
  if (b.tokens < 1 && busy && !exempt) return false;
  b.tokens = std::max(0.0, b.tokens - 1);
  ++g.this_second;
  return true;
}

// Marks which of the places that may give way are quiet (a handshake, or a
// connection with no stream open), so they give way first (under the
// group's lock).
void mark_quiet(EndpointGroup& g, const std::vector<FairShare::Place>& candidates) {
  for (FairShare::Place p : candidates) {
    auto it = g.placed.find(p);
    if (it == g.placed.end() || !it->second.established) continue;
    auto c = it->second.conn.lock();
    g.places->set_idle(p, !c || c->no_streams.load(std::memory_order_relaxed));
  }
}

enum class Admission { kAdmit, kRetry, kDrop, kRefuse };

// Whether a new client from `c->holder` gets a slot (counted at once, for
// every loop of the endpoint), must first validate its address
// (`validated`: it returned a Retry token), is dropped for now, or is
// refused. A slot that must give way for it is queued for closing.
Admission admit(EndpointCore& ep, ConnCore& c, bool validated, TimePoint now) {
  EndpointGroup& g = *ep.group;
  std::lock_guard lk(g.mu);
  const std::string& holder = c.holder;
  EndpointGroup::Handshaking here;
  if (auto it = g.handshaking.find(holder); it != g.handshaking.end()) here = it->second;
  if (here.all >= kMaxHandshakesPerHolder)
    return validated ? Admission::kDrop : Admission::kRetry;
  size_t handshake_slots = std::max<size_t>(1, ep.cfg.max_connections / kHandshakeSlotsShare);
  if (!validated &&
      (here.unvalidated >= kMaxUnvalidatedHandshakesPerHolder || g.unvalidated >= handshake_slots))
    return Admission::kRetry;
  // A mesh peer's address counts as the peer's once it proved it receives
  // there (a Retry answered, or the handshake done: see handshake_done);
  // before that its place is a stranger's.
  const bool named = !g.known.empty() && g.known.contains(holder);
  const bool known = g.known.empty() || (named && validated);
  if (!handshake_rate_allows(g, ep.cfg, holder, named && validated, now))
    return validated ? Admission::kDrop : Admission::kRetry;
  if (FairShare::Verdict v = g.places->decide(holder, known); !v.fits) {
    // At the bound only a client that proved its address takes a place
    // from another: a spoofed source must not close anyone's connection.
    if (!validated) return v.refused && !named ? Admission::kRefuse : Admission::kRetry;
    mark_quiet(g, v.candidates);
  }
  FairShare::Admission a = g.places->admit(holder, 0, known);
  if (!a.admitted) return Admission::kRefuse;
  if (a.victim) {
    if (auto v = g.placed.find(a.victim); v != g.placed.end()) {
      if (auto loop = g.shards[v->second.loop].lock())
        ep.to_evict.emplace_back(std::move(loop), v->second.conn);
    }
  }
  // A handshake gives way before its holder's established connections.
  g.places->set_idle(a.place, true);
  c.place = a.place;
  c.counts_handshake = true;
  c.unvalidated = !validated;
  c.named_peer = named && !known;
  g.placed[a.place] = {ep.index, c.weak_from_this()};
  EndpointGroup::Handshaking& use = g.handshaking[holder];
  ++use.all;
  if (!validated) {
    ++use.unvalidated;
    ++g.unvalidated;
  }
  ++g.conns;
  return Admission::kAdmit;
}

bool make_server_conn(EndpointCore& ep, ConnCore& c, const RxDatagram& d, const ngtcp2_pkt_hd& hd,
                      const ngtcp2_cid* odcid);

// A client Initial for an unknown connection id: make a server connection,
// send a Retry, or refuse.
std::shared_ptr<ConnCore> accept_new(EndpointCore& ep, const RxDatagram& d, unsigned char* data,
                                     TimePoint now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, d.len) != 0) return nullptr;
  if (ep.closing) return nullptr;
  // Retry tokens are the only ones this listener issues: any other token
  // counts as none.
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid orig;
    if (ngtcp2_crypto_verify_retry_token(
            &orig, hd.token.base, hd.token.len, ep.token_secret, sizeof(ep.token_secret),
            hd.version, d.remote.sa(), d.remote.len, &hd.dcid,
            static_cast<ngtcp2_duration>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count()),
            now_ns(now)) != 0) {
      // A client that sent a Retry token takes no second Retry.
      refuse(ep, d, hd, NGTCP2_INVALID_TOKEN);
      return nullptr;
    }
    odcid = orig;
  }
  auto c = std::make_shared<ConnCore>();
  c->ep = ep.shared_from_this();
  c->server = true;
  c->holder = holder_of(d.remote);
  switch (admit(ep, *c, odcid.has_value(), now)) {
    case Admission::kRefuse:
      refuse(ep, d, hd);
      return nullptr;
    case Admission::kRetry:
      send_retry(ep, d, hd, now);
      return nullptr;
    case Admission::kDrop:
      return nullptr;
    case Admission::kAdmit:
      break;
  }
  if (!make_server_conn(ep, *c, d, hd, odcid ? &*odcid : nullptr)) return nullptr;
  return c;
}

// `odcid`: the client's first destination id, when it answered a Retry
// (the id it sends to now is the Retry's). `c` holds its place already;
// false (the place given back) when it could not be made.
bool make_server_conn(EndpointCore& ep, ConnCore& c_, const RxDatagram& d, const ngtcp2_pkt_hd& hd,
                      const ngtcp2_cid* odcid) {
  auto c = c_.shared_from_this();
  c->cfg = ep.cfg;
  c->local = d.local;
  c->remote = d.remote;
  c->remote_text = format_addr(d.remote);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  steer_cid(ep, scid.data);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  conn_settings(c->cfg, settings, params);
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret,
                                               sizeof(ep.reset_secret), &scid);
  ngtcp2_path path{{c->local.sa(), c->local.len}, {c->remote.sa(), c->remote.len}, nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, c.get()) != 0 ||
      !setup_server_tls(*c, ep.server_tls)) {
    conn_reap(*c);
    ep.group->conns.fetch_sub(1);
    return false;
  }
  register_cid(*c, scid);
  register_cid(*c, hd.dcid);
  ep.conns.insert(c);
  ++ep.live;
  return true;
}

// A datagram for a connection id another loop of the endpoint owns (a
// migrated peer, or a coalesced batch steered by its first datagram): queued
// for that loop.
bool forward_elsewhere(EndpointCore& ep, const RxDatagram& d, const unsigned char* data,
                       const std::string& key) {
  EndpointGroup& g = *ep.group;
  if (!g.sharded()) return false;
  size_t to;
  {
    std::lock_guard lk(g.mu);
    auto it = g.cid_shard.find(key);
    if (it == g.cid_shard.end() || it->second == ep.index) return false;
    to = it->second;
  }
  if (auto target = g.shards[to].lock())
    ep.to_forward.emplace_back(std::move(target),
                               Forwarded{d, std::vector<unsigned char>(data, data + d.len)});
  return true;
}

// `forwarded`: another loop handed it over; it goes nowhere else.
void on_datagram(EndpointCore& ep, const RxDatagram& d, unsigned char* data, TimePoint now,
                 bool forwarded = false) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, d.len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (ep.server && !forwarded) send_version_negotiation(ep, d, vc);
    return;
  }
  if (rv != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = ep.cids.find(key);
  if (it != ep.cids.end()) {
    auto c = it->second;  // read_pkt may drop the map entry
    conn_read(*c, d, data, now);
    return;
  }
  if (forwarded || forward_elsewhere(ep, d, data, key)) return;
  if (vc.version == 0) {  // short header for a connection we do not know
    send_stateless_reset(ep, d, vc, now);
    return;
  }
  if (!ep.server) return;
  if (auto c = accept_new(ep, d, data, now)) conn_read(*c, d, data, now);
}

}  // namespace

void start_admission(EndpointGroup& g, const Config& cfg) {
  g.places = std::make_unique<FairShare>(FairShareOptions{
      .capacity = std::max<size_t>(cfg.max_connections, 1),
      .reserve = cfg.max_connections / kKnownPeerReserveDivisor});
}

void set_known(EndpointGroup& g, const std::vector<std::string>& addresses) {
  std::unordered_set<std::string> known = KnownHolders(addresses);
  std::lock_guard lk(g.mu);
  g.known = std::move(known);
}

EndpointCore::~EndpointCore() {
  if (efd >= 0) ::close(efd);
  if (tfd >= 0) ::close(tfd);
}

void EndpointCore::wake(ConnCore* c) {
  if (c && !c->dirty) {
    c->dirty = true;
    dirty.push_back(c->shared_from_this());
  }
  wake_loop();
}

void EndpointCore::wake_loop() {
  if (driver == Driver::kNone) {
    kick();
  } else {
    poke();
  }
}

void EndpointCore::timer_moved(TimePoint t) {
  if (driver != Driver::kNone && t < loop_wake_at) poke();
}

void EndpointCore::poke() {
  if (!wake_pending.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof(one));
  }
}

void EndpointCore::arm(Clock::duration d) {
  auto ns = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  timerfd_settime(tfd, 0, &its, nullptr);
  lease_armed = true;
}

void EndpointCore::kick() {
  lease_until = TimePoint::min();
  arm(Clock::duration::zero());
}

void EndpointCore::claim() {
  driver = Driver::kUser;
  if (!user_rx) user_rx = std::make_unique<RxBatch>();
}

void EndpointCore::release(const StreamCore* linger_for) {
  driver = Driver::kNone;
  lease_for = linger_for;
  lease_thread = std::this_thread::get_id();
  if (closing) {
    drive_cv.notify_all();
    return;
  }
  if (!linger_for || !dirty.empty() || !inbox.empty() || user_more_rx || read_followers > 0 ||
      corked_conns > 0) {
    kick();
    return;
  }
  lease_until = Clock::now() + lease_length();
  if (!lease_armed) arm(lease_length());
}

TimePoint EndpointCore::next_event() {
  if (!dirty.empty() || !inbox.empty()) return TimePoint::min();
  TimePoint next = TimePoint::max();
  for (auto& c : conns) next = std::min(next, std::max(conn_next_event(*c), c->not_before));
  return next;
}

void EndpointCore::process(RxBatch* rx, size_t nrx, TimePoint now, StreamCore* reader) {
  for (size_t i = 0; i < nrx; ++i) on_datagram(*this, rx->meta(i), rx->data(i), now);
  if (!inbox.empty()) {
    auto in = std::move(inbox);
    inbox.clear();
    for (auto& f : in) on_datagram(*this, f.d, f.bytes.data(), now, true);
    nrx += in.size();
  }
  // Timers and writes go by the time after the batch, so an ACK's delay
  // field covers the batch's processing, which the peer takes out of its RTT
  // sample. Stamped with the batch's arrival time, that processing counted as
  // path delay: on loopback a 64 KiB batch takes longer to process than the
  // round trip, and the inflated RTT held the sender's pacing rate down.
  if (nrx > 0) now = Clock::now();
  for (auto& c : conns) {
    if (std::max(conn_next_event(*c), c->not_before) > now) continue;
    conn_on_expiry(*c, now);
    // A timer ngtcp2 keeps in the past with nothing to do (a spent pacing
    // slot) must not spin the driver.
    c->not_before =
        conn_next_event(*c) <= now ? now + std::chrono::microseconds(200) : TimePoint::min();
  }
  auto work = std::move(dirty);
  dirty.clear();
  for (auto& c : work) {
    c->dirty = false;
    // The reader driving has its data and is about to answer: an ACK written
    // now would be a packet of its own on its critical path, and would make
    // the peer's next packet look out of order (drawing an immediate ACK
    // back). The answer carries it, or the ACK timer sends it.
    if (reader && reader->conn == c && reader->readable() && c->sendq.empty() &&
        c->parked.empty() && !c->close_requested && !c->ended)
      continue;
    conn_write(*c, now);
  }
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->state == ConnState::kDead) {
      auto hold = *it;
      it = conns.erase(it);
      --live;
      --group->conns;
      conn_reap(*hold);
    } else {
      ++it;
    }
  }
}

void EndpointCore::refused(const std::vector<PortUnreachable>& reports) {
  // A report names the destination of the datagram that drew it, so it only
  // touches connections to that address, and came from that host
  // (take_refused), and only the connection whose id the quoted datagram
  // carries: a quote too short to show it (the IP and UDP headers alone are
  // all a report must quote) could be anyone's, so it counts as a lost
  // datagram. Reports can still be forged by whoever can send as that host
  // and saw the id, so one ends only a dial that has heard nothing back yet,
  // or a connection whose peer has also left two probe time-outs in a row
  // unanswered (any packet from the peer resets that count): a peer that
  // answers is never cut off by it.
  for (const PortUnreachable& r : reports) {
    for (auto& c : conns) {
      if (c->ended || !c->conn || !same_host_port(c->remote, r.to)) continue;
      const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(c->conn);
      if (quote_carries_id(r, dcid->data, dcid->datalen) != true) continue;
      bool dialling = !c->server && !c->heard && c->state == ConnState::kHandshaking;
      if (!dialling) {
        if (c->state != ConnState::kEstablished && c->state != ConnState::kHandshaking) continue;
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(c->conn, &cs);
        if (cs.pto_count < 2) continue;
      }
      // No close to send: nothing is there to read it.
      std::string why =
          dialling
              ? fmt::format("connection refused: nothing listens at {} (ICMP port unreachable)",
                            c->remote_text)
              : fmt::format(
                    "peer gone: nothing listens at {} any more (ICMP port "
                    "unreachable, no answer)",
                    c->remote_text);
      set_ended(
          *c, (dialling ? ErrHandshake : ErrTransport).wrap(why),
          {dialling ? CloseInfo::Kind::kHandshake : CloseInfo::Kind::kTransport, false, 0, ""});
      c->state = ConnState::kDead;
    }
  }
}

void EndpointCore::take_flush(Flush& f) {
  // Readers are woken once the lock is free, so they do not wake only to
  // sleep again on the mutex.
  for (auto& s : to_notify) {
    s->notify_pending = false;
    if (HandSlot* h = s->hand) {
      // The reader waiting with its buffer: its read is done here, on its
      // behalf, so it need not come back for the lock.
      if (h->n > 0 && !s->read_canceled && !s->reset_code) {
        if (took(*s->conn, *s, h->n)) wake(s->conn.get());
        s->settle(true);
        f.handed.push_back(s);
      } else if (s->readable() || s->conn->ended) {
        s->settle(false);
        f.handed.push_back(s);
      }
    }
    if (s->readers > 0) f.wake.push_back(std::move(s));
  }
  to_notify.clear();
  for (auto& fw : to_forward) f.forwards.push_back(std::move(fw));
  to_forward.clear();
  for (auto& ev : to_evict) f.evictions.push_back(std::move(ev));
  to_evict.clear();
  auto c = take_cancels();
  f.cancels.insert(f.cancels.end(), std::make_move_iterator(c.begin()),
                   std::make_move_iterator(c.end()));
}

namespace {

timespec* to_timeout(TimePoint next, timespec& ts) {
  if (next == TimePoint::max()) return nullptr;
  TimePoint at = Clock::now();
  auto wait = next <= at ? Clock::duration::zero() : next - at;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return &ts;
}

void drain(int fd) {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof(v));
}

}  // namespace

void EndpointCore::drive_once(Lock& lk, TimePoint deadline, TxQueue& out, StreamCore* reader) {
  // Timers of tens of microseconds (pacing, ACK delay) are this thread's to
  // keep now; the default 50 us slack would add to every one.
  thread_local bool slack_set = false;
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    slack_set = true;
  }
  TimePoint next = user_more_rx ? TimePoint::min() : std::min(next_event(), deadline);
  loop_wake_at = next;
  // From here on a user's wake must write the eventfd.
  wake_pending = false;
  lk.unlock();
  timespec ts{};
  pollfd fds[2] = {{sock.fd(), POLLIN, 0}, {efd, POLLIN, 0}};
  ppoll(fds, 2, to_timeout(next, ts), nullptr);
  size_t nrx = (fds[0].revents & POLLIN) ? user_rx->receive(sock) : 0;
  user_more_rx = user_rx->full();
  std::vector<PortUnreachable> unreachable;
  if (fds[0].revents & POLLERR) take_refused(sock, unreachable);
  if (fds[1].revents & POLLIN) drain(efd);
  lk.lock();
  wake_pending = true;
  refused(unreachable);
  tx = &out;
  process(user_rx.get(), nrx, Clock::now(), reader);
  tx = &loop_tx;
  Flush fl;
  take_flush(fl);
  size_t ntx = std::exchange(out.n, 0);
  if (fl.empty() && ntx == 0) return;
  lk.unlock();
  run_flush(fl);
  if (ntx > 0) send_all(sock, out.q, ntx);
  lk.lock();
}

void EndpointCore::run(std::stop_token st) {
  // Timers of tens of microseconds matter for pacing.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  RxBatch rx;
  bool more_rx = false;
  Flush fl;
  Lock lk(mu);
  for (;;) {
    TimePoint now = Clock::now();
    bool finishing = closing || st.stop_requested();
    if (finishing) {
      closing = true;
      if (driver == Driver::kUser) {
        poke();
        drive_cv.wait(lk, [&] { return driver != Driver::kUser; });
      }
      driver = Driver::kLoop;
      for (auto& c : conns) {
        if (!c->ended) {
          set_ended(*c, ErrEndpointClosed, {CloseInfo::Kind::kEndpointClosed, false, 0, ""});
          c->close_requested = true;
        }
        c->close_by = TimePoint::min();  // no waiting for queued bytes now
        conn_write(*c, now);
      }
    }
    bool own =
        finishing || driver == Driver::kLoop || (driver == Driver::kNone && now >= lease_until);
    TimePoint next = TimePoint::max();
    if (own) {
      driver = Driver::kLoop;
      if (!finishing) next = next_event();
      loop_wake_at = more_rx ? TimePoint::min() : next;
      // From here on a user's wake must write the eventfd.
      wake_pending = false;
    } else if (driver == Driver::kNone && !lease_armed) {
      arm(lease_until - now);  // the lease's end must wake the loop
    }
    take_flush(fl);
    // The readers woken now: those on read_cv still count as followers, those
    // whose hand slots were settled no longer do.
    const StreamCore* lone = fl.wake.size() == 1 && fl.handed.empty()   ? fl.wake[0].get()
                             : fl.handed.size() == 1 && fl.wake.empty() ? fl.handed[0].get()
                                                                        : nullptr;
    int waiting = read_followers + (fl.handed.empty() ? 0 : 1);
    if (own && !finishing && !more_rx && dirty.empty() && inbox.empty() && corked_conns == 0 &&
        lone && waiting == 1 &&
        (server ? lone->delivered && !lone->fin_received : true)) {
      // The one reader woken is in a conversation, or a dialer's requester
      // (its thread keeps the lease across its streams, see drop_lease): it
      // drives from its next read on, while the loop sleeps. On a listening
      // endpoint only in a conversation the peer may still send on: a
      // handler that has its whole request (one stream per request, as the
      // fabric sends) would only hand the role back at once, a wake-up more
      // than it saves.
      own = false;
      driver = Driver::kNone;
      lease_for = lone;
      lease_thread = lone->reader_thread;
      lease_until = now + lease_length();
      if (!lease_armed) arm(lease_length());
    }
    size_t ntx = std::exchange(loop_tx.n, 0);
    lk.unlock();
    run_flush(fl);
    if (ntx > 0) send_all(sock, loop_tx.q, ntx);
    if (finishing) break;

    if (!own) {
      // A user thread drives, or a lease holds the role for one: sleep until
      // the lease ends or someone kicks.
      pollfd f{tfd, POLLIN, 0};
      ppoll(&f, 1, nullptr, nullptr);
      drain(tfd);
      lk.lock();
      lease_armed = false;
      more_rx = false;
      if (driver == Driver::kNone && lease_until > Clock::now()) arm(lease_until - Clock::now());
      continue;
    }

    timespec ts{};
    timespec* tsp = more_rx ? &ts : to_timeout(next, ts);
    pollfd fds[3] = {{sock.fd(), POLLIN, 0}, {efd, POLLIN, 0}, {tfd, POLLIN, 0}};
    ppoll(fds, 3, tsp, nullptr);
    size_t nrx = (fds[0].revents & POLLIN) ? rx.receive(sock) : 0;
    more_rx = rx.full();
    std::vector<PortUnreachable> unreachable;
    if (fds[0].revents & POLLERR) take_refused(sock, unreachable);
    if (fds[1].revents & POLLIN) drain(efd);
    if (fds[2].revents & POLLIN) drain(tfd);

    lk.lock();
    refused(unreachable);
    if (fds[2].revents & POLLIN) lease_armed = false;
    if (driver == Driver::kLoop) {
      // The driver's own wakes (a connection that read packets) need no eventfd.
      wake_pending = true;
      process(&rx, nrx, Clock::now());
    } else if (nrx > 0) {
      // A reader took the role while this batch was being received: it may be
      // the batch that reader waits for, so wake it once it is processed.
      process(&rx, nrx, Clock::now());
      wake_pending = true;
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd, &one, sizeof(one));
    }
  }
  lk.lock();
  for (auto& c : conns) conn_reap(*c);
  group->conns -= conns.size();
  conns.clear();
  live = 0;
  dirty.clear();
  to_notify.clear();
  inbox.clear();
  to_forward.clear();
  to_evict.clear();
  stopped = true;
  auto cancels = take_cancels();
  lk.unlock();
  run_cancels(std::move(cancels));
}

void EndpointCore::add_conn(std::shared_ptr<ConnCore> c) {
  conns.insert(std::move(c));
  ++live;
  ++group->conns;
}

void EndpointCore::deliver(Forwarded f) {
  std::lock_guard lk(mu);
  // A loop that falls behind loses what it cannot take, as a full socket would.
  if (closing || inbox.size() >= kMaxInbox) return;
  inbox.push_back(std::move(f));
  wake_loop();
}

void EndpointCore::evict(const std::weak_ptr<ConnCore>& w) {
  std::lock_guard lk(mu);
  auto c = w.lock();
  if (!c || closing) return;
  refuse_conn(*c);
}

void EndpointCore::shutdown() {
  {
    std::lock_guard lk(mu);
    if (closing) return;
    closing = true;
    kick();
    poke();
  }
  if (thread.joinable()) thread.join();
  sock.close();
}

}  // namespace qim::platform::quic::detail
