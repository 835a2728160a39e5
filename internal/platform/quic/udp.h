// The endpoint's UDP socket: binding, batched receive and send, and the
// packet-info ancillary data that lets a wildcard socket answer from the
// address each datagram came to. Runs of equal-size datagrams to one peer go
// out as one segmented send (UDP_SEGMENT) and arrive coalesced (UDP_GRO);
// where the kernel refuses either, plain batches are used.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/quic/address.h"

namespace qim::platform::quic::detail {

// Largest datagram received (and advertised as max_udp_payload_size).
inline constexpr size_t kMaxRxDatagram = 2048;
// Largest datagram sent.
inline constexpr size_t kMaxTxDatagram = 1452;

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds `want` (family AF_INET6 with an unspecified address means dual-stack
  // wildcard). `text` is the address as the caller wrote it, for errors.
  // `shared_port`: other sockets of this endpoint bind the same port
  // (SO_REUSEPORT).
  Status bind(const std::string& text, const SockAddr& want, bool shared_port = false);
  // Waits for the senders holding the socket open (see hold_open).
  void close();
  // Keeps the socket from being closed while the caller sends on it: a
  // connection's writers flush from their own threads and may still do so
  // while the endpoint shuts down.
  std::shared_lock<std::shared_mutex> hold_open() const { return std::shared_lock(close_mu_); }

  int fd() const { return fd_; }
  int family() const { return family_; }
  // The bound address with the real port.
  const SockAddr& local() const { return local_; }
  // Bound to an unspecified address: local addresses come from packet info.
  bool wildcard() const { return wildcard_; }
  // Segmentation offload on send; turned off for good when the kernel
  // refuses a segmented send. Any thread.
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  void disable_gso() const { gso_.store(false, std::memory_order_relaxed); }

 private:
  int fd_ = -1;
  int family_ = 0;
  bool wildcard_ = false;
  mutable std::atomic<bool> gso_{false};
  SockAddr local_;
  mutable std::shared_mutex close_mu_;
};

struct RxDatagram {
  SockAddr remote;
  SockAddr local;  // where it was sent to (the bound address unless wildcard)
  size_t len = 0;
};

// A batch of receive buffers reused by the loop: kCount slots, each large
// enough for a coalesced run of datagrams, which is split back into its
// datagrams.
class RxBatch {
 public:
  static constexpr size_t kCount = 32;
  static constexpr size_t kSlot = 64 * 1024;
  RxBatch();
  // Receives up to kCount slots without blocking; returns the number of
  // datagrams in them.
  size_t receive(const UdpSocket& sock);
  // Every slot was filled: more may be waiting.
  bool full() const { return slots_ == kCount; }
  // Datagram i: its addresses and length, and its bytes.
  RxDatagram meta(size_t i) const {
    RxDatagram d = meta_[segs_[i].slot];
    d.len = segs_[i].len;
    return d;
  }
  unsigned char* data(size_t i) { return bufs_.get() + segs_[i].offset; }

 private:
  struct Segment {
    size_t slot, offset, len;
  };
  std::unique_ptr<unsigned char[]> bufs_;  // left unwritten until received into
  std::array<RxDatagram, kCount> meta_{};
  std::array<std::array<unsigned char, 128>, kCount> ctrl_{};
  std::vector<Segment> segs_;
  size_t slots_ = 0;
};

struct TxDatagram {
  SockAddr remote;
  SockAddr local;
  size_t len = 0;
  std::array<unsigned char, kMaxTxDatagram> data;
};

// Sends every queued datagram (waiting briefly when the socket buffer is
// full; datagrams that still cannot be sent are dropped as losses) and empties
// the queue. `count` is the number of valid entries.
void send_all(const UdpSocket& sock, std::vector<TxDatagram>& q, size_t count);

// Steers each datagram arriving at the port `sock` shares with `n` sockets
// bound after it (in bind order) by the first byte of its destination
// connection id, modulo n. False when the kernel refuses the program.
bool steer_by_connection_id(const UdpSocket& sock, size_t n);

// The byte a listener steers by (see steer_by_connection_id): the first byte
// of the destination connection id, or -1 for a datagram too short to have one.
int steering_byte(const unsigned char* data, size_t len);

// Whether two addresses are the same (family, address, port, scope).
bool same_addr(const SockAddr& a, const SockAddr& b);
// The same address and port, an IPv4 address and its IPv4-mapped IPv6 form
// alike (the error queue of a dual-stack socket reports the mapped form).
bool same_host_port(const SockAddr& a, const SockAddr& b);

// Whether two addresses name the same host, whatever their ports; an IPv4
// address and its IPv4-mapped IPv6 form alike.
bool same_host(const SockAddr& a, const SockAddr& b);

// An ICMP "port unreachable" that came back for one of our datagrams.
struct PortUnreachable {
  SockAddr to;  // the datagram's destination
  // The start of the datagram's payload as the report quotes it: often a
  // few hundred bytes, but a report may quote none of it.
  std::array<unsigned char, 64> quote{};
  size_t quote_len = 0;
};

// Whether the datagram a report quotes is a QUIC packet to connection id
// `id` (long or short header); nothing when the quote is too short to tell.
std::optional<bool> quote_carries_id(const PortUnreachable& r, const unsigned char* id,
                                     size_t idlen);

// Drains up to `max` entries of the socket's error queue and appends to `out`
// the ICMP "port unreachable" reports sent by the very host the datagram
// went to: nothing listens at its port. Anyone can send ICMP, so a report
// from another address is dropped, as are other reports (host unreachable,
// too big): each is no more than a lost datagram. Returns false when the
// queue was empty.
bool take_refused(const UdpSocket& sock, std::vector<PortUnreachable>& out, size_t max = 64);

}  // namespace qim::platform::quic::detail
