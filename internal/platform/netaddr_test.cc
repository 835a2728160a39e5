/*
 * Checks address parsing and classes, the host and port split, and the URL host against fixed
 * expectations. The two table tests walk an array of cases, label each row with SCOPED_TRACE, and
 * move on to the next row once an expected failure is confirmed.
 */
#include "internal/platform/netaddr.h"

#include <gtest/gtest.h>

namespace qim::netaddr {
namespace {

TEST(NetAddr, ParseIPAndClasses) {
  struct Case {
    const char* text;
    // When ok is false, the fields after it are not read.
    bool ok, is4, priv, loop, linkLocal, unspec, multicast;
    const char* form;
  };
  const Case cases[] = {
      {"10.1.2.3", true, true, true, false, false, false, false, "10.1.2.3"},
      {"172.16.0.1", true, true, true, false, false, false, false, "172.16.0.1"},
      {"172.32.0.1", true, true, false, false, false, false, false, "172.32.0.1"},
      {"192.168.9.9", true, true, true, false, false, false, false, "192.168.9.9"},
      {"203.0.113.5", true, true, false, false, false, false, false, "203.0.113.5"},
      {"127.0.0.1", true, true, false, true, false, false, false, "127.0.0.1"},
      {"169.254.1.1", true, true, false, false, true, false, false, "169.254.1.1"},
      {"0.0.0.0", true, true, false, false, false, true, false, "0.0.0.0"},
      {"224.0.0.251", true, true, false, false, false, false, true, "224.0.0.251"},
      {"fd00::5", true, false, true, false, false, false, false, "fd00::5"},
      {"fe80::1", true, false, false, false, true, false, false, "fe80::1"},
      {"::1", true, false, false, true, false, false, false, "::1"},
      {"::", true, false, false, false, false, true, false, "::"},
      {"2001:db8::5", true, false, false, false, false, false, false, "2001:db8::5"},
      {"::ffff:10.0.0.1", true, true, true, false, false, false, false, "10.0.0.1"},
      {"010.0.0.1", false, false, false, false, false, false, false, ""},
      {"[::1]", false, false, false, false, false, false, false, ""},
      {"gateway-7", false, false, false, false, false, false, false, ""},
      {"", false, false, false, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!ip) continue;
    EXPECT_EQ(ip->Is4(), c.is4);
    EXPECT_EQ(ip->IsPrivate(), c.priv);
    EXPECT_EQ(ip->IsLoopback(), c.loop);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(ip->IsUnspecified(), c.unspec);
    EXPECT_EQ(ip->IsMulticast(), c.multicast);
    EXPECT_EQ(ip->String(), c.form);
  }
}

TEST(NetAddr, SplitHostPortAsGo) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // Empty means that success is expected. Otherwise the whole message is compared, so rewording
    // an error in SplitHostPort breaks its row here.
    const char* err;
  };
  const Case cases[] = {
      {"h:1", "h", "1", ""},
      {":19443", "", "19443", ""},
      {"[::1]:7443", "::1", "7443", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"h]:1", "", "", "address h]:1: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (*c.err) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  // "h:" splits without error, but its port is empty; an empty host, as in ":1", does not matter.
  EXPECT_FALSE(SplitsWithPort("h:"));
  EXPECT_TRUE(SplitsWithPort(":1"));
}

TEST(NetAddr, URLHostAndHostname) {
  // The fragment, query, path and user information all go, while the brackets and the port stay.
  EXPECT_EQ(URLHost("quic://u:p@[fd00::5]:7443/x?y#z"), "[fd00::5]:7443");
  EXPECT_EQ(URLHost("https://h:443"), "h:443");
  EXPECT_EQ(URLHost("host:7443"), "");  // scheme "host", opaque
  // A digit cannot start a scheme, so the colon stays in the first path segment, which makes the
  // text invalid.
  EXPECT_EQ(URLHost("10.0.0.5:7443"), std::nullopt);
  EXPECT_EQ(URLHost("quic://h:x"), std::nullopt);
  // The port goes first, which leaves the closing bracket at the end where it can be removed.
  EXPECT_EQ(URLHostname("[fd00::5]:7443"), "fd00::5");
  EXPECT_EQ(URLHostname("h:443"), "h");
  EXPECT_EQ(URLHostname("h"), "h");
}

}  // namespace
}  // namespace qim::netaddr
