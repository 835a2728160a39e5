#include "internal/platform/quic/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace qim::platform::quic::detail {
namespace {

// Datagram k of a run carries its index and length in its bytes, so the
// receiver can check order, size and content.
void fill(TxDatagram& d, size_t k, size_t len) {
  d.len = len;
  for (size_t i = 0; i < len; ++i) d.data[i] = static_cast<unsigned char>(k * 31 + i);
}

struct Received {
  std::vector<std::vector<unsigned char>> datagrams;
  std::vector<uint16_t> from_ports;
};

Received receive(const UdpSocket& s, size_t want) {
  Received r;
  RxBatch rx;
  while (r.datagrams.size() < want) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    size_t n = rx.receive(s);
    for (size_t i = 0; i < n; ++i) {
      r.datagrams.emplace_back(rx.data(i), rx.data(i) + rx.meta(i).len);
      r.from_ports.push_back(rx.meta(i).remote.port());
    }
  }
  return r;
}

// Runs of datagrams go out segmented where they can: equal sizes to one
// peer, the last of a run shorter, runs cut at the segment limit and at a
// change of peer. Each arrives as the datagram it was, with and without
// offload.
TEST(QuicUdp, BatchesArriveAsTheirDatagrams) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "segmented" : "plain");
    SockAddr any = *resolve_udp("127.0.0.1", "0");
    UdpSocket a, b, c;
    ASSERT_TRUE(a.bind("127.0.0.1:0", any));
    ASSERT_TRUE(b.bind("127.0.0.1:0", any));
    ASSERT_TRUE(c.bind("127.0.0.1:0", any));
    if (!offload) a.disable_gso();
    // 50 full datagrams and a short one to b, then 3 to c, then a small one to b.
    std::vector<size_t> sizes(50, kMaxTxDatagram);
    sizes.push_back(100);
    std::vector<TxDatagram> q(sizes.size() + 4);
    for (size_t k = 0; k < sizes.size(); ++k) {
      fill(q[k], k, sizes[k]);
      q[k].remote = b.local();
    }
    for (size_t k = sizes.size(); k < q.size(); ++k) {
      fill(q[k], k, k + 1 == q.size() ? 7 : 1200);
      q[k].remote = k + 1 == q.size() ? b.local() : c.local();
    }
    for (auto& d : q) d.local = a.local();
    send_all(a, q, q.size());

    auto at_b = receive(b, sizes.size() + 1);
    auto at_c = receive(c, 3);
    ASSERT_EQ(at_b.datagrams.size(), sizes.size() + 1);
    ASSERT_EQ(at_c.datagrams.size(), 3u);
    auto expect = [&](const std::vector<unsigned char>& got, size_t k) {
      ASSERT_EQ(got.size(), q[k].len) << "datagram " << k;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), q[k].data.begin())) << "datagram " << k;
    };
    for (size_t k = 0; k < sizes.size(); ++k) expect(at_b.datagrams[k], k);
    expect(at_b.datagrams.back(), q.size() - 1);
    for (size_t k = 0; k < 3; ++k) expect(at_c.datagrams[k], sizes.size() + k);
    for (auto port : at_b.from_ports) EXPECT_EQ(port, a.local().port());
  }
}

// Datagrams above the receive limit are dropped whether they come alone or
// coalesced; the ones around them still arrive.
TEST(QuicUdp, OversizeDatagramsAreDroppedAloneOrCoalesced) {
  SockAddr any = *resolve_udp("127.0.0.1", "0");
  UdpSocket a, b;
  ASSERT_TRUE(a.bind("127.0.0.1:0", any));
  ASSERT_TRUE(b.bind("127.0.0.1:0", any));
  auto raw_send = [&](size_t len, uint16_t segment) {
    std::vector<unsigned char> buf(len, 0xab);
    iovec iov{buf.data(), buf.size()};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(b.local().sa());
    h.msg_namelen = b.local().len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (segment > 0) {
      h.msg_control = ctrl;
      h.msg_controllen = sizeof(ctrl);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = 103;  // UDP_SEGMENT
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    }
    return ::sendmsg(a.fd(), &h, 0) == static_cast<ssize_t>(len);
  };
  ASSERT_TRUE(raw_send(100, 0));
  ASSERT_TRUE(raw_send(5000, 0));             // alone, too large
  bool segmented = raw_send(3 * 3000, 3000);  // three of 3000 B, coalesced on arrival
  ASSERT_TRUE(raw_send(200, 0));
  auto got = receive(b, 2);
  ASSERT_EQ(got.datagrams.size(), 2u) << (segmented ? "segmented" : "no segmentation here");
  EXPECT_EQ(got.datagrams[0].size(), 100u);
  EXPECT_EQ(got.datagrams[1].size(), 200u);
  // Nothing else is left behind.
  pollfd p{b.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
}

// Sockets sharing a port get the datagrams whose destination connection id
// starts with their index (modulo their count), long header or short.
TEST(QuicUdp, SharedPortSteersByConnectionId) {
  constexpr size_t kShards = 3;
  SockAddr any = *resolve_udp("127.0.0.1", "0");
  UdpSocket first;
  ASSERT_TRUE(first.bind("127.0.0.1:0", any, true));
  SockAddr at = first.local();
  UdpSocket more[kShards - 1];
  for (auto& s : more) ASSERT_TRUE(s.bind("127.0.0.1:0", at, true));
  if (!steer_by_connection_id(first, kShards)) GTEST_SKIP() << "kernel refused the program";
  const UdpSocket* shards[kShards] = {&first, &more[0], &more[1]};
  UdpSocket sender;
  ASSERT_TRUE(sender.bind("127.0.0.1:0", any));
  sender.disable_gso();
  std::vector<TxDatagram> q(12);
  std::vector<size_t> want(kShards, 0);
  for (size_t k = 0; k < q.size(); ++k) {
    fill(q[k], k, 60);
    bool long_header = k % 2 == 0;
    q[k].data[0] = long_header ? 0xc0 : 0x40;
    q[k].data[long_header ? 6 : 1] = static_cast<unsigned char>(k * 7);  // names shard k*7 % 3
    EXPECT_EQ(steering_byte(q[k].data.data(), q[k].len), static_cast<int>(k * 7));
    q[k].remote = at;
    ++want[(k * 7) % kShards];
  }
  send_all(sender, q, q.size());
  for (size_t i = 0; i < kShards; ++i) {
    SCOPED_TRACE(i);
    Received r = receive(*shards[i], want[i]);
    ASSERT_EQ(r.datagrams.size(), want[i]);
    for (auto& d : r.datagrams) EXPECT_EQ(steering_byte(d.data(), d.size()) % kShards, i);
  }
}

}  // namespace
}  // namespace qim::platform::quic::detail
