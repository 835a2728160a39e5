// The gateway on a real TUN device with real host NAT, in network namespaces
// this program makes: the program's own (the exit: "qimvpn0" 10.77.0.1/24
// and a veth 198.18.0.1/24), a host namespace behind the veth (198.18.0.2:
// ICMP, a TCP sink and echo, a UDP echo and a UDP burst) and, for the local
// transport, a client namespace with a second TUN 10.77.0.2/24 whose
// packets the test carries to and from the inbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "internal/client/client.h"
#include "internal/mesh/forwarding_test_mesh.h"
#include "internal/platform/crypto.h"
#include "internal/platform/sanitizer_test_util.h"
#include "internal/platform/tun/tun.h"
#include "internal/vpnflow/checksum.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpngateway/gateway.h"
#include "internal/vpngateway/gateway_test_util.h"
#include "internal/vpngateway/inbox_transport.h"
#include "tests/support/netns_test_util.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::uint32_t kHost = 0xc6120002;    // 198.18.0.2
constexpr std::uint32_t kClient = 0x0a4d0002;  // 10.77.0.2
constexpr std::uint16_t kTCPPort = 5001, kEchoPort = 7, kBurstPort = 9;
// 16 << 20 is 16777216 bytes, sent once in each direction.
constexpr std::size_t kTCPBytes = 16 << 20;
constexpr int kBurstPackets = 2048;
constexpr std::size_t kBurstPacketBytes = 1000;  // whole IP packets, the interface MTU

// Fails the current test with the command's output unless it succeeded.
#define RUN_OK(...)                                      \
  do {                                                   \
    bool failed_ = false;                                \
    std::string out_ = command({__VA_ARGS__}, &failed_); \
    ASSERT_FALSE(failed_) << out_;                       \
  } while (0)

// Takes address and port in host byte order and stores them in network order.
sockaddr_in addr(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// Makes a blocked send or receive fail after `t` instead of hanging the test. The time is split
// into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{.tv_sec = static_cast<time_t>(t.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Bytes of a stream seeded by `seed`, so both ends can hash what they expect.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    // Unsigned arithmetic wraps at 2^32, so a seed gives the same bytes on each call. The top byte
    // is taken because the low byte of this sequence repeats every 256 steps, which could hide
    // data shifted by that much.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

bool writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result; without it SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads `n` bytes, hashing them; empty text when the stream ended early.
std::string readHashed(int fd, std::size_t n) {
  crypto::Sha256 h;
  std::vector<std::uint8_t> buf(65536);
  while (n > 0) {
    // The minimum keeps the read from running past the `n` bytes asked for, so anything sent after
    // them stays in the socket.
    const ssize_t got = ::recv(fd, buf.data(), std::min(buf.size(), n), 0);
    // Zero is a closed stream and a negative value an error or time-out. Both give the empty text,
    // which can never equal a hash.
    if (got <= 0) return "";
    h.update(std::span(buf.data(), static_cast<std::size_t>(got)));
    n -= static_cast<std::size_t>(got);
  }
  return crypto::to_hex(h.finish());
}

// An ICMP echo request from the client to the host, checksums set.
Packet echoRequest(std::uint16_t id, std::uint16_t seq) {
  return withChecksums(
      ipv4({.proto = 1, .payload = icmpEcho(id, seq), .src = kClient, .dst = kHost}));
}

bool isEchoReply(const Packet& p, std::uint16_t id) {
  // 28 bytes are the smallest IPv4 header, 20, plus the 8 bytes of an ICMP echo header. Protocol
  // number 1 is ICMP.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  // Type 0 is an echo reply, while a request has type 8, so a request seen on the way is not taken
  // for its answer. The identifier is big-endian: bytes 0x42 and 0x42 give 0x4242.
  return p.size() >= h + 8 && p[h] == 0 && (p[h + 4] << 8 | p[h + 5]) == id;
}

// The host behind the exit: its namespace, its veth end and its services.
class HostSide {
 public:
  // Keeps a reference only, so the namespace thread must outlive this object.
  explicit HostSide(NetnsThread& ns) : ns_(ns) {}
  // The order matters: shutdown ends the accept and recvfrom calls the threads block in, then they
  // are joined, and only then are the descriptors closed. Closing earlier could let a descriptor
  // number be reused while a thread still reads from it.
  ~HostSide() {
    stop_ = true;
    for (int fd : {tcp_, echo_, burst_}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    threads_.clear();
    for (int fd : {tcp_, echo_, burst_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Makes the sockets inside the host namespace and serves them from here.
  void start() {
    // A socket stays in the network namespace of the thread that created it, so only the creation
    // has to happen in there; the serving threads can run outside.
    ns_.run([&] {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = addr(kHost, kTCPPort);
      ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(tcp_, 4);
      echo_ = udpSocket(kEchoPort);
      burst_ = udpSocket(kBurstPort);
    });
    threads_.emplace_back([this] { serveTCP(); });
    threads_.emplace_back([this] { serveEcho(); });
    threads_.emplace_back([this] { serveBurst(); });
  }

  // What the host saw of the one TCP connection: the peer address shows whether the exit
  // masqueraded it, the segment size whether the exit capped it, and an empty hash that the stream
  // ended early.
  struct TCPSession {
    std::string peer;
    int maxSegment = 0;
    std::string receivedHash;
  };
  // Gives nullopt when the time runs out. The session is published only after both directions are
  // through, so a value means that the whole exchange was attempted.
  std::optional<TCPSession> tcpSession(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return session_.has_value(); });
    return session_;
  }

 private:
  static int udpSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Leaves the don't-fragment bit clear, so a datagram too large for the gateway's 1000-byte
    // device can be cut up on the way back instead of being refused there.
    const int dont = IP_PMTUDISC_DONT;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
    auto a = addr(kHost, port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  // Serves a single connection and then returns, so a test can use the TCP service once.
  void serveTCP() {
    const int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    setTimeout(c, 60s);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    TCPSession s{.peer = text, .maxSegment = 0, .receivedHash = ""};
    // getsockopt reads this as the size of its buffer, so the address length left by getpeername
    // must be replaced first.
    len = sizeof s.maxSegment;
    ::getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &s.maxSegment, &len);
    // This side reads everything before it writes, and the client writes everything before it
    // reads. If both wrote first, each could block on full buffers with nobody reading.
    s.receivedHash = readHashed(c, kTCPBytes);
    (void)writeAll(c, pattern(kTCPBytes, 2));
    {
      std::lock_guard lk(mu_);
      session_ = s;
    }
    cv_.notify_all();
    char b;
    (void)::recv(c, &b, 1, 0);  // until the client closes
    ::close(c);
  }

  void serveEcho() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(echo_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The destructor's shutdown brings the thread here. An empty datagram returns 0 as well and
      // would end the service, so clients must send at least one byte.
      if (n <= 0) return;
      ::sendto(echo_, buf.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // One datagram in, kBurstPackets numbered datagrams out, in small bursts.
  void serveBurst() {
    std::vector<std::uint8_t> buf(2048);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(burst_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) <=
          0) {
        return;
      }
      // 1000 less 20 bytes of IP header and 8 of UDP header leaves 972 bytes of payload.
      std::vector<std::uint8_t> reply(kBurstPacketBytes - 28, 0x5a);
      for (int i = 0; i < kBurstPackets; ++i) {
        // The number goes big-endian into the first two payload bytes: packet 300 carries 1 and
        // 44. The receiver finds them at offsets 28 and 29 of the whole packet.
        reply[0] = static_cast<std::uint8_t>(i >> 8);
        reply[1] = static_cast<std::uint8_t>(i);
        ::sendto(burst_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        // Pauses after packets 127, 255 and so on up to 2047, 16 times in all, so that the queues
        // on the way can drain between groups of 128.
        if (i % 128 == 127) std::this_thread::sleep_for(200us);
      }
    }
  }

  NetnsThread& ns_;
  std::atomic<bool> stop_{false};
  int tcp_ = -1, echo_ = -1, burst_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TCPSession> session_;
  std::vector<std::jthread> threads_;
};

// Builds the exit for each test: a veth pair into a host namespace, the host's services, and a
// gateway that is configured but not yet started. Commands run directly act on the program's own
// namespace, those inside hostNs_->run on the host's.
class GatewayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netnsSkipReason().empty()) GTEST_SKIP() << netnsSkipReason();
    hostNs_ = std::make_unique<NetnsThread>();
    if (hostNs_->error()) GTEST_SKIP() << *hostNs_->error();
    RUN_OK("ip", "link", "set", "lo", "up");
    RUN_OK("ip", "link", "add", "va", "type", "veth", "peer", "name", "vb");
    // ip accepts a process number as the name of a namespace; the thread's id picks the one that
    // this thread alone has entered.
    RUN_OK("ip", "link", "set", "vb", "netns", std::to_string(hostNs_->tid()));
    RUN_OK("ip", "addr", "add", "198.18.0.1/24", "dev", "va");
    RUN_OK("ip", "link", "set", "va", "up");
    // Gives the exit a default route through va, which the gateway then reports as its default
    // egress and masquerades on.
    RUN_OK("ip", "route", "add", "default", "via", "198.18.0.2", "dev", "va");
    // An assertion that fails in here leaves only this lambda; the rest of the set-up still runs.
    hostNs_->run([&] {
      RUN_OK("ip", "link", "set", "lo", "up");
      RUN_OK("ip", "addr", "add", "198.18.0.2/24", "dev", "vb");
      RUN_OK("ip", "link", "set", "vb", "up");
    });
    host_ = std::make_unique<HostSide>(*hostNs_);
    host_->start();
    gw_ = std::make_unique<Gateway>(&api_, logs_.func());
    // A poll of half a second in place of the default 25 s keeps an idle receive short.
    gw_->Configure({.ClusterID = "c1", .VPNConnectionID = "vpn-1", .PollTimeout = 500ms});
    // Nothing here tests the lanes' age bound, and a loaded sanitizer build
    // may hold a burst longer than it: packets never age in these runs.
    gw_->SetLaneClock([] { return Clock::time_point{}; });
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too, so the gateway may never have been
    // made.
    if (gw_) {
      gw_->Stop();
      EXPECT_TRUE(gw_->WaitStopped(10s));
    }
    // The host side goes first, because it refers to the namespace thread released next.
    host_.reset();
    hostNs_.reset();
    // The next test of this program starts from the same namespace.
    if (netnsSkipReason().empty()) (void)command({"ip", "link", "delete", "va"});
  }
  void startGateway(std::shared_ptr<PacketTransport> transport) {
    // Has to come before the start, which would otherwise build a relay transport on api_.
    gw_->SetTransport(std::move(transport));
    auto st = gw_->EnsureStarted(Context::background());
    ASSERT_TRUE(st) << st.error().message();
  }
  // Goes through the JSON of Snapshot, so it checks the published key as well. Every call also
  // runs the host checks, so it costs far more than reading counters().
  std::uint64_t counter(const char* key) {
    return std::stoull(std::string(gw_->Snapshot().at(key).json()));
  }

  // Needs no server: each test either sets a transport of its own or replaces gw_ with a gateway
  // on another client.
  client::Client api_{"http://127.0.0.1:1"};
  LogLines logs_;
  std::unique_ptr<NetnsThread> hostNs_;
  std::unique_ptr<HostSide> host_;
  // Declared after api_, whose address it holds, so it is destroyed before it.
  std::unique_ptr<Gateway> gw_;
};

// The client namespace: a TUN device whose packets go up into the inbox and
// whose downstream batches come back from it.
class ClientSide {
 public:
  ClientSide(FabricPacketInboxPtr inbox) : inbox_(std::move(inbox)) {}
  ~ClientSide() {
    // The flag is set before the wake, so a pump that comes out of its read or receive sees it and
    // ends.
    stop_ = true;
    if (tun_) tun_->Wake();
    // Assigning an empty jthread joins the old one. Both pumps are joined here, while the device
    // and the inbox they use still exist.
    up_ = {};
    down_ = {};
  }
  void start() {
    ASSERT_FALSE(ns_.error()) << *ns_.error();
    // The device belongs to the namespace it is opened in, but its descriptor works from any
    // thread, so the pumps need not run in there.
    ns_.run([&] {
      auto dev = platform::tun::Device::Open("qimcl0");
      ASSERT_TRUE(dev) << dev.error().message();
      tun_ = std::move(*dev);
      RUN_OK("ip", "link", "set", "lo", "up");
      RUN_OK("ip", "addr", "add", "10.77.0.2/24", "dev", "qimcl0");
      // The same MTU as the gateway's device, so a full packet from here fits there without being
      // cut again.
      RUN_OK("ip", "link", "set", "dev", "qimcl0", "mtu", "1000");
      RUN_OK("ip", "link", "set", "qimcl0", "up");
      // Sends everything not meant for this namespace into the device, and so through the gateway.
      RUN_OK("ip", "route", "add", "default", "via", "10.77.0.1", "dev", "qimcl0");
    });
    up_ = std::jthread([this] { pumpUp(); });
    down_ = std::jthread([this] { pumpDown(); });
  }
  template <typename F>
  auto inNamespace(F f) {
    // Hands back what `f` returns, so a test can create a socket inside the namespace and use it
    // from its own thread.
    return ns_.run(std::move(f));
  }
  // Changes one byte of every `n`-th TCP data segment on its way up, after
  // the client set its checksum, as a leg whose own check missed it would.
  void changeEveryTCPDataSegment(int n) { changeEvery_ = n; }
  int changed() const { return changed_.load(); }

 private:
  void maybeChange(Packet& p) {
    const int every = changeEvery_.load();
    // 40 bytes are the smallest IPv4 and TCP headers together, and protocol number 6 is TCP. While
    // changeEvery_ is zero nothing is counted, so the count starts with the first data segment
    // after it is set.
    if (every <= 0 || p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
    const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    // The upper four bits of TCP byte 12 give that header's length in 32-bit words: 0x80 means 32
    // bytes. After a 20-byte IP header such a packet must be longer than 52 bytes to carry data,
    // so bare acknowledgements are left alone.
    if (p.size() < h + 20 || p.size() <= h + static_cast<std::size_t>(p[h + 12] >> 4) * 4) return;
    if (++dataSegments_ % every != 0) return;
    // One flipped bit always changes the one's-complement sum, so the checksum can no longer
    // verify and the gateway has to notice.
    p.back() ^= 0x20;
    ++changed_;
  }
  // Reads what is waiting (up to 64 packets) and delivers it as one batch.
  void pumpUp() {
    std::vector<std::uint8_t> buf(65535);
    std::vector<Packet> batch;
    while (!stop_) {
      // Blocks until a packet comes or the destructor wakes the device, which ends the pump.
      auto n = tun_->Read(buf);
      if (!n) return;
      batch.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      maybeChange(batch.back());
      // Polling with a zero time-out only asks what is there already, so a lone packet goes up at
      // once instead of waiting for a batch to fill.
      pollfd fd{.fd = tun_->fd(), .events = POLLIN, .revents = 0};
      while (batch.size() < 64 && ::poll(&fd, 1, 0) == 1) {
        auto more = tun_->Read(buf);
        if (!more) return;
        batch.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*more));
        maybeChange(batch.back());
      }
      (void)inbox_->DeliverLocalPacketBatch("vpn-1", "client_to_gateway", batch);
      batch.clear();
    }
  }
  void pumpDown() {
    while (!stop_) {
      // The short time-out lets the loop look at stop_ ten times a second even when nothing comes
      // down, which bounds how long the destructor waits.
      auto got = inbox_->Receive(Context::background(), "vpn-1", "gateway_to_client", 100ms);
      if (!got) return;
      for (const Packet& p : *got) (void)tun_->Write(p);
    }
  }

  FabricPacketInboxPtr inbox_;
  NetnsThread ns_;
  std::unique_ptr<platform::tun::Device> tun_;
  std::atomic<bool> stop_{false};
  std::atomic<int> changeEvery_{0}, changed_{0};
  int dataSegments_ = 0;  // the up pump's own
  std::jthread up_, down_;
};

// A raw ICMP socket delivers packets with their IP header, which is why isEchoReply parses one,
// but on sending the kernel puts the header on itself.
int rawICMPSocket() {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  setTimeout(fd, 5s);
  return fd;
}

// Waits for an echo reply with `id` on a raw ICMP socket.
bool awaitEchoReply(int fd, std::uint16_t id) {
  Packet buf(65536);
  // Other ICMP packets may come first, so up to 50 are looked at. Those passed over are gone, so
  // replies must be awaited in the order in which they arrive.
  for (int i = 0; i < 50; ++i) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    Packet p(buf.begin(), buf.begin() + n);
    if (isEchoReply(p, id)) return true;
  }
  return false;
}

TEST_F(GatewayNetns, LocalInboxTransportCarriesPingTCPAndFragmentedUDP) {
  auto inbox = NewFabricPacketInbox(4096);
  startGateway(std::make_shared<LocalPacketTransport>(inbox, "vpn-1"));
  ClientSide client(inbox);
  client.start();

  // Ping.
  const int icmp = client.inNamespace([] { return rawICMPSocket(); });
  Packet req = echoRequest(0x4242, 1);
  auto to = addr(kHost, 0);
  // Skips the 20-byte IP header that echoRequest built, because the kernel writes its own for this
  // socket.
  std::span<const std::uint8_t> icmpPart(req.data() + 20, req.size() - 20);
  ASSERT_EQ(::sendto(icmp, icmpPart.data(), icmpPart.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(icmpPart.size()));
  EXPECT_TRUE(awaitEchoReply(icmp, 0x4242));

  // A batch with a packet of IP version 1 between two pings: the bad packet
  // alone is dropped.
  Packet bad(40, 0);
  // The high four bits are the IP version, 1, and the low four a normal header length of 5 words.
  bad[0] = 0x15;
  const std::uint64_t errorsBefore = counter("download_errors");
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch(
      "vpn-1", "client_to_gateway",
      std::vector<Packet>{echoRequest(0x5151, 1), bad, echoRequest(0x5252, 1)}));
  EXPECT_TRUE(awaitEchoReply(icmp, 0x5151));
  // The answer to the ping behind the bad packet shows that the rest of the batch was still
  // written. It also means that the bad one has been dealt with, so the counter can be read
  // without waiting.
  EXPECT_TRUE(awaitEchoReply(icmp, 0x5252));
  EXPECT_EQ(counter("download_errors"), errorsBefore + 1);
  EXPECT_TRUE(gw_->Status().first);

  // A request whose checksums were left to the exit (zero fields) is
  // answered; one whose non-zero ICMP checksum is wrong is dropped and
  // counted.
  Packet zeroed = echoRequest(0x6161, 1);
  // Bytes 10 and 11 are the IP header checksum. Bytes 22 and 23 are the ICMP checksum, at offset 2
  // after the 20-byte header.
  zeroed[10] = zeroed[11] = zeroed[22] = zeroed[23] = 0;
  Packet wrong = echoRequest(0x6262, 1);
  wrong[22] ^= 0x5a;
  const std::uint64_t checksumDropsBefore = counter("download_checksum_drops");
  // The wrong packet goes first, so once the zeroed one is answered the drop has already been
  // counted.
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", "client_to_gateway",
                                             std::vector<Packet>{wrong, zeroed}));
  EXPECT_TRUE(awaitEchoReply(icmp, 0x6161));
  EXPECT_EQ(counter("download_checksum_drops"), checksumDropsBefore + 1);
  ::close(icmp);

  // 3000 bytes of UDP cross as fragments both ways and come back intact.
  const int udp = client.inNamespace([] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int dont = IP_PMTUDISC_DONT;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
    return fd;
  });
  setTimeout(udp, 5s);
  // With its 8-byte UDP header the datagram is 3008 bytes. At an MTU of 1000 a fragment carries
  // 976 of them, 980 rounded down to a multiple of eight, so it crosses as three fragments of 976
  // and one of 80.
  const auto datagram = pattern(3000, 7);
  auto echo = addr(kHost, kEchoPort);
  ASSERT_EQ(::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&echo),
                     sizeof echo),
            3000);
  // Larger than the datagram, so a reply with extra bytes would show up as a length other than
  // 3000.
  std::vector<std::uint8_t> back(4000);
  const ssize_t n = ::recv(udp, back.data(), back.size(), 0);
  ASSERT_EQ(n, 3000);
  back.resize(3000);
  EXPECT_EQ(back, datagram);
  ::close(udp);

  // 16 MiB of TCP each way, with a byte of some of the client's segments
  // changed on the way: the exit drops those, the client sends them again,
  // and both ends get exactly what the other sent.
  client.changeEveryTCPDataSegment(2000);
  const int tcp =
      client.inNamespace([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  setTimeout(tcp, 60s);
  auto server = addr(kHost, kTCPPort);
  ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  // Seeded differently from the host's stream, which uses 2, so bytes that merely came back could
  // not pass for the host's answer.
  const auto up = pattern(kTCPBytes, 1);
  ASSERT_TRUE(writeAll(tcp, up));
  const std::string downHash = readHashed(tcp, kTCPBytes);
  ::close(tcp);
  auto session = host_->tcpSession(30s);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->receivedHash, crypto::sha256_hex(up));
  EXPECT_EQ(downHash, crypto::sha256_hex(pattern(kTCPBytes, 2)));
  EXPECT_EQ(session->peer, "198.18.0.1") << "masqueraded behind the exit's address";
  EXPECT_GT(session->maxSegment, 0);
  // 900 is the cap that the gateway's TCPMSS rules write into both SYN directions; the connection
  // may settle on less.
  EXPECT_LE(session->maxSegment, 900);
  // With at most 900 bytes a segment, 16777216 bytes need at least 18642 segments, so changing
  // every 2000th hits at least nine.
  EXPECT_GT(client.changed(), 0);
  // The extra one is the ICMP packet with the wrong checksum from before; beyond it, each changed
  // segment must be dropped and counted exactly once.
  EXPECT_EQ(counter("download_checksum_drops"),
            checksumDropsBefore + 1 + static_cast<std::uint64_t>(client.changed()));
  EXPECT_EQ(counter("upload_checksum_drops"), 0u) << "the kernel's own packets all verify";
}

TEST_F(GatewayNetns, HostStateAfterStartRestartAndStop) {
  auto inbox = NewFabricPacketInbox(16);
  startGateway(std::make_shared<LocalPacketTransport>(inbox, "vpn-1"));
  struct Check {
    std::vector<std::string> argv;
    std::string text;
    int count;  // how often `text` occurs in the output
  };
  // The iptables texts end in a newline, so a rule that goes on with further options does not
  // count as a match.
  const std::vector<Check> checks = {
      {{"ip", "-o", "addr", "show", "dev", "qimvpn0"}, "inet 10.77.0.1/24", 1},
      {{"ip", "-o", "link", "show", "qimvpn0"}, "mtu 1000", 1},
      {{"ip", "-o", "link", "show", "qimvpn0"}, ",UP", 1},
      {{"cat", "/proc/sys/net/ipv4/ip_forward"}, "1", 1},
      {{"cat", "/proc/sys/net/ipv4/conf/all/rp_filter"}, "0", 1},
      {{"cat", "/proc/sys/net/ipv4/conf/default/rp_filter"}, "0", 1},
      {{"cat", "/proc/sys/net/ipv4/conf/qimvpn0/rp_filter"}, "0", 1},
      {{"cat", "/proc/sys/net/ipv4/conf/va/rp_filter"}, "0", 1},
      {{"iptables", "-S", "FORWARD"}, "-A FORWARD -i qimvpn0 -j ACCEPT\n", 1},
      {{"iptables", "-S", "FORWARD"},
       "-A FORWARD -o qimvpn0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n",
       1},
      {{"iptables", "-t", "nat", "-S", "POSTROUTING"},
       "-A POSTROUTING -s 10.77.0.0/24 -o va -j MASQUERADE\n",
       1},
      {{"iptables", "-t", "nat", "-S", "POSTROUTING"},
       "-A POSTROUTING -s 10.77.0.0/24 -j MASQUERADE\n",
       1},
      {{"iptables", "-t", "mangle", "-S", "FORWARD"},
       "-A FORWARD -i qimvpn0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 900\n",
       1},
      {{"iptables", "-t", "mangle", "-S", "FORWARD"},
       "-A FORWARD -o qimvpn0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 900\n",
       1},
  };
  // Counts occurrences instead of looking for one, so a start that added a rule a second time
  // would find 2 and fail. This is what gives the later calls, after a restart and a clean-up,
  // their point.
  auto verify = [&](const char* when) {
    for (const Check& c : checks) {
      bool failed = false;
      const std::string out = command(c.argv, &failed);
      ASSERT_FALSE(failed) << out;
      int found = 0;
      for (std::size_t at = out.find(c.text); at != std::string::npos;
           at = out.find(c.text, at + 1)) {
        ++found;
      }
      EXPECT_EQ(found, c.count) << when << ": " << RecordingRunner::join(c.argv) << " -> " << out;
    }
  };
  verify("first start");

  auto snap = gw_->Snapshot();
  EXPECT_EQ(snap.at("transport").json(), "\"local_fabric_inbox\"");
  // Looked through as text, so the order of the keys in the object does not matter.
  const std::string platform(snap.at("platform").json());
  for (std::string want :
       {R"("default_egress":"va")", R"("egress_masquerade_rule":true)", R"("forward_in_rule":true)",
        R"("forward_out_established_rule":true)", R"("ipv4_forward":"1")",
        R"("masquerade_rule":true)", R"("rp_filter_qimvpn0":"0")"}) {
    EXPECT_NE(platform.find(want), std::string::npos) << want << " in " << platform;
  }

  gw_->Stop();
  ASSERT_TRUE(gw_->WaitStopped(10s));
  const std::string down = command({"ip", "-o", "link", "show", "qimvpn0"});
  // Holds whether the interface is still there but down or is gone altogether.
  EXPECT_EQ(down.find(",UP"), std::string::npos) << down;

  // No transport is set again: the one published before the first start is still in place.
  ASSERT_TRUE(gw_->EnsureStarted(Context::background()));
  verify("restart");

  // A descriptor held elsewhere keeps the name busy: the start cleans up and opens anew.
  gw_->Stop();
  ASSERT_TRUE(gw_->WaitStopped(10s));
  // Lives until the test returns, so the name is still taken while the gateway starts and has to
  // be won back from an open descriptor.
  auto foreign = platform::tun::Device::Open("qimvpn0");
  ASSERT_TRUE(foreign) << foreign.error().message();
  auto st = gw_->EnsureStarted(Context::background());
  ASSERT_TRUE(st) << st.error().message();
  verify("start after clean-up");
}

TEST_F(GatewayNetns, FabricTransportOverLoopbackQUIC) {
  using mesh::testing::MeshTestNode;
  const mesh::SyntheticRoute up = mesh::testing::meshRoute("r-up", {"entry", "exit"}, "vpn_packet");
  const mesh::SyntheticRoute down =
      mesh::testing::meshRoute("r-down", {"exit", "entry"}, "vpn_packet");
  // Both nodes are made first and connected afterwards, because each needs the other's candidate,
  // which exists only once that node does.
  MeshTestNode entry("entry", {}), exit("exit", {});
  ASSERT_FALSE(entry.error() || exit.error());
  entry.connect({{"exit", {exit.candidate()}}}, {up, down});
  exit.connect({{"entry", {entry.candidate()}}}, {up, down});
  auto entryInbox = NewFabricPacketInbox(4096);
  auto exitInbox = NewFabricPacketInbox(4096);
  std::atomic<int> envelopesAtEntry{0};
  // Makes the delivery hook of a node: it puts an envelope into the inbox and, when `count` is not
  // null, counts it. The counter must outlive the node's use of the hook.
  auto deliverInto = [](FabricPacketInboxPtr inbox, std::atomic<int>* count) {
    return [inbox, count](const Context& ctx, const mesh::ProductionEnvelope& e) {
      if (count) ++*count;
      return inbox->DeliverProductionEnvelope(ctx, e);
    };
  };
  // The cast gives both tuples the same type, which the braced list needs; only the entry's
  // envelopes are counted.
  for (auto [node, inbox, count] : {std::tuple{&entry, entryInbox, &envelopesAtEntry},
                                    std::tuple{&exit, exitInbox, (std::atomic<int>*)nullptr}}) {
    // Works on a copy of the node's record and changes the delivery hook alone, so the rest is
    // installed again as it was.
    mesh::Server s = *node->record();
    s.ProductionEnvelopeDelivery = deliverInto(inbox, count);
    node->install(s);
  }
  // The exit's view of the connection: it sends along r-down towards the entry and receives from
  // its own inbox, which the hook above fills.
  auto transport = std::make_shared<FabricPacketTransport>();
  transport->ForwardTransport = exit.production();
  transport->Inbox = exitInbox;
  transport->ClusterID = mesh::testing::kMeshCluster;
  transport->VPNConnectionID = "vpn-1";
  transport->RouteID = "r-down";
  transport->LocalNodeID = "exit";
  transport->RemoteNodeID = "entry";
  transport->RoutePath = {"exit", "entry"};
  startGateway(transport);
  // A device queue longer than the 2048 packets of the burst, so the kernel can hold all of it
  // while the gateway catches up.
  RUN_OK("ip", "link", "set", "qimvpn0", "txqueuelen", "10000");

  // The client side's packets go up from the entry as envelopes.
  auto sendUp = [&](std::vector<Packet> packets) {
    // The route has only two nodes, so the exit is at once the current hop, the next hop and the
    // destination.
    auto env = mesh::NewProductionVPNPacketBatchEnvelope({.RouteID = "r-up",
                                                          .ClusterID = mesh::testing::kMeshCluster,
                                                          .SourceNodeID = "entry",
                                                          .DestinationNodeID = "exit",
                                                          .CurrentHopNodeID = "exit",
                                                          .NextHopNodeID = "exit",
                                                          .RoutePath = {"entry", "exit"},
                                                          .VPNConnectionID = "vpn-1",
                                                          .Direction = "client_to_gateway",
                                                          .Packets = std::move(packets)});
    ASSERT_TRUE(env);
    auto r = entry.production()->SendProduction(Context::background(), "exit", *env);
    ASSERT_TRUE(r) << r.error().message();
  };
  auto receiveDown = [&](std::chrono::milliseconds timeout) {
    auto got = entryInbox->Receive(Context::background(), "vpn-1", "gateway_to_client", timeout);
    EXPECT_TRUE(got);
    // A failed receive marks the test as failed and looks like an empty batch, so the loops below
    // still end.
    return got ? *got : std::vector<Packet>{};
  };

  sendUp({echoRequest(0x6161, 1)});
  // The reply need not be in the first batch, so up to ten receives of one second each are tried.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    for (const Packet& p : receiveDown(1s)) answered |= isEchoReply(p, 0x6161);
  }
  EXPECT_TRUE(answered);

  // The ping has already moved these counters, so the burst is judged by differences from here on.
  const std::uint64_t readBefore = gw_->counters().tunReadPackets.load();
  const std::uint64_t batchesBefore = gw_->counters().gatewayToClientBatches.load();
  const int envelopesBefore = envelopesAtEntry.load();
  const Packet trigger = withChecksums(ipv4(
      {.proto = 17, .payload = udpDatagram(4, 40000, kBurstPort), .src = kClient, .dst = kHost}));
  sendUp({trigger});
  std::vector<Packet> burst;
  for (;;) {
    // The burst has ended once nothing more comes for a while; a sanitizer
    // build may pause longer between its envelopes.
    auto got = receiveDown(2s * sanitizer::kSanitizerSlowdown);
    if (got.empty()) break;
    burst.insert(burst.end(), got.begin(), got.end());
  }
  // The comparison is with what the gateway read, not with the 2048 sent: packets lost before they
  // reach its device are not its doing.
  const std::uint64_t read = gw_->counters().tunReadPackets.load() - readBefore;
  EXPECT_EQ(burst.size(), read) << "every packet read from the device reaches the entry";
  // Allows for such losses but asks for at least 1024 packets, so the order and envelope checks
  // have something to work on.
  EXPECT_GE(read, static_cast<std::uint64_t>(kBurstPackets) / 2);
  int last = -1;
  for (const Packet& p : burst) {
    ASSERT_EQ(p.size(), kBurstPacketBytes);
    // The number that serveBurst wrote, after 20 bytes of IP and 8 of UDP header. It must rise
    // strictly: gaps are allowed, while a repeated or overtaken packet fails.
    const int seq = p[28] << 8 | p[29];
    EXPECT_GT(seq, last) << "in the order read";
    last = seq;
  }
  const std::uint64_t batches = gw_->counters().gatewayToClientBatches.load() - batchesBefore;
  EXPECT_GT(envelopesAtEntry.load() - envelopesBefore, static_cast<int>(batches))
      << "batches past the envelope limit go as several envelopes";
  EXPECT_EQ(counter("upload_errors"), 0u);
}

TEST_F(GatewayNetns, RelayTransportThroughTheDevControlPlane) {
  auto cp = devcp::ControlPlane::start({});
  ASSERT_TRUE(cp) << cp.error().message();
  ASSERT_TRUE(devcp::register_core_routes(**cp));
  client::Client api((*cp)->base_url());
  // The client gives up before the control plane answers a held poll.
  api.setTimeout(1s);
  gw_ = std::make_unique<Gateway>(&api, logs_.func());
  // Three seconds is longer than the client's limit of one, so an empty poll ends as a client
  // time-out and not as an empty answer.
  gw_->Configure({.ClusterID = "c1", .VPNConnectionID = "vpn-1", .PollTimeout = 3s});
  // No transport is set, so the start builds the relay transport from `api`, which the name
  // checked next confirms.
  ASSERT_TRUE(gw_->EnsureStarted(Context::background()));
  EXPECT_EQ(gw_->Snapshot().at("transport").json(), "\"backend_http_packet_relay\"");

  // A datagram routed into the device reaches the relay length-prefixed.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto client = addr(kClient, 9999);
  const std::string text = "to the vpn client";
  ASSERT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&client),
                     sizeof client),
            0);
  ASSERT_TRUE((*cp)->wait_for_calls("gateway_packets_send", 1, 10s));
  const std::string body = (*cp)->calls("gateway_packets_send")[0].body;
  ASSERT_GE(body.size(), 4u);
  // The prefix is a big-endian 32-bit length. The text has 17 bytes, so the packet has 28 + 17 =
  // 45 and the prefix reads 0, 0, 0, 45.
  const std::size_t len =
      static_cast<std::uint8_t>(body[0]) << 24 | static_cast<std::uint8_t>(body[1]) << 16 |
      static_cast<std::uint8_t>(body[2]) << 8 | static_cast<std::uint8_t>(body[3]);
  // Equality also shows that the body holds this one packet and nothing after it.
  ASSERT_EQ(body.size(), 4 + len);
  EXPECT_EQ(len, 28 + text.size());
  EXPECT_EQ(body.substr(4 + 28), text);
  // Bytes 16 to 19 of an IPv4 header are the destination; the 4 skips the length prefix.
  EXPECT_EQ(static_cast<std::uint8_t>(body[4 + 16]), 10) << "to 10.77.0.2";

  // The held poll fails on the client's time-out; the run goes on.
  ASSERT_TRUE(
      logs_.waitFor("vpn gateway packet download failed: vpn_connection_id=vpn-1 error=", 1, 10s));
  EXPECT_TRUE(gw_->Status().first);
  ASSERT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&client),
                     sizeof client),
            0);
  // A second upload after the failed poll shows that the two pumps do not depend on each other's
  // success.
  EXPECT_TRUE((*cp)->wait_for_calls("gateway_packets_send", 2, 10s));
  ::close(fd);
  // gw_ belongs to the fixture and outlives the local client it points to, so its run has to be
  // over before this function returns.
  gw_->Stop();
  EXPECT_TRUE(gw_->WaitStopped(10s));
}

}  // namespace
}  // namespace qim::vpnruntime

int main(int argc, char** argv) {
  // Before any thread exists, so every thread of the program shares the new namespace.
  qim::vpnruntime::testing::enterFreshProcessNetns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
