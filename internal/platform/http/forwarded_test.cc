/*
 * Checks network matching and client extraction with tables of literal inputs. The first test
 * parses a mixed list, then probes addresses just inside and outside each accepted network; the
 * second feeds header pairs and compares the address as text, a null `want` standing for no
 * address.
 */
#include "internal/platform/http/forwarded.h"

#include <gtest/gtest.h>

namespace qim::platform::http {
namespace {

TEST(TrustedFronts, CIDRsAndLoneAddresses) {
  std::vector<std::string> bad;
  const std::vector<std::string> entries = {" 10.0.0.0/8",   "192.0.2.7", "",
                                            "2001:db8::/32", "fd00::1",   "10.0.0.0/33",
                                            "nonsense",      "1.2.3.4/x"};
  const auto fronts = TrustedFronts::parse(entries, &bad);
  // Rejected entries come back in input order, while the empty one is skipped without being
  // reported.
  EXPECT_EQ(bad, (std::vector<std::string>{"10.0.0.0/33", "nonsense", "1.2.3.4/x"}));
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"10.1.2.3", true},     {"11.0.0.1", false},       {"192.0.2.7", true},
      {"192.0.2.8", false},   {"::ffff:10.9.9.9", true}, {"2001:db8:ffff::1", true},
      {"2001:db9::1", false}, {"fd00::1", true},         {"fd00::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fronts.contains(*netaddr::ParseIP(c.ip)), c.in) << c.ip;
  EXPECT_TRUE(TrustedFronts::parse({}).empty());
  const std::vector<std::string> odd = {"172.16.0.0/12", "0.0.0.0/0"};
  const auto wide = TrustedFronts::parse(odd);
  EXPECT_TRUE(wide.contains(*netaddr::ParseIP("8.8.8.8")));
  EXPECT_FALSE(wide.contains(*netaddr::ParseIP("2001:db8::1")));
}

TEST(ForwardedClient, TheLastHopOfEitherHeader) {
  struct Case {
    const char* xff;
    const char* forwarded;
    const char* want;  // nullptr: none
  } cases[] = {
      {"203.0.113.9", "", "203.0.113.9"},
      {"198.51.100.1, 203.0.113.9", "", "203.0.113.9"},
      {" 198.51.100.1 ,203.0.113.9 ", "for=192.0.2.1", "203.0.113.9"},
      {"203.0.113.9:4711", "", "203.0.113.9"},
      {"[2001:db8::7]:4711", "", "2001:db8::7"},
      {"2001:db8::7", "", "2001:db8::7"},
      {"unknown", "for=192.0.2.1", nullptr},
      {"", "for=192.0.2.60;proto=http;by=203.0.113.43", "192.0.2.60"},
      {"", "for=192.0.2.1, For=\"[2001:db8:cafe::17]:4711\"", "2001:db8:cafe::17"},
      {"", "proto=https;for=\"198.51.100.2:80\"", "198.51.100.2"},
      {"", "for=_hidden", nullptr},
      {"", "by=203.0.113.43", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xff) + " | " + c.forwarded);
    const auto got = forwarded_client(c.xff, c.forwarded);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, since the next line dereferences `got`.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->String(), c.want);
  }
}

}  // namespace
}  // namespace qim::platform::http
