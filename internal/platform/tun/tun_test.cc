/*
 * Checks the packet device in two settings. Reading, writing, waking and closing run over one end
 * of a socket pair handed to Adopt, which needs no privileges. Name binding and the kernel's
 * refusals need a real TUN device, so that test runs in a throwaway network namespace and is
 * skipped where one cannot be made. The interface request is a pure function and is compared byte
 * by byte.
 */
#include "internal/platform/tun/tun.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qim::platform::tun {
namespace {

using namespace std::chrono_literals;

struct RequestCase {
  std::string name;
  std::string ifname;
  std::size_t nameBytes;  // bytes of the name field that are copied
};

class InterfaceRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(InterfaceRequestTest, NameCutAtSixteenAndFlags) {
  const RequestCase& c = GetParam();
  auto req = InterfaceRequest(c.ifname);
  for (std::size_t i = 0; i < kIfNameSize; ++i) {
    // Bytes past the copied part must be zero: "qimvpn0" gives 7 letters and then 9 zeros, while a
    // name of 16 bytes or more fills the field and leaves no NUL.
    const std::uint8_t want = i < c.nameBytes ? static_cast<std::uint8_t>(c.ifname[i]) : 0;
    EXPECT_EQ(req[i], want) << "byte " << i;
  }
  std::uint16_t flags = 0;
  // Copied out in the machine's byte order, as the kernel reads it: 0x0001 | 0x1000 = 0x1001.
  std::memcpy(&flags, req.data() + 16, 2);
  EXPECT_EQ(flags, 0x1001);
  for (std::size_t i = 18; i < req.size(); ++i) EXPECT_EQ(req[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Names, InterfaceRequestTest,
    ::testing::Values(RequestCase{"Default", "qimvpn0", 7}, RequestCase{"Empty", "", 0},
                      RequestCase{"FifteenBytes", "abcdefghijklmno", 15},
                      RequestCase{"SixteenBytesLoseTheNul", "abcdefghijklmnop", 16},
                      RequestCase{"Longer", "abcdefghijklmnopqrstu", 16}),
    [](const auto& info) { return info.param.name; });

// A packet device over one end of a datagram socket pair.
struct PairDevice {
  PairDevice() {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries as a TUN descriptor does; on a stream socket two
    // packets could run together in one read.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    // From here the device owns sv[0], so the destructor below closes just the peer end.
    auto d = Device::Adopt(sv[0], "pair0");
    EXPECT_TRUE(d);
    dev = std::move(*d);
  }
  ~PairDevice() {
    if (peer >= 0) ::close(peer);
  }
  std::unique_ptr<Device> dev;
  int peer = -1;
};

TEST(Device, ReadsAndWritesWholePackets) {
  PairDevice p;
  ASSERT_EQ(::write(p.peer, "abc", 3), 3);
  std::uint8_t buf[16];
  auto n = p.dev->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  const std::uint8_t out[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(p.dev->Write(out));
  EXPECT_EQ(::read(p.peer, buf, sizeof buf), 5);
  EXPECT_EQ(p.dev->name(), "pair0");
}

TEST(Device, WakeEndsABlockedReadAndEveryLaterOne) {
  PairDevice p;
  std::optional<Result<std::size_t>> got;
  std::thread reader([&] {
    std::uint8_t buf[16];
    got = p.dev->Read(buf);
  });
  // Gives the reader time to block. If it starts late, its read still ends with ErrWoken, because
  // a wake also holds for later reads, so a slow machine cannot fail the test.
  std::this_thread::sleep_for(20ms);
  p.dev->Wake();
  reader.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(is(got->error(), ErrWoken));
  std::uint8_t buf[16];
  // With a packet waiting, the next read must still report the wake: it takes precedence over
  // data.
  ASSERT_EQ(::write(p.peer, "x", 1), 1);
  auto again = p.dev->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrWoken));
}

TEST(Device, ClosedDeviceReportsErrors) {
  PairDevice p;
  ASSERT_TRUE(p.dev->Close());
  auto second = p.dev->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid argument");
  std::uint8_t buf[4] = {};
  EXPECT_FALSE(p.dev->Read(buf));
  auto w = p.dev->Write(buf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "bad file descriptor");
  // A caller that drops rejected packets and carries on must not mistake a closed device for one.
  EXPECT_FALSE(is(w.error(), ErrPacketRejected));
}

// Runs `fn` on a thread of its own in a fresh network namespace, so the
// devices it opens vanish with it. Skips without root or TUN support.
template <typename Fn>
void inFreshNetns(Fn fn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  bool unshared = false;
  std::thread t([&] {
    // unshare moves just the calling thread, so the rest of the test process keeps its network.
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    fn();
  });
  t.join();
  if (!unshared) GTEST_SKIP() << "unshare(CLONE_NEWNET) refused";
}

TEST(Device, OpenBindsTheNameOnceAndRejectsBadPackets) {
  inFreshNetns([] {
    auto first = Device::Open("qimt0");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->name(), "qimt0");
    auto second = Device::Open("qimt0");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "configure tun qimt0: device or resource busy");
    EXPECT_TRUE(is(second.error(), ErrBusy));
    // The command is started from this thread and so runs in the new namespace, where qimt0
    // exists.
    ASSERT_EQ(std::system("ip link set qimt0 up"), 0);
    // A packet whose version nibble is neither 4 nor 6.
    const std::uint8_t bad[20] = {0x10};
    auto w = (*first)->Write(bad);
    ASSERT_FALSE(w);
    EXPECT_TRUE(is(w.error(), ErrPacketRejected)) << w.error().message();
    auto invalid = Device::Open("bad/name");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "configure tun bad/name: invalid argument");
  });
}

}  // namespace
}  // namespace qim::platform::tun
