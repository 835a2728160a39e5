// Plain TCP and TLS-over-TCP loopback peers: the baseline every QUIC figure
// of the benchmark is compared with.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qim::bench {

// A loopback TCP server. Each connection starts with a mode byte:
// 'E' echoes everything, 'D' discards until the client's EOF and answers "k",
// 'T' runs a TLS 1.3 handshake with `cred` and closes.
class TcpServer {
 public:
  explicit TcpServer(gnutls_certificate_credentials_t cred);
  ~TcpServer();
  uint16_t port() const { return port_; }

 private:
  void serve(int fd);
  int lfd_ = -1;
  uint16_t port_ = 0;
  gnutls_certificate_credentials_t cred_;
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

// A connected loopback TCP socket with TCP_NODELAY; -1 on failure.
int tcp_connect(uint16_t port);
bool write_all(int fd, const void* p, size_t n);
bool read_all(int fd, void* p, size_t n);
// Connects, sends 'T' and completes a TLS 1.3 client handshake that checks
// the leaf against `pin` (lower-case hex SHA-256). Returns false on failure.
bool tls_handshake(uint16_t port, const std::string& pin);

}  // namespace qim::bench
