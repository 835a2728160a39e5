// The WebSocket mode of the VPN packet routes: one reader and one writer per
// connection over the blocking WebSocket facility, beside the writer a
// thread for its control-plane polls, and behind the reader the senders of
// its upload lanes.
#include "internal/mesh/vpn_packet_websocket.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/mesh/server.h"
#include "internal/mesh/service_channel.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/fair_share.h"
#include "internal/platform/http/url.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"
#include "internal/vpnqueue/flow_queue.h"

namespace qim::mesh {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

std::atomic<void (*)()> vpnWebSocketThreadStartHook{nullptr};

namespace {

using namespace std::chrono_literals;

constexpr int kSendAttempts = 6;
constexpr int kReceiveAttempts = 4;
// A writer cycle that brought nothing lasts at least this long, so a
// control plane that fails or answers at once is not polled in a tight loop.
constexpr auto kMinIdleCycle = 50ms;
// A control-plane poll that found every pass-on place taken is tried again
// this long later, give or take half, so the polls of many idle
// connections do not come back together.
constexpr auto kBusyPollRetry = 1000ms;

std::chrono::milliseconds busyPollRetry() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<long long> spread(kBusyPollRetry.count() / 2,
                                                  kBusyPollRetry.count() * 3 / 2);
  return std::chrono::milliseconds(spread(rng));
}

std::chrono::milliseconds retryWait(int attempt) { return 75ms + 50ms * attempt; }

// The first final result of the reader and the writer; neither blocks on it.
class FirstResult {
 public:
  void put(Status st) {
    std::lock_guard lk(mu_);
    if (!first_) first_ = std::move(st);
    cv_.notify_all();
  }
  void wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    ctx.wait(cv_, lk, [&] { return first_.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Status> first_;
};

// Every thread of a connection starts here, so a test can make a start
// fail as one does at the process's thread limit.
template <class F>
std::jthread startConnectionThread(F&& f) {
  if (auto hook = vpnWebSocketThreadStartHook.load()) hook();
  return std::jthread(std::forward<F>(f));
}

// A task body that throws ends its task like an error would.
template <class F>
auto contained(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("vpn websocket task failed: {}", e.what())));
  } catch (...) {
    return std::unexpected(Error("vpn websocket task failed"));
  }
}

// The control plane's direct packet endpoint for the connection, or nullopt
// without a base URL.
std::optional<std::string> backendPacketURL(const Server& s, std::string_view clusterID,
                                            std::string_view vpnConnectionID) {
  std::string_view base = strings::TrimSpace(s.BackendProxyBaseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  return std::string(base) + "/clusters/" + http::escape_path_segment(clusterID) +
         "/vpn-connections/" + http::escape_path_segment(vpnConnectionID) +
         "/tunnel/client/packets?batch=true";
}

httpclient::Headers entryHeaders(const Server& s) {
  return {{std::string(EntryNodeHeader), s.Local.NodeID},
          {std::string(EntryClusterHeader), s.Local.ClusterID}};
}

void violation(const Server& s, const vpnPacketRouteParams& p, std::string_view status,
               std::string_view reason) {
  logFabricServiceChannelViolation(s, nullptr, p.ClusterID, p.ChannelID, p.VPNConnectionID,
                                   p.BackendRelayPolicy, status, reason);
}

Status failed(const Error& e) { return std::unexpected(e); }

}  // namespace

// The lane hashes what every packet of a flow carries, fragments included:
// the addresses and the upper-layer protocol. An IPv6 packet's protocol is
// found past its extension headers; a fragment header names it for every
// fragment alike, so the walk stops there.
std::size_t vpnWebSocketUploadLane(const VPNPacket& pkt) {
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  };
  const std::span<const std::uint8_t> p(pkt);
  std::uint8_t protocol = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    if ((p[0] & 0x0f) < 5) return 0;
    protocol = p[9];
    mix(p.subspan(12, 8));
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    mix(p.subspan(8, 32));
    protocol = p[6];
    std::size_t at = 40;
    // Hop-by-hop, routing and destination options: (length + 1) * 8 bytes;
    // the authentication header: (length + 2) * 4. A walk cut short by the
    // packet's end hashes the last protocol it saw, the same for every
    // packet so cut.
    for (int hops = 0; hops < 8; ++hops) {
      const bool options = protocol == 0 || protocol == 43 || protocol == 60;
      const bool auth = protocol == 51;
      const bool fragment = protocol == 44;
      if (!options && !auth && !fragment) break;
      if (p.size() < at + 2) break;
      protocol = p[at];
      if (fragment) break;
      at += options ? (std::size_t{p[at + 1]} + 1) * 8 : (std::size_t{p[at + 1]} + 2) * 4;
    }
  } else {
    return 0;
  }
  mix(std::span(&protocol, 1));
  return h % vpnWebSocketUploadSendsInFlight;
}

namespace {

// The uploads one connection read, waiting for their sends in lanes by flow
// (vpnWebSocketUploadLane). Each lane's sender, started with its first upload, has one
// send at a time, oldest first, carrying what queued while the last was on
// its way (takeSend). A lane carries every flow whose addresses and
// protocol hash to it, so within it each flow (vpnqueue::packetFlow) waits
// in a sub-queue of its own, held by CoDel (vpnqueue/flow_queue.h): a ping
// never waits or drops behind a UDP flood to the same host, an upload is
// dropped for its wait only while its flow stands, never because a send is
// slow; past the connection's byte bound the lane holding the most drops
// the oldest of its fattest flow; drops are counted by cause. A
// failed send that ends the connection closes the WebSocket, which ends the
// reader's read.
class VPNWebSocketUpload {
 public:
  using Clock = std::chrono::steady_clock;

  VPNWebSocketUpload(const Server& s, const Context& ctx, http::WebSocket& ws,
                     const vpnPacketRouteParams& p, std::string_view trafficClass)
      : s_(s), ws_(ws), p_(p), trafficClass_(trafficClass) {
    std::tie(ctx_, cancel_) = with_cancel(ctx);
    for (Lane& l : lanes_) {
      l.items = vpnqueue::FlowQueue<Item>(
          {.codel = s.VPNWebSocketUploadQueue}, &drops_,
          +[](const Item& i) { return static_cast<std::uint64_t>(i.packets.size()); });
    }
  }
  // The connection ends: sends in progress are cut short, nothing more goes.
  ~VPNWebSocketUpload() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (Lane& l : lanes_) l.clear();
    }
    cancel_();
    cv_.notify_all();
  }
  VPNWebSocketUpload(const VPNWebSocketUpload&) = delete;
  VPNWebSocketUpload& operator=(const VPNWebSocketUpload&) = delete;

  // Queues one message: for a forced fallback its bytes as read, whole, on
  // lane 0; else its packets by flow on their lanes, in the message's order
  // within each flow. Fails when a sender cannot start or a send already
  // ended the connection.
  Status put(std::string message, std::vector<VPNPacket> packets) {
    const auto now = Clock::now();
    struct Part {
      std::size_t lane;
      std::uint64_t flow;
      Item item;
    };
    std::vector<Part> parts;
    if (p_.ForceBackendFallback) {
      parts.push_back({.lane = 0, .flow = 0, .item = {.packets = std::move(packets)}});
      parts.back().item.body = std::move(message);
    } else {
      std::unordered_map<std::uint64_t, std::size_t> partOf;  // flow -> index in parts
      for (VPNPacket& pkt : packets) {
        const std::uint64_t flow = vpnqueue::packetFlow(pkt);
        auto [at, fresh] = partOf.try_emplace(flow, parts.size());
        if (fresh) parts.push_back({.lane = vpnWebSocketUploadLane(pkt), .flow = flow, .item = {}});
        parts[at->second].item.packets.push_back(std::move(pkt));
      }
    }
    for (Part& part : parts) {
      for (const VPNPacket& pkt : part.item.packets) part.item.bytes += vpnPacketBatchBytes(pkt);
    }
    vpnqueue::DropCounts dropped;
    {
      std::lock_guard lk(mu_);
      if (failure_) return failed(*failure_);
      const vpnqueue::DropCounts before = drops_.counts();
      for (Part& part : parts) {
        const std::size_t i = part.lane;
        Lane& lane = lanes_[i];
        const std::size_t bytes = part.item.bytes;
        (void)lane.items.push(part.flow, std::move(part.item), bytes, now);
        if (!lane.thread.joinable()) {
          try {
            lane.thread = startConnectionThread([this, i] { run(i); });
          } catch (const std::exception& e) {
            failure_ = Error(fmt::format("vpn websocket task failed: {}", e.what()));
            return failed(*failure_);
          }
        }
      }
      makeRoomLocked();
      dropped = drops_.counts() - before;
    }
    cv_.notify_all();
    report(dropped);
    return ok();
  }

  // After the last message: lets the senders send (or expire) what they
  // hold, joins them, and returns the error of a send that ended the
  // connection, if one did.
  Status finish() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (Lane& l : lanes_) {
      if (l.thread.joinable()) l.thread.join();
    }
    std::lock_guard lk(mu_);
    if (failure_) return failed(*failure_);
    return ok();
  }

 private:
  // Under mu_: past the connection's byte bound the lane holding the most
  // drops the oldest of its fattest flow, so one flow's window on a slow
  // path may use what the other lanes leave, and a lane or flow holding
  // little keeps it. Each lane keeps at least the upload it was given last.
  void makeRoomLocked() {
    while (true) {
      std::size_t total = 0;
      Lane* fattest = nullptr;
      for (Lane& l : lanes_) {
        total += l.bytes();
        if (l.items.size() > 1 && (fattest == nullptr || l.bytes() > fattest->bytes()))
          fattest = &l;
      }
      if (total <= vpnWebSocketUploadQueueMaxBytes || fattest == nullptr) return;
      fattest->items.dropFattestFront();
    }
  }

  struct Item {
    std::vector<VPNPacket> packets = {};
    std::string body = {};  // what a post to the control plane carries
    std::size_t bytes = 0;
  };
  struct Lane {
    vpnqueue::FlowQueue<Item> items{};
    // Taken by its flow's turn but past the last send's room: first in the
    // next, so its flow's order holds.
    std::optional<Item> held;
    std::jthread thread;

    bool empty() const { return !held && items.empty(); }
    std::size_t bytes() const { return items.bytes() + (held ? held->bytes : 0); }
    void clear() {
      items.clear();
      held.reset();
    }
  };

  void report(const vpnqueue::DropCounts& dropped) {
    if (dropped.total() == 0) return;
    if (auto* drops = dynamic_cast<VPNPacketIngressUploadDrops*>(s_.VPNPacketIngress.get())) {
      drops->RecordClientUploadDropped(dropped);
    }
  }

  // Under mu_: the lane's next send. Each send waits for its far end, a
  // road round trip, so a lane sends at once all that queued meanwhile, up
  // to one message's bytes, by the flows' turns: a flow then moves its window
  // per round trip, not one client message. A forced fallback posts each
  // message as it was read. Nullopt when CoDel dropped all the lane held.
  std::optional<Item> takeSend(Lane& lane) {
    const auto now = Clock::now();
    std::optional<Item> item = std::exchange(lane.held, std::nullopt);
    if (!item) item = lane.items.pop(now);
    if (!item || p_.ForceBackendFallback) return item;
    while (std::optional<Item> next = lane.items.pop(now)) {
      if (item->bytes + next->bytes > maxVPNWebSocketMessageBytes) {
        lane.held = std::move(next);
        break;
      }
      item->bytes += next->bytes;
      std::move(next->packets.begin(), next->packets.end(), std::back_inserter(item->packets));
    }
    return item;
  }

  void run(std::size_t i) {
    Lane& lane = lanes_[i];
    std::unique_lock lk(mu_);
    while (ctx_.wait(cv_, lk, [&] { return !lane.empty() || stopping_; })) {
      if (ctx_.done()) return;
      const vpnqueue::DropCounts before = drops_.counts();
      std::optional<Item> item = takeSend(lane);
      const vpnqueue::DropCounts dropped = drops_.counts() - before;
      if (!item) {
        if (dropped.total() == 0 && stopping_) return;
        lk.unlock();
        report(dropped);
        lk.lock();
        continue;
      }
      lk.unlock();
      report(dropped);
      Status st = contained([&] { return send(*item); });
      lk.lock();
      if (!st) {
        if (!failure_) failure_ = st.error();
        for (Lane& l : lanes_) l.clear();
        lk.unlock();
        ws_.close();  // ends the reader's read
        return;
      }
    }
  }

  // A post to the control plane. No pass-on place to be had is a refusal
  // for capacity, not a failed connection: those packets are dropped and
  // counted, and the connection goes on.
  Status post(const Item& item, std::size_t packets) {
    Status st = backendVPNPacketPost(s_, ctx_, p_.ClusterID, p_.VPNConnectionID, item.body, p_.Holder);
    if (st || !is(st.error(), ErrVPNPassOnBusy) || ctx_.done()) return st;
    report({.full = packets});
    return ok();
  }

  // One send of a lane's uploads.
  Status send(Item& item) {
    const std::size_t packets = item.packets.size();
    if (p_.ForceBackendFallback) return post(item, packets);
    // A failed send is posted to the control plane, after the ingress has
    // taken the packets.
    if (p_.BackendFallbackAllowed) item.body = encodeVPNIngressPacketBatch(item.packets);
    const std::string cls = inferVPNPacketTrafficClass(trafficClass_, item.packets);
    Status sent = sendVPNPacketWebSocketBatch(s_, ctx_, p_.ClusterID, p_.VPNConnectionID, cls,
                                              std::move(item.packets), !p_.BackendFallbackAllowed);
    if (sent) return sent;
    if (ctx_.done()) return sent;  // cut short by the connection's end: no route's fault
    if (p_.BackendFallbackAllowed) {
      if (!post(item, packets)) return sent;
      return ok();
    }
    violation(s_, p_, FabricServiceChannelViolationSendFailed, sent.error().message());
    if (!isRetryableVPNPacketIngressError(sent.error())) return sent;
    return ok();
  }

  const Server& s_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  http::WebSocket& ws_;
  const vpnPacketRouteParams& p_;
  const std::string_view trafficClass_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopping_ = false;
  std::optional<Error> failure_;
  vpnqueue::DropCounters drops_;  // under mu_ as the lanes
  std::array<Lane, vpnWebSocketUploadSendsInFlight> lanes_;
};

// What one message cannot carry waits in the backlog, which the next take
// from the inbox serves first, so the client reads every packet in order.
void spillPastMessageLimit(const Server& s, const vpnPacketRouteParams& p,
                           std::vector<VPNPacket>& packets) {
  auto rest = splitVPNPacketBatch(packets, maxVPNWebSocketMessageBytes);
  if (!rest.empty() && s.VPNPacketDownloadBacklog) {
    s.VPNPacketDownloadBacklog->put(p.ClusterID, p.VPNConnectionID, std::move(rest));
  }
}

// The writer's control-plane polls, on a thread of the connection's own
// (started by the first), so that the writer goes on serving the inbox and
// pinging while the control plane holds a poll. One poll at a time.
class BackendDownloadPoller {
 public:
  using Answer = Result<std::vector<VPNPacket>>;

  BackendDownloadPoller(const Server& s, const Context& ctx, const vpnPacketRouteParams& p)
      : s_(s), p_(p) {
    std::tie(ctx_, stop_) = with_cancel(ctx);
  }
  ~BackendDownloadPoller() {
    stop_();
    if (thread_.joinable()) thread_.join();
  }
  BackendDownloadPoller(const BackendDownloadPoller&) = delete;
  BackendDownloadPoller& operator=(const BackendDownloadPoller&) = delete;

  // Whether a poll is on its way or its answer not yet taken.
  bool busy() const {
    std::lock_guard lk(mu_);
    return pending_ || running_ || answer_.has_value();
  }
  // Starts one poll the control plane may hold for `wait`.
  void start(std::chrono::milliseconds wait) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = startConnectionThread([this] { run(); });
    wait_ = wait;
    pending_ = true;
    cv_.notify_all();
  }
  // The answer of the poll, once in; waits for it at most `within`.
  std::optional<Answer> take(std::chrono::milliseconds within = {}) {
    std::unique_lock lk(mu_);
    ctx_.wait_until(cv_, lk, Context::Clock::now() + within, [&] { return answer_.has_value(); });
    return std::exchange(answer_, std::nullopt);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (ctx_.wait(cv_, lk, [&] { return pending_; })) {
      pending_ = false;
      running_ = true;
      const auto wait = wait_;
      lk.unlock();
      auto got = contained([&] {
        return backendVPNPacketGet(s_, ctx_, p_.ClusterID, p_.VPNConnectionID, wait, p_.Holder,
                                   /*idlePoll=*/true);
      });
      lk.lock();
      running_ = false;
      answer_ = std::move(got);
      cv_.notify_all();
    }
  }

  const Server& s_;
  const vpnPacketRouteParams& p_;
  Context ctx_ = Context::background();
  CancelFunc stop_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false, running_ = false;
  std::chrono::milliseconds wait_{0};
  std::optional<Answer> answer_;
  std::jthread thread_;
};

// The writer of one connection. Each turn, at most vpnWebSocketPollWait
// long: a ping when one is due, an inbox poll, and the control plane's
// answer when it came. The control plane is polled as a long poll is (one
// poll held for vpnWebSocketIdlePollWait, less as pass-on places fill), so
// an idle connection costs it one held call, while the inbox, which carries
// the mesh's downloads, is still asked every turn.
class VPNWebSocketDownload {
 public:
  VPNWebSocketDownload(const Server& s, const Context& ctx, http::WebSocket& ws,
                       const vpnPacketRouteParams& p, VPNWebSocketPlaces::Place* place)
      : s_(s),
        ctx_(ctx),
        ws_(ws),
        p_(p),
        place_(place),
        backendConfigured_(backendPacketURL(s, p.ClusterID, p.VPNConnectionID).has_value()),
        poller_(s, ctx, p),
        idleMark_(Context::Clock::now()) {}

  Status run() {
    if (p_.ForceBackendFallback && !p_.BackendFallbackAllowed) {
      violation(s_, p_, FabricServiceChannelViolationFallbackBlocked, ErrRouteNotFound.message());
      return failed(ErrRouteNotFound);
    }
    while (true) {
      if (auto err = ctx_.err()) return failed(*err);
      if (place_) {
        if (place_->givingWay()) {
          ws_.close_with(vpnWebSocketGiveWayCloseCode, vpnWebSocketGiveWayCloseWait);
          return failed(ErrVPNWebSocketGaveWay);
        }
        place_->noteIdle(s_.VPNWebSocketPingInterval);
      }
      if (auto st = pingWhenDue(); !st) return st;
      const auto turnStart = Context::Clock::now();

      std::optional<Error> inboxError;
      if (!p_.ForceBackendFallback) {
        auto polled = takeInboxBatch(ctx_);
        if (!polled) {
          inboxError = polled.error();
        } else if (!polled->empty()) {
          if (auto st = write(*polled); !st) return st;
          continue;
        }
      }
      if (inboxError && !p_.BackendFallbackAllowed) {
        violation(s_, p_, FabricServiceChannelViolationReceiveFailed, inboxError->message());
        return failed(*inboxError);
      }
      if (!p_.BackendFallbackAllowed) continue;  // the inbox poll waited its turn
      if (!backendConfigured_) {
        if (inboxError) return failed(*inboxError);
        restOfTurn(turnStart);
        continue;
      }
      if (!poller_.busy() && Context::Clock::now() >= nextPoll_) {
        nextPoll_ = Context::Clock::now() + kMinIdleCycle;
        poller_.start(vpnPassOnScaledWait(vpnWebSocketIdlePollWait));
      }
      // With no inbox to ask (or one failing), the turn waits for the answer.
      auto answer = poller_.take(p_.ForceBackendFallback || inboxError ? turnLeft(turnStart)
                                                                       : std::chrono::milliseconds{});
      // No pass-on place to be had is a refusal for capacity, not a failed
      // control plane: with the inbox failing too, the connection still goes on.
      const bool busy = answer && !*answer && is((*answer).error(), ErrVPNPassOnBusy);
      if (answer && !*answer && inboxError && !busy) return failed(*inboxError);
      if (busy) nextPoll_ = Context::Clock::now() + busyPollRetry();
      if (answer && *answer && !(*answer)->empty()) {
        std::vector<VPNPacket> packets = cleanVPNIngressPacketBatch(std::move(**answer));
        if (!packets.empty()) {
          if (auto st = write(packets); !st) return st;
        }
        continue;
      }
      if (inboxError) restOfTurn(turnStart);
    }
  }

 private:
  std::chrono::milliseconds turnLeft(Context::Clock::time_point turnStart) const {
    const auto left = turnStart + vpnWebSocketPollWait - Context::Clock::now();
    return std::max(std::chrono::milliseconds{0},
                    std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  // A turn that found nothing at once lasts its whole length, so a failing
  // inbox or control plane is not asked in a tight loop.
  void restOfTurn(Context::Clock::time_point turnStart) const {
    ctx_.sleep_for(turnLeft(turnStart));
  }

  // Data messages leave the idle mark alone, and what the client sends
  // moves it on: a client that only downloads is still pinged, and its pong
  // keeps it within the read deadline. Asked every turn, so a ping goes
  // when it is due whatever the control plane holds.
  Status pingWhenDue() {
    idleMark_ = std::max(idleMark_, ws_.last_received());
    if (Context::Clock::now() - idleMark_ < s_.VPNWebSocketPingInterval) return ok();
    if (auto st = ws_.write_ping(vpnWebSocketPingPayload, vpnWebSocketWriteDeadline); !st) {
      return st;
    }
    idleMark_ = Context::Clock::now();
    return ok();
  }

  // Packets an HTTP download left behind come first, so a client that
  // switches to this mode loses none; then one inbox poll. What one message
  // cannot carry waits in the backlog for the next take.
  Result<std::vector<VPNPacket>> takeInboxBatch(const Context& ctx) {
    if (s_.VPNPacketDownloadBacklog) {
      auto left = s_.VPNPacketDownloadBacklog->takeBatch(p_.ClusterID, p_.VPNConnectionID,
                                                         maxVPNWebSocketMessageBytes);
      if (!left.empty()) return left;
    }
    auto polled = receiveVPNPacketWebSocketBatch(s_, ctx, p_.ClusterID, p_.VPNConnectionID,
                                                 vpnWebSocketPollWait, !p_.BackendFallbackAllowed);
    if (!polled) return polled;
    std::vector<VPNPacket> packets = cleanVPNIngressPacketBatch(std::move(*polled));
    spillPastMessageLimit(s_, p_, packets);
    return packets;
  }

  Status write(const std::vector<VPNPacket>& packets) {
    if (place_) place_->carried();
    return ws_.write_binary(encodeVPNIngressPacketBatch(packets), vpnWebSocketWriteDeadline);
  }

  const Server& s_;
  const Context& ctx_;
  http::WebSocket& ws_;
  const vpnPacketRouteParams& p_;
  VPNWebSocketPlaces::Place* const place_;
  const bool backendConfigured_;
  BackendDownloadPoller poller_;
  Context::Clock::time_point idleMark_;
  // The earliest start of the next control-plane poll: one that came back
  // at once (failing, or answering without holding) is not repeated in a
  // tight loop.
  Context::Clock::time_point nextPoll_ = {};
};

}  // namespace

const Error ErrVPNWebSocketBusy = Error::sentinel("too many vpn websockets open");
const Error ErrVPNWebSocketGaveWay = Error::sentinel("vpn websocket gave its place up");

struct VPNWebSocketPlaces::Impl {
  explicit Impl(std::size_t capacity) : share({.capacity = capacity}) {}
  platform::FairShare share;
  std::mutex mu;
  std::unordered_map<std::uint64_t, Place*> held;  // under mu
};

VPNWebSocketPlaces::VPNWebSocketPlaces(std::size_t capacity)
    : impl_(std::make_unique<Impl>(capacity)) {}
VPNWebSocketPlaces::~VPNWebSocketPlaces() = default;

VPNWebSocketPlaces::Place::Place(VPNWebSocketPlaces& owner, std::uint64_t place)
    : owner_(owner), place_(place), lastData_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

VPNWebSocketPlaces::Place::~Place() {
  {
    std::lock_guard lk(owner_.impl_->mu);
    owner_.impl_->held.erase(place_);
  }
  owner_.impl_->share.release(place_);
}

void VPNWebSocketPlaces::Place::carried() {
  lastData_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

void VPNWebSocketPlaces::Place::noteIdle(std::chrono::steady_clock::duration after) {
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastData_));
  const bool idle = std::chrono::steady_clock::now() - last >= after;
  if (idle == idle_) return;
  idle_ = idle;
  owner_.impl_->share.set_idle(place_, idle);
}

std::unique_ptr<VPNWebSocketPlaces::Place> VPNWebSocketPlaces::admit(std::string_view holder) {
  auto a = impl_->share.admit(holder);
  if (!a.admitted) return nullptr;
  std::unique_ptr<Place> out(new Place(*this, a.place));
  std::lock_guard lk(impl_->mu);
  impl_->held.emplace(a.place, out.get());
  if (a.victim != 0) {
    if (auto it = impl_->held.find(a.victim); it != impl_->held.end()) it->second->givingWay_ = true;
  }
  // Named for a newcomer before it was noted above.
  if (impl_->share.giving_way(a.place)) out->givingWay_ = true;
  return out;
}

std::size_t VPNWebSocketPlaces::used() const { return impl_->share.used(); }

namespace {

VPNWebSocketPlaces& processWebSocketPlaces() {
  static VPNWebSocketPlaces* places = new VPNWebSocketPlaces();
  return *places;
}

}  // namespace

bool isRetryableVPNPacketIngressError(const Error& err) {
  for (const Error* e : {&ErrRouteNotFound, &ErrForwardRuntimeUnavailable,
                         &ErrForwardPeerUnavailable, &ErrSyntheticPeerUnavailable}) {
    if (is(err, *e)) return true;
  }
  return false;
}

void handleVPNPacketWebSocket(const Server& s, http::ResponseWriter& w, http::Request& r,
                              const vpnPacketRouteParams& p, const Time& leaseExpiresAt) {
  if (r.method != "GET") {
    w.write_header(405);
    return;
  }
  if (!s.VPNPacketIngress) {
    http::error(w, ErrForwardRuntimeUnavailable.message(), 503);
    return;
  }
  VPNWebSocketPlaces& places = s.VPNWebSocketPlaces ? *s.VPNWebSocketPlaces
                                                    : processWebSocketPlaces();
  std::unique_ptr<VPNWebSocketPlaces::Place> place = places.admit(p.Holder);
  if (!place) {
    w.header().set("Retry-After", std::string(vpnPassOnRetryAfterSeconds));
    http::error(w, ErrVPNWebSocketBusy.message(), 503);
    return;
  }
  // The reader takes every message as it comes into lanes bounded by age and
  // bytes, so the socket holds little whatever its buffer: the kernel's own,
  // which grows with the path's round trip, sets the upload's window.
  auto ws = http::WebSocket::accept(
      w, r,
      {.read_limit = maxVPNWebSocketMessageBytes,
       .read_deadline = vpnWebSocketReadDeadlinePings * s.VPNWebSocketPingInterval});
  if (!ws) return;
  http::WebSocket& conn = **ws;

  // The time left is added on the steady clock held at its end: a lease of
  // centuries must not wrap into the past and end the connection at once.
  auto [ctx, cancel] = leaseExpiresAt.is_zero()
                           ? with_cancel(r.context())
                           : with_timeout(r.context(), leaseExpiresAt - Time::now());
  const std::string trafficClass = r.headers.get("X-QIM-Traffic-Class");

  FirstResult result;
  // Declared after what they use, so they are joined first: after the close
  // below, which wakes a reader blocked in read().
  std::jthread reader, writer;
  bool started = false;
  try {
    reader = startConnectionThread([&, ctx = ctx] {
      result.put(contained(
          [&] { return readVPNPacketWebSocket(s, ctx, conn, p, trafficClass, place.get()); }));
    });
    writer = startConnectionThread([&, ctx = ctx] {
      result.put(contained([&] { return writeVPNPacketWebSocket(s, ctx, conn, p, place.get()); }));
    });
    started = true;
  } catch (const std::exception&) {
    // No thread to be had (the process's limit): the connection ends now.
    // Joining a started reader before the close would wait for its client.
  }
  if (started) result.wait(ctx);
  cancel();
  conn.close();
}

Status readVPNPacketWebSocket(const Server& s, const Context& ctx, http::WebSocket& ws,
                              const vpnPacketRouteParams& p, std::string_view trafficClass,
                              VPNWebSocketPlaces::Place* place) {
  // Messages are read as they come, whatever the sends take: what waits for
  // a send waits where the age bound sees it, not in the socket.
  VPNWebSocketUpload upload(s, ctx, ws, p, trafficClass);
  while (true) {
    auto msg = ws.read();
    if (!msg) {
      // A send that ended the connection closed it: its error is the cause.
      Status sent = upload.finish();
      return sent ? failed(msg.error()) : sent;
    }
    if (msg->type != http::WebSocket::MessageType::binary) continue;
    auto decoded = decodeVPNIngressPacketBatch(msg->data);
    if (!decoded) return failed(decoded.error());
    std::vector<VPNPacket> packets = cleanVPNIngressPacketBatch(std::move(*decoded));
    if (packets.empty()) continue;
    if (place) place->carried();

    if (p.ForceBackendFallback && !p.BackendFallbackAllowed) {
      violation(s, p, FabricServiceChannelViolationFallbackBlocked, ErrRouteNotFound.message());
      return failed(ErrRouteNotFound);
    }
    if (auto st = upload.put(std::move(msg->data), std::move(packets)); !st) return st;
  }
}

Status writeVPNPacketWebSocket(const Server& s, const Context& ctx, http::WebSocket& ws,
                               const vpnPacketRouteParams& p, VPNWebSocketPlaces::Place* place) {
  return VPNWebSocketDownload(s, ctx, ws, p, place).run();
}

Status sendVPNPacketWebSocketBatch(const Server& s, const Context& ctx, std::string_view clusterID,
                                   std::string_view vpnConnectionID, std::string_view trafficClass,
                                   std::vector<VPNPacket> packets, bool retryRouteErrors) {
  VPNPacketIngress& ingress = *s.VPNPacketIngress;
  auto* classed = dynamic_cast<VPNPacketIngressTrafficClass*>(&ingress);
  // An ingress that tells what it did not send is retried with that alone.
  auto* keeping =
      retryRouteErrors ? dynamic_cast<VPNPacketIngressKeepingUnsent*>(&ingress) : nullptr;
  Status last;
  for (int n = 0; n < kSendAttempts; ++n) {
    if (auto err = ctx.err()) return failed(*err);
    if (keeping) {
      last = keeping->SendClientPacketBatchKeepingUnsent(ctx, clusterID, vpnConnectionID,
                                                         trafficClass, packets);
    } else {
      // The ingress takes its packets; only an attempt that may be retried
      // hands over a copy.
      std::vector<VPNPacket> batch =
          retryRouteErrors && n + 1 < kSendAttempts ? packets : std::move(packets);
      last = classed
                 ? classed->SendClientPacketBatchWithTrafficClass(ctx, clusterID, vpnConnectionID,
                                                                  trafficClass, std::move(batch))
                 : ingress.SendClientPacketBatch(ctx, clusterID, vpnConnectionID, std::move(batch));
    }
    if (last) return last;
    if (!retryRouteErrors || !isRetryableVPNPacketIngressError(last.error())) return last;
    if (keeping && packets.empty()) return last;  // nothing left to send again
    if (!ctx.sleep_for(retryWait(n))) return failed(*ctx.err());
  }
  return last;
}

Result<std::vector<VPNPacket>> receiveVPNPacketWebSocketBatch(const Server& s, const Context& ctx,
                                                              std::string_view clusterID,
                                                              std::string_view vpnConnectionID,
                                                              std::chrono::milliseconds timeout,
                                                              bool retryRouteErrors) {
  for (int n = 0; n < kReceiveAttempts; ++n) {
    auto got =
        s.VPNPacketIngress->ReceiveClientPacketBatch(ctx, clusterID, vpnConnectionID, timeout);
    if (got) return got;
    if (!retryRouteErrors || !isRetryableVPNPacketIngressError(got.error())) return got;
    if (!ctx.sleep_for(retryWait(n))) return std::unexpected(*ctx.err());
  }
  return std::vector<VPNPacket>{};
}

Status backendVPNPacketPost(const Server& s, const Context& ctx, std::string_view clusterID,
                            std::string_view vpnConnectionID, std::string_view batch,
                            std::string_view holder) {
  auto url = backendPacketURL(s, clusterID, vpnConnectionID);
  if (!url) return failed(ErrRouteNotFound);
  httpclient::Request req{.method = "POST", .url = std::move(*url), .headers = entryHeaders(s)};
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::string(batch);
  req.read_body = false;
  VPNPassOnPlace place = takeVPNPassOnPlace(ctx, holder);
  if (!place) return failed(ErrVPNPassOnBusy);
  auto [callCtx, cancelCall] = with_timeout(place.context(), vpnBackendCallMargin);
  auto resp = httpclient::default_client().send(callCtx, req);
  cancelCall();
  if (place.gaveWay()) return failed(ErrVPNPassOnBusy);
  if (!resp) return failed(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        Error(fmt::format("backend vpn packet post failed: status={}", resp->status)));
  }
  return ok();
}

Result<std::vector<VPNPacket>> backendVPNPacketGet(const Server& s, const Context& ctx,
                                                   std::string_view clusterID,
                                                   std::string_view vpnConnectionID,
                                                   std::chrono::milliseconds timeout,
                                                   std::string_view holder, bool idlePoll) {
  auto url = backendPacketURL(s, clusterID, vpnConnectionID);
  if (!url) return std::unexpected(ErrRouteNotFound);
  const std::chrono::milliseconds wait = timeout.count() <= 0 ? 50ms : timeout;
  httpclient::Request req{.method = "GET",
                          .url = *url + "&timeout_ms=" + std::to_string(wait.count()),
                          .headers = entryHeaders(s)};
  req.headers.push_back({"Accept", std::string(VPNPacketBatchMediaType)});
  req.body_limit = maxVPNIngressBodyBytes;
  VPNPassOnPlace place = takeVPNPassOnPlace(ctx, holder, idlePoll);
  if (!place) return std::unexpected(ErrVPNPassOnBusy);
  // A control plane that holds the poll past its wait is hung, not slow.
  auto [callCtx, cancelCall] = with_timeout(place.context(), wait + vpnBackendCallMargin);
  auto resp = httpclient::default_client().send(callCtx, req);
  cancelCall();
  // A poll cut short for another client's call found nothing.
  if (place.gaveWay() && !ctx.done()) return std::vector<VPNPacket>{};
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 204) return std::vector<VPNPacket>{};
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        Error(fmt::format("backend vpn packet get failed: status={}", resp->status)));
  }
  if (resp->body_error) return std::unexpected(*resp->body_error);
  if (resp->body.empty()) return std::vector<VPNPacket>{};
  return decodeVPNIngressPacketBatch(resp->body);
}

}  // namespace qim::mesh
