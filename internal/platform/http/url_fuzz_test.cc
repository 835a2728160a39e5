// Hostile request paths and queries for the URL helpers every route reads
// its ids and parameters through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/http/url.h"
#include "internal/platform/mutation_test_util.h"

namespace qim::platform::http {
namespace {

// Mutates a few seed strings and feeds each result to the decoders, the query parser, the path
// cleaners and the escapers. No expected outputs are stored; each input is checked against
// properties that must hold for any bytes, and the first broken one ends the test.
TEST(URLFuzz, HostilePathsAndQueriesDecodeOrFailCleanly) {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      fuzz::bytesOfText("/v1/clusters/c%2F1/vpn/connections/v%20x/packets"),
      fuzz::bytesOfText("/a/./b/../../c//d/"),
      fuzz::bytesOfText("timeout_ms=250&k=a+b%26c&k=2&flag&%zz=1&x=%e2%80%a8"),
      fuzz::bytesOfText("a=1;b=2&c=%"),
  };
  fuzz::Mutator m(0x75726c71);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string in = m.nextText(seeds);
    // Without this, a failed assertion would not say which of the 20000 inputs broke it.
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << " input " << ::testing::PrintToString(in));

    if (auto p = unescape_path(in)) {
      // Decoding may only shrink: %2F is three bytes in and one out. A refused input is fine too.
      ASSERT_LE(p->size(), in.size());
    }
    if (auto q = unescape_query(in)) {
      ASSERT_LE(q->size(), in.size());
    }
    std::size_t decoded = 0;
    for (const auto& kv : parse_query(in)) decoded += kv.key.size() + kv.value.size();
    // Summed over all pairs, so duplicated keys count each time: k=1&k=2 is 7 bytes in and 4
    // decoded.
    ASSERT_LE(decoded, in.size());
    (void)query_value(in, "k");

    const std::string cleaned = clean(in);
    // Cleaning twice must change nothing more, or equal paths could compare as different.
    ASSERT_EQ(clean(cleaned), cleaned);
    const std::string muxed = clean_path(in);
    ASSERT_FALSE(muxed.empty());
    ASSERT_EQ(muxed.front(), '/');

    // Any bytes survive as one escaped segment.
    const std::string segment = escape_path_segment(in);
    // A raw slash here would split one id into two route segments.
    ASSERT_EQ(segment.find('/'), std::string::npos);
    auto back = unescape_path(segment);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, in);
    auto viaPath = unescape_path(escape_path(in));
    ASSERT_TRUE(viaPath);
    ASSERT_EQ(*viaPath, in);
  }
}

}  // namespace
}  // namespace qim::platform::http
