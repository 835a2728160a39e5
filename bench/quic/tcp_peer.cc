/*
 * Provides the TCP side of a loopback comparison: a server thread that accepts connections and
 * serves each on its own thread, plus blocking client helpers. The first byte a client sends picks
 * what the server does with that connection: echo, discard and acknowledge, or a TLS handshake.
 * tls_handshake is the client of the last mode; for the other two a caller connects with
 * tcp_connect and writes the mode byte itself.
 */
#include "bench/quic/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/platform/quic/tls.h"

namespace qim::bench {

namespace {

// Drops every protocol version, then adds back TLS 1.3 alone. Both ends use this string, so no
// handshake can settle on an older version.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

std::string g_pin;  // set before the handshakes run

// Runs inside the client's handshake; a nonzero result makes gnutls_handshake fail. Only the first
// certificate, the peer's own, is hashed, and no chain or host name is checked.
int verify_pin(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  return platform::quic::cert_sha256_hex(certs[0].data, certs[0].size) == g_pin ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

int tcp_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small write until earlier data is
  // acknowledged, which would distort round-trip times.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool write_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::write(fd, c, n);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// End of stream before n bytes counts as failure, so true means the buffer is full.
bool read_all(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = ::read(fd, c, n);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

TcpServer::TcpServer(gnutls_certificate_credentials_t cred) : cred_(cred) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lfd_, 512);
  // The bind left the port at 0, so the kernel chose one; read it back for clients.
  socklen_t len = sizeof(a);
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::jthread([this] {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TcpServer::~TcpServer() {
  // Set before the shutdown that wakes the blocked accept4, so the loop ends even if that call
  // returns a connection.
  stop_ = true;
  ::shutdown(lfd_, SHUT_RDWR);
  ::close(lfd_);
  accept_.join();
}

void TcpServer::serve(int fd) {
  char mode = 0;
  if (!read_all(fd, &mode, 1)) {
    ::close(fd);
    return;
  }
  std::vector<char> buf(64 * 1024);
  if (mode == 'E') {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0 || !write_all(fd, buf.data(), static_cast<size_t>(n))) break;
    }
  } else if (mode == 'D') {
    // Reads until the client shuts down its sending side. The "k" then tells it that everything
    // was drained, so its timing covers delivery and not just buffering.
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    write_all(fd, "k", 1);
  } else if (mode == 'T') {
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_priority_set_direct(s, kPriority, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(s, fd);
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    // Wait for the client's close so both sides see the whole handshake.
    char b;
    (void)gnutls_record_recv(s, &b, 1);
    gnutls_deinit(s);
  }
  ::close(fd);
}

bool tls_handshake(uint16_t port, const std::string& pin) {
  // Built once and reused by later handshakes. It holds no trusted authorities, so acceptance
  // rests on verify_pin.
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c;
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  g_pin = pin;
  int fd = tcp_connect(port);
  if (fd < 0 || !write_all(fd, "T", 1)) return false;
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_CLIENT);
  gnutls_priority_set_direct(s, kPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_session_set_verify_function(s, verify_pin);
  gnutls_transport_set_int(s, fd);
  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  // Sends the closing alert without waiting for a reply, which ends the server's
  // gnutls_record_recv.
  gnutls_bye(s, GNUTLS_SHUT_WR);
  gnutls_deinit(s);
  ::close(fd);
  return rc == 0;
}

}  // namespace qim::bench
