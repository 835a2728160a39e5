/*
 * Records IPv4 packets crossing chosen devices in named network namespaces and helps tie addresses
 * and ports to the processes behind them. Capture::open enters a link's namespace just long enough
 * to open a packet socket there, and the socket keeps seeing that device once the thread has
 * returned. Packets then queue in the kernel until discard or collect drains them, so discard is
 * how a caller drops what came before a measurement. A packet's link is the index shared by links_
 * and fds_. udpPortsOf and PortOwners work apart from the sockets.
 */
#include "bench/vpn_road/trace_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qim::roadtrace {

namespace {

// Enough for every header and HTTP or WebSocket framing around one ping; a
// longer packet is cut there.
constexpr std::size_t kSnapLength = 4096;
// 16 MiB, since packets wait in the socket's buffer between two drains and the kernel drops what
// does not fit.
constexpr int kReceiveBuffer = 16 << 20;

// Reads errno, so it must run before another call can change it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Network order to host order, byte by byte so that alignment does not matter: 0x01 0xBB gives
// 443.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened before its shift; as a plain int, a first byte of 128 or more would run
// into the sign bit at << 24.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A socket seeing every packet on `dev`, opened in the calling thread's
// namespace.
std::expected<int, std::string> openPacketSocket(const std::string& dev) {
  const unsigned index = ::if_nametoindex(dev.c_str());
  if (index == 0) return std::unexpected(systemError("device " + dev));
  // SOCK_DGRAM makes the kernel strip the link header, so the data starts at the IP header, as
  // parseIPv4 expects.
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return std::unexpected(systemError("packet socket"));
  const int on = 1;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = systemError("packet socket on " + dev);
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// The IPv4 packet in `data`, or false for anything else.
bool parseIPv4(const std::uint8_t* data, std::size_t n, Packet& out) {
  if (n < 20 || data[0] >> 4 != 4) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = (data[0] & 0x0f) * 4u;
  // The smaller of the header's length and the bytes held: this leaves out link padding (a 40-byte
  // packet padded to 46 counts 40) and stays inside a packet cut at kSnapLength.
  const std::size_t total = std::min<std::size_t>(be16(data + 2), n);
  if (ihl < 20 || total < ihl) return false;
  out.proto = data[9];
  out.src = be32(data + 12);
  out.dst = be32(data + 16);
  const std::uint8_t* l4 = data + ihl;
  const std::size_t l4n = total - ihl;
  std::size_t header = 0;
  if (out.proto == IPPROTO_UDP && l4n >= 8) {
    header = 8;
  } else if (out.proto == IPPROTO_TCP && l4n >= 20) {
    // The data offset is in 32-bit words too, so 8 means a 32-byte header. The clamp to l4n keeps
    // the payload's start from passing its end.
    header = std::min<std::size_t>((l4[12] >> 4) * 4u, l4n);
  }
  if (header > 0) {
    out.sport = be16(l4);
    out.dport = be16(l4 + 2);
  }
  // With other protocols, or too few bytes for a header, header is still 0: the ports stay unset
  // and the payload is all that follows the IP header.
  out.payload.assign(l4 + header, l4 + l4n);
  return true;
}

// The kernel timestamp of a received message.
std::int64_t timestampOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return 0;
}

// Reads packets from `fd` until it holds none; `keep` false drops them.
void drain(int fd, int link, bool keep, std::vector<Packet>& out) {
  std::uint8_t data[kSnapLength];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    // Set up afresh for each packet, because recvmsg overwrites the name and control lengths with
    // what it used.
    sockaddr_ll from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return;
    if (!keep || from.sll_protocol != htons(ETH_P_IP)) continue;
    Packet p;
    if (!parseIPv4(data, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof data), p)) {
      continue;
    }
    p.ns = timestampOf(msg);
    p.link = link;
    p.way = from.sll_pkttype == PACKET_OUTGOING ? Way::kOut : Way::kIn;
    out.push_back(std::move(p));
  }
}

// The inodes of the sockets process `pid` holds.
std::set<unsigned long> socketInodesOf(int pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // The link reads like "socket:[12345]"; stoul starts after the bracket and stops at the
    // closing one. A descriptor closed since the listing sets ec and is skipped.
    if (!ec && target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

// Appends the local ports of the sockets in one /proc/PID/net/udp* table
// whose inodes are in `inodes`.
void portsInTable(const std::string& path, const std::set<unsigned long>& inodes,
                  std::vector<std::uint16_t>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    // The table lists the sockets of the whole namespace, so the inode is what picks out this
    // process's own.
    if (colon == std::string::npos || !inodes.contains(inode)) continue;
    // The port is hexadecimal and already in host order: "0100007F:0035" gives 53.
    out.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
}

}  // namespace

InNamespace::InNamespace(const std::string& ns) {
  // thread-self, because setns moves only the calling thread; home_ stays open as the way back for
  // the destructor.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0) {
    error_ = systemError("open namespace " + ns);
  } else if (::setns(target, CLONE_NEWNET) != 0) {
    error_ = systemError("enter namespace " + ns);
  } else {
    entered_ = true;
  }
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  // A thread that cannot go home has no namespace left to trust.
  if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
  if (home_ >= 0) ::close(home_);
}

std::expected<Capture, std::string> Capture::open(const std::vector<LinkSpec>& links) {
  Capture c;
  c.links_ = links;
  for (const LinkSpec& l : links) {
    // Leaves the namespace at the end of each turn, so the next link is entered from home. On an
    // early return, c's destructor closes the sockets opened so far.
    InNamespace in(l.ns);
    if (!in.error().empty()) return std::unexpected(in.error());
    auto fd = openPacketSocket(l.dev);
    if (!fd) return std::unexpected(l.ns + ": " + fd.error());
    c.fds_.push_back(*fd);
  }
  return c;
}

Capture::Capture(Capture&& other) noexcept
    : links_(std::move(other.links_)), fds_(std::move(other.fds_)) {
  // The source must hold no descriptors, or its destructor would close the ones this object now
  // owns.
  other.fds_.clear();
}

Capture::~Capture() {
  for (int fd : fds_) ::close(fd);
}

void Capture::discard() {
  std::vector<Packet> none;
  for (std::size_t i = 0; i < fds_.size(); ++i) drain(fds_[i], static_cast<int>(i), false, none);
}

// Appends link by link, so out is in arrival order within a link but not across links; ns is what
// orders packets between them.
void Capture::collect(std::vector<Packet>& out) {
  for (std::size_t i = 0; i < fds_.size(); ++i) drain(fds_[i], static_cast<int>(i), true, out);
}

std::vector<std::uint16_t> udpPortsOf(int pid) {
  const std::set<unsigned long> inodes = socketInodesOf(pid);
  std::vector<std::uint16_t> out;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  portsInTable(net + "udp", inodes, out);
  portsInTable(net + "udp6", inodes, out);
  return out;
}

// A second add for the same pair replaces the agent.
void PortOwners::add(std::uint32_t addr, std::uint16_t port, const std::string& agent) {
  owners_[{addr, port}] = agent;
}

void PortOwners::addListener(std::uint32_t addr, std::uint16_t port, const std::string& agent) {
  add(addr, port, agent);
  listeners_.insert({addr, port});
}

// An unknown pair gives a static empty string, so the returned reference stays valid.
const std::string& PortOwners::owner(std::uint32_t addr, std::uint16_t port) const {
  static const std::string none;
  const auto it = owners_.find({addr, port});
  return it == owners_.end() ? none : it->second;
}

bool PortOwners::listens(std::uint32_t addr, std::uint16_t port) const {
  return listeners_.contains({addr, port});
}

}  // namespace qim::roadtrace
