#include "internal/platform/quic/udp.h"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qim::platform::quic::detail {

namespace {

// Segments of one segmented send: the kernel takes at most 64, and the whole
// run must fit one UDP datagram.
constexpr size_t kMaxSegments = 44;
constexpr size_t kMaxSegmentedBytes = 65000;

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
  std::unique_lock lk(close_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UdpSocket::bind(const std::string& text, const SockAddr& want, bool shared_port) {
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
  if (shared_port) setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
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
  // ICMP errors for our datagrams into the error queue, so a dial to a port
  // nobody listens on can fail at once instead of at its handshake time-out.
  // A dual-stack socket sends IPv4 too and needs both.
  setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  if (family_ == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
  // Offloads: coalesced receive, and segmented send where the kernel has it
  // (a failed probe leaves plain per-datagram batches).
  setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
  int seg = 0;
  socklen_t seglen = sizeof(seg);
  gso_ = getsockopt(fd_, IPPROTO_UDP, UDP_SEGMENT, &seg, &seglen) == 0;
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

RxBatch::RxBatch() : bufs_(std::make_unique_for_overwrite<unsigned char[]>(kCount * kSlot)) {
  segs_.reserve(kCount * 8);
}

size_t RxBatch::receive(const UdpSocket& sock) {
  std::array<mmsghdr, kCount> msgs{};
  std::array<iovec, kCount> iov{};
  for (size_t i = 0; i < kCount; ++i) {
    iov[i].iov_base = bufs_.get() + i * kSlot;
    iov[i].iov_len = kSlot;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &meta_[i].remote.ss;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = ctrl_[i].data();
    msgs[i].msg_hdr.msg_controllen = ctrl_[i].size();
  }
  segs_.clear();
  slots_ = 0;
  int n = recvmmsg(sock.fd(), msgs.data(), kCount, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  slots_ = static_cast<size_t>(n);
  for (size_t i = 0; i < slots_; ++i) {
    auto& m = msgs[i].msg_hdr;
    RxDatagram& d = meta_[i];
    d.remote.len = m.msg_namelen;
    d.local = sock.local();
    size_t len = msgs[i].msg_len;
    size_t seg = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        reinterpret_cast<sockaddr_in6*>(&d.local.ss)->sin6_addr = pi.ipi6_addr;
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        reinterpret_cast<sockaddr_in*>(&d.local.ss)->sin_addr = pi.ipi_addr;
      } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof(v));
        if (v > 0) seg = static_cast<size_t>(v);
      }
    }
    if (seg == 0) {
      // One datagram, larger than anything we allow when truncated.
      if ((m.msg_flags & MSG_TRUNC) || len > kMaxRxDatagram) continue;
      seg = len;
    } else if (seg > kMaxRxDatagram) {
      continue;  // coalesced datagrams each larger than we take alone
    } else if (m.msg_flags & MSG_TRUNC) {
      len -= len % seg;  // keep the whole datagrams; the cut one is a loss
    }
    for (size_t off = 0; off < len; off += seg)
      segs_.push_back(Segment{i, i * kSlot + off, std::min(seg, len - off)});
  }
  return segs_.size();
}

bool steer_by_connection_id(const UdpSocket& sock, size_t n) {
  // Offsets are into the UDP payload. A long header has its destination id
  // after the flags, version and id length (byte 6); a short one right after
  // the flags (byte 1). A datagram too short for the load goes to socket 0.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(n)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(sock.fd(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) == 0;
}

int steering_byte(const unsigned char* data, size_t len) {
  size_t at = (len > 0 && (data[0] & 0x80)) ? 6 : 1;
  return at < len ? data[at] : -1;
}

bool same_addr(const SockAddr& a, const SockAddr& b) {
  return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0;
}

bool same_host_port(const SockAddr& a, const SockAddr& b) {
  return same_host(a, b) && a.port() == b.port();
}

bool same_host(const SockAddr& a, const SockAddr& b) {
  if ((a.family() != AF_INET && a.family() != AF_INET6) ||
      (b.family() != AF_INET && b.family() != AF_INET6))
    return false;
  SockAddr m = to_v6(a), n = to_v6(b);
  return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(&m.ss)->sin6_addr,
                            &reinterpret_cast<const sockaddr_in6*>(&n.ss)->sin6_addr);
}

std::optional<bool> quote_carries_id(const PortUnreachable& r, const unsigned char* id,
                                     size_t idlen) {
  const unsigned char* q = r.quote.data();
  size_t n = r.quote_len;
  if (n == 0) return std::nullopt;
  if (q[0] & 0x80) {
    // Long header: flags, version, the id's length, the id.
    if (n < 6 || n < 6 + size_t{q[5]}) return std::nullopt;
    return q[5] == idlen && std::memcmp(q + 6, id, idlen) == 0;
  }
  // Short header: flags, then the id, whose length only the connection knows.
  if (n < 1 + idlen) return std::nullopt;
  return std::memcmp(q + 1, id, idlen) == 0;
}

bool take_refused(const UdpSocket& sock, std::vector<PortUnreachable>& out, size_t max) {
  bool any = false;
  for (size_t i = 0; i < max; ++i) {
    PortUnreachable r;
    iovec iov{r.quote.data(), r.quote.size()};
    alignas(cmsghdr) unsigned char ctrl[512];
    msghdr h{};
    h.msg_name = &r.to.ss;
    h.msg_namelen = sizeof(r.to.ss);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof(ctrl);
    auto got = recvmsg(sock.fd(), &h, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    any = true;
    r.to.len = h.msg_namelen;
    r.quote_len = std::min(static_cast<size_t>(got), r.quote.size());
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if ((!v4 && !v6) || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      // Port unreachable, for ICMP (type 3 code 3) and ICMPv6 (type 1 code 4).
      bool refused = ee.ee_errno == ECONNREFUSED &&
                     ((ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 3) ||
                      (ee.ee_origin == SO_EE_ORIGIN_ICMP6 && ee.ee_type == 1 && ee.ee_code == 4));
      // The report's sender (SO_EE_OFFENDER) follows the extended error.
      SockAddr offender;
      size_t room = c->cmsg_len - CMSG_LEN(sizeof(ee));
      offender.len = static_cast<socklen_t>(std::min(room, sizeof(offender.ss)));
      std::memcpy(&offender.ss, CMSG_DATA(c) + sizeof(ee), offender.len);
      if (offender.len < sizeof(sa_family_t)) offender.ss.ss_family = AF_UNSPEC;
      if (refused && r.to.len > 0 && same_host(offender, r.to)) out.push_back(r);
      break;
    }
  }
  // The pending socket error that came with the reports would keep poll
  // reporting POLLERR even once the queue is empty (a report the full queue
  // could not take): reading it clears it.
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  return any;
}

namespace {

// How many datagrams from q[pos] can go as one segmented send: same
// addresses, equal sizes, only the last one may be shorter, and the same
// steering byte (a listener with several loops receives the run as one and
// steers it by its first datagram).
size_t run_length(const std::vector<TxDatagram>& q, size_t pos, size_t count) {
  const TxDatagram& first = q[pos];
  size_t n = 1, bytes = first.len;
  while (pos + n < count && n < kMaxSegments) {
    const TxDatagram& d = q[pos + n];
    if (d.len > first.len || bytes + d.len > kMaxSegmentedBytes ||
        !same_addr(d.remote, first.remote) || !same_addr(d.local, first.local) ||
        steering_byte(d.data.data(), d.len) != steering_byte(first.data.data(), first.len))
      break;
    bytes += d.len;
    ++n;
    if (d.len < first.len) break;
  }
  return n;
}

// Where the next control message of `h` goes: its buffer is filled in order.
cmsghdr* next_cmsg(msghdr& h) {
  return reinterpret_cast<cmsghdr*>(static_cast<unsigned char*>(h.msg_control) + h.msg_controllen);
}

void add_pktinfo(const UdpSocket& sock, msghdr& h, const TxDatagram& d) {
  cmsghdr* c = next_cmsg(h);
  if (sock.family() == AF_INET6) {
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&d.local.ss)->sin6_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    h.msg_controllen += CMSG_SPACE(sizeof(in6_pktinfo));
  } else {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&d.local.ss)->sin_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    h.msg_controllen += CMSG_SPACE(sizeof(in_pktinfo));
  }
}

void add_segment_size(msghdr& h, uint16_t size) {
  cmsghdr* c = next_cmsg(h);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  h.msg_controllen += CMSG_SPACE(sizeof(uint16_t));
}

}  // namespace

void send_all(const UdpSocket& sock, std::vector<TxDatagram>& q, size_t count) {
  constexpr size_t kChunk = 64;
  constexpr size_t kIov = 256;
  constexpr size_t kCtrl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));
  std::array<mmsghdr, kChunk> msgs;
  std::array<size_t, kChunk> runs;  // datagrams in each message
  std::array<iovec, kIov> iov;
  alignas(cmsghdr) std::array<std::array<unsigned char, kCtrl>, kChunk> ctrl;
  const auto open = sock.hold_open();
  if (sock.fd() < 0) return;  // closed: the endpoint is gone, as if lost
  size_t pos = 0;
  int stalls = 0;
  while (pos < count) {
    bool gso = sock.gso();
    size_t nmsg = 0, niov = 0, p = pos;
    while (p < count && nmsg < kChunk && niov < kIov) {
      size_t run = gso ? std::min(run_length(q, p, count), kIov - niov) : 1;
      msghdr& h = msgs[nmsg].msg_hdr;
      h = msghdr{};
      for (size_t k = 0; k < run; ++k) iov[niov + k] = iovec{q[p + k].data.data(), q[p + k].len};
      h.msg_iov = &iov[niov];
      h.msg_iovlen = run;
      h.msg_name = q[p].remote.sa();
      h.msg_namelen = q[p].remote.len;
      if (sock.wildcard() || run > 1) {
        ctrl[nmsg].fill(0);
        h.msg_control = ctrl[nmsg].data();
        h.msg_controllen = 0;
        // Answer from the address the peer sent to.
        if (sock.wildcard()) add_pktinfo(sock, h, q[p]);
        if (run > 1) add_segment_size(h, static_cast<uint16_t>(q[p].len));
      }
      runs[nmsg] = run;
      niov += run;
      p += run;
      ++nmsg;
    }
    int sent = sendmmsg(sock.fd(), msgs.data(), static_cast<unsigned>(nmsg), 0);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) pos += runs[static_cast<size_t>(i)];
      stalls = 0;
      continue;
    }
    int e = errno;
    if (sent < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) && stalls < 3) {
      ++stalls;
      pollfd pf{sock.fd(), POLLOUT, 0};
      poll(&pf, 1, 5);
      continue;
    }
    if (sent < 0 && e == EINTR) continue;
    if (sent < 0 && runs[0] > 1 &&
        (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      // The path cannot segment (a device without offload): plain sends from now on.
      sock.disable_gso();
      continue;
    }
    // This datagram cannot be sent (unreachable, wrong family...): QUIC sees a loss.
    pos += runs[0];
    stalls = 0;
  }
}

}  // namespace qim::platform::quic::detail
