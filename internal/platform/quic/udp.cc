#include "internal/platform/quic/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qim::platform::quic::detail {

namespace {

// strerror with a lower-case first letter ("address already in use"), as
// network error texts are usually written.
std::string os_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool is_unspecified(const SockAddr& a) {
  if (a.family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.family() == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
  return false;
}

}  // namespace

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UdpSocket::bind(const std::string& text, const SockAddr& want) {
  family_ = want.family();
  fd_ = ::socket(family_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) return fail(errorf("listen udp {}: socket: {}", text, os_text(errno)));
  wildcard_ = is_unspecified(want);
  int on = 1, off = 0;
  if (family_ == AF_INET6) {
    // An unspecified IPv6 address serves IPv4 too; a specific one only itself.
    int v6only = wildcard_ ? off : on;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  // Large buffers absorb bursts; the kernel caps them at net.core.[rw]mem_max.
  int bufsize = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
  if (wildcard_) {
    if (family_ == AF_INET6) {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    } else {
      setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    }
  }
  if (::bind(fd_, want.sa(), want.len) != 0) {
    int e = errno;
    close();
    return fail(errorf("listen udp {}: bind: {}", text, os_text(e)));
  }
  local_.len = sizeof(local_.ss);
  if (getsockname(fd_, local_.sa(), &local_.len) != 0) {
    int e = errno;
    close();
    return fail(errorf("listen udp {}: getsockname: {}", text, os_text(e)));
  }
  return ok();
}

RxBatch::RxBatch() : bufs_(kCount * kMaxRxDatagram) {}

size_t RxBatch::receive(const UdpSocket& sock) {
  std::array<mmsghdr, kCount> msgs{};
  std::array<iovec, kCount> iov{};
  for (size_t i = 0; i < kCount; ++i) {
    iov[i].iov_base = data(i);
    iov[i].iov_len = kMaxRxDatagram;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &meta_[i].remote.ss;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    if (sock.wildcard()) {
      msgs[i].msg_hdr.msg_control = ctrl_[i].data();
      msgs[i].msg_hdr.msg_controllen = ctrl_[i].size();
    }
  }
  int n = recvmmsg(sock.fd(), msgs.data(), kCount, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  size_t out = 0;
  for (int i = 0; i < n; ++i) {
    auto& m = msgs[i].msg_hdr;
    if (m.msg_flags & MSG_TRUNC) continue;  // larger than anything we allow
    RxDatagram d;
    d.remote = meta_[i].remote;
    d.remote.len = m.msg_namelen;
    d.local = sock.local();
    d.len = msgs[i].msg_len;
    if (sock.wildcard()) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
          reinterpret_cast<sockaddr_in6*>(&d.local.ss)->sin6_addr = pi.ipi6_addr;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
          reinterpret_cast<sockaddr_in*>(&d.local.ss)->sin_addr = pi.ipi_addr;
        }
      }
    }
    if (out != static_cast<size_t>(i)) std::memmove(data(out), data(i), d.len);
    meta_[out++] = d;
  }
  return out;
}

void send_all(const UdpSocket& sock, std::vector<TxDatagram>& q, size_t count) {
  constexpr size_t kChunk = 64;
  std::array<mmsghdr, kChunk> msgs{};
  std::array<iovec, kChunk> iov{};
  std::array<std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo))>, kChunk> ctrl{};
  size_t pos = 0;
  int stalls = 0;
  while (pos < count) {
    size_t n = std::min(kChunk, count - pos);
    for (size_t i = 0; i < n; ++i) {
      TxDatagram& d = q[pos + i];
      msgs[i] = mmsghdr{};
      iov[i].iov_base = d.data.data();
      iov[i].iov_len = d.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = d.remote.sa();
      msgs[i].msg_hdr.msg_namelen = d.remote.len;
      if (sock.wildcard()) {
        // Answer from the address the peer sent to.
        auto& cb = ctrl[i];
        cb.fill(0);
        msgs[i].msg_hdr.msg_control = cb.data();
        cmsghdr* c;
        if (sock.family() == AF_INET6) {
          msgs[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
          c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
          c->cmsg_level = IPPROTO_IPV6;
          c->cmsg_type = IPV6_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
          in6_pktinfo pi{};
          pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&d.local.ss)->sin6_addr;
          std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        } else {
          msgs[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
          c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
          in_pktinfo pi{};
          pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&d.local.ss)->sin_addr;
          std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        }
      }
    }
    int sent = sendmmsg(sock.fd(), msgs.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      pos += static_cast<size_t>(sent);
      stalls = 0;
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && stalls < 3) {
      ++stalls;
      pollfd p{sock.fd(), POLLOUT, 0};
      poll(&p, 1, 5);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // This datagram cannot be sent (unreachable, wrong family...): QUIC sees a loss.
    ++pos;
    stalls = 0;
  }
}

}  // namespace qim::platform::quic::detail
