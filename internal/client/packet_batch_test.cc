/*
 * Checks the packet batch wire format in both directions: a packet travels as a four-byte
 * big-endian length followed by its bytes. The helpers build bodies by hand, so the encoder is
 * compared with independently made bytes and the decoder can be fed bodies whose lengths do not
 * add up.
 */
#include "internal/client/packet_batch.h"

#include <gtest/gtest.h>

#include <string>

namespace qim::client {
namespace {

// The declared length and the number of bytes that follow are separate, so a body can misstate its
// size: item(10, 9) promises ten bytes and carries nine.
std::vector<std::uint8_t> item(std::uint32_t declared, std::size_t actual, std::uint8_t fill = 7) {
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(declared >> 24),
                                 static_cast<std::uint8_t>(declared >> 16),
                                 static_cast<std::uint8_t>(declared >> 8),
                                 static_cast<std::uint8_t>(declared)};
  b.insert(b.end(), actual, fill);
  return b;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PacketBatchTest, EncodeDropsEmptyPacketsAndPrefixesBigEndianLengths) {
  std::vector<Packet> packets = {{}, {1, 2, 3}, {}, Packet(256, 9)};
  auto body = encodeVPNPacketBatch(packets);
  // The 256-byte packet must get the prefix 0, 0, 1, 0, which a swapped byte order would turn into
  // 0, 1, 0, 0.
  EXPECT_EQ(body, cat(std::vector<std::uint8_t>{0, 0, 0, 3, 1, 2, 3}, item(256, 256, 9)));
  std::string text = "x";
  appendVPNPacketBatch(text, packets);
  // The batch must land after the text already in the string, so the comparison skips the one
  // character "x".
  EXPECT_EQ(text.substr(1), std::string(body.begin(), body.end()));
  EXPECT_TRUE(encodeVPNPacketBatch(std::vector<Packet>{{}, {}}).empty());

  auto back = decodeVPNPacketBatch(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Packet>{{1, 2, 3}, Packet(256, 9)}));
  // Decoded packets are copies: changing the body changes none of them.
  body[4] = 99;
  EXPECT_EQ((*back)[0][0], 1);
}

TEST(PacketBatchTest, DecodeLimitsAndTruncations) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    const Error* want;  // nullptr: decodes
    std::size_t packets;
  } cases[] = {
      {"empty body", {}, nullptr, 0},
      {"largest item", item(65535, 65535), nullptr, 1},
      {"item above the limit", item(65536, 65536), &ErrInvalidVPNPacketBatchItemSize, 0},
      {"zero length", {0, 0, 0, 0}, &ErrInvalidVPNPacketBatchItemSize, 0},
      {"three bytes", {0, 0, 1}, &ErrTruncatedVPNPacketBatchHeader, 0},
      {"item cut short", item(10, 9), &ErrTruncatedVPNPacketBatchItem, 0},
      {"good item then a cut header", cat(item(2, 2), {0, 0}), &ErrTruncatedVPNPacketBatchHeader, 0},
      {"good item then a bad one", cat(item(2, 2), item(0, 0)), &ErrInvalidVPNPacketBatchItemSize, 0},
  };
  for (const auto& c : cases) {
    auto got = decodeVPNPacketBatch(c.body);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.packets) << c.name;
    } else {
      // A fault after a good item fails the whole decode; the packet from item(2, 2) is not handed
      // back as a partial result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(is(got.error(), *c.want)) << c.name << ": " << got.error().message();
      // The text must match as well, so the decoder cannot add details such as an offset to these
      // errors.
      EXPECT_EQ(got.error().message(), c.want->message()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qim::client
