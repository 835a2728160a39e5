// The fabric server under the node's own transport at full occupancy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabricproto/frame.h"
#include "internal/platform/quic/node_cert.h"

namespace qim::mesh {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;

// Every worker of a peer runs connect, ping, close as fast as it can, so
// the peer's pooled connection stays at its session limit and each session
// closed is followed at once by the next one's open, before the server's
// task for the old one has ended. No session is reset or refused: the
// share of one connection is above the sessions our transport keeps on it,
// with the pool limit at its default and at a larger valid setting.
TEST(QUICFabricServerLoad, FullPoolOfOurTransportIsNeverRefused) {
  constexpr int kWorkers = defaultQUICFabricMaxStreamsPerConn;
  constexpr auto kRun = 4s;
  const quic::NodeCertificate cert = quic::make_node_certificate("node-b").value();
  for (const int perConn : {defaultQUICFabricMaxStreamsPerConn, 96}) {
    SCOPED_TRACE(fmt::format("{} sessions per connection", perConn));
    std::mutex mu;
    std::vector<std::string> refusals;
    auto server = StartQUICFabricServer(Context::background(),
                                        {.ListenAddr = "127.0.0.1:0",
                                         .TLSConfig = quic::node_server_tls(cert, {}),
                                         .Logger = [&](const FabricSessionEventLogEntry& e) {
                                           if (e.Event != "fabric_session_quic_stream_refused" &&
                                               e.Event != "fabric_session_quic_stream_reset") {
                                             return;
                                           }
                                           std::lock_guard lk(mu);
                                           refusals.push_back(e.Event + ": " + e.Error);
                                         }});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    QUICFabricTransport transport;
    transport.SetMaxStreamsPerConn(perConn);
    FabricTransportTarget target;
    target.PeerID = "node-b";
    target.Endpoint = *(*server)->Addr();
    target.PeerCertSHA256 = cert.sha256;
    target.Timeout = 10s;

    std::atomic<std::uint64_t> sessions{0}, failures{0};
    std::mutex errMu;
    std::string firstError;
    const auto until = std::chrono::steady_clock::now() + kRun;
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          for (std::uint64_t seq = 1; std::chrono::steady_clock::now() < until; ++seq) {
            auto [ctx, cancel] = with_timeout(Context::background(), 10s);
            Status st = ok();
            auto s = transport.Connect(ctx, target);
            if (!s) {
              st = fail(s.error());
            } else {
              st = (*s)->Send(ctx, fabricproto::Frame{.Type = fabricproto::FramePing,
                                                      .Sequence = seq,
                                                      .Payload = {static_cast<std::uint8_t>(w)}});
              if (st) {
                auto pong = (*s)->Receive(ctx);
                if (!pong) st = fail(pong.error());
              }
              (void)(*s)->Close();
            }
            ++sessions;
            if (!st) {
              ++failures;
              std::lock_guard lk(errMu);
              if (firstError.empty()) firstError = st.error().message();
            }
          }
        });
      }
    }
    EXPECT_EQ(failures.load(), 0u)
        << "of " << sessions.load() << " sessions; first: " << firstError;
    EXPECT_GT(sessions.load(), static_cast<std::uint64_t>(kWorkers));
    RecordProperty(fmt::format("sessions_at_{}", perConn), static_cast<int>(sessions.load()));
    (void)(*server)->Close();
    std::lock_guard lk(mu);
    EXPECT_TRUE(refusals.empty()) << refusals.size()
                                  << " streams refused or reset, first: " << refusals.front();
  }
}

}  // namespace
}  // namespace qim::mesh
