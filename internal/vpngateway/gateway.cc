/*
 * Runs the life of a gateway: a start fills in the settings, opens a device and launches a task
 * that keeps two packet pumps going until one of them ends, and a stop cancels that task without
 * waiting. Every start that takes over raises generation_, and a finishing task touches the shared
 * run state or closes its device by name only while its own number is still the newest. Settings,
 * transport, opener and clock sit behind fieldsMu_, the run state behind mu_. Slow work such as
 * opening, closing and host checks happens with both released.
 */
#include "internal/vpngateway/gateway.h"

#include <fmt/format.h>

#include "internal/platform/chan.h"

namespace qim::vpnruntime {

// One run: its task and whether it has ended.
struct Gateway::runTask {
  std::uint64_t generation = 0;
  // Written under mu_ as the task's last state change, so whoever reads true there knows the task
  // needs nothing more from the gateway.
  bool done = false;
  // Last member, so it is destroyed and joined first, while the fields the task still writes
  // exist.
  std::jthread task;
};

Gateway::Gateway(const client::Client* api, LogFunc log, hostNetwork host)
    : API(api), log_(std::move(log)), host_(std::move(host)) {}

Gateway::~Gateway() {
  // Cancelling comes first; otherwise the join below could wait on pumps that nobody told to end.
  Stop();
  std::list<std::unique_ptr<runTask>> runs;
  {
    std::lock_guard lk(mu_);
    runs.swap(runs_);
  }
  // Joined here, outside the lock the tasks take as they end.
  runs.clear();
  std::lock_guard lk(fieldsMu_);
  if (transport_) transport_->closeOnRelease = true;
  transport_.reset();
}

void Gateway::log(std::string_view line) const {
  if (!log_) return;
  try {
    log_(line);
  } catch (...) {
    // A failing logger loses its line; the packets go on.
  }
}

void Gateway::Configure(GatewaySettings settings) {
  std::lock_guard lk(fieldsMu_);
  settings_ = std::move(settings);
}

GatewaySettings Gateway::Settings() const {
  std::lock_guard lk(fieldsMu_);
  return settings_;
}

void Gateway::SetTransport(std::shared_ptr<PacketTransport> transport) {
  std::shared_ptr<transportSlot> old;
  {
    std::lock_guard lk(fieldsMu_);
    // A second slot for the same transport would let the old slot close it while the new one still
    // uses it.
    if (transport_ && transport_->transport == transport) return;
    old = std::move(transport_);
    if (transport) transport_ = std::make_shared<transportSlot>(std::move(transport));
  }
  // `old` itself holds a reference, so the flag is set before the last release, and a Close that
  // follows runs outside fieldsMu_.
  if (old) old->closeOnRelease = true;
}

// The result keeps the transport object alive but not its slot, so holding it does not put off
// Close after a replacement; holding the slot from currentTransport does.
std::shared_ptr<PacketTransport> Gateway::Transport() const {
  std::lock_guard lk(fieldsMu_);
  return transport_ ? transport_->transport : nullptr;
}

std::shared_ptr<Gateway::transportSlot> Gateway::currentTransport() const {
  std::lock_guard lk(fieldsMu_);
  return transport_;
}

void Gateway::SetDeviceOpener(DeviceOpener opener) {
  std::lock_guard lk(fieldsMu_);
  openDevice_ = std::move(opener);
}

void Gateway::SetLaneClock(LaneClock now) {
  std::lock_guard lk(fieldsMu_);
  laneClock_ = std::move(now);
}

std::string Gateway::connectionID() const {
  std::lock_guard lk(fieldsMu_);
  return settings_.VPNConnectionID;
}

// Defaults are written back, so Settings() shows them afterwards; the returned copy serves the
// rest of the start even if Configure runs meanwhile.
Result<GatewaySettings> Gateway::normalize() {
  std::lock_guard lk(fieldsMu_);
  if (!transport_) {
    if (!API) return fail("api client or packet transport is required");
    transport_ = std::make_shared<transportSlot>(std::make_shared<BackendPacketTransport>(
        API, settings_.ClusterID, settings_.VPNConnectionID));
  }
  if (settings_.ClusterID.empty() || settings_.VPNConnectionID.empty()) {
    return fail("cluster id and vpn connection id are required");
  }
  if (settings_.InterfaceName.empty()) settings_.InterfaceName = defaultGatewayInterfaceName;
  if (settings_.AddressCIDR.empty()) settings_.AddressCIDR = defaultGatewayAddressCIDR;
  if (settings_.RouteCIDR.empty()) settings_.RouteCIDR = defaultGatewayRouteCIDR;
  if (settings_.PollTimeout <= std::chrono::nanoseconds::zero()) {
    settings_.PollTimeout = defaultGatewayPollTimeout;
  }
  return settings_;
}

// The caller holds mu_. The old cancel function is dropped without being called, so this fits only
// when no run is on.
void Gateway::setStopped(std::optional<Error> err) {
  running_ = false;
  lastErr_ = std::move(err);
  cancel_ = CancelFunc();
}

::qim::Status Gateway::EnsureStarted(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    if (running_) return ok();
    // A stopped run may still hold the device name; give it time to let go.
    cv_.wait_for(lk, vpnGatewayStartWaitForOldRun, [&] {
      for (const auto& r : runs_) {
        if (!r->done) return false;
      }
      return true;
    });
    // The wait gives up mu_, so another caller may have finished a start in the meantime.
    if (running_) return ok();
    // Erasing joins the thread with mu_ held; this cannot deadlock, because `done` was set under
    // mu_ and the task takes no lock after that.
    std::erase_if(runs_, [](const std::unique_ptr<runTask>& r) { return r->done; });
  }
  // The error is recorded only when no run is on, so a failed start leaves the state of a
  // concurrent caller's run alone.
  auto fail_start = [&](const Error& e) -> ::qim::Status {
    std::lock_guard lk(mu_);
    if (!running_) setStopped(e);
    return fail(e);
  };
  auto settings = normalize();
  if (!settings) return fail_start(settings.error());

  DeviceOpener opener;
  {
    std::lock_guard lk(fieldsMu_);
    opener = openDevice_;
  }
  // From here until this start's run is the newest, or the start gives up,
  // an older run closing its device leaves the interface name alone.
  struct openingClaim {
    Gateway& g;
    bool held = true;
    explicit openingClaim(Gateway& gw) : g(gw) {
      // Taking deviceMu_ makes the claim wait for a closeRunDevice already under way, so opening
      // cannot overlap a close by name.
      std::lock_guard dlk(g.deviceMu_);
      std::lock_guard lk(g.mu_);
      ++g.deviceOpenings_;
    }
    void releaseLocked() {  // mu_ held
      if (std::exchange(held, false)) --g.deviceOpenings_;
    }
    ~openingClaim() {
      if (!held) return;
      std::lock_guard lk(g.mu_);
      releaseLocked();
    }
  } claim(*this);
  Result<std::unique_ptr<readWriteCloser>> device =
      [&]() -> Result<std::unique_ptr<readWriteCloser>> {
    if (opener) return opener(*settings);
    auto d =
        openGatewayTun(host_, settings->InterfaceName, settings->AddressCIDR, settings->RouteCIDR);
    if (!d) return fail(d.error());
    return std::unique_ptr<readWriteCloser>(std::move(*d));
  }();
  if (!device) return fail_start(device.error());

  auto [runCtx, cancel] = with_cancel(ctx);
  std::unique_lock lk(mu_);
  if (running_) {
    lk.unlock();
    cancel();
    (void)(*device)->Close();
    return ok();
  }
  // The number rises in the same critical section that releases the claim, so an older run sees
  // either an opening or a newer generation, never a gap in which it would count as owner.
  const std::uint64_t generation = ++generation_;
  claim.releaseLocked();
  running_ = true;
  lastErr_.reset();
  cancel_ = cancel;
  auto task = std::make_unique<runTask>();
  // Stays valid for the task's whole life: the entry leaves runs_ only when done, or in the
  // destructor, which joins before freeing it.
  runTask* self = task.get();
  self->generation = generation;
  // Held weakly: a replaced start transport is closed as soon as no call holds it.
  std::weak_ptr<transportSlot> start = currentTransport();
  task->task = std::jthread([this, self, runCtx = runCtx, cancel = cancel, dev = std::move(*device),
                             start = std::move(start)]() mutable {
    ::qim::Status st = run(runCtx, *dev, start);
    closeRunDevice(*dev, self->generation);
    std::optional<Error> why;
    // An error that arrives after cancellation is an ordinary stop: it is not logged, and the
    // context's own error becomes the reason.
    if (!st && !runCtx.done()) {
      log(fmt::format("vpn gateway runtime stopped: vpn_connection_id={} error={}", connectionID(),
                      st.error()));
      why = st.error();
    } else {
      why = runCtx.err();
    }
    // Must follow the choice of `why`, or err() would report a cancellation this task caused
    // itself.
    cancel();
    // Device and transport go before `done` is set, since a waiting start takes `done` to mean the
    // device name is free.
    dev.reset();
    start.reset();
    std::lock_guard lk(mu_);
    // A newer run owns the state now; this one only leaves.
    if (self->generation == generation_) {
      running_ = false;
      lastErr_ = why;
      cancel_ = CancelFunc();
    }
    self->done = true;
    cv_.notify_all();
  });
  // The task may already be running, but it cannot set `done` before mu_ is released, so its entry
  // is in the list first.
  runs_.push_back(std::move(task));
  return ok();
}

// generation_ stays as it is, so the run being stopped still counts as the newest and may record
// its reason and close its device by name.
void Gateway::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    cancel = std::exchange(cancel_, CancelFunc());
  }
  cancel();
}

std::pair<bool, std::string> Gateway::Status() const {
  std::lock_guard lk(mu_);
  return {running_, lastErr_ ? lastErr_->message() : std::string()};
}

// The id is compared with the settings as they are now, which Configure may have changed since the
// run began.
bool Gateway::IsReadyForConnection(std::string_view vpnConnectionID) const {
  if (vpnConnectionID.empty()) return false;
  {
    std::lock_guard lk(mu_);
    if (!running_) return false;
  }
  return connectionID() == vpnConnectionID;
}

bool Gateway::WaitStopped(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& r : runs_) {
      if (!r->done) return false;
    }
    return true;
  });
}

::qim::Status Gateway::run(const Context& parent, readWriteCloser& device,
                           const std::weak_ptr<transportSlot>& startTransport) {
  // A child context lets the first pump to end cancel the other while `parent` stays untouched,
  // which is how the task tells a failure from a stop.
  auto [ctx, cancel] = with_cancel(parent);
  ::qim::Status result = ok();
  {
    // The device read ends when the run does.
    CancelCallback wake = ctx.on_done([&device] { device.Wake(); });
    // Room for both results: only the first is received, and the second must not need a reader.
    Chan<::qim::Status> results(2);
    std::jthread toClient([&] { results.try_send(copyGatewayToClient(ctx, device)); });
    std::jthread toDevice([&] { results.try_send(copyClientToGateway(ctx, device)); });
    auto first = results.recv(parent);
    if (first)
      result = std::move(*first);
    else
      result = fail(*parent.err());
    cancel();
    toClient.join();
    toDevice.join();
  }
  // An empty lock() means the start transport was replaced and its slot already released, which
  // closed it.
  if (auto slot = startTransport.lock()) slot->closeOnce();
  return result;
}

// deviceMu_ is held across the Close so that no start can claim the name between the check and the
// close. If run 1 ends while start 2 is opening, deviceOpenings_ is 1; if it ends later,
// generation_ is 2; it detaches in both cases.
void Gateway::closeRunDevice(readWriteCloser& device, std::uint64_t generation) {
  std::lock_guard dlk(deviceMu_);
  bool owner = false;
  {
    std::lock_guard lk(mu_);
    owner = generation == generation_ && deviceOpenings_ == 0;
  }
  // The descriptor is this run's own; the name may be a newer run's.
  (void)(owner ? device.Close() : device.Detach());
}

json::Object Gateway::Snapshot() {
  bool running;
  std::string lastErr, lastC2G, lastG2C;
  Time activity;
  {
    std::lock_guard lk(mu_);
    running = running_;
    lastErr = lastErr_ ? lastErr_->message() : "";
    lastC2G = lastClientToGatewayPacket_;
    lastG2C = lastGatewayToClientPacket_;
    activity = lastRuntimeActivityAt_;
  }
  const GatewaySettings settings = Settings();
  // Holding the slot keeps a transport replaced meanwhile from being closed while `t` is in use.
  std::shared_ptr<transportSlot> slot = currentTransport();
  PacketTransport* t = slot ? slot->transport.get() : nullptr;

  json::Object out;
  auto put = [&](const char* key, const std::atomic<std::uint64_t>& v) {
    out[key] = json::Any::of(v.load());
  };
  out["running"] = json::Any::of(running);
  out["transport"] = json::Any::of(transportName(t));
  out["poll_timeout_ms"] = json::Any::of(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.PollTimeout).count()));
  put("client_to_gateway_batches", counters_.clientToGatewayBatches);
  put("client_to_gateway_packets", counters_.clientToGatewayPackets);
  put("client_to_gateway_bytes", counters_.clientToGatewayBytes);
  put("gateway_to_client_batches", counters_.gatewayToClientBatches);
  put("gateway_to_client_packets", counters_.gatewayToClientPackets);
  put("gateway_to_client_bytes", counters_.gatewayToClientBytes);
  put("tun_read_packets", counters_.tunReadPackets);
  put("tun_read_bytes", counters_.tunReadBytes);
  put("tun_write_packets", counters_.tunWritePackets);
  put("tun_write_bytes", counters_.tunWriteBytes);
  put("upload_queue_drops", counters_.uploadQueueDrops);
  put("download_errors", counters_.downloadErrors);
  put("upload_errors", counters_.uploadErrors);
  out["upload_queue_expired"] = json::Any::of(counters_.uploadQueue.waited());
  put("upload_queue_standing_drops", counters_.uploadQueue.standing);
  put("upload_queue_stalled_drops", counters_.uploadQueue.stalled);
  put("upload_queue_full_drops", counters_.uploadQueue.full);
  put("upload_checksum_drops", counters_.uploadChecksumDrops);
  put("download_checksum_drops", counters_.downloadChecksumDrops);
  out["last_client_to_gateway"] = json::Any::of(lastC2G);
  out["last_gateway_to_client"] = json::Any::of(lastG2C);
  // Empty values leave their key out, here and for the activity, platform and transport entries
  // below, so readers must allow for missing keys.
  if (!lastErr.empty()) out["last_error"] = json::Any::of(lastErr);
  if (!activity.is_zero()) out["last_runtime_activity_at"] = json::Any::of(activity.utc());
  json::Object platform =
      gatewayPlatformSnapshot(host_, settings.InterfaceName, settings.RouteCIDR);
  if (!platform.empty()) out["platform"] = json::Any::of(platform);
  // A dynamic_cast of a null pointer gives null, so having no transport needs no check of its own.
  if (auto* s = dynamic_cast<packetTransportSnapshotter*>(t)) {
    json::Object ts = s->Snapshot();
    if (!ts.empty()) out["transport_snapshot"] = json::Any::of(ts);
  }
  return out;
}

}  // namespace qim::vpnruntime
