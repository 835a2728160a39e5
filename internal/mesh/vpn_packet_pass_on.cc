// The pass-on of a VPN packet request to the control plane, for when the
// mesh cannot serve it.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <set>

#include "internal/client/packet_batch.h"
#include "internal/mesh/server.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/http/reverse_proxy.h"
#include "internal/platform/fair_share.h"
#include "internal/platform/http/url.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

const Error ErrVPNPassOnBusy =
    Error::sentinel("too many vpn packet calls to the control plane in progress");
const Error ErrVPNPassOnAnswerTooLarge =
    Error::sentinel("vpn packet answer from the control plane is too large");

struct VPNPassOnPlace::State {
  platform::FairShare::Place place = 0;
  Context ctx = Context::background();
  CancelFunc cut;
  std::atomic<bool> gaveWay{false};
};

namespace {

// The process's pass-on places, and the calls holding them by place, so a
// place taken for a newcomer can have its call cut short.
struct PassOnPlaces {
  platform::FairShare share{{.capacity = maxConcurrentVPNPassOnCalls}};
  std::mutex mu;
  std::unordered_map<platform::FairShare::Place, std::weak_ptr<VPNPassOnPlace::State>> calls;
  std::set<platform::FairShare::Place> idlePolls;  // under mu, oldest first

  // Long polls that found no free place wait in line for one rather than
  // retrying at random, so that every writer's turn comes round however
  // many poll: a freed place goes to the waiting holder that holds fewest,
  // and within it to the poll that has waited longest. One waiter is woken
  // at a time; it wakes the next once it has its place or leaves.
  struct IdleWaiter {
    std::string holder;
    std::condition_variable_any cv;
    bool woken = false;
  };
  std::map<uint64_t, IdleWaiter*> idleLine;  // under mu, by arrival
  uint64_t nextTicket = 1;

  // Under mu: whether a long poll of `holder` may take a place now (one
  // nobody waits for, and never one of another call).
  bool freeForIdlePoll(std::string_view holder) const {
    return share.waiters() == 0 && share.decide(holder).fits;
  }
  // Under mu: wakes the waiter whose turn it is, when a place is free for it.
  void wakeIdleLine() {
    if (idleLine.empty() || share.waiters() > 0) return;
    IdleWaiter* next = nullptr;
    size_t nextHeld = 0;
    std::unordered_map<std::string_view, bool> seen;
    for (const auto& [ticket, waiter] : idleLine) {
      if (waiter->woken) return;  // one is on its way already
      if (!seen.emplace(waiter->holder, true).second) continue;  // a later one of a holder seen
      const size_t held = share.held_by(waiter->holder);
      if (next == nullptr || held < nextHeld) {
        next = waiter;
        nextHeld = held;
      }
    }
    if (next == nullptr || !share.decide(next->holder).fits) return;
    next->woken = true;
    next->cv.notify_one();
  }
  // A long poll's place, once one is free, waiting in line at most `wait`;
  // not admitted when none came in time.
  platform::FairShare::Admission admitIdlePoll(const Context& ctx, std::string_view holder,
                                               std::chrono::milliseconds wait) {
    std::unique_lock lk(mu);
    if (idleLine.empty() && freeForIdlePoll(holder)) return share.admit(holder);
    IdleWaiter me;
    me.holder = std::string(holder);
    const uint64_t ticket = nextTicket++;
    idleLine.emplace(ticket, &me);
    wakeIdleLine();
    platform::FairShare::Admission admission;
    const auto until = Context::Clock::now() + wait;
    while (ctx.wait_until(me.cv, lk, until, [&] { return me.woken; })) {
      me.woken = false;
      if (freeForIdlePoll(holder)) {
        admission = share.admit(holder);
        break;
      }
    }
    idleLine.erase(ticket);
    wakeIdleLine();  // the next one's turn
    return admission;
  }

  // At the bound, a call that works does not queue behind long polls that
  // only wait for packets: it takes at once the place of one, the one the
  // fair share would take first when that is a poll, else the oldest.
  platform::FairShare::Admission takeFromIdlePoll(std::string_view holder) {
    auto verdict = share.decide(holder);
    if (verdict.fits) return {};
    std::lock_guard lk(mu);
    if (idlePolls.empty()) return {};
    if (!verdict.refused && idlePolls.contains(verdict.candidates.front())) {
      return share.admit(holder);
    }
    for (const platform::FairShare::Place poll : idlePolls) {
      if (share.giving_way(poll)) continue;
      share.give_way(poll);
      return {.admitted = true, .place = share.add(holder), .victim = poll};
    }
    return {};
  }
  // The call on `victim` gives its place up.
  void cut(platform::FairShare::Place victim) {
    if (victim == 0) return;
    std::shared_ptr<VPNPassOnPlace::State> call;
    {
      std::lock_guard lk(mu);
      if (auto it = calls.find(victim); it != calls.end()) call = it->second.lock();
    }
    if (!call) return;
    call->gaveWay = true;
    call->cut();
  }
};

PassOnPlaces& passOnPlaces() {
  static PassOnPlaces* places = new PassOnPlaces();
  return *places;
}

}  // namespace

VPNPassOnPlace::~VPNPassOnPlace() {
  if (!state_) return;
  PassOnPlaces& places = passOnPlaces();
  {
    std::lock_guard lk(places.mu);
    places.calls.erase(state_->place);
    places.idlePolls.erase(state_->place);
  }
  state_->cut();
  places.share.release(state_->place);
  std::lock_guard lk(places.mu);
  places.wakeIdleLine();
}

const Context& VPNPassOnPlace::context() const { return state_->ctx; }

bool VPNPassOnPlace::gaveWay() const { return state_ && state_->gaveWay; }

VPNPassOnPlace takeVPNPassOnPlace(const Context& ctx, std::string_view holder, bool idlePoll) {
  PassOnPlaces& places = passOnPlaces();
  platform::FairShare::Admission admission;
  if (idlePoll) {
    admission = places.admitIdlePoll(ctx, holder, vpnPassOnPlaceWait);
    if (!admission.admitted) return {};
  } else {
    admission = places.takeFromIdlePoll(holder);
  }
  if (!admission.admitted) {
    auto acquired = places.share.acquire(ctx, holder, vpnPassOnPlaceWait);
    {
      // A call no longer waiting may leave a place free for the line.
      std::lock_guard lk(places.mu);
      places.wakeIdleLine();
    }
    if (!acquired) return {};
    admission = *acquired;
  }
  VPNPassOnPlace out;
  out.state_ = std::make_shared<VPNPassOnPlace::State>();
  out.state_->place = admission.place;
  std::tie(out.state_->ctx, out.state_->cut) = with_cancel(ctx);
  {
    std::lock_guard lk(places.mu);
    places.calls.emplace(admission.place, out.state_);
    if (idlePoll) places.idlePolls.insert(admission.place);
  }
  if (idlePoll) places.share.set_idle(admission.place, true);
  places.cut(admission.victim);
  // Taken for a newcomer before it was noted above.
  if (places.share.giving_way(admission.place)) places.cut(admission.place);
  return out;
}

double vpnPassOnLoad() { return passOnPlaces().share.load(); }

std::size_t vpnPassOnIdlePollsWaiting() {
  PassOnPlaces& places = passOnPlaces();
  std::lock_guard lk(places.mu);
  return places.idleLine.size();
}

std::chrono::milliseconds vpnPassOnScaledWait(std::chrono::milliseconds base) {
  return passOnPlaces().share.scaled_as(base);
}

namespace {

// A refusal for capacity: the client waits a moment and tries again.
bool refuseForCapacity(http::ResponseWriter& w) {
  w.header().set("Retry-After", std::string(vpnPassOnRetryAfterSeconds));
  http::error(w, ErrVPNPassOnBusy.message(), 503);
  return true;
}

}  // namespace

bool proxyVPNPacketIngressToBackendPath(const Server& s, http::ResponseWriter& w, http::Request& r,
                                        std::optional<std::string_view> body,
                                        std::string_view backendPath,
                                        std::optional<std::string_view> query) {
  const std::string_view baseText = strings::TrimSpace(s.BackendProxyBaseURL);
  if (baseText.empty()) return false;
  auto base = http::parse_proxy_target(baseText);
  if (!base) return false;
  if (http::iequals(base->host, r.host)) return false;

  std::string target = base->scheme + "://" + base->host;
  if (!backendPath.empty()) {
    target += backendPath;
  } else {
    target += r.raw_path.empty() ? "/" : r.raw_path;
  }
  const std::string_view rawQuery = query.value_or(std::string_view(r.raw_query));
  if (!rawQuery.empty()) {
    target += '?';
    target += rawQuery;
  }

  httpclient::Request req{.method = r.method, .url = std::move(target)};
  for (std::string_view name : {"Accept", "Content-Type"}) {
    if (auto v = r.headers.get(name); !v.empty()) req.headers.push_back({std::string(name), v});
  }
  req.headers.push_back({"X-QIM-Entry-Node", s.Local.NodeID});
  req.headers.push_back({"X-QIM-Entry-Cluster", s.Local.ClusterID});
  if (body && r.method != "GET") req.body = std::string(*body);

  // The answer is taken whole before the client sees any of it: a client
  // that reads slowly (or never) then holds no place, and the place is free
  // once the control plane has answered. Its packets have left the control
  // plane's queue by then, so the bound is the largest answer the node's own
  // relay client takes, not the bound on what a client sends.
  req.body_limit = client::vpnPacketBatchMaxBytes;
  httpclient::Response answer;
  {
    VPNPassOnPlace place = takeVPNPassOnPlace(r.context(), r.holder_key());
    if (!place) return refuseForCapacity(w);
    auto [callCtx, cancelCall] = with_timeout(place.context(), s.VPNPassOnTimeout);
    auto resp = httpclient::default_client().send(callCtx, req);
    cancelCall();
    if (place.gaveWay()) return refuseForCapacity(w);
    if (!resp) return false;
    answer = std::move(*resp);
  }
  if (answer.body_truncated) {
    http::error(w, ErrVPNPassOnAnswerTooLarge.message(), 502);
    return true;
  }
  // A body cut short is a failed transport, not an answer to relay in part.
  if (answer.body_error) return false;
  if (auto ct = answer.header("Content-Type"); ct && !ct->empty()) {
    w.header().set("Content-Type", *ct);
  }
  w.write_header(answer.status);
  if (!answer.body.empty()) (void)w.write(answer.body);
  return true;
}

std::string vpnIngressQueryWithWait(std::string_view rawQuery, std::chrono::milliseconds wait) {
  std::string out;
  std::size_t from = 0;
  while (from <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', from);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view pair = rawQuery.substr(from, end - from);
    from = end + 1;
    if (pair.empty()) continue;
    // Compared decoded, as the control plane reads it ("timeout%5Fms" too).
    auto key = http::unescape_query(pair.substr(0, pair.find('=')));
    if (key && *key == "timeout_ms") continue;
    out.append(pair).push_back('&');
  }
  out += "timeout_ms=" + std::to_string(wait.count());
  return out;
}

}  // namespace qim::mesh
