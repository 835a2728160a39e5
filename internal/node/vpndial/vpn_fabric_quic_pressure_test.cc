// The QUIC carrier's pressure list: which connections are listed, in which
// order, how many, and their JSON.
#include "internal/node/vpndial/vpn_fabric_quic_pressure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

// Derives the load from the stream counts with integer division: 32 of 64 gives 50 percent, 1 of
// 200 gives 0. A connection at its limit is saturated, and an idle one has no last use.
mesh::QUICFabricConnSnapshot conn(std::string peer, std::string endpoint, std::int64_t active,
                                  std::int64_t max = 64) {
  return {.PeerID = std::move(peer),
          .Endpoint = std::move(endpoint),
          .CertSHA256 = "pin",
          .ActiveStreams = active,
          .MaxStreams = max,
          .CapacityPressurePercent = active * 100 / max,
          .Saturated = active >= max,
          .LastUsedUnixSec = active > 0 ? 1781510400 : 0};
}

TEST(QUICPressureReportTest, IdleConnectionsAreLeftOut) {
  mesh::QUICFabricTransportSnapshot s;
  EXPECT_TRUE(vpnFabricQUICPressureReport(s, 16).empty());
  // Connections that exist but carry nothing must give the same result as an empty pool, which
  // serialises as [] rather than null.
  s.Connections = {conn("a", "a:1", 0), conn("b", "b:1", 0), conn("c", "c:1", 0)};
  EXPECT_TRUE(vpnFabricQUICPressureReport(s, 16).empty());
  EXPECT_EQ(json::Any::of(vpnFabricQUICPressureReport(s, 16)).json(), "[]");
}

TEST(QUICPressureReportTest, OrderAndJSON) {
  mesh::QUICFabricTransportSnapshot s;
  // Three connections tie at 50 percent with 32 streams, so peer id and then endpoint decide: a:9,
  // b:1, b:2. The nameless one has 0 percent but one active stream, so it is listed last, without
  // its empty fields.
  s.Connections = {conn("b", "b:2", 32), conn("a", "a:1", 64), conn("b", "b:1", 32),
                   conn("a", "a:9", 32), conn("", "", 1, 200)};
  auto r = vpnFabricQUICPressureReport(s, 0);
  EXPECT_EQ(json::Any::of(r).json(),
            R"([{"peer_id":"a","endpoint":"a:1","active_streams":64,"max_streams":64,)"
            R"("capacity_pressure_percent":100,"saturated":true,"last_used_unix_sec":1781510400},)"
            R"({"peer_id":"a","endpoint":"a:9","active_streams":32,"max_streams":64,)"
            R"("capacity_pressure_percent":50,"last_used_unix_sec":1781510400},)"
            R"({"peer_id":"b","endpoint":"b:1","active_streams":32,"max_streams":64,)"
            R"("capacity_pressure_percent":50,"last_used_unix_sec":1781510400},)"
            R"({"peer_id":"b","endpoint":"b:2","active_streams":32,"max_streams":64,)"
            R"("capacity_pressure_percent":50,"last_used_unix_sec":1781510400},)"
            R"({"active_streams":1,"max_streams":200,"capacity_pressure_percent":0,)"
            R"("last_used_unix_sec":1781510400}])");
}

TEST(QUICPressureReportTest, TheBusiestWithinTheMaximum) {
  mesh::QUICFabricTransportSnapshot s;
  // Loads rise with the number, so the input is in the opposite order to the result. Of 20
  // connections, 16 remain: p20 down to p05.
  for (int i = 1; i <= 20; ++i) s.Connections.push_back(conn(fmt::format("p{:02}", i), "e:1", i));
  auto r = vpnFabricQUICPressureReport(s, 16);
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(r.front().PeerID, "p20");
  EXPECT_EQ(r.back().PeerID, "p05");
}

}  // namespace
}  // namespace qim::node_agent
