// Hostile text for the platform's decoders of request and peer input:
// base64 in every variant, hexadecimal, IP literals and host:port pairs,
// UTF-8 and white-space trimming.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/encoding.h"
#include "internal/platform/mutation_test_util.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"

namespace qim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Refusing an input is fine, so only successes are checked. Four characters carry at most three
// bytes, which gives the size bound with a little to spare. The new encoding is not compared with
// the input, because different texts may decode to the same bytes.
void checkBase64(std::string_view in, encoding::Base64 variant) {
  auto out = encoding::base64_decode(in, variant);
  if (!out) return;
  ASSERT_LE(out->size(), in.size() * 3 / 4 + 3);
  // What decodes encodes to a text that decodes to the same bytes.
  auto again = encoding::base64_decode(encoding::base64_encode(*out, variant), variant);
  ASSERT_TRUE(again);
  ASSERT_EQ(*again, *out);
}

struct FuzzCase {
  std::string name;
  // Must not be empty, since Mutator::next takes a remainder by the number of seeds.
  std::vector<Bytes> seeds;
  std::function<void(std::string_view)> check;
};

TEST(PlatformDecodeFuzz, HostileTextDecodesOrFailsCleanly) {
  // 0xfb 0xff 0xbe are the second group of three bytes and split into the 6-bit values 62, 63, 62,
  // 62, the two values whose characters differ between the standard and URL alphabets. Ten bytes
  // leave one over, which exercises the incomplete last group.
  const Bytes raw = {0, 1, 2, 0xfb, 0xff, 0xbe, 'a', 'b', 'c', 0x80};
  auto encoded = [&](encoding::Base64 v) { return fuzz::bytesOfText(encoding::base64_encode(raw, v)); };
  const std::vector<FuzzCase> cases = {
      {"base64 std", {encoded(encoding::Base64::Std), fuzz::bytesOfText("YQ==\r\nYg==")},
       [](std::string_view in) { checkBase64(in, encoding::Base64::Std); }},
      {"base64 raw std", {encoded(encoding::Base64::RawStd)},
       [](std::string_view in) { checkBase64(in, encoding::Base64::RawStd); }},
      {"base64 url", {encoded(encoding::Base64::Url)},
       [](std::string_view in) { checkBase64(in, encoding::Base64::Url); }},
      {"base64 raw url", {encoded(encoding::Base64::RawUrl)},
       [](std::string_view in) { checkBase64(in, encoding::Base64::RawUrl); }},
      {"hex", {fuzz::bytesOfText(encoding::hex_encode(raw)), fuzz::bytesOfText("ABCDEF0123")},
       [](std::string_view in) {
         auto out = encoding::hex_decode(in);
         if (!out) return;
         // Each byte must account for two digits, with nothing skipped. Upper-case input such as
         // ABCDEF0123 is lowered before the comparison below.
         ASSERT_EQ(out->size() * 2, in.size());
         ASSERT_EQ(encoding::hex_encode(*out), strings::ToLowerASCII(in));
       }},
      {"ip and host:port",
       {fuzz::bytesOfText("198.18.0.2"), fuzz::bytesOfText("fd00::5"), fuzz::bytesOfText("::ffff:10.0.0.1"),
        fuzz::bytesOfText("[fd00::5]:19443"), fuzz::bytesOfText("1:2:3:4:5:6:7:8")},
       [](std::string_view in) {
         if (auto ip = netaddr::ParseIP(in)) {
           auto again = netaddr::ParseIP(ip->String());
           ASSERT_TRUE(again) << ip->String();
           ASSERT_EQ(*again, *ip);
         }
         if (auto hp = netaddr::SplitHostPort(in)) {
           ASSERT_LE(hp->first.size() + hp->second.size(), in.size());
         }
       }},
      {"utf-8 and trimming",
       {fuzz::bytesOfText("\xe2\x80\xa8 h\xc3\xa9llo\xe3\x80\x80"), fuzz::bytesOfText("\xf0\x9f\x98\x80\xc2\x85")},
       [](std::string_view in) {
         std::string_view t = strings::TrimSpace(in);
         ASSERT_LE(t.size(), in.size());
         ASSERT_EQ(strings::TrimSpace(t), t);
         for (std::size_t i = 0; i < in.size();) {
           auto [rune, n] = strings::DecodeRune(in.substr(i));
           // A length of 0 would keep this loop from ending, and one beyond the remaining bytes
           // would carry i past the input.
           ASSERT_GE(n, 1u);
           ASSERT_LE(n, in.size() - i);
           ASSERT_LE(rune, 0x10ffff);
           i += n;
         }
       }},
  };
  for (const FuzzCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new generator for each case keeps its inputs independent of the cases before it.
    fuzz::Mutator m(0x62363471);
    for (int iter = 0; iter < 4000; ++iter) {
      const std::string in = m.nextText(c.seeds);
      // An ASSERT inside a check ends only that check; this macro also ends the test, at the first
      // failing input.
      ASSERT_NO_FATAL_FAILURE(c.check(in)) << "iteration " << iter << " input "
                                           << ::testing::PrintToString(in);
    }
  }
}

}  // namespace
}  // namespace qim
