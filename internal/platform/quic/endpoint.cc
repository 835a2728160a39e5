// The endpoint loop: one thread per endpoint that owns the socket I/O,
// demultiplexes datagrams by connection id, accepts new server connections,
// answers unknown ids with stateless resets, and runs timers and writes.
#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/platform/quic/core.h"

namespace qim::platform::quic::detail {

namespace {

constexpr int kMaxResetsPerSecond = 200;

void send_version_negotiation(EndpointCore& ep, const RxDatagram& d, const ngtcp2_version_cid& vc) {
  TxDatagram& t = tx_slot(ep);
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(t.data.data(), t.data.size(), unused, vc.scid,
                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n <= 0) {
    tx_unslot(ep);
    return;
  }
  t.len = static_cast<size_t>(n);
  t.remote = d.remote;
  t.local = d.local;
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
  TxDatagram& t = tx_slot(ep);
  auto n = ngtcp2_pkt_write_stateless_reset(t.data.data(), t.data.size(), token, rand, randlen);
  if (n <= 0) {
    tx_unslot(ep);
    return;
  }
  t.len = static_cast<size_t>(n);
  t.remote = d.remote;
  t.local = d.local;
}

void refuse(EndpointCore& ep, const RxDatagram& d, const ngtcp2_pkt_hd& hd) {
  TxDatagram& t = tx_slot(ep);
  auto n = ngtcp2_crypto_write_connection_close(t.data.data(), t.data.size(), hd.version, &hd.scid,
                                                &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n <= 0) {
    tx_unslot(ep);
    return;
  }
  t.len = static_cast<size_t>(n);
  t.remote = d.remote;
  t.local = d.local;
}

// A client Initial for an unknown connection id: make a server connection.
std::shared_ptr<ConnCore> accept_new(EndpointCore& ep, const RxDatagram& d, unsigned char* data) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, d.len) != 0) return nullptr;
  if (ep.closing) return nullptr;
  if (ep.conns.size() >= ep.cfg.max_connections) {
    refuse(ep, d, hd);
    return nullptr;
  }
  auto c = std::make_shared<ConnCore>();
  c->ep = ep.shared_from_this();
  c->server = true;
  c->cfg = ep.cfg;
  c->local = d.local;
  c->remote = d.remote;
  c->remote_text = format_addr(d.remote);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  conn_settings(c->cfg, settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret,
                                               sizeof(ep.reset_secret), &scid);
  ngtcp2_path path{{c->local.sa(), c->local.len}, {c->remote.sa(), c->remote.len}, nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, c.get()) != 0)
    return nullptr;
  if (!setup_server_tls(*c, ep.server_tls)) {
    conn_reap(*c);
    return nullptr;
  }
  register_cid(*c, scid);
  register_cid(*c, hd.dcid);
  ep.conns.insert(c);
  return c;
}

void on_datagram(EndpointCore& ep, const RxDatagram& d, unsigned char* data, TimePoint now) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, d.len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (ep.server) send_version_negotiation(ep, d, vc);
    return;
  }
  if (rv != 0) return;
  auto it = ep.cids.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != ep.cids.end()) {
    auto c = it->second;  // read_pkt may drop the map entry
    conn_read(*c, d, data, now);
    return;
  }
  if (vc.version == 0) {  // short header for a connection we do not know
    send_stateless_reset(ep, d, vc, now);
    return;
  }
  if (!ep.server) return;
  if (auto c = accept_new(ep, d, data)) conn_read(*c, d, data, now);
}

}  // namespace

EndpointCore::~EndpointCore() {
  if (efd >= 0) ::close(efd);
}

void EndpointCore::wake(ConnCore* c) {
  if (c && !c->dirty) {
    c->dirty = true;
    dirty.push_back(c->shared_from_this());
  }
  wake_loop();
}

void EndpointCore::wake_loop() {
  if (!wake_pending.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof(one));
  }
}

void EndpointCore::run(std::stop_token st) {
  // Timers of tens of microseconds matter for pacing.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  RxBatch rx;
  bool more_rx = false;
  std::vector<std::shared_ptr<StreamCore>> wake_now;
  std::unique_lock lk(mu);
  for (;;) {
    TimePoint now = Clock::now();
    bool finishing = closing || st.stop_requested();
    if (finishing) {
      for (auto& c : conns) {
        if (!c->ended) {
          set_ended(*c, ErrEndpointClosed, {CloseInfo::Kind::kEndpointClosed, false, 0, ""});
          c->close_requested = true;
        }
        conn_write(*c, now);
      }
    }
    TimePoint next = TimePoint::max();
    if (!finishing) {
      for (auto& c : conns) next = std::min(next, std::max(conn_next_event(*c), c->not_before));
      if (!dirty.empty()) next = TimePoint::min();
    }
    // Readers are woken once the lock is free, so they do not wake only to
    // sleep again on the mutex.
    for (auto& s : to_notify) {
      s->notify_pending = false;
      if (s->readers > 0) wake_now.push_back(std::move(s));
    }
    to_notify.clear();
    size_t ntx = std::exchange(loop_tx.n, 0);
    loop_wake_at = more_rx ? TimePoint::min() : next;
    auto cancels = take_cancels();
    // From here on a user's wake must write the eventfd.
    wake_pending = false;
    lk.unlock();
    for (auto& s : wake_now) s->read_cv.notify_all();
    wake_now.clear();
    run_cancels(std::move(cancels));
    if (ntx > 0) send_all(sock, loop_tx.q, ntx);
    if (finishing) break;

    timespec ts{};
    timespec* tsp = nullptr;
    if (more_rx) {
      tsp = &ts;
    } else if (next != TimePoint::max()) {
      TimePoint at = Clock::now();
      auto wait = next <= at ? Clock::duration::zero() : next - at;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{sock.fd(), POLLIN, 0}, {efd, POLLIN, 0}};
    ppoll(fds, 2, tsp, nullptr);
    size_t nrx = (fds[0].revents & POLLIN) ? rx.receive(sock) : 0;
    more_rx = rx.full();
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(efd, &v, sizeof(v));
    }

    lk.lock();
    // The loop's own wakes (a connection that read packets) need no eventfd.
    wake_pending = true;
    now = Clock::now();
    for (size_t i = 0; i < nrx; ++i) on_datagram(*this, rx.meta(i), rx.data(i), now);
    for (auto& c : conns) {
      if (std::max(conn_next_event(*c), c->not_before) > now) continue;
      conn_on_expiry(*c, now);
      // A timer ngtcp2 keeps in the past with nothing to do (a spent pacing
      // slot) must not spin the loop.
      c->not_before =
          conn_next_event(*c) <= now ? now + std::chrono::microseconds(200) : TimePoint::min();
    }
    auto work = std::move(dirty);
    dirty.clear();
    for (auto& c : work) {
      c->dirty = false;
      conn_write(*c, now);
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->state == ConnState::kDead) {
        auto hold = *it;
        it = conns.erase(it);
        conn_reap(*hold);
      } else {
        ++it;
      }
    }
  }
  lk.lock();
  for (auto& c : conns) conn_reap(*c);
  conns.clear();
  dirty.clear();
  to_notify.clear();
  accept_queue.clear();
  stopped = true;
  auto cancels = take_cancels();
  accept_cv.notify_all();
  lk.unlock();
  run_cancels(std::move(cancels));
}

void EndpointCore::shutdown() {
  {
    std::lock_guard lk(mu);
    if (closing) return;
    closing = true;
    accept_cv.notify_all();
    wake_loop();
  }
  if (thread.joinable()) thread.join();
  sock.close();
}

}  // namespace qim::platform::quic::detail
