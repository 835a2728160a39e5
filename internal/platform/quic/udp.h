// The endpoint's UDP socket: binding, batched receive and send, and the
// packet-info ancillary data that lets a wildcard socket answer from the
// address each datagram came to.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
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
  Status bind(const std::string& text, const SockAddr& want);
  void close();

  int fd() const { return fd_; }
  int family() const { return family_; }
  // The bound address with the real port.
  const SockAddr& local() const { return local_; }
  // Bound to an unspecified address: local addresses come from packet info.
  bool wildcard() const { return wildcard_; }

 private:
  int fd_ = -1;
  int family_ = 0;
  bool wildcard_ = false;
  SockAddr local_;
};

struct RxDatagram {
  SockAddr remote;
  SockAddr local;  // where it was sent to (the bound address unless wildcard)
  size_t len = 0;
};

// A batch of receive buffers reused by the loop.
class RxBatch {
 public:
  static constexpr size_t kCount = 32;
  RxBatch();
  // Receives up to kCount datagrams without blocking; returns how many.
  size_t receive(const UdpSocket& sock);
  const RxDatagram& meta(size_t i) const { return meta_[i]; }
  unsigned char* data(size_t i) { return bufs_.data() + i * kMaxRxDatagram; }

 private:
  std::vector<unsigned char> bufs_;
  std::array<RxDatagram, kCount> meta_{};
  std::array<std::array<unsigned char, 128>, kCount> ctrl_{};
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

}  // namespace qim::platform::quic::detail
