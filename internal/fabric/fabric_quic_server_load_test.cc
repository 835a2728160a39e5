// The fabric server under the node's own transport at full occupancy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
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

// How long each load case runs: 4 s, or QIM_FABRIC_LOAD_SECONDS when set
// (a longer run for the figures, e.g. 60).
std::chrono::seconds loadRun() {
  if (const char* v = std::getenv("QIM_FABRIC_LOAD_SECONDS")) {
    if (int n = std::atoi(v); n > 0) return std::chrono::seconds(n);
  }
  return 4s;
}

// One worker per session the pool keeps on a connection runs connect,
// ping, close as fast as it can, starting all at once on a cold pool, so
// the first sends race for the one connection and then the peer's pooled
// connection stays at its session limit, each session closed followed at
// once by the next one's open, before the server's task for the old one has
// ended. No session is lost, reset or refused: one handshake serves them
// all, and the server's stream credit comes back only as its tasks end,
// with the pool limit at its default and at a larger valid setting.
TEST(QUICFabricServerLoad, FullPoolOfOurTransportIsNeverRefused) {
  const auto kRun = loadRun();
  const quic::NodeCertificate cert = quic::make_node_certificate("node-b").value();
  for (const int perConn : {defaultQUICFabricMaxStreamsPerConn, 96}) {
    const int kWorkers = perConn;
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
    std::latch start(kWorkers);
    std::atomic<std::int64_t> untilNs{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          start.arrive_and_wait();
          std::int64_t expected = 0;
          untilNs.compare_exchange_strong(
              expected, (std::chrono::steady_clock::now() + kRun).time_since_epoch().count());
          const std::chrono::steady_clock::time_point until{
              std::chrono::steady_clock::duration(untilNs.load())};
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
    std::printf("%d per connection, %d workers, %lld s: %llu sessions, %llu lost, %llu handshakes, %zu streams refused or reset\n",
                perConn, kWorkers, static_cast<long long>(kRun.count()),
                static_cast<unsigned long long>(sessions.load()),
                static_cast<unsigned long long>(failures.load()),
                static_cast<unsigned long long>(transport.Stats().Opens +
                                                transport.Stats().OpenFailures),
                refusals.size());
    EXPECT_TRUE(refusals.empty()) << refusals.size()
                                  << " streams refused or reset, first: " << refusals.front();
  }
}

}  // namespace
}  // namespace qim::mesh
