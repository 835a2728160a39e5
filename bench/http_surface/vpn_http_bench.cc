// The VPN client packet routes over loopback HTTP, each beside its baseline
// in the same run:
//   BM_BatchPost/Ingress          128 x 1400-byte batch POSTs into an ingress that
//   BM_BatchPost/BareHandler      counts them, beside a handler that reads the body and answers 202
//                                 (aim: at least 0.7 of the bare requests/s)
//   BM_LongPollWake/bare:0        packets handed to a parked receive until the client has its 200,
//   BM_BareRoundTrip              beside one bare request round trip (aim: p50 at most 1.5 times);
//   BM_LongPollWake/bare:1        the same wake through a bare handler parked in the same ingress
//                                 tells the route's share from the server's
//   BM_ServiceChannelPost         a signed-lease service-channel POST beside a direct-route POST
//   BM_DirectPost                 (aim: at least 0.5 of the direct requests/s)
// Latencies are reported as p50_us / p99_us counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/authority/canonical_json.h"
#include "internal/authority/ed25519_signer.h"
#include "internal/authority/signature.h"
#include "internal/mesh/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace hc = platform::httpclient;
using Clock = std::chrono::steady_clock;

const std::string kDirect = "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets";
const std::string kChannel =
    "/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/v1/packets";
const std::string kToken = "qim_svc_bench";

// Counts uploads; a receive waits for deliver().
class BenchIngress : public VPNPacketIngress {
 public:
  Result<std::vector<VPNPacket>> ReceiveClientPacketBatch(
      const Context& ctx, std::string_view, std::string_view,
      std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    ++parked_;
    cv_.notify_all();
    ctx.wait_until(cv_, lk, steady_after(timeout), [&] { return !ready_.empty(); });
    --parked_;
    woke_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return std::exchange(ready_, {});
  }
  Status SendClientPacketBatch(const Context&, std::string_view, std::string_view,
                               std::vector<VPNPacket> packets) override {
    sent_.fetch_add(packets.size(), std::memory_order_relaxed);
    return ok();
  }
  // When the last receive returned.
  Clock::time_point woke() const {
    return Clock::time_point(Clock::duration(woke_.load(std::memory_order_relaxed)));
  }
  void wait_parked() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return parked_ > 0; });
  }
  void deliver(std::vector<VPNPacket> p) {
    std::lock_guard lk(mu_);
    ready_ = std::move(p);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<VPNPacket> ready_;
  int parked_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<Clock::rep> woke_{0};
};

struct Served {
  explicit Served(http::HandlerPtr h) : server(std::move(h)) {
    auto l = http::Listener::listen("127.0.0.1:0");
    addr = l->addr();
    (void)server.start(std::move(*l));
  }
  ~Served() { server.close(); }
  std::string url(const std::string& target) const { return "http://" + addr + target; }
  http::Server server;
  std::string addr;
};

std::shared_ptr<BenchIngress> ingress = std::make_shared<BenchIngress>();

Server node() {
  return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                .VPNPacketIngress = ingress,
                .VPNPacketDownloadBacklog = std::make_shared<VPNPacketDownloadBacklog>()};
}

http::HandlerPtr bareHandler(int status, std::string body = {}) {
  return http::handler_func([status, body](http::ResponseWriter& w, http::Request& r) {
    (void)r.read_body(1 << 20);
    w.write_header(status);
    if (!body.empty()) (void)w.write(body);
  });
}

std::string batchBody() {
  std::vector<VPNPacket> packets(128, VPNPacket(1400, 0x45));
  return encodeVPNIngressPacketBatch(packets);
}

void post(benchmark::State& state, const std::string& url, const hc::Headers& headers,
          const std::string& body) {
  hc::Client client;
  hc::Request req{.method = "POST", .url = url, .headers = headers, .body = body};
  for (auto _ : state) {
    auto r = client.send(Context::background(), req);
    if (!r || r->status != 202) {
      state.SkipWithError(r ? ("status " + std::to_string(r->status) + " " + r->body).c_str()
                            : r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_BatchPost(benchmark::State& state) {
  const bool bare = state.range(0) == 1;
  Served s(bare ? bareHandler(202) : node().Handler());
  post(state, s.url(bare ? "/bare" : kDirect + "?batch=true"),
       {{"Content-Type", std::string(VPNPacketBatchMediaType)}}, batchBody());
  state.SetLabel(bare ? "bare handler" : "ingress");
}
BENCHMARK(BM_BatchPost)->Arg(0)->Arg(1)->ArgName("bare")->UseRealTime();

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A bare handler that parks in the same ingress, to tell the route's share of
// a wake from the server's.
http::HandlerPtr bareParkingHandler() {
  return http::handler_func([](http::ResponseWriter& w, http::Request& r) {
    auto got = ingress->ReceiveClientPacketBatch(r.context(), "c1", "v1", 30s);
    w.header().set("Content-Type", "application/octet-stream");
    w.write_header(200);
    (void)w.write(
        std::string_view(reinterpret_cast<const char*>(got->front().data()), got->front().size()));
  });
}

void BM_LongPollWake(benchmark::State& state) {
  const bool bare = state.range(0) == 1;
  Served s(bare ? bareParkingHandler() : node().Handler());
  hc::Client client;
  std::vector<double> us, wake;
  for (auto _ : state) {
    Clock::time_point done;
    std::thread poll([&] {
      auto r = client.send(Context::background(), {.url = s.url(kDirect + "?timeout_ms=30000")});
      done = Clock::now();
      if (!r || r->status != 200) std::abort();
    });
    ingress->wait_parked();
    const auto start = Clock::now();
    ingress->deliver({VPNPacket(1400, 0x45)});
    poll.join();
    const double d = std::chrono::duration<double>(done - start).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    wake.push_back(std::chrono::duration<double>(ingress->woke() - start).count() * 1e6);
  }
  percentiles(state, us);
  std::sort(wake.begin(), wake.end());
  state.counters["receive_wake_p50_us"] = wake[wake.size() / 2];
}
BENCHMARK(BM_LongPollWake)->Arg(0)->Arg(1)->ArgName("bare")->UseManualTime()->Iterations(2000);

void BM_BareRoundTrip(benchmark::State& state) {
  Served s(bareHandler(200, std::string(1400, 'x')));
  hc::Client client;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = client.send(Context::background(), {.url = s.url("/bare")});
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || r->status != 200) state.SkipWithError("bare round trip failed");
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  percentiles(state, us);
}
BENCHMARK(BM_BareRoundTrip)->UseManualTime()->Iterations(2000);

std::string rawURL64(std::string_view s) {
  return encoding::base64_encode(s, encoding::Base64::RawUrl);
}

void BM_ServiceChannelPost(benchmark::State& state) {
  auto key = authority::Ed25519Signer::generate();
  Server n = node();
  n.ClusterAuthorityPublicKey = key->public_key_base64();
  Served s(n.Handler());
  const std::string payload =
      R"({"schema_version":"qim.fabric_service_channel_lease_authority.v1","channel_id":"ch1",)"
      R"("cluster_id":"c1","resource_id":"v1","service_class":"vpn_packets",)"
      R"("selected_entry_node_id":"n1","allowed_channels":["vpn_packet"],"token_hash":")" +
      crypto::sha256_hex(kToken) + R"(","expires_at":")" + (Time::now() + 24h).format_rfc3339() +
      R"(","primary_route":{"route_id":"r1"}})";
  std::string sig = "{\"schema_version\":\"" + std::string(authority::SignatureSchemaVersion) +
                    "\",\"algorithm\":\"ed25519\",\"key_fingerprint\":\"" +
                    authority::Fingerprint(key->public_key()) + "\",\"signature\":\"" +
                    key->sign_base64(*authority::CanonicalJSON(payload)).value() + "\"}";
  post(state, s.url(kChannel),
       {{"X-QIM-Service-Channel-Token", kToken},
        {"X-QIM-Service-Channel-Authority-Payload", rawURL64(payload)},
        {"X-QIM-Service-Channel-Authority-Signature", rawURL64(sig)}},
       std::string(1400, 'p'));
}
BENCHMARK(BM_ServiceChannelPost)->UseRealTime();

void BM_DirectPost(benchmark::State& state) {
  Served s(node().Handler());
  post(state, s.url(kDirect), {}, std::string(1400, 'p'));
}
BENCHMARK(BM_DirectPost)->UseRealTime();

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();
