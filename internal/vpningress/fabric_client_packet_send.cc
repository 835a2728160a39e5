// The send path of the client packet ingress: scheduling an upload into flow
// channel batches, sending them in order or in parallel, and one batch over
// its route candidates as production envelopes.
#include <condition_variable>
#include <iterator>

#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/vpngateway/inbox_transport.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"

namespace qim::vpnruntime {

namespace {

// The process-wide pool of parallel flow sends: threads are reused across
// uploads and bounded in number whatever the clients do.
const std::shared_ptr<mesh::fabricWorkerPool>& sharedSendPool() {
  static const auto pool = std::make_shared<mesh::fabricWorkerPool>(
      mesh::fabricWorkerPoolOptions{.MaxWorkers = defaultFabricClientSendWorkers, .KeepIdle = 4});
  return pool;
}

// The non-empty packets, moved rather than copied (the batch is ours).
void dropEmptyPackets(std::vector<Packet>& packets) {
  std::erase_if(packets, [](const Packet& p) { return p.empty(); });
}

// The per-call bound of a parallel send: slots in use, tasks running, and
// the first error stored.
struct parallelSendLimit {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t free = 0;
  std::size_t running = 0;
  std::optional<Error> firstError;
};

}  // namespace

Status FabricClientPacketIngress::SendClientPacketBatch(const Context& ctx,
                                                        std::string_view clusterID,
                                                        std::string_view vpnConnectionID,
                                                        std::vector<Packet> packets) {
  return SendClientPacketBatchWithTrafficClass(ctx, clusterID, vpnConnectionID, "",
                                               std::move(packets));
}

Status FabricClientPacketIngress::SendClientPacketBatchWithTrafficClass(
    const Context& ctx, std::string_view clusterID, std::string_view vpnConnectionID,
    std::string_view trafficClass, std::vector<Packet> packets) {
  return sendUpload(ctx, clusterID, vpnConnectionID, trafficClass, std::move(packets), nullptr);
}

Status FabricClientPacketIngress::SendClientPacketBatchKeepingUnsent(
    const Context& ctx, std::string_view clusterID, std::string_view vpnConnectionID,
    std::string_view trafficClass, std::vector<Packet>& packets) {
  std::vector<Packet> unsent;
  Status st =
      sendUpload(ctx, clusterID, vpnConnectionID, trafficClass, std::move(packets), &unsent);
  packets = std::move(unsent);
  return st;
}

Status FabricClientPacketIngress::sendUpload(const Context& ctx, std::string_view clusterID,
                                             std::string_view vpnConnectionID,
                                             std::string_view trafficClass,
                                             std::vector<Packet> packets,
                                             std::vector<Packet>* unsent) {
  dropEmptyPackets(packets);
  if (packets.empty()) return ok();
  recordSendBatch(packets.size());
  const FabricFlowSchedulerPtr scheduler = flowScheduler();
  FabricScheduledPackets scheduled =
      scheduler->scheduleClientPackets(vpnConnectionID, trafficClass, std::move(packets));
  if (scheduled.Refused > 0) recordFlowDropped(scheduled.Refused);
  auto& batches = scheduled.Batches;
  if (batches.empty()) {
    recordError(mesh::ErrSyntheticRelayQueueFull);
    return fail(mesh::ErrSyntheticRelayQueueFull);
  }
  // How many leading packets of each batch went; what a failure left is
  // handed back from them.
  std::vector<std::size_t> sent(unsent ? batches.size() : 0, 0);
  auto keepUnsent = [&](Status st) {
    if (!st && unsent) {
      for (std::size_t i = 0; i < batches.size(); ++i) {
        auto& p = batches[i].Packets;
        std::move(p.begin() + static_cast<std::ptrdiff_t>(sent[i]), p.end(),
                  std::back_inserter(*unsent));
      }
    }
    return st;
  };
  // The window walks every channel; one batch is sent alone whatever it is.
  if (batches.size() >= 2) {
    const std::int64_t window = scheduler->RecommendedParallelSendWindowForTrafficClass(
        trafficClass, maxParallelFlowSends());
    if (window > 1) {
      return keepUnsent(sendScheduledClientPacketBatchesParallel(ctx, clusterID, vpnConnectionID,
                                                                 batches, window, sent));
    }
  }
  for (std::size_t i = 0; i < batches.size(); ++i) {
    recordFlowBatch(batches[i].Packets.size());
    if (auto st = sendScheduledClientPacketBatch(ctx, clusterID, vpnConnectionID, batches[i],
                                                 unsent ? &sent[i] : nullptr);
        !st) {
      // The batches not sent leave their channels' depth before the error goes back.
      for (std::size_t j = i + 1; j < batches.size(); ++j) scheduler->Complete(batches[j]);
      return keepUnsent(st);
    }
  }
  return ok();
}

Status FabricClientPacketIngress::sendScheduledClientPacketBatchesParallel(
    const Context& ctx, std::string_view clusterID, std::string_view vpnConnectionID,
    std::vector<FabricScheduledPacketBatch>& batches, std::int64_t window,
    std::span<std::size_t> sent) {
  recordFlowParallel();
  auto limit = std::make_shared<parallelSendLimit>();
  limit->free = std::min<std::size_t>(batches.size(),
                                      static_cast<std::size_t>(std::max<std::int64_t>(window, 1)));
  const auto& pool = sendPool_ ? sendPool_ : sharedSendPool();

  // Only the calling thread waits (for a slot, then for the last task); it
  // is woken once the lock is free, so it does not wake only to wait for it.
  auto finish = [limit](Status st) {
    {
      std::lock_guard lk(limit->mu);
      if (!st && !limit->firstError) limit->firstError = st.error();
      ++limit->free;
      --limit->running;
    }
    limit->cv.notify_one();
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    recordFlowBatch(batches[i].Packets.size());
    {
      std::unique_lock lk(limit->mu);
      limit->cv.wait(lk, [&] { return limit->free > 0; });
      --limit->free;
      ++limit->running;
    }
    FabricScheduledPacketBatch* b = &batches[i];
    std::size_t* went = sent.empty() ? nullptr : &sent[i];
    auto task = [this, &ctx, clusterID, vpnConnectionID, b, went, finish] {
      finish(sendScheduledClientPacketBatch(ctx, clusterID, vpnConnectionID, *b, went));
    };
    // This task only waits for slots, so a slow send never holds back the
    // batches after it; only a pool at its bound leaves a send to it.
    if (!pool->Submit(task)) task();
  }
  std::unique_lock lk(limit->mu);
  limit->cv.wait(lk, [&] { return limit->running == 0; });
  if (limit->firstError) return fail(*limit->firstError);
  return ok();
}

Status FabricClientPacketIngress::sendScheduledClientPacketBatch(const Context& ctx,
                                                                 std::string_view clusterID,
                                                                 std::string_view vpnConnectionID,
                                                                 FabricScheduledPacketBatch& batch,
                                                                 std::size_t* sent) {
  if (sent) *sent = 0;
  const FabricFlowSchedulerPtr scheduler = flowScheduler();
  scheduler->BeginSend(batch.ChannelID);
  mesh::ProductionVPNPacketEnvelopeInput input;
  // Runs on every way out: the packets lent to the envelope input come back
  // first, so the batch leaves its channel's depth whole.
  struct EndOfSend {
    FabricFlowScheduler& s;
    FabricScheduledPacketBatch& b;
    mesh::ProductionVPNPacketEnvelopeInput* lent = nullptr;
    ~EndOfSend() {
      if (lent != nullptr) b.Packets = std::move(lent->Packets);
      s.Complete(b);
      s.EndSend(b.ChannelID);
    }
  } end{*scheduler, batch};

  // The scheduler's batches hold only non-empty packets.
  if (batch.Packets.empty()) return ok();
  const auto forward = forwardTransport();

  input.VPNConnectionID.assign(vpnConnectionID);
  input.Direction.assign(mesh::VPNPacketDirectionClientToGateway);
  const std::size_t fixed = mesh::vpnPacketBatchFixedBytes(vpnConnectionID, input.Direction);
  const std::size_t n = batch.Packets.size();
  if (mesh::vpnPacketBatchCut(batch.Packets, fixed) == n) {
    input.Packets = std::move(batch.Packets);
    end.lent = &input;
    Status st = sendPart(ctx, clusterID, scheduler, batch.ChannelID, input, forward);
    if (st && sent) *sent = n;
    return st;
  }
  // Too large for one envelope: envelope-sized parts in order, each over
  // the candidates; the first part no candidate takes ends the batch.
  std::size_t at = 0;
  while (at < n) {
    const std::span<const Packet> rest(batch.Packets.data() + at, n - at);
    const std::size_t take = mesh::vpnPacketBatchCut(rest, fixed);
    input.Packets.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    if (auto st = sendPart(ctx, clusterID, scheduler, batch.ChannelID, input, forward); !st) {
      return st;
    }
    at += take;
    if (sent) *sent = at;
  }
  return ok();
}

Status FabricClientPacketIngress::sendPart(
    const Context& ctx, std::string_view clusterID, const FabricFlowSchedulerPtr& scheduler,
    std::string_view channelID, mesh::ProductionVPNPacketEnvelopeInput& input,
    const std::shared_ptr<mesh::ProductionForwardTransport>& forward) {
  const fabricClientRouteCandidates candidates = routeCandidatesForChannel(clusterID, channelID);
  if (candidates.empty()) {
    recordError(mesh::ErrRouteNotFound);
    return fail(mesh::ErrRouteNotFound);
  }
  if (!forward) {
    recordError(mesh::ErrForwardRuntimeUnavailable);
    return fail(mesh::ErrForwardRuntimeUnavailable);
  }
  std::optional<Error> lastErr;
  for (const auto& c : candidates) {
    const auto start = std::chrono::steady_clock::now();
    recordRouteAttempt();
    const mesh::SyntheticRoute& r = *c.Route;
    input.RouteID = r.RouteID;
    input.ClusterID = r.ClusterID;
    input.SourceNodeID = r.SourceNodeID;
    input.DestinationNodeID = r.DestinationNodeID;
    input.CurrentHopNodeID = c.NextHop;
    input.NextHopNodeID = nextHopAfter(r.Hops, c.NextHop, r.DestinationNodeID);
    input.RoutePath = r.Hops;
    input.TTL = r.MaxTTL;
    input.ExpiresAt = r.ExpiresAt;
    auto failed = [&](const Error& err) {
      scheduler->RecordRouteFailureWithProvenance(channelID, r.RouteID, c.NextHop, err,
                                                  std::chrono::steady_clock::now() - start,
                                                  routeProvenanceFor(r));
      recordRouteFailure(err);
      lastErr = err;
    };
    auto envelope = mesh::NewProductionVPNPacketBatchEnvelope(input);
    if (!envelope) {
      failed(envelope.error());
      continue;
    }
    if (auto sent = forward->SendProduction(ctx, c.NextHop, *envelope); !sent) {
      failed(sent.error());
      continue;
    }
    const auto pref = routeQualityPreference(r.RouteID);
    std::span<const FabricServiceChannelRouteQualityPreference> prefs;
    if (pref) prefs = std::span(&*pref, 1);
    scheduler->RecordRouteSuccessWithProvenance(channelID, r.RouteID, c.NextHop,
                                                std::chrono::steady_clock::now() - start,
                                                routeProvenanceFor(r), prefs);
    recordRouteSuccess(r.RouteID, c.NextHop);
    return ok();
  }
  recordError(lastErr);
  return fail(*lastErr);
}

}  // namespace qim::vpnruntime
