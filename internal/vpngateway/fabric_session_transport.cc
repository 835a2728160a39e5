/*
 * Carries VPN packet batches over a fabric session. A send drops unusable packets, groups the rest
 * by stream, cuts each group into frames within the count and payload limits, and writes them with
 * per-stream sequence numbers. A receive waits on the session and the packet inbox together:
 * packets for its own connection and direction go straight to the caller, and those for another
 * key are queued in the inbox for their receiver. Successful writes stamp a time from which the
 * keep-alive thread decides when a ping is due. Close stops that thread before it closes the
 * streams and the session, and Snapshot reports the counters kept along the way.
 */
#include "internal/vpngateway/fabric_session_transport.h"

#include <algorithm>
#include <set>

#include "internal/meshproto/errors.h"
#include "internal/vpnflow/flow_key.h"
#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpngateway/fabric_vpn_packet.h"

namespace qim::vpnruntime {

namespace {

// The fabric session behind the three frame interfaces.
class fabricSessionFrameIO final : public FabricSessionFrameSender,
                                   public FabricSessionFrameReceiver,
                                   public FabricSessionCloser {
 public:
  explicit fabricSessionFrameIO(std::shared_ptr<mesh::FabricTransportSession> s)
      : s_(std::move(s)) {}
  Status Send(const Context& ctx, const fabricproto::Frame& frame) override {
    return s_->Send(ctx, frame);
  }
  mesh::FabricReceiveQueue<Error>& Errors() override { return s_->Errors(); }
  mesh::FabricReceiveQueue<fabricproto::Frame>& Frames() override { return s_->Frames(); }
  Result<fabricproto::Frame> Receive(const Context& ctx) override { return s_->Receive(ctx); }
  Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<mesh::FabricTransportSession> s_;
};

// Wakes a receive's wait on the session when its inbox key gets a batch.
// Arrivals are remembered, so one that comes between two waits ends the next.
class inboxWake {
 public:
  // Runs on the thread that queued the batch. The cancel function is copied and called outside the
  // lock, so whatever it sets off can come back to this object without a deadlock.
  void arrive() {
    CancelFunc c;
    {
      std::lock_guard lk(mu_);
      arrived_ = true;
      c = cancel_;
    }
    c();
  }
  // Registers the cancel function of the wait about to start. A batch that arrived after the last
  // look at the inbox but before this call has already set the flag, so the wait is cancelled at
  // once; otherwise it could sleep to its deadline with a batch queued.
  void waitWith(CancelFunc c) {
    bool now = false;
    {
      std::lock_guard lk(mu_);
      cancel_ = c;
      now = arrived_;
    }
    if (now) c();
  }
  // Clears the flag and drops the finished wait's cancel function. The caller does this before it
  // reads the inbox, so a batch queued during the read sets the flag again and is not missed.
  bool takeArrived() {
    std::lock_guard lk(mu_);
    cancel_ = CancelFunc{};
    return std::exchange(arrived_, false);
  }

 private:
  std::mutex mu_;
  CancelFunc cancel_;
  bool arrived_ = false;
};

// The wait's own context ended (the caller's, its deadline or an arrival):
// a context's error is its bare sentinel. A session's read time-out wraps
// the deadline error and is the session's failure, not the end of the wait.
bool isOwnWaitEnd(const Error& e) { return e.same(ErrCanceled) || e.same(ErrDeadlineExceeded); }

std::size_t countNonZero(const auto& m) {
  return static_cast<std::size_t>(
      std::count_if(m.begin(), m.end(), [](const auto& kv) { return kv.second != 0; }));
}

// Turns the ids into text for use as JSON object keys. The result is ordered as text, so "10"
// comes before "9".
std::map<std::string, std::uint64_t> byDecimalID(const std::map<std::uint64_t, std::uint64_t>& m) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [id, n] : m) out.emplace(std::to_string(id), n);
  return out;
}

}  // namespace

// The returned sender is also the receiver and the closer; callers reach those by a dynamic cast.
// A null session gives a null sender, which the transport treats as having none.
std::shared_ptr<FabricSessionFrameSender> FabricSessionFrameIO(
    std::shared_ptr<mesh::FabricTransportSession> session) {
  if (!session) return nullptr;
  return std::make_shared<fabricSessionFrameIO>(std::move(session));
}

std::string_view fabricSessionTrafficClassName(fabricproto::TrafficClass code) {
  switch (code) {
    case fabricproto::TrafficClassControl:
      return "control";
    case fabricproto::TrafficClassInteractive:
      return "interactive";
    case fabricproto::TrafficClassReliable:
      return "reliable";
    case fabricproto::TrafficClassDroppable:
      return "droppable";
    // Unknown codes are counted as bulk too.
    default:
      return "bulk";
  }
}

// A configured class other than bulk is final. Under bulk, a single TCP control packet makes the
// whole span interactive; since grouping passes one packet at a time, a SYN goes interactive while
// the UDP packets of the same batch stay bulk.
std::string fabricSessionTrafficClassForPackets(std::string_view configured,
                                                std::span<const Packet> packets) {
  const std::string_view cls = normalizeFabricTrafficClass(configured);
  if (cls != "bulk") return std::string(cls);
  return batchHasTCPControlPacket(packets) ? "interactive" : "bulk";
}

// The last-write time starts at construction, so the first ping is due one full interval later.
// The thread starts in the body, once the members it reads exist. Without a sender or with an
// interval of zero or less there is no thread.
FabricSessionPacketTransport::FabricSessionPacketTransport(
    FabricSessionPacketTransportConfig config)
    : cfg_(std::move(config)), lastWrite_(Clock::now().time_since_epoch().count()) {
  if (cfg_.Sender && cfg_.KeepAliveInterval > std::chrono::nanoseconds::zero()) {
    keepAliveTask_ = std::jthread([this](std::stop_token st) { keepAlive(std::move(st)); });
  }
}

// Ends the thread while the members it uses still exist. It writes no close-stream frames and does
// not close the session; that takes a call to Close.
FabricSessionPacketTransport::~FabricSessionPacketTransport() { stopKeepAlive(); }

void FabricSessionPacketTransport::stopKeepAlive() {
  if (!keepAliveTask_.joinable()) return;
  keepAliveTask_.request_stop();
  keepAliveCv_.notify_all();
  // A thread that joins itself gets a std::system_error, so a stop from the keep-alive thread just
  // leaves the request standing.
  if (keepAliveTask_.get_id() != std::this_thread::get_id()) keepAliveTask_.join();
}

void FabricSessionPacketTransport::keepAlive(std::stop_token stop) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(cfg_.KeepAliveInterval);
  std::uint64_t sequence = 0;
  std::unique_lock lk(keepAliveMu_);
  while (!stop.stop_requested()) {
    // Read again on each round, so ordinary traffic postpones the ping. With an interval of 1 s
    // and a write at 10.0 the thread sleeps until 11.0; if a frame went out at 10.6, it then finds
    // 11.6 due and sleeps on.
    const Clock::time_point due = Clock::time_point(Clock::duration(lastWrite_.load())) + interval;
    if (Clock::now() < due) {
      // The predicate is constantly false, so a wake-up before the due time ends the wait only if
      // a stop was requested. Writers therefore need not notify.
      keepAliveCv_.wait_until(lk, stop, due, [] { return false; });
      continue;
    }
    // The mutex serves the wait alone and is not held during a write, which may last until the
    // time-out.
    lk.unlock();
    auto [ctx, cancel] = with_timeout(Context::background(), fabricSessionCloseTimeout);
    // A ping that gets through moves the last-write time inside writeFrame, which puts the next
    // one an interval away. The sequence is the pings' own and also advances on a failed try.
    if (writeFrame(ctx,
                   fabricproto::Frame{.Type = fabricproto::FramePing, .Sequence = ++sequence})) {
      ++keepAlivePings_;
    } else {
      // A session that cannot be written to is tried again an interval later.
      lastWrite_ = Clock::now().time_since_epoch().count();
    }
    cancel();
    lk.lock();
  }
}

Status FabricSessionPacketTransport::writeFrame(const Context& ctx,
                                                const fabricproto::Frame& frame) {
  Status st = cfg_.Sender->Send(ctx, frame);
  // A failed write leaves the time alone, so it does not postpone the next ping.
  if (st) lastWrite_ = Clock::now().time_since_epoch().count();
  return st;
}

// A class entry with an empty list gives no stream to send on and does not count.
bool FabricSessionPacketTransport::hasSendStream() const {
  if (cfg_.StreamID != 0 || !cfg_.StreamIDs.empty()) return true;
  return std::any_of(cfg_.StreamIDsByTrafficClass.begin(), cfg_.StreamIDsByTrafficClass.end(),
                     [](const auto& kv) { return !kv.second.empty(); });
}

// Returns a reference into the configuration, or to a static empty list when nothing fits; the
// caller then falls back to the general ids.
const std::vector<std::uint64_t>& FabricSessionPacketTransport::streamIDsForTrafficClass(
    std::string_view cls) const {
  static const std::vector<std::uint64_t> none;
  const auto& byClass = cfg_.StreamIDsByTrafficClass;
  if (byClass.empty()) return none;
  const std::string_view name = normalizeFabricTrafficClass(cls);
  auto it = byClass.find(std::string(name));
  // Reliable alone borrows the bulk streams when it has none of its own.
  if ((it == byClass.end() || it->second.empty()) && name == "reliable") it = byClass.find("bulk");
  return it == byClass.end() ? none : it->second;
}

// Looks for a stream in the list of the packets' class, then in the general list, and last takes
// the single StreamID. The class is returned in each case, because the frame carries it whatever
// stream was found.
std::pair<std::uint64_t, std::string> FabricSessionPacketTransport::selectStreamForPackets(
    std::span<const Packet> packets) const {
  std::string cls = fabricSessionTrafficClassForPackets(cfg_.TrafficClass, packets);
  auto pick = [&](const std::vector<std::uint64_t>& ids) {
    if (ids.size() == 1 || packets.empty()) return ids.front();
    const auto n = static_cast<std::int64_t>(ids.size());
    // The first packet's flow picks the shard, so packets of one flow stay on one stream and keep
    // their order. The remainder keeps the index in range: shard 5 over four ids would give index
    // 1. The list must not be empty, which both callers of pick check.
    return ids[classifyPacketFlow(packets.front(), n).Shard % ids.size()];
  };
  const auto& list = streamIDsForTrafficClass(cls);
  if (!list.empty()) return {pick(list), std::move(cls)};
  if (cfg_.StreamIDs.empty()) return {cfg_.StreamID, std::move(cls)};
  return {pick(cfg_.StreamIDs), std::move(cls)};
}

// Groups stand in the order of their first packet, and packets keep their order within a group. A
// SYN followed by three UDP packets of one flow gives two groups, one packet and three.
std::vector<fabricSessionPacketGroup> FabricSessionPacketTransport::groupPacketsByStream(
    std::vector<Packet> packets) const {
  std::vector<fabricSessionPacketGroup> groups;
  for (Packet& p : packets) {
    auto [stream, cls] = selectStreamForPackets(std::span<const Packet>(&p, 1));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const fabricSessionPacketGroup& g) {
      // Both parts are compared because classes can share a stream: with just StreamID configured,
      // interactive and bulk packets use the same stream but need separate frames.
      return g.StreamID == stream && g.TrafficClass == cls;
    });
    if (it == groups.end()) {
      groups.push_back({.StreamID = stream, .TrafficClass = std::move(cls)});
      // The push may have moved the vector's storage, so the iterator is taken anew.
      it = std::prev(groups.end());
    }
    it->Packets.push_back(std::move(p));
  }
  return groups;
}

std::uint64_t FabricSessionPacketTransport::nextSequence(std::uint64_t streamID) {
  std::lock_guard lk(sequenceMu_);
  // A stream's entry starts at zero, so its first frame gets sequence 1.
  return ++sequenceByStream_[streamID];
}

// Stream 0 is refused. With no stream configured, other ids are all accepted; once some id is
// configured, an id must be found in one of the three places. With just 7 configured, a frame on 8
// is skipped.
bool FabricSessionPacketTransport::acceptsStream(std::uint64_t streamID) const {
  if (streamID == 0) return false;
  bool any = cfg_.StreamID != 0 || !cfg_.StreamIDs.empty();
  if (streamID == cfg_.StreamID) return true;
  if (std::find(cfg_.StreamIDs.begin(), cfg_.StreamIDs.end(), streamID) != cfg_.StreamIDs.end()) {
    return true;
  }
  for (const auto& [cls, ids] : cfg_.StreamIDsByTrafficClass) {
    any = any || !ids.empty();
    if (std::find(ids.begin(), ids.end(), streamID) != ids.end()) return true;
  }
  return !any;
}

std::vector<std::uint64_t> FabricSessionPacketTransport::allStreamIDs() const {
  std::vector<std::uint64_t> out;
  std::set<std::uint64_t> seen;
  auto add = [&](std::uint64_t id) {
    // An id may be configured in several places, such as StreamID repeated in a class list; it is
    // kept once, so Close sends one close frame for it.
    if (id != 0 && seen.insert(id).second) out.push_back(id);
  };
  add(cfg_.StreamID);
  for (std::uint64_t id : cfg_.StreamIDs) add(id);
  for (const auto& [cls, ids] : cfg_.StreamIDsByTrafficClass) {
    for (std::uint64_t id : ids) add(id);
  }
  return out;
}

void FabricSessionPacketTransport::recordSend(const std::string& cls, std::uint64_t streamID,
                                              std::size_t packets) {
  std::lock_guard lk(statsMu_);
  ++sendFramesByClass_[cls];
  sendPacketsByClass_[cls] += packets;
  ++sendFramesByStream_[streamID];
  sendPacketsByStream_[streamID] += packets;
}

// The count covers the frames of all groups, so a batch also counts as split when its packets
// merely went to different streams: one SYN and one UDP packet make two frames.
void FabricSessionPacketTransport::recordBatchFanout(std::uint64_t frames) {
  std::lock_guard lk(statsMu_);
  lastBatchFrameCount_ = frames;
  if (frames > 1) ++splitBatchCount_;
  maxBatchFrameCount_ = std::max(maxBatchFrameCount_, frames);
}

void FabricSessionPacketTransport::recordReceive(fabricproto::TrafficClass code,
                                                 std::uint64_t streamID, std::size_t packets) {
  const std::string cls(fabricSessionTrafficClassName(code));
  std::lock_guard lk(statsMu_);
  ++receiveFramesByClass_[cls];
  receivePacketsByClass_[cls] += packets;
  ++receiveFramesByStream_[streamID];
  receivePacketsByStream_[streamID] += packets;
}

// An empty batch succeeds even without a sender. A failure ends the call at once: frames already
// written stay sent, later ones are not tried, and the batch is left out of the fan-out counts.
Status FabricSessionPacketTransport::SendGatewayPacketBatch(const Context& ctx,
                                                            std::span<const Packet> packets) {
  std::vector<Packet> cleaned = cleanPacketBatch(packets);
  if (cleaned.empty()) return ok();
  if (!cfg_.Sender) return fail(mesh::ErrForwardRuntimeUnavailable);
  if (!hasSendStream() || cfg_.VPNConnectionID.empty()) {
    return fail("fabric session packet transport identity is incomplete");
  }
  // One input for the whole batch: its id and direction are copied once,
  // not for every frame.
  FabricVPNPacketFrameInput input{
      .VPNConnectionID = cfg_.VPNConnectionID,
      .Direction = cfg_.SendDirection.empty() ? std::string(mesh::VPNPacketDirectionGatewayToClient)
                                              : cfg_.SendDirection};
  const std::size_t idLength = cfg_.VPNConnectionID.size();
  std::uint64_t frames = 0;
  // One frame per sending thread, rebuilt for every chunk: the writes copy
  // it out, so its payload's storage serves every frame after the first.
  thread_local fabricproto::Frame frame;
  // Runs on each way out, errors included, so one large batch does not pin its memory to the
  // thread. The swap gives the storage back, which clear() would not do.
  struct releaseLarge {
    ~releaseLarge() {
      if (frame.Payload.capacity() > fabricSessionKeptFramePayload) {
        std::vector<std::uint8_t>().swap(frame.Payload);
      }
    }
  } release;
  for (const fabricSessionPacketGroup& g : groupPacketsByStream(std::move(cleaned))) {
    const std::span<const Packet> all(g.Packets);
    input.StreamID = g.StreamID;
    input.TrafficClass = g.TrafficClass;
    // Consecutive frames, each within the packet count and payload limits;
    // a packet too large for any frame goes alone and is refused there.
    for (std::size_t i = 0; i < all.size();) {
      std::size_t j = i;
      // Starts from the size of a payload without packets, so the fixed part counts against the
      // limit.
      std::size_t bytes = fabricVPNPacketPayloadSize(idLength, 0, 0);
      // The first packet is taken whatever its size, so the outer loop moves on. Were the limit
      // 1000, the fixed part 20 and a length field 4, packets of 400 bytes would add up to 424 and
      // 828; a third would make 1232 and starts the next frame.
      while (j < all.size() && j - i < fabricVPNPacketMaxPacketCount &&
             (j == i ||
              bytes + fabricVPNPacketLengthField + all[j].size() <= fabricSessionMaxFramePayload)) {
        bytes += fabricVPNPacketLengthField + all[j].size();
        ++j;
      }
      const std::span<const Packet> chunk = all.subspan(i, j - i);
      // Taken before the frame is built and written, so a failure at either step leaves a gap in
      // the stream's sequence.
      input.Sequence = nextSequence(g.StreamID);
      if (Status st = buildFabricVPNPacketDataFrame(input, chunk, frame); !st) {
        return st;
      }
      if (Status st = writeFrame(ctx, frame); !st) return st;
      recordSend(g.TrafficClass, g.StreamID, chunk.size());
      ++frames;
      i = j;
    }
  }
  recordBatchFanout(frames);
  return ok();
}

// Queues a batch meant for another connection or direction. The inbox must exist, which the
// receive checks first. A batch with nothing but empty packets succeeds without being counted or
// queued.
Status FabricSessionPacketTransport::deliverDecodedFabricSessionFrame(
    const fabricproto::Frame& frame, mesh::VPNPacketBatchPayload batch) {
  std::erase_if(batch.Packets, [](const Packet& p) { return p.empty(); });
  if (batch.Packets.empty()) return ok();
  recordReceive(frame.TrafficClass, frame.StreamID, batch.Packets.size());
  return cfg_.Inbox->enqueue(std::move(batch));
}

// Returns packets from whichever source has them first. An empty result without an error is a
// quiet end; a failed session, an undecodable frame and the end of the caller's own context are
// errors.
Result<std::vector<Packet>> FabricSessionPacketTransport::ReceiveGatewayPacketBatch(
    const Context& ctx, std::chrono::nanoseconds timeout) {
  FabricPacketInbox* inbox = cfg_.Inbox.get();
  if (!inbox) return fail(mesh::ErrForwardRuntimeUnavailable);
  const std::string direction = cfg_.ReceiveDirection.empty()
                                    ? std::string(mesh::VPNPacketDirectionClientToGateway)
                                    : cfg_.ReceiveDirection;
  const std::string& id = cfg_.VPNConnectionID;
  if (!cfg_.Receiver) {
    // A brief look first, so that packets already queued are returned before the full wait begins.
    auto got = FabricPacketInbox::Receive(inbox, ctx, id, direction, fabricSessionInboxCheck);
    if (!got || !got->empty()) return got;
    return FabricPacketInbox::Receive(inbox, ctx, id, direction, timeout);
  }
  // One deadline serves the whole loop, so pings, acknowledgements and other receivers' frames do
  // not lengthen the wait. A time-out of zero or less means the default.
  const auto deadline = steady_after(timeout > std::chrono::nanoseconds::zero()
                                         ? timeout
                                         : std::chrono::nanoseconds(defaultInboxReceiveTimeout));
  // Watched before the inbox is first asked, so no arrival falls between.
  auto wake = std::make_shared<inboxWake>();
  // The callback shares ownership of the wake object, so a late arrival still finds it alive.
  FabricPacketInbox::ArrivalWatch watch =
      FabricPacketInbox::WatchArrivals(inbox, id, direction, [wake] { wake->arrive(); });
  {
    auto got = FabricPacketInbox::Receive(inbox, ctx, id, direction, fabricSessionInboxCheck);
    if (!got || !got->empty()) return got;
  }
  for (;;) {
    // An arrival ends the wait by cancelling its context, so each round needs a new one; the
    // caller's context is not cancelled by it.
    auto [wctx, wcancel] = with_deadline(ctx, deadline);
    wake->waitWith(wcancel);
    Result<fabricproto::Frame> frame = cfg_.Receiver->Receive(wctx);
    wcancel();
    if (!frame) {
      if (!isOwnWaitEnd(frame.error())) return fail(frame.error());
      // Tested first, so a caller who cancelled gets that error rather than an empty batch.
      if (ctx.done()) return fail(*ctx.err());
      // Comes before the deadline test, so a batch that arrived just as time ran out is still
      // returned.
      if (wake->takeArrived()) {
        auto got = FabricPacketInbox::Receive(inbox, ctx, id, direction, fabricSessionInboxCheck);
        if (!got || !got->empty()) return got;
        continue;  // another receiver took it
      }
      if (Context::Clock::now() >= deadline) return std::vector<Packet>{};
      continue;
    }
    // An arrival during this wait stays noted and ends the next one at once.
    if (frame->Type != fabricproto::FrameData || !acceptsStream(frame->StreamID)) continue;
    // One batch per receiving thread: the packets leave with the answer,
    // while its connection id keeps its storage for the next frame.
    thread_local mesh::VPNPacketBatchPayload batch;
    if (Status st = DecodeFabricVPNPacketDataFrameInto(*frame, batch); !st) {
      return fail(st.error());
    }
    // The caller's own packets skip the inbox and its queue limit.
    if (batch.VPNConnectionID == id && batch.Direction == direction) {
      recordReceive(frame->TrafficClass, frame->StreamID, batch.Packets.size());
      // If nothing but empty packets came, the answer is empty before the deadline, so an empty
      // result does not prove that the time ran out.
      std::erase_if(batch.Packets, [](const Packet& p) { return p.empty(); });
      return std::exchange(batch.Packets, {});
    }
    if (Status st = deliverDecodedFabricSessionFrame(*frame, std::move(batch)); !st) {
      return fail(st.error());
    }
  }
}

// The first call does the work; later ones return its result. The lock is held throughout, so a
// concurrent second call waits for that result.
Status FabricSessionPacketTransport::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_) {
    if (closeErr_) return fail(*closeErr_);
    return ok();
  }
  closed_ = true;
  // Comes before the close frames, so no keep-alive ping follows them onto the session.
  stopKeepAlive();
  // One time-out covers the close frames of all streams together.
  auto [ctx, cancel] = with_timeout(Context::background(), fabricSessionCloseTimeout);
  auto note = [&](const Error& e) {
    {
      std::lock_guard slk(statsMu_);
      ++closeErrors_;
    }
    // The first error is kept as the result, while the counter takes them all. A stream that fails
    // does not stop the others or the session's close.
    if (!closeErr_) closeErr_ = e;
  };
  if (cfg_.Sender) {
    for (std::uint64_t id : allStreamIDs()) {
      Status st = writeFrame(
          ctx, fabricproto::Frame{.Type = fabricproto::FrameCloseStream, .StreamID = id});
      if (st) {
        std::lock_guard slk(statsMu_);
        ++closeStreamFrames_;
      } else {
        note(st.error());
      }
    }
    // A sender that cannot be closed is left as it is after the stream frames.
    if (auto* closer = dynamic_cast<FabricSessionCloser*>(cfg_.Sender.get())) {
      if (Status st = closer->Close(); !st) note(st.error());
    }
  }
  cancel();
  if (closeErr_) return fail(*closeErr_);
  return ok();
}

// Copies the counters under the lock and builds the JSON after releasing it, so sends and receives
// are held up just for the copying and the values belong to one moment.
json::Object FabricSessionPacketTransport::Snapshot() {
  std::map<std::string, std::uint64_t> sendFramesByClass, sendPacketsByClass;
  std::map<std::string, std::uint64_t> receiveFramesByClass, receivePacketsByClass;
  std::map<std::string, std::uint64_t> sendFramesByStream, sendPacketsByStream;
  std::map<std::string, std::uint64_t> receiveFramesByStream, receivePacketsByStream;
  std::uint64_t split = 0, last = 0, max = 0, closeFrames = 0, closeErrors = 0;
  std::size_t sendStreamCount = 0;
  {
    std::lock_guard lk(statsMu_);
    sendFramesByClass = sendFramesByClass_;
    sendPacketsByClass = sendPacketsByClass_;
    receiveFramesByClass = receiveFramesByClass_;
    receivePacketsByClass = receivePacketsByClass_;
    split = splitBatchCount_;
    last = lastBatchFrameCount_;
    max = maxBatchFrameCount_;
    closeFrames = closeStreamFrames_;
    closeErrors = closeErrors_;
    sendStreamCount = countNonZero(sendFramesByStream_);
    sendFramesByStream = byDecimalID(sendFramesByStream_);
    sendPacketsByStream = byDecimalID(sendPacketsByStream_);
    receiveFramesByStream = byDecimalID(receiveFramesByStream_);
    receivePacketsByStream = byDecimalID(receivePacketsByStream_);
  }
  const auto& byClass = cfg_.StreamIDsByTrafficClass;
  // Adds up list lengths: an id in two lists counts twice, and StreamID by itself not at all. Two
  // classes of four ids each give 8 shards and active sharding.
  std::size_t shards = cfg_.StreamIDs.size();
  for (const auto& [cls, ids] : byClass) shards += ids.size();
  const bool sharding = byClass.size() > 1 || shards > 1;
  auto of = [](const auto& v) { return json::Any::of(v); };
  return json::Object{
      {"schema_version", of(std::string(FabricSessionPacketTransportSchemaVersion))},
      {"stream_id", of(cfg_.StreamID)},
      {"stream_ids_by_class", of(byClass)},
      {"stream_class_count", of(static_cast<std::uint64_t>(byClass.size()))},
      {"stream_shard_count", of(static_cast<std::uint64_t>(shards))},
      {"send_class_count", of(static_cast<std::uint64_t>(countNonZero(sendFramesByClass)))},
      {"send_stream_count", of(static_cast<std::uint64_t>(sendStreamCount))},
      {"sharding_active", of(sharding)},
      {"split_batch_count", of(split)},
      {"last_batch_frame_count", of(last)},
      {"max_batch_frame_count", of(max)},
      {"close_stream_frames", of(closeFrames)},
      {"close_errors", of(closeErrors)},
      {"send_frames_by_class", of(sendFramesByClass)},
      {"send_packets_by_class", of(sendPacketsByClass)},
      {"send_frames_by_stream_id", of(sendFramesByStream)},
      {"send_packets_by_stream_id", of(sendPacketsByStream)},
      {"receive_frames_by_class", of(receiveFramesByClass)},
      {"receive_packets_by_class", of(receivePacketsByClass)},
      {"receive_frames_by_stream_id", of(receiveFramesByStream)},
      {"receive_packets_by_stream_id", of(receivePacketsByStream)},
  };
}

}  // namespace qim::vpnruntime
