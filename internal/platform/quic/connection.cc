// One QUIC connection driven by the endpoint loop: ngtcp2 callbacks, packet
// input, the write pass, timers and the close states. Everything here runs
// under the endpoint lock; callbacks only change state and notify waiters.
#include <gnutls/crypto.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "internal/platform/quic/core.h"

namespace qim::platform::quic::detail {

namespace {

// The void pointers are the user data ngtcp2 hands back to each callback. The stream pointer can
// be null, so the stream callbacks test it before use.
ConnCore* cc(void* ud) { return static_cast<ConnCore*>(ud); }
StreamCore* sc(void* sud) { return static_cast<StreamCore*>(sud); }

// UINT64_MAX is how ngtcp2 says that no timer is set. Converted to signed nanoseconds it would
// become -1, a time long past, and the connection would look due on every turn of the loop.
TimePoint from_ns(uint64_t ns) {
  if (ns == UINT64_MAX) return TimePoint::max();
  return TimePoint(std::chrono::nanoseconds(ns));
}

// Code 7 with reason "bye" from the peer gives "quic application close (remote): code 7: bye". An
// empty reason leaves out the last part.
Error app_close_error(bool remote, uint64_t code, const std::string& reason) {
  std::string text =
      fmt::format("quic application close ({}): code {}", remote ? "remote" : "local", code);
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text), {ErrApplicationClose});
}

// The most specific cause wins. The two certificate flags carry an error a caller can match, so
// they come before the TLS library's text, and the fallback is used only when that text is empty.
Error handshake_error(ConnCore& c, const std::string& fallback) {
  if (c.verify_missing_cert) return ErrHandshake.wrap(ErrPeerCertMissing);
  if (c.verify_failed_pin) return ErrHandshake.wrap(ErrPeerCertMismatch);
  std::string why = tls_failure_text(c);
  return ErrHandshake.wrap(why.empty() ? fallback : why);
}

// Takes either a bare alert or a QUIC crypto error code, since only the low byte counts: 0x128 &
// 0xff is 40. An alert gnutls has no name for is printed as its number alone.
std::string alert_text(uint64_t code) {
  auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
  const char* name = gnutls_alert_get_name(alert);
  return fmt::format("tls alert {}{}{}{}", code & 0xff, name ? " (" : "", name ? name : "",
                     name ? ")" : "");
}

// ngtcp2 resets our sending side by itself when the peer sends STOP_SENDING
// and tells us only through the write pass (STREAM_SHUT_WR) and, with the
// code, when the stream closes.
void mark_peer_stopped(ConnCore& c, StreamCore& s, std::optional<uint64_t> code) {
  // May run twice for one stream: from the write pass without a code, then from stream_close_cb
  // with it. The second call only stores the code, as peer_stopped is already set. A stream whose
  // writing we cancelled ourselves is left as it is.
  if (s.write_canceled) return;
  if (!s.peer_stopped) {
    s.peer_stopped = true;
    s.notify_writers();
    s.done.fire(c.ep->pending_cancels);
  }
  if (code) s.stop_code = code;
}

// ---- callbacks ----

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = cc(ud);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Steering rewrites the first byte, so it has to come after the random fill and before the reset
  // token and the registration, which both depend on the final bytes.
  if (cidlen > 0) steer_cid(*c->ep, cid->data);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret,
                                                   sizeof(c->ep->reset_secret), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  register_cid(*c, *cid);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = cc(ud);
  // Undoes register_cid in both places, the endpoint's map and the connection's own list. The list
  // must lose the key too, because conn_reap walks it later.
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  unregister_cid(*c, key);
  std::erase(c->cids, key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = cc(ud);
  gnutls_datum_t proto{};
  // A handshake that agreed on no application protocol counts as failed. The flag tells on_error
  // to send the no_application_protocol alert, which the generic callback failure code could not
  // express.
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 || proto.size == 0) {
    c->alpn_failed = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // The state must change before handshake_done runs, since that function moves a named peer to a
  // peer's place only when it sees kEstablished. It also takes g.mu itself, so it is called before
  // the lock below.
  c->state = ConnState::kEstablished;
  handshake_done(*c);
  // A connection that was refused while its handshake was still running is already ended and must
  // not reach accept.
  if (c->server && !c->ended) {
    EndpointGroup& g = *c->ep->group;
    std::lock_guard lk(g.mu);
    if (!g.closed) {
      g.accept_queue.push_back(c->shared_from_this());
      if (g.accept_waiters > 0) g.accept_cv.notify_all();
    }
  }
  c->notify();
  return 0;
}

int stream_open_cb(ngtcp2_conn* conn, int64_t id, void* ud) {
  auto* c = cc(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // the peer has no unidirectional credit
  auto s = std::make_shared<StreamCore>();
  s->conn = c->shared_from_this();
  s->id = id;
  s->rx.set_pool(&c->pool);
  s->tx.set_pool(&c->pool);
  // ngtcp2 keeps a raw pointer, so the shared_ptr in c->streams has to live as long as ngtcp2
  // knows the stream. stream_close_cb is where that entry is erased.
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c->streams.emplace(id, s);
  c->no_streams.store(false, std::memory_order_relaxed);
  c->incoming.push_back(std::move(s));
  c->notify();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t len, void* ud, void* sud) {
  auto* c = cc(ud);
  auto* s = sc(sud);
  // Without a StreamCore nobody can read the bytes. Both windows still have to be given back, or
  // the connection window would shrink by len for good.
  if (s == nullptr) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (s->read_canceled || s->abandoned || s->reset_code) {
    credit(*c, s, len);  // nobody will read it: give the credit back at once
  } else if (len > 0) {
    // A waiting reader's buffer takes the bytes first (rx is empty while one
    // waits, so the order holds), the queue what does not fit.
    if (HandSlot* h = s->hand; h && h->n < h->cap) {
      // With cap 1000, n 400 and 900 bytes arriving, k is 600: the reader's buffer is filled and
      // the remaining 300 bytes go to rx.
      size_t k = std::min(len, h->cap - h->n);
      std::memcpy(h->buf + h->n, data, k);
      h->n += k;
      data += k;
      len -= k;
    }
    if (len > 0) s->rx.append(data, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  // Readers are not woken here but listed in to_notify, with a shared_ptr that keeps the stream
  // alive until then. notify_pending keeps a stream from being listed again for each further frame
  // in the same batch.
  if (s->readers > 0 && !s->notify_pending) {
    auto it = c->streams.find(s->id);
    if (it != c->streams.end()) {
      s->notify_pending = true;
      c->ep->to_notify.push_back(it->second);
    }
  }
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
  auto* c = cc(ud);
  auto* s = sc(sud);
  if (s == nullptr) return 0;
  // The front byte of tx sits at stream offset tx_acked, so the two must move together. With
  // tx_acked at 1000, an acknowledgement of 500 bytes at offset 1000 gives end 1500 and drops 500
  // bytes. One that reaches no further than tx_acked, such as for a bare FIN, drops nothing.
  uint64_t end = offset + len;
  if (end > s->tx_acked) {
    s->tx.drop(end - s->tx_acked);
    s->tx_acked = end;
  }
  // Writers wake at the low watermark, not on every acknowledgement.
  if (s->writers > 0 && s->tx_end - s->tx_acked <= c->cfg.stream_send_buffer / 2)
    s->write_cv.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud,
                    void* sud) {
  auto* c = cc(ud);
  auto* s = sc(sud);
  // Only streams the peer opened use up its stream allowance. If nobody holds the stream any more,
  // one new stream is allowed at once; otherwise credit_owed records that the allowance is still
  // to be returned.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (s == nullptr || s->abandoned) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      s->credit_owed = true;
    }
  }
  if (s == nullptr) return 0;
  s->closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    // The single close code is applied to each direction that had not finished. It counts as a
    // reset only if reading ended neither by FIN, nor by an earlier reset, nor by our own cancel.
    if (!s->fin_received && !s->reset_code && !s->read_canceled) s->reset_code = code;
    // Once the FIN has gone out and every byte is acknowledged, the sending side succeeded, and a
    // close code must not turn that into a stop by the peer.
    bool write_done = s->fin_sent && s->tx_acked == s->tx_end;
    if (!write_done) mark_peer_stopped(*c, *s, code);
  }
  s->notify_readers();
  s->notify_writers();
  s->done.fire(c->ep->pending_cancels);
  c->streams.erase(id);  // last: may release s
  c->no_streams.store(c->streams.empty(), std::memory_order_relaxed);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* ud, void* sud) {
  auto* c = cc(ud);
  auto* s = sc(sud);
  if (s == nullptr) return 0;
  s->reset_code = code;
  // Bytes already received but unread are thrown away. Their credit goes to the connection only
  // (null stream), because a reset stream gets no more data while the other streams still share
  // the connection window.
  if (size_t n = s->unread(); n > 0) {
    credit(*c, nullptr, n);
    s->drop_unread();
  }
  s->notify_readers();
  s->done.fire(c->ep->pending_cancels);
  return 0;
}

// The peer has raised the number of streams we may open, so anyone waiting on the connection for
// that can try again.
int extend_max_local_streams_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  cc(ud)->notify();
  return 0;
}

// Only leaves a mark. peer_closed tests it before anything else, since a stateless reset carries
// no close code or reason to read.
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  cc(ud)->stateless_reset = true;
  return 0;
}

// ---- writing ----

void fill_addrs(TxDatagram& d, const ngtcp2_path& path) {
  d.remote.len = path.remote.addrlen;
  std::memcpy(&d.remote.ss, path.remote.addr, path.remote.addrlen);
  d.local.len = path.local.addrlen;
  std::memcpy(&d.local.ss, path.local.addr, path.local.addrlen);
}

void on_error(ConnCore& c, int rv, TimePoint now);

// Writes the close packet and keeps a copy in close_pkt, which conn_read sends again when the peer
// keeps talking. With a PTO of 100 ms, the state lasts 300 ms and the first repeat is possible
// after 100 ms. If no packet can be written, there is nothing to repeat and the connection is dead
// at once.
void write_close(ConnCore& c, const ngtcp2_connection_close_error& ccerr, TimePoint now) {
  auto& ep = *c.ep;
  TxDatagram& d = tx_slot(ep);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, d.data.data(), kMaxTxDatagram,
                                              &ccerr, now_ns(now));
  if (n <= 0) {
    tx_unslot(ep);
    c.state = ConnState::kDead;
    return;
  }
  d.len = static_cast<size_t>(n);
  fill_addrs(d, ps.path);
  c.close_pkt.assign(d.data.begin(), d.data.begin() + d.len);
  c.state = ConnState::kClosing;
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
  c.linger_until = now + 3 * pto;
  c.close_resend_at = now + pto;
}

// Books what ngtcp2 took from s, which must be the front of sendq. An ndatalen of -1 means no
// stream frame was written, while 0 with the FIN flag can be a bare FIN. The FIN counts as sent
// only when tx_sent has reached tx_end, because ngtcp2 may take just part of the data offered with
// it.
void account(ConnCore& c, StreamCore* s, ngtcp2_ssize ndatalen, uint32_t flags) {
  if (ndatalen > 0) s->tx_sent += static_cast<uint64_t>(ndatalen);
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && ndatalen >= 0 && s->tx_sent == s->tx_end)
    s->fin_sent = true;
  // Round robin: a stream that still has data goes to the back.
  auto front = std::move(c.sendq.front());
  c.sendq.pop_front();
  if (front->has_unsent()) {
    c.sendq.push_back(std::move(front));
  } else {
    front->queued = false;
  }
}

// Streams blocked by stream or connection flow control wait in `parked`;
// ngtcp2 0.12 has no callback for new connection credit, so each write pass
// moves back those that may send again.
void park(ConnCore& c) {
  // Moves the front stream out of the round, so the streams behind it are not held up by its
  // missing credit. A stream is in sendq or in parked, and the two flags follow it.
  auto s = std::move(c.sendq.front());
  c.sendq.pop_front();
  s->queued = false;
  s->parked = true;
  c.parked.push_back(std::move(s));
}

void unpark(ConnCore& c) {
  if (c.parked.empty() || ngtcp2_conn_get_max_data_left(c.conn) == 0) return;
  std::erase_if(c.parked, [&](std::shared_ptr<StreamCore>& s) {
    if (s->closed || !s->has_unsent()) {
      s->parked = false;
      return true;
    }
    // A stream with only its FIN left (tx_sent equals tx_end) is moved back even with no stream
    // credit, because a FIN uses none.
    if (ngtcp2_conn_get_max_stream_data_left(c.conn, s->id) == 0 && s->tx_sent < s->tx_end)
      return false;
    s->parked = false;
    s->queued = true;
    c.sendq.push_back(s);
    return true;
  });
}

// A pass that reached its quantum may go on by a quarter of it when that
// sends everything queued: a burst just over the quantum (a 64 KiB frame
// with its headers is 48 packets) would otherwise leave its last packets for
// the next pacing slot, a wait longer than sending them. The pacer charges
// the next interval for every byte of the pass, so the rate stays the same.
bool finishes_in_tail(const ConnCore& c, size_t max_pkts, size_t pkts, size_t max_udp) {
  // With max_pkts 40 the tail is 10, so a pass never goes past 50 packets. After 40 packets of
  // 1452 bytes, room is 10 * 1388 = 13880 bytes, and the pass goes on only if all the queued data
  // fits in that. Below a quantum of 4 packets the tail is 0 and the pass stops at its quantum.
  size_t tail = max_pkts / 4;
  if (pkts >= max_pkts + tail) return false;
  uint64_t room = static_cast<uint64_t>(max_pkts + tail - pkts) * (max_udp - 64);
  uint64_t queued = 0;
  for (const auto& s : c.sendq) {
    if (s->closed || !s->has_unsent()) continue;
    queued += s->tx_end - s->tx_sent;
    if (queued > room) return false;
  }
  return true;
}

// `drain`: before a close, every queued byte congestion and flow control
// allow goes out, not just one send quantum; nothing is sent after the close.
void write_streams(ConnCore& c, TimePoint now, bool drain = false) {
  auto& ep = *c.ep;
  // Whatever was held back for more data goes out with this pass, so the hold ends here. Parked
  // streams are looked at next, so that credit received since the last pass is used now.
  c.end_cork();
  unpark(c);
  uint64_t ts = now_ns(now);
  size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxTxDatagram);
  // A quantum of 65536 bytes with 1452-byte packets gives 45 packets. The lower bound of 1 lets a
  // very small quantum still make progress, and the upper bound of 64 limits how long one
  // connection keeps the loop.
  size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(c.conn) / max_udp, 1, 64);
  size_t pkts = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (;;) {
    StreamCore* s = nullptr;
    while (!c.sendq.empty()) {
      auto& f = c.sendq.front();
      if (f->closed || !f->has_unsent()) {
        f->queued = false;
        c.sendq.pop_front();
        continue;
      }
      s = f.get();
      break;
    }
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    // With no stream to send, id -1 lets ngtcp2 write packets that need none, such as
    // acknowledgements and handshake data. The loop then runs until ngtcp2 returns 0.
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      // tx begins at the first unacknowledged byte, so sent bytes have to be skipped: with
      // tx_acked 1000 and tx_sent 5000, peek starts 4000 bytes in.
      vcnt = s->tx.peek(s->tx_sent - s->tx_acked, vec, 16);
      uint64_t covered = 0;
      for (size_t i = 0; i < vcnt; ++i) covered += vec[i].len;
      // Sixteen vectors may not reach the end of the queued data. Offering the FIN before they do
      // would end the stream too early.
      if (s->fin_wanted && s->tx_sent + covered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    TxDatagram& d = tx_slot(ep);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, d.data.data(), max_udp, &ndatalen,
                                       flags, sid, vec, vcnt, ts);
    if (n < 0) {
      tx_unslot(ep);
      // Not a failure: the data was taken and the packet still has room. No datagram is finished
      // yet, so the slot goes back and the next round takes it again to carry on the same packet
      // with more data.
      if (s && n == NGTCP2_ERR_WRITE_MORE) {
        // Without parking, the same stream would be offered again in the next round with the same
        // result, and the loop would not end.
        if (ndatalen <= 0 && !(flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) {
          park(c);  // nothing taken: wait for credit
          continue;
        }
        account(c, s, ndatalen, flags);
        continue;
      }
      // The code the peer gave is not known at this point. stream_close_cb supplies it later.
      if (s && n == NGTCP2_ERR_STREAM_SHUT_WR) mark_peer_stopped(c, *s, std::nullopt);
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        park(c);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->queued = false;
        c.sendq.pop_front();
        continue;
      }
      on_error(c, static_cast<int>(n), now);
      return;
    }
    if (s && ndatalen >= 0) account(c, s, ndatalen, flags);
    // Nothing more may or need go out now: no data is left, or congestion control or pacing holds
    // it back. The unused slot is returned so that no empty datagram is sent.
    if (n == 0) {
      tx_unslot(ep);
      break;
    }
    d.len = static_cast<size_t>(n);
    fill_addrs(d, ps.path);
    if (++pkts >= max_pkts && !drain && !finishes_in_tail(c, max_pkts, pkts, max_udp)) break;
  }
  // No pacing before the handshake completes: 0.12 paces from the initial RTT
  // estimate and would hold the client Finished back for tens of ms.
  if (ngtcp2_conn_get_handshake_completed(c.conn)) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

void peer_closed(ConnCore& c, TimePoint now) {
  ngtcp2_connection_close_error ce{};
  ngtcp2_conn_get_connection_close_error(c.conn, &ce);
  std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
  // The same close code means different things before and after the handshake, so the branches
  // below depend on this. Their order matters too: the refused case has to come before the general
  // handshake case, which would swallow it.
  bool completed = ngtcp2_conn_get_handshake_completed(c.conn);
  if (c.stateless_reset) {
    set_ended(c, ErrTransport.wrap("stateless reset received"),
              {CloseInfo::Kind::kTransport, true, 0, ""});
  } else if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    set_ended(c, app_close_error(true, ce.error_code, reason),
              {CloseInfo::Kind::kApplication, true, ce.error_code, reason});
  } else if (ce.error_code == NGTCP2_APPLICATION_ERROR) {
    // An application close sent before the handshake was confirmed travels as
    // transport code 0x0c without the application's code and reason.
    set_ended(c,
              Error("quic application close (remote): closed during the handshake",
                    {ErrApplicationClose}),
              {CloseInfo::Kind::kApplication, true, 0, ""});
  } else if (!completed && ce.error_code == NGTCP2_CONNECTION_REFUSED) {
    // The reason sent by refuse_conn ends up here, giving "peer closed with transport error 0x2:
    // listener at capacity".
    std::string why = "peer closed with transport error 0x2";
    if (!reason.empty()) why += ": " + reason;
    // The error carries both causes, so a caller can treat it as a failed handshake or as a lack
    // of capacity.
    set_ended(c,
              Error(fmt::format("{}: {}: {}", ErrHandshake.message(), ErrCapacityRefused.message(),
                                why),
                    {ErrHandshake, ErrCapacityRefused}),
              {CloseInfo::Kind::kHandshake, true, ce.error_code, reason});
  } else if (!completed || (ce.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    // TLS alerts travel as 0x100 plus the alert, so 0x128 passes the mask test and reads as alert
    // 40. They count as handshake errors even on a completed connection, because in TLS 1.3 a
    // client finishes before the server has judged its certificate.
    std::string why = (ce.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR
                          ? "peer sent " + alert_text(ce.error_code)
                          : fmt::format("peer closed with transport error 0x{:x}", ce.error_code);
    if (!reason.empty()) why += ": " + reason;
    set_ended(c, ErrHandshake.wrap(why),
              {CloseInfo::Kind::kHandshake, true, ce.error_code, reason});
  } else {
    std::string why = fmt::format("(remote): code 0x{:x}", ce.error_code);
    if (!reason.empty()) why += ": " + reason;
    // A listener at its bound gives an established connection's place to a
    // newcomer with CONNECTION_REFUSED: capacity, as a refused handshake.
    std::vector<Error> causes{ErrTransport};
    if (ce.error_code == NGTCP2_CONNECTION_REFUSED) causes.push_back(ErrCapacityRefused);
    set_ended(c, Error(ErrTransport.message() + " " + why, std::move(causes)),
              {CloseInfo::Kind::kTransport, true, ce.error_code, reason});
  }
  // Nothing is sent while draining. The connection only stays known for three PTOs, so that late
  // packets from the peer still find it and are ignored by conn_read.
  c.state = ConnState::kDraining;
  c.linger_until = now + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
}

// Sorts ngtcp2 errors into three outcomes: the peer closed (drain), the connection is over without
// a word (dead), or the fault is reported to the peer with a close packet. The first two return
// from the switch.
void on_error(ConnCore& c, int rv, TimePoint now) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      peer_closed(c, now);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      set_ended(c, ErrIdleTimeout, {CloseInfo::Kind::kIdleTimeout, false, 0, ""});
      c.state = ConnState::kDead;
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_ended(c, handshake_error(c, "handshake timed out"),
                {CloseInfo::Kind::kHandshake, false, 0, ""});
      c.state = ConnState::kDead;
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      set_ended(c, ErrTransport.wrap(ngtcp2_strerror(rv)),
                {CloseInfo::Kind::kTransport, false, 0, ""});
      c.state = ConnState::kDead;
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  bool completed = ngtcp2_conn_get_handshake_completed(c.conn);
  // Tested before rv, because the failed callback arrives as a general callback error that would
  // be sent to the peer as an internal one.
  if (c.alpn_failed) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  if (c.alpn_failed || rv == NGTCP2_ERR_CRYPTO || !completed) {
    std::string fallback = rv == NGTCP2_ERR_CRYPTO ? alert_text(ngtcp2_conn_get_tls_alert(c.conn))
                                                   : std::string(ngtcp2_strerror(rv));
    set_ended(c, handshake_error(c, fallback),
              {CloseInfo::Kind::kHandshake, false, ccerr.error_code, ""});
  } else {
    set_ended(c, ErrTransport.wrap(ngtcp2_strerror(rv)),
              {CloseInfo::Kind::kTransport, false, ccerr.error_code, ""});
  }
  write_close(c, ccerr, now);
}

}  // namespace

// The kernel sleeps only while word still equals seen, so a change made just before the call is
// not missed. The result is not returned: a caller must check the word and its deadline again,
// since it cannot tell a wake from a timeout, a signal or a changed value.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, TimePoint deadline) {
  timespec ts{};
  timespec* at = nullptr;
  if (deadline != kNoDeadline) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the steady clock's.
    uint64_t ns = now_ns(deadline);
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    at = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
          seen, at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Wakes every waiter but does not touch the word. The new value has to be stored first, or a woken
// thread would find the old one and sleep again.
void futex_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX,
          nullptr, nullptr, 0);
}

// Ends the wait of the reader whose buffer is in hand, which must be set. The counter is raised
// last with release order, so a reader that sees the new number with acquire order also sees
// handed and the copied bytes. The thread itself is not woken here.
void StreamCore::settle(bool handed) {
  hand->handed = handed;
  hand = nullptr;
  --readers;
  --conn->ep->read_followers;
  hand_seq.fetch_add(1, std::memory_order_release);
}

// Returns true when the credit not yet announced reaches an eighth of the stream window, 256 KiB
// with the default of 2 MiB, and then starts counting afresh. This spares a window update for each
// small read.
bool took(ConnCore& c, StreamCore& s, size_t n) {
  s.delivered = true;
  credit(c, &s, n);
  if (c.credit_unannounced < c.cfg.stream_receive_window / 8) return false;
  c.credit_unannounced = 0;
  return true;
}

// The context is made only when someone asks for it. If the event has already fired, its cancel is
// queued at once, so a late caller still gets a context that ends.
Context LazyDone::get(std::vector<CancelFunc>& pending) {
  if (!ctx) {
    auto [c, cancel] = with_cancel(Context::background());
    ctx = c;
    this->cancel = cancel;
    if (fired) pending.push_back(cancel);
  }
  return *ctx;
}

// Fires once. The cancel function is handed to the caller's list instead of being run here, and
// with no context made yet the flag alone is enough for get.
void LazyDone::fire(std::vector<CancelFunc>& pending) {
  if (fired) return;
  fired = true;
  if (ctx) pending.push_back(cancel);
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  return cb;
}

// Fills the local settings and the limits announced to the peer from one Config, so both sides of
// a window agree. max_window equals the initial window, which leaves ngtcp2 no room to grow it.
void conn_settings(const Config& cfg, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  // BBR, not CUBIC: ngtcp2 takes three packets of reordering as a loss and
  // offers no threshold to raise, and CUBIC cuts its window at every such
  // loss, so a link that reorders kept the mesh's window small. BBR paces
  // to the measured rate and round trip instead (bench/vpn_road/impaired).
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.max_tx_udp_payload_size = kMaxTxDatagram;
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshake_timeout.count());
  // Fixed windows: credit is given back exactly as the application reads.
  s.max_window = cfg.connection_receive_window;
  s.max_stream_window = cfg.stream_receive_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = cfg.max_incoming_streams;
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.connection_receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count());
  p.max_udp_payload_size = kMaxRxDatagram;
  p.active_connection_id_limit = 4;
}

// The first cause wins and later calls change nothing. So conn_reap can always report "connection
// dropped" without hiding an earlier timeout or close. The state is left to the caller, as an
// ended connection may still have a close packet to send.
void set_ended(ConnCore& c, Error e, CloseInfo info) {
  if (c.ended) return;
  c.ended = true;
  // Held bytes stay queued for a closing write pass; the hold itself ends.
  c.end_cork();
  c.err = std::move(e);
  c.info = std::move(info);
  c.cv.notify_all();
  for (auto& [id, s] : c.streams) {
    s->notify_all();
    s->done.fire(c.ep->pending_cancels);
  }
  c.done.fire(c.ep->pending_cancels);
}

void register_cid(ConnCore& c, const ngtcp2_cid& cid) {
  std::string key(reinterpret_cast<const char*>(cid.data), cid.datalen);
  EndpointCore& ep = *c.ep;
  // The map holds a shared_ptr, so a registered id keeps the connection alive. With several loops,
  // cid_shard also records which loop owns the id.
  ep.cids[key] = c.shared_from_this();
  if (ep.group->sharded()) {
    std::lock_guard lk(ep.group->mu);
    ep.group->cid_shard[key] = ep.index;
  }
  c.cids.push_back(std::move(key));
}

void unregister_cid(ConnCore& c, const std::string& key) {
  EndpointCore& ep = *c.ep;
  auto it = ep.cids.find(key);
  // An entry that now belongs to another connection is left alone. c.cids is not changed here,
  // which lets conn_reap call this while walking that list.
  if (it == ep.cids.end() || it->second.get() != &c) return;
  ep.cids.erase(it);
  if (ep.group->sharded()) {
    std::lock_guard lk(ep.group->mu);
    auto at = ep.group->cid_shard.find(key);
    if (at != ep.group->cid_shard.end() && at->second == ep.index) ep.group->cid_shard.erase(at);
  }
}

// Makes the first byte modulo n equal this loop's index. With 4 loops, index 2 and byte 201: 201 %
// 64 is 9, and 9 * 4 + 2 is 38, which leaves 2 modulo 4. With 3 loops the largest result is 84 * 3
// + 2 = 254, so the byte cannot overflow.
void steer_cid(const EndpointCore& ep, uint8_t* id) {
  size_t n = ep.group->shards.size();
  if (!ep.server || n < 2) return;
  // Keeps the byte uniform over the values that name this loop.
  id[0] = static_cast<uint8_t>((id[0] % (256 / n)) * n + ep.index);
}

// Slots are reused from pass to pass and keep their old contents, so the caller must set the
// length and both addresses.
TxDatagram& tx_slot(EndpointCore& ep) {
  TxQueue& t = *ep.tx;
  if (t.n == t.q.size()) t.q.emplace_back();
  return t.q[t.n++];
}

// Gives n bytes back to the connection window, and to the stream's as well unless s is null or
// closed. After conn_reap the connection is null and nothing is left to credit.
void credit(ConnCore& c, StreamCore* s, uint64_t n) {
  if (c.conn == nullptr || n == 0) return;
  if (s && !s->closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s->id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  c.credit_unannounced += n;
}

void conn_read(ConnCore& c, const RxDatagram& d, unsigned char* data, TimePoint now) {
  if (c.conn == nullptr) return;
  if (c.state == ConnState::kClosing) {
    // Answer the peer's packets with our CONNECTION_CLOSE, at most once per PTO.
    if (now >= c.close_resend_at && !c.close_pkt.empty()) {
      TxDatagram& t = tx_slot(*c.ep);
      std::copy(c.close_pkt.begin(), c.close_pkt.end(), t.data.begin());
      t.len = c.close_pkt.size();
      t.remote = d.remote;
      t.local = d.local;
      c.close_resend_at = now + std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
    }
    return;
  }
  if (c.state == ConnState::kDraining || c.state == ConnState::kDead) return;
  // ngtcp2_path wants pointers to non-const addresses, so they are taken from a local copy of the
  // const datagram.
  RxDatagram copy = d;
  ngtcp2_path path{{copy.local.sa(), copy.local.len}, {copy.remote.sa(), copy.remote.len}, nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, d.len, now_ns(now));
  // A packet that ngtcp2 asks to discard does not harm the connection, but it does not set heard
  // either. Both cases go on to wake, so that the loop visits the connection again.
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
    on_error(c, rv, now);
    return;
  }
  if (rv == 0) c.heard = true;
  c.ep->wake(&c);
}

// Stream bytes (or a FIN) written but not yet packetised.
bool has_queued(const ConnCore& c) {
  // Parked streams count as well, since their data is only waiting for credit. Bytes sent but not
  // yet acknowledged do not.
  auto pending = [](const std::shared_ptr<StreamCore>& s) { return !s->closed && s->has_unsent(); };
  return std::any_of(c.sendq.begin(), c.sendq.end(), pending) ||
         std::any_of(c.parked.begin(), c.parked.end(), pending);
}

void conn_write(ConnCore& c, TimePoint now) {
  if (c.conn == nullptr) return;
  if (c.state != ConnState::kHandshaking && c.state != ConnState::kEstablished) return;
  // Tested before ended, because refuse_conn sets both and its close packet still has to go out.
  if (c.close_requested) {
    // Flush first (the client Finished, stream data written before the
    // close), then close. Bytes the pacer or congestion window still holds
    // are waited for, up to `close_by`: the close would discard them.
    write_streams(c, now, true);
    // The flush can fail and go through on_error, which may already have written a close of its
    // own. A second one must not follow.
    if (c.state == ConnState::kClosing || c.state == ConnState::kDead) return;
    c.close_draining = now < c.close_by && has_queued(c);
    if (c.close_draining) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const auto* reason = reinterpret_cast<const uint8_t*>(c.close_reason.data());
    if (c.close_refused) {
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, reason,
                                                        c.close_reason.size());
    } else {
      ngtcp2_connection_close_error_set_application_error(&ccerr, c.close_code, reason,
                                                          c.close_reason.size());
    }
    write_close(c, ccerr, now);
    return;
  }
  // Ended with no close requested means there is nothing to tell the peer.
  if (c.ended) {
    c.state = ConnState::kDead;
    return;
  }
  write_streams(c, now);
}

void conn_on_expiry(ConnCore& c, TimePoint now) {
  if (c.state == ConnState::kClosing || c.state == ConnState::kDraining) {
    if (now >= c.linger_until) c.state = ConnState::kDead;
    return;
  }
  if (c.conn == nullptr || c.state == ConnState::kDead) return;
  // The loop may also have come for the cork or the close deadline, so ngtcp2's timer is handled
  // only when it is really due. The write pass follows in either case and sends whatever the timer
  // made necessary, such as probes.
  if (from_ns(ngtcp2_conn_get_expiry(c.conn)) <= now) {
    int rv = ngtcp2_conn_handle_expiry(c.conn, now_ns(now));
    if (rv != 0) {
      on_error(c, rv, now);
      return;
    }
  }
  conn_write(c, now);
}

// TimePoint::min means due at once: a dead connection waits to be cleaned up, and a requested
// close waits for its first pass. While a close is draining, the next try comes at ngtcp2's timer,
// which includes pacing, or at close_by if that is earlier.
TimePoint conn_next_event(ConnCore& c) {
  switch (c.state) {
    case ConnState::kClosing:
    case ConnState::kDraining:
      return c.linger_until;
    case ConnState::kDead:
      return TimePoint::min();
    default:
      break;
  }
  if (c.close_requested) {
    if (!c.close_draining) return TimePoint::min();
    return std::min(from_ns(ngtcp2_conn_get_expiry(c.conn)), c.close_by);
  }
  return std::min(from_ns(ngtcp2_conn_get_expiry(c.conn)), c.cork_until);
}

void conn_reap(ConnCore& c) {
  set_ended(c, ErrTransport.wrap("connection dropped"),
            {CloseInfo::Kind::kTransport, false, 0, ""});
  for (const auto& key : c.cids) unregister_cid(c, key);
  c.cids.clear();
  // Others may still hold a StreamCore after the map is cleared. The closed flag tells them that
  // ngtcp2 no longer knows the stream.
  for (auto& [id, s] : c.streams) s->closed = true;
  c.streams.clear();
  c.no_streams.store(true, std::memory_order_relaxed);
  c.sendq.clear();
  c.parked.clear();
  c.end_cork();
  c.incoming.clear();
  // The ngtcp2 connection works with the TLS session, so it is deleted first. The null pointers
  // afterwards make conn_read, conn_write and credit return early.
  if (c.conn) ngtcp2_conn_del(c.conn);
  c.conn = nullptr;
  if (c.tls) gnutls_deinit(c.tls);
  c.tls = nullptr;
  // Set before release_address, whose call to handshake_done would otherwise take a connection
  // still marked kEstablished for one that has just proved its address.
  c.state = ConnState::kDead;
  release_address(c);
}

// Takes the connection out of the handshake counts exactly once, whether the handshake succeeded
// or was given up; counts_handshake guards against a second call. It locks g.mu, so callers must
// not hold that lock.
void handshake_done(ConnCore& c) {
  if (!c.counts_handshake) return;
  c.counts_handshake = false;
  EndpointGroup& g = *c.ep->group;
  std::lock_guard lk(g.mu);
  if (auto it = g.handshaking.find(c.holder); it != g.handshaking.end()) {
    --it->second.all;
    if (c.unvalidated) --it->second.unvalidated;
    // Entries at zero are erased, so the map holds only holders with a handshake under way.
    if (it->second.all == 0) g.handshaking.erase(it);
  }
  if (c.unvalidated) --g.unvalidated;
  if (!g.places || c.place == 0) return;
  if (auto p = g.placed.find(c.place); p != g.placed.end()) p->second.established = true;
  if (c.named_peer && c.state == ConnState::kEstablished) {
    // The handshake proved the address: the place becomes a peer's.
    c.named_peer = false;
    // The new place has a new number, so the record is pulled out under the old one and put back
    // under the new. c.place must be updated before set_idle below uses it.
    auto placed = g.placed.extract(c.place);
    g.places->release(c.place);
    c.place = g.places->add(c.holder, 0, true);
    if (placed) {
      placed.key() = c.place;
      g.placed.insert(std::move(placed));
    }
  }
  // An established connection gives way after its holder's handshakes.
  g.places->set_idle(c.place, false);
}

void release_address(ConnCore& c) {
  if (c.place == 0) return;
  // Has to run before the lock, which it takes itself, and before place is cleared, since it looks
  // the record up by that number.
  handshake_done(c);
  EndpointGroup& g = *c.ep->group;
  std::lock_guard lk(g.mu);
  if (g.places) g.places->release(c.place);
  g.placed.erase(c.place);
  c.place = 0;
}

// Sends nothing itself. It sets up the close and wakes the connection, and the next conn_write
// sends CONNECTION_REFUSED. Local waiters learn of it at once through set_ended.
void refuse_conn(ConnCore& c) {
  if (c.ended || c.conn == nullptr) return;
  constexpr std::string_view kWhy = "listener at capacity";
  c.close_requested = true;
  c.close_refused = true;
  // With the deadline already reached, conn_write finds now < close_by false and closes right
  // after one flush, even if data is still queued.
  c.close_by = Clock::now();  // nothing of it is waited for
  c.close_reason = kWhy;
  set_ended(c, ErrTransport.wrap(fmt::format("refused: {}", kWhy)),
            {CloseInfo::Kind::kTransport, false, NGTCP2_CONNECTION_REFUSED, std::string(kWhy)});
  c.ep->wake(&c);
}

}  // namespace qim::platform::quic::detail
