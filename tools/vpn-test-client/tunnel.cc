// The tunnel: a TUN device on one side, the entry node's direct client
// routes on the other.
#include "tools/vpn-test-client/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/client/packet_batch.h"
#include "internal/platform/context.h"
#include "internal/platform/exec/exec.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"
#include "internal/platform/tun/tun.h"
#include "tools/vpn-test-client/plain.h"

namespace qim::vpntestclient {

namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using Packet = client::Packet;

constexpr std::size_t kMaxBatchBytes = 200000;  // under the ingress's body limit
constexpr std::string_view kBatchType = "application/vnd.qim.vpn-packet-batch.v1";
// WebSocket mode: messages written or waiting to be, and the unsent bytes
// the socket may hold. Past them packets wait in the upload queue, whose
// bounds drop what is stale; a deeper queue here or in the kernel would
// only hold packets longer, unbounded by age.
constexpr int kWebSocketMessagesInFlight = 2;
constexpr int kWebSocketNotSentBytes = 128 * 1024;

struct Counters {
  std::atomic<std::uint64_t> upPackets{0}, upBytes{0}, upBatches{0}, upErrors{0};
  std::atomic<std::uint64_t> downPackets{0}, downBytes{0}, downBatches{0}, downErrors{0};
};

// Packets read from the device, waiting for the uploader: an UploadQueue
// of four batches.
class PacketQueue {
 public:
  void push(Packet p) {
    std::lock_guard lk(mu_);
    if (q_.push(std::move(p), UploadQueue::Clock::now())) cv_.notify_one();
  }
  // Waits for packets (or the stop) and takes at most one upload's batch of
  // them. While another upload is in flight (`uploadsInFlight` above zero
  // as the wait starts), a batch smaller than half the limit waits up to
  // 500 us for more packets first: it would otherwise go out with one
  // packet and take a road trip for it.
  std::vector<Packet> takeUpload(const std::atomic<bool>& stop,
                                 const std::atomic<int>& uploadsInFlight) {
    const auto linger = uploadsInFlight.load() > 0 ? std::chrono::microseconds(500)
                                                   : std::chrono::microseconds::zero();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return !q_.empty() || stop.load(); });
    if (linger > std::chrono::microseconds::zero() && !q_.empty()) {
      cv_.wait_for(lk, linger, [&] { return q_.bytes() >= kMaxBatchBytes / 2 || stop.load(); });
    }
    return q_.take(kMaxBatchBytes, UploadQueue::Clock::now());
  }
  void wake() { cv_.notify_all(); }
  vpnqueue::DropCounts drops() {
    std::lock_guard lk(mu_);
    return q_.drops().counts();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  UploadQueue q_{4 * kMaxBatchBytes};
};

bool run(platform::exec::Runner& r, const std::vector<std::string>& args) {
  auto res = r.Run("ip", args);
  if (res.Err) {
    std::fprintf(stderr, "qim-vpn-test-client: ip");
    for (const auto& a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, ": %s %s\n", res.Err->message().c_str(), res.Output.c_str());
    return false;
  }
  return true;
}

// The device takes one writer at a time; the plain mode's downloaders share it.
void writeDown(platform::tun::Device& dev, std::mutex& writer, const std::vector<Packet>& packets,
               Counters& c) {
  std::lock_guard lk(writer);
  c.downBatches++;
  for (const Packet& p : packets) {
    if (dev.Write(p)) {
      c.downPackets++;
      c.downBytes += p.size();
    } else {
      c.downErrors++;
    }
  }
}

std::string packetsURL(const TunnelOptions& o) {
  return o.Entry + "/api/v1/clusters/" + o.ClusterID + "/vpn-connections/" + o.VPNConnectionID +
         "/tunnel/client/packets";
}

// A 28-byte IPv4 ICMP echo request from the client's address to `target`.
std::optional<Packet> echoPacket(const std::string& address, const std::string& target) {
  in_addr src{}, dst{};
  const std::string host = address.substr(0, address.find('/'));
  if (::inet_pton(AF_INET, host.c_str(), &src) != 1 ||
      ::inet_pton(AF_INET, target.c_str(), &dst) != 1) {
    return std::nullopt;
  }
  Packet p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = IPPROTO_ICMP;
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  p[20] = 8;  // echo request
  p[27] = 1;  // sequence 1
  const std::uint16_t ip = checksum(p.data(), 20);
  p[10] = ip >> 8;
  p[11] = ip & 0xff;
  const std::uint16_t icmp = checksum(p.data() + 20, 8);
  p[22] = icmp >> 8;
  p[23] = icmp & 0xff;
  return p;
}

std::optional<PlainReply> replyOf(Result<platform::httpclient::Response> res) {
  if (!res) return std::nullopt;
  return PlainReply{.status = res->status, .body = std::move(res->body)};
}

// Plain mode: `Uploads` threads POSTing batches, `Downloads` threads
// long-polling, until the stop: on connections of their own (`own`, toward
// an http:// entry; the reader then feeds `own`), else through the general
// client.
void runPlain(const TunnelOptions& o, platform::tun::Device& dev, PacketQueue& queue,
              PlainConnections* own, const std::atomic<bool>& stop, const Context& ctx,
              Counters& c) {
  const std::string url = packetsURL(o);
  platform::httpclient::Client http({.timeout = PlainConnections::kTimeout});
  std::atomic<int> uploading{0};
  std::mutex writer;
  auto upload = [&](int slot) {
    while (!stop) {
      std::vector<Packet> batch;
      std::optional<PlainReply> res;
      if (own) {
        auto u = own->nextUpload(slot, stop);
        if (!u) continue;
        res = own->finishUpload(slot, *u);
        batch = std::move(u->batch);
      } else {
        batch = queue.takeUpload(stop, uploading);
        if (batch.empty()) continue;
        std::string body;
        client::appendVPNPacketBatch(body, batch);
        ++uploading;
        res = replyOf(http.send(ctx, {.method = "POST",
                                      .url = url + "?batch=true",
                                      .headers = {{"Content-Type", std::string(kBatchType)}},
                                      .body = std::move(body)}));
        --uploading;
      }
      if (!res || res->status / 100 != 2) {
        c.upErrors++;
        continue;
      }
      c.upBatches++;
      c.upPackets += batch.size();
      for (const auto& p : batch) c.upBytes += p.size();
    }
  };
  auto download = [&](int slot) {
    while (!stop) {
      auto res = own ? own->poll(slot)
                     : replyOf(http.send(ctx, {.method = "GET",
                                               .url = url + "?batch=true&timeout_ms=2000",
                                               .headers = {{"Accept", std::string(kBatchType)}}}));
      if (!res || (res->status != 200 && res->status != 204)) {
        // The long poll the stop cancels is no error.
        if (stop) break;
        c.downErrors++;
        ctx.sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (res->status == 204 || res->body.empty()) continue;
      auto packets = client::decodeVPNPacketBatch(
          {reinterpret_cast<const std::uint8_t*>(res->body.data()), res->body.size()});
      if (!packets) {
        c.downErrors++;
        continue;
      }
      writeDown(dev, writer, *packets, c);
    }
  };
  const auto unblock = ctx.on_done([&] {
    if (own) own->stop();
  });
  std::vector<std::jthread> carriers;
  const int uploads = own ? own->uploads() : std::clamp(o.Uploads, 1, kMaxCarriersInFlight);
  const int downloads = own ? own->downloads() : std::clamp(o.Downloads, 1, kMaxCarriersInFlight);
  for (int i = 0; i < uploads; ++i) carriers.emplace_back(upload, i);
  for (int i = 0; i < downloads; ++i) carriers.emplace_back(download, i);
}

// WebSocket mode: one connection, a batch per binary message both ways. All
// socket operations run on the one I/O thread; the uploader posts to it.
void runWebSocket(const TunnelOptions& o, platform::tun::Device& dev, PacketQueue& queue,
                  const std::atomic<bool>& stop, Counters& c) {
  std::string rest = o.Entry.substr(o.Entry.find("://") + 3);
  const std::string host = rest.substr(0, rest.rfind(':'));
  const std::string port = rest.substr(rest.rfind(':') + 1);
  const std::string path = "/api/v1/clusters/" + o.ClusterID + "/vpn-connections/" +
                           o.VPNConnectionID + "/tunnel/client/packets/ws";
  while (!stop) {
    asio::io_context ioc;
    beast::websocket::stream<beast::tcp_stream> ws(ioc);
    beast::error_code ec;
    asio::ip::tcp::resolver resolver(ioc);
    auto addrs = resolver.resolve(host, port, ec);
    if (!ec) beast::get_lowest_layer(ws).connect(addrs, ec);
    // Without it a batch written while the last is unacknowledged waits for
    // the entry's delayed ACK (some 40 ms a message).
    if (!ec) beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) {
      const int lowat = kWebSocketNotSentBytes;
      ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP,
                   TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    }
    if (!ec) ws.handshake(rest, path, ec);
    if (ec) {
      std::fprintf(stderr, "qim-vpn-test-client: websocket %s: %s\n", path.c_str(),
                   ec.message().c_str());
      c.downErrors++;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    ws.binary(true);
    ws.read_message_max(262144);
    beast::flat_buffer buffer;
    std::atomic<bool> broken{false};
    std::mutex writer;
    std::function<void()> readNext = [&] {
      ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
        if (e) {
          if (!stop)
            std::fprintf(stderr, "qim-vpn-test-client: websocket read: %s\n", e.message().c_str());
          broken = true;
          return;
        }
        auto data = buffer.cdata();
        auto packets = client::decodeVPNPacketBatch(
            {static_cast<const std::uint8_t*>(data.data()), data.size()});
        buffer.consume(buffer.size());
        if (packets) {
          writeDown(dev, writer, *packets, c);
        } else {
          c.downErrors++;
        }
        readNext();
      });
    };
    readNext();
    // Writes: one at a time, from a queue kept on the I/O thread. A message
    // is an upload in flight from its post until its write completes.
    std::deque<std::pair<std::shared_ptr<std::string>, std::size_t>> pending;
    bool writing = false;
    std::atomic<int> uploading{0};
    std::mutex flightMu;
    std::condition_variable flightCv;
    auto landed = [&] {
      --uploading;
      { std::lock_guard lk(flightMu); }
      flightCv.notify_one();
    };
    std::function<void()> writeNext = [&] {
      if (writing || pending.empty()) return;
      writing = true;
      auto [body, count] = pending.front();
      ws.async_write(asio::buffer(*body), [&, body, count](beast::error_code e, std::size_t) {
        writing = false;
        pending.pop_front();
        landed();
        if (e) {
          c.upErrors++;
          broken = true;
          return;
        }
        c.upBatches++;
        c.upPackets += count;
        c.upBytes += body->size() - 4 * count;
        writeNext();
      });
    };
    std::jthread io([&] {
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
    while (!stop && !broken) {
      {
        std::unique_lock lk(flightMu);
        flightCv.wait_for(lk, std::chrono::milliseconds(200), [&] {
          return uploading.load() < kWebSocketMessagesInFlight || stop || broken;
        });
      }
      if (uploading.load() >= kWebSocketMessagesInFlight) continue;
      std::vector<Packet> batch = queue.takeUpload(stop, uploading);
      if (batch.empty()) continue;
      auto body = std::make_shared<std::string>();
      client::appendVPNPacketBatch(*body, batch);
      ++uploading;
      asio::post(ioc, [&, body, n = batch.size()] {
        pending.emplace_back(body, n);
        writeNext();
      });
    }
    asio::post(ioc, [&] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
    });
    // Let the pending handlers see the closed socket, then end the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ioc.stop();
    io.join();
  }
}

}  // namespace

bool validTunnelOptions(const TunnelOptions& o) {
  if (o.Entry.find("://") == std::string::npos || o.ClusterID.empty() ||
      o.VPNConnectionID.empty()) {
    std::fprintf(stderr,
                 "qim-vpn-test-client: -entry, -cluster and -vpn-connection are required\n");
    return false;
  }
  return true;
}

int runPost(const TunnelOptions& o, const std::string& target) {
  if (!validTunnelOptions(o)) return 2;
  auto packet = echoPacket(o.Address, target);
  if (!packet) {
    std::fprintf(stderr, "qim-vpn-test-client: bad address %s or target %s\n", o.Address.c_str(),
                 target.c_str());
    return 2;
  }
  std::string body;
  const std::vector<Packet> batch{*packet};
  client::appendVPNPacketBatch(body, batch);
  platform::httpclient::Client http({.timeout = std::chrono::seconds(60)});
  auto res =
      http.send(Context::background(), {.method = "POST",
                                        .url = packetsURL(o) + "?batch=true",
                                        .headers = {{"Content-Type", std::string(kBatchType)}},
                                        .body = std::move(body)});
  if (!res) {
    std::printf("post error=%s\n", strings::Quote(res.error().message()).c_str());
    return 1;
  }
  std::printf("post status=%d body=%s\n", res->status, strings::Quote(res->body).c_str());
  return res->status / 100 == 2 ? 0 : 1;
}

int runTunnel(const TunnelOptions& o) {
  if (!validTunnelOptions(o)) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto dev = platform::tun::Device::Open(o.TunName);
  if (!dev) {
    std::fprintf(stderr, "qim-vpn-test-client: %s\n", dev.error().message().c_str());
    return 1;
  }
  platform::exec::SystemRunner runner;
  const std::string name = (*dev)->name();
  if (!run(runner, {"addr", "add", o.Address, "dev", name}) ||
      !run(runner, {"link", "set", name, "mtu", "1400", "up"}) ||
      (!o.Route.empty() && !run(runner, {"route", "add", o.Route, "dev", name}))) {
    return 1;
  }
  std::fprintf(stderr, "qim-vpn-test-client: tunnel up: device=%s address=%s mode=%s entry=%s\n",
               name.c_str(), o.Address.c_str(), o.Mode.c_str(), o.Entry.c_str());

  Counters c;
  PacketQueue queue;
  std::atomic<bool> stop{false};
  auto [ctx, cancel] = with_cancel(Context::background());
  // Plain mode toward an http:// entry carries its requests itself; an
  // https:// one goes through the general client.
  std::unique_ptr<PlainConnections> own;
  if (o.Mode != "websocket") {
    if (auto target = PlainConnections::parse(o.Entry)) {
      own = std::make_unique<PlainConnections>(*target, o, kMaxBatchBytes);
    }
  }
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(65535);
    while (true) {
      auto n = (*dev)->Read(buf);
      if (!n) break;
      Packet p(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (own) {
        own->push(std::move(p));
      } else {
        queue.push(std::move(p));
      }
    }
  });
  std::jthread carrier([&] {
    if (o.Mode == "websocket") {
      runWebSocket(o, **dev, queue, stop, c);
    } else {
      runPlain(o, **dev, queue, own.get(), stop, ctx, c);
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  stop = true;
  cancel();
  queue.wake();
  carrier.join();
  (*dev)->Wake();
  reader.join();
  (void)(*dev)->Close();
  const vpnqueue::DropCounts queueDrops = own ? own->queueDrops() : queue.drops();
  std::printf(
      "tunnel up_batches=%llu up_packets=%llu up_bytes=%llu up_errors=%llu down_batches=%llu "
      "down_packets=%llu down_bytes=%llu down_errors=%llu %s\n",
      (unsigned long long)c.upBatches.load(), (unsigned long long)c.upPackets.load(),
      (unsigned long long)c.upBytes.load(), (unsigned long long)c.upErrors.load(),
      (unsigned long long)c.downBatches.load(), (unsigned long long)c.downPackets.load(),
      (unsigned long long)c.downBytes.load(), (unsigned long long)c.downErrors.load(),
      upQueueFields(queueDrops).c_str());
  return 0;
}

}  // namespace qim::vpntestclient
