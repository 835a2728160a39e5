// The node's remote-workspace frame-batch probe sink: it carries no frame
// payload, counts the frames of each batch, admits at most a fixed number per
// batch, binds the batch to its adapter session and appends one event to that
// session's bounded mailbox. Adapters read the mailboxes through the
// adapter-session API (remote_workspace_ingress.h), under named consumers
// with cursors they can resume after.
//
//   auto sink = NewRemoteWorkspaceFrameProbeSink();   // one per process
//   server.RemoteWorkspaceFrameSink = sink;           // kept across refreshes
//   json::Object report = sink->Report(Time{});       // telemetry, workloads
//
// Bounds: 8 admitted frames per batch, 16 events per mailbox, 32 consumers
// per session, at most 4096 live sessions (a batch for a new session beyond
// that is refused as backpressure and makes nothing), the newest 1024
// terminal records (by control time; on a tie the smaller id goes; a dropped
// id reads as never seen). A session idle for more than 120 s expires at the
// next operation that takes the lock; sessions are kept ordered by last
// activity, so expiry never walks the live ones that stay.
//
// Every operation given a zero `now` uses the sink's clock (the current time
// unless a test set one); all instants are UTC. Errors are plain texts (see
// each operation). Nothing is logged.
//
// Thread-safety: one mutex guards all state; it is never held across a wait,
// a callback or I/O, and every answer is a deep copy that may be encoded after
// the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/workspace/remote_workspace_sink.h"

namespace qim::mesh {

inline constexpr std::int64_t DefaultRemoteWorkspaceFrameProbeSinkQueueCapacity = 8;
inline constexpr std::chrono::nanoseconds DefaultRemoteWorkspaceFrameProbeSinkSessionTTL =
    std::chrono::seconds(120);
inline constexpr std::int64_t DefaultRemoteWorkspaceAdapterMailboxCapacity = 16;
inline constexpr std::int64_t DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity = 32;
// Bounds on what clients can make the sink hold.
inline constexpr std::size_t MaxRemoteWorkspaceAdapterLiveSessions = 4096;
inline constexpr std::size_t MaxRemoteWorkspaceAdapterTerminalSessions = 1024;

inline constexpr std::string_view RemoteWorkspaceAdapterRuntimeID =
    "node_agent_rdp_worker_contract_probe";
inline constexpr std::string_view RemoteWorkspaceServiceClass = "remote_workspace";
inline constexpr std::string_view RemoteWorkspaceAdapterSessionIDPrefix = "qim-rw-adapter-session-";
inline constexpr std::string_view RemoteWorkspaceDropPolicy =
    "drop_droppable_overflow_ack_accepted";
inline constexpr std::string_view RemoteWorkspaceEventDelivered = "frame_batch_probe_delivered";
inline constexpr std::string_view RemoteWorkspaceEventBackpressure = "backpressure";

// The sink's time source.
using RemoteWorkspaceClock = std::function<Time()>;

// One mailbox consumer of a session.
struct remoteWorkspaceAdapterMailboxConsumerState {
  std::string ID = {};
  Time CreatedAt = {};
  std::int64_t ReadTotal = 0;
  std::int64_t AckTotal = 0;
  std::int64_t CheckpointSequence = 0;
  std::int64_t AckSequence = 0;
  Time LastReadAt = {};
  Time LastAckAt = {};
};

// A recorded preflight: its time and a copy of its answer.
struct remoteWorkspaceAdapterPreflightRecord {
  Time At = {};
  RemoteWorkspaceAdapterMailboxPreflightSnapshot Snapshot = {};
};

// One live adapter session; owned by the sink and never shared outside its lock.
struct remoteWorkspaceAdapterProbeSession {
  std::string ID = {};
  std::string State = {};
  Time CreatedAt = {};
  Time BoundAt = {};
  Time LastActivityAt = {};
  Time LastBackpressureAt = {};
  Time ClosedAt = {};
  // Texts of the two times every receipt carries, formatted once.
  std::string CreatedAtText = {}, BoundAtText = {};
  std::int64_t DeliveryCount = 0, BackpressureCount = 0;
  std::int64_t AcceptedFrames = 0, DroppedFrames = 0, AckedFrames = 0;
  std::deque<RemoteWorkspaceAdapterMailboxEvent> Mailbox = {};
  std::int64_t MailboxEnqueued = 0, MailboxDrained = 0, MailboxDropped = 0;
  // Highest sequence this session dropped or drained: a cursor below it
  // missed events of this session.
  std::int64_t HighestRemovedSequence = 0;
  std::int64_t MailboxRead = 0, MailboxWait = 0, MailboxWaitTimeout = 0, MailboxEmptyRead = 0;
  std::int64_t MailboxResumeRead = 0, MailboxAfterSequenceRead = 0;
  std::int64_t MailboxReturnedTotal = 0, MailboxSkippedTotal = 0;
  std::int64_t MailboxPreflightTotal = 0, MailboxPreflightAckTotal = 0;
  std::int64_t MailboxPreflightCheckpointTotal = 0;
  std::map<std::string, std::int64_t> MailboxPreflightOperatorStatusCounts = {};
  std::map<std::string, std::int64_t> MailboxPreflightOperatorSeverityCounts = {};
  std::map<std::string, remoteWorkspaceAdapterMailboxConsumerState> MailboxConsumers = {};
  std::int64_t MailboxConsumerReadTotal = 0, MailboxConsumerAckTotal = 0;
  std::int64_t MailboxConsumerResetTotal = 0, MailboxConsumerEvictedTotal = 0;
  std::string LastMailboxConsumerID = {};
  Time LastMailboxConsumerReadAt = {}, LastMailboxConsumerAckAt = {};
  std::int64_t LastMailboxConsumerCheckpoint = 0, LastMailboxConsumerAck = 0;
  Time LastMailboxReadAt = {};
  std::int64_t LastMailboxWaitMs = 0;
  bool LastMailboxWaited = false, LastMailboxTimeout = false, LastMailboxEmpty = false;
  std::string LastMailboxResumeFrom = {};
  std::int64_t LastMailboxResumeSequence = 0;
  std::string LastMailboxResumeConsumerID = {};
  std::int64_t LastMailboxAfterSequence = 0;
  std::int64_t LastMailboxSkippedCount = 0, LastMailboxReturnedCount = 0;
  std::optional<remoteWorkspaceAdapterPreflightRecord> LastMailboxPreflight = {};
  std::string LastChannelID = {}, LastResourceID = {}, LastRouteID = {};
  std::string LastReason = {};
};

// What terminalSessions keeps for a session ended by control.
struct remoteWorkspaceAdapterProbeTerminalSession {
  std::string State = {};
  Time ControlledAt = {};
  std::string Reason = {};
};

class RemoteWorkspaceFrameProbeSink final
    : public RemoteWorkspaceFrameSink,
      public RemoteWorkspaceFrameSinkSessionControl,
      public RemoteWorkspaceFrameSinkSessionSnapshot,
      public RemoteWorkspaceFrameSinkSessionMailbox,
      public RemoteWorkspaceFrameSinkSessionMailboxTelemetry,
      public RemoteWorkspaceFrameSinkSessionMailboxConsumer,
      public RemoteWorkspaceFrameSinkSessionMailboxConsumerSnapshot,
      public RemoteWorkspaceFrameSinkSessionMailboxConsumerResume,
      public RemoteWorkspaceFrameSinkSessionMailboxPreflight {
 public:
  // `clock` (the current time when empty) stands in for every "now".
  explicit RemoteWorkspaceFrameProbeSink(RemoteWorkspaceClock clock = {});

  // Admission. Errors, in this order: "remote workspace adapter sink
  // service class mismatch" (trimmed class not exactly "remote_workspace"),
  // "... channel class required", "... session id required", "... requires
  // frames"; "remote workspace adapter sink backpressure" when a frame past
  // the queue capacity is not droppable (recorded as a rejection first) or
  // when the batch would open a session beyond the live-session bound (only
  // counted). The context is not consulted.
  Result<RemoteWorkspaceFrameBatchDeliveryReceipt> AcceptRemoteWorkspaceFrameBatchProbe(
      const Context& ctx, const RemoteWorkspaceFrameBatchDelivery& delivery) override;

  // Ends a live session ("close", "reset", "expire"; trimmed, any case) or
  // acknowledges a terminal one. Errors: "remote workspace adapter session id
  // required", "invalid remote workspace adapter session id", "remote
  // workspace adapter session control reason too long" (over 512 bytes),
  // "unsupported remote workspace adapter session control action", "remote
  // workspace adapter session not found".
  Result<RemoteWorkspaceAdapterSessionControlResult> ControlAdapterSession(
      std::string_view action, std::string_view adapterSessionID, std::string_view reason,
      const Time& now) override;

  // Live sessions (and terminal records when asked) by id, each list capped
  // at `limit` (50 when below 1, at most 200).
  RemoteWorkspaceAdapterSessionSnapshot SnapshotAdapterSessions(bool includeTerminal,
                                                                std::int64_t limit,
                                                                const Time& now) override;

  // Events after `afterSequence` (at most `limit`: 50 when below 1, at most
  // 200); a draining read removes the returned ones. Errors: "invalid remote
  // workspace adapter session id", "invalid remote workspace adapter session
  // mailbox after sequence", "remote workspace adapter session mailbox after
  // sequence cannot drain", "remote workspace adapter session not found".
  Result<RemoteWorkspaceAdapterMailboxSnapshot> ReadAdapterSessionMailbox(
      std::string_view adapterSessionID, bool drain, std::int64_t limit, std::int64_t afterSequence,
      const Time& now) override;

  // Counts one finished read in the sink and, when it still lives, the session.
  void RecordAdapterSessionMailboxRead(const RemoteWorkspaceAdapterMailboxSnapshot& s,
                                       const Time& now) override;

  // Records the read under `consumerID`. Errors: "invalid remote workspace
  // adapter mailbox consumer", "invalid remote workspace adapter mailbox ack
  // sequence", "remote workspace adapter session not found".
  Result<RemoteWorkspaceAdapterMailboxSnapshot> RecordAdapterSessionMailboxConsumerRead(
      const RemoteWorkspaceAdapterMailboxSnapshot& s, std::string_view consumerID,
      std::int64_t ackSequence, bool reset, const Time& now) override;

  // Rows by consumer id (limit 50 when below 1, at most 32). Errors: "invalid
  // remote workspace adapter session id", "remote workspace adapter session
  // not found".
  Result<RemoteWorkspaceAdapterMailboxConsumerSnapshot> SnapshotAdapterSessionMailboxConsumers(
      std::string_view adapterSessionID, std::int64_t limit, const Time& now) override;

  // The consumer's "ack" or "checkpoint" cursor; read-only. Errors: invalid
  // session id, invalid consumer, "invalid remote workspace adapter mailbox
  // resume cursor", session not found, "remote workspace adapter mailbox
  // consumer not found".
  Result<std::int64_t> ResolveAdapterSessionMailboxConsumerResume(std::string_view adapterSessionID,
                                                                  std::string_view consumerID,
                                                                  std::string_view resumeFrom,
                                                                  const Time& now) override;

  // Whether the consumer's cursor ("checkpoint" when blank) can resume from
  // the retained events; counts itself and is kept as the last preflight.
  // Errors as ResolveAdapterSessionMailboxConsumerResume.
  Result<RemoteWorkspaceAdapterMailboxPreflightSnapshot>
  PreflightAdapterSessionMailboxConsumerResume(std::string_view adapterSessionID,
                                               std::string_view consumerID,
                                               std::string_view resumeFrom, std::int64_t limit,
                                               const Time& now) override;

  // The sink report ("remote_workspace_adapter_sink_report"), with the
  // adapter runtime readiness record; a fresh object sharing nothing.
  json::Object Report(const Time& now);

 private:
  using ActivityKey = std::pair<Time, std::string>;

  Time resolveNow(const Time& now) const;
  // Each called with mu_ held.
  remoteWorkspaceAdapterProbeSession* ensureSessionLocked(
      const RemoteWorkspaceFrameBatchDelivery& delivery, const Time& now);
  // `event` comes from preparedMailboxEvent; only its sequence is set here.
  void enqueueAdapterMailboxEventLocked(remoteWorkspaceAdapterProbeSession& session,
                                        RemoteWorkspaceAdapterMailboxEvent event, const Time& now);
  void expireIdleSessionsLocked(const Time& now);
  void touchLocked(remoteWorkspaceAdapterProbeSession& session, const Time& now);
  void removeSessionLocked(const std::string& id);
  void storeTerminalLocked(const std::string& id, remoteWorkspaceAdapterProbeTerminalSession t);
  void countRefusedBatchLocked(const RemoteWorkspaceFrameBatchDelivery& delivery,
                               std::int64_t capacity, std::string_view reason, const Time& now);
  remoteWorkspaceAdapterProbeSession* findLocked(std::string_view id);
  void recordAdapterSessionMailboxPreflightLocked(
      remoteWorkspaceAdapterProbeSession& session, const Time& now,
      const RemoteWorkspaceAdapterMailboxPreflightSnapshot& snapshot);
  json::Object remoteWorkspaceAdapterRuntimeReadinessLocked(
      const remoteWorkspaceAdapterProbeSession* session, const Time& now) const;
  std::int64_t countMailboxConsumersLocked() const;
  // Records a rejected batch; takes mu_.
  void recordBackpressure(const RemoteWorkspaceFrameBatchDelivery& delivery, std::int64_t capacity,
                          std::string_view reason);

  RemoteWorkspaceClock clock_;
  const std::int64_t queueCapacity_ = DefaultRemoteWorkspaceFrameProbeSinkQueueCapacity;
  const std::chrono::nanoseconds sessionTTL_ = DefaultRemoteWorkspaceFrameProbeSinkSessionTTL;

  std::mutex mu_;
  std::int64_t sequence_ = 0;
  std::map<std::string, remoteWorkspaceAdapterProbeSession, std::less<>> sessions_;
  std::set<ActivityKey> byActivity_;  // live sessions, least recently active first
  std::map<std::string, remoteWorkspaceAdapterProbeTerminalSession> terminalSessions_;
  std::set<ActivityKey> terminalByTime_;  // oldest control first, then smaller id
  std::int64_t sessionCreatedTotal_ = 0, sessionBoundTotal_ = 0, sessionBackpressureTotal_ = 0;
  std::int64_t sessionExpiredTotal_ = 0, sessionClosedTotal_ = 0, sessionResetTotal_ = 0;
  std::int64_t sessionControlTotal_ = 0;
  std::int64_t mailboxEventSequence_ = 0;
  std::int64_t mailboxEnqueuedTotal_ = 0, mailboxDrainedTotal_ = 0, mailboxDroppedTotal_ = 0;
  std::int64_t mailboxReadTotal_ = 0, mailboxWaitTotal_ = 0, mailboxWaitTimeoutTotal_ = 0;
  std::int64_t mailboxEmptyReadTotal_ = 0, mailboxResumeReadTotal_ = 0;
  std::int64_t mailboxAfterSequenceReadTotal_ = 0, mailboxReturnedTotal_ = 0;
  std::int64_t mailboxSkippedTotal_ = 0;
  std::int64_t mailboxPreflightTotal_ = 0, mailboxPreflightAckTotal_ = 0;
  std::int64_t mailboxPreflightCheckpointTotal_ = 0;
  std::int64_t mailboxConsumerReadTotal_ = 0, mailboxConsumerAckTotal_ = 0;
  std::int64_t mailboxConsumerResetTotal_ = 0, mailboxConsumerEvictedTotal_ = 0;
  std::string lastMailboxReadAt_, lastMailboxAdapterSessionID_;
  std::int64_t lastMailboxWaitMs_ = 0;
  bool lastMailboxWaited_ = false, lastMailboxWaitTimeout_ = false, lastMailboxEmpty_ = false;
  std::string lastMailboxResumeFrom_;
  std::int64_t lastMailboxResumeSequence_ = 0;
  std::string lastMailboxResumeConsumerID_;
  std::int64_t lastMailboxAfterSequence_ = 0, lastMailboxSkippedCount_ = 0;
  std::int64_t lastMailboxReturnedCount_ = 0;
  std::string lastMailboxPreflightAt_, lastMailboxPreflightAdapterSessionID_;
  RemoteWorkspaceAdapterMailboxPreflightSnapshot lastMailboxPreflight_;
  std::string lastMailboxConsumerID_, lastMailboxConsumerAdapterSessionID_;
  std::string lastMailboxConsumerReadAt_, lastMailboxConsumerAckAt_;
  std::int64_t lastMailboxConsumerCheckpoint_ = 0, lastMailboxConsumerAck_ = 0;
  std::int64_t acceptedFramesTotal_ = 0, droppedFramesTotal_ = 0, ackedFramesTotal_ = 0;
  std::int64_t backpressureCount_ = 0;
  std::string lastBackpressureAt_, lastBackpressureReason_;
  std::int64_t lastRejectedFrameCount_ = 0;
  std::string lastRejectedAdapterSessionID_, lastRejectedChannelClass_;
  std::string lastRejectedAdapterContractID_;
  std::int64_t lastRejectedQueueCapacity_ = 0, lastRejectedQueueDepth_ = 0;
  std::optional<RemoteWorkspaceAdapterSessionControlResult> lastControl_;
  std::optional<RemoteWorkspaceFrameBatchDeliveryReceipt> last_;
};

// The sink the mesh assembly creates once per process (only with the mesh
// runtime on) and keeps across configuration refreshes.
std::shared_ptr<RemoteWorkspaceFrameProbeSink> NewRemoteWorkspaceFrameProbeSink(
    RemoteWorkspaceClock clock = {});

// "qim-rw-adapter-session-" and 24 of 0-9a-f after trimming.
bool isValidRemoteWorkspaceAdapterSessionID(std::string_view id);
// 1 to 64 of A-Z a-z 0-9 . _ : - after trimming.
bool isValidRemoteWorkspaceAdapterMailboxConsumerID(std::string_view id);
// "reset" -> "reset", "expire" -> "expired", anything else -> "closed".
std::string actionToAdapterSessionState(std::string_view action);
// Events whose sequence is above `sequence`.
std::int64_t countMailboxEventsAfterSequence(
    const std::deque<RemoteWorkspaceAdapterMailboxEvent>& events, std::int64_t sequence);
// Adds one under the trimmed key; a blank key or no map counts nothing.
void incrementStringInt64Map(std::map<std::string, std::int64_t>* counts, std::string_view key);
// The live session as the session list shows it.
RemoteWorkspaceAdapterSessionView remoteWorkspaceAdapterSessionView(
    const remoteWorkspaceAdapterProbeSession& s);
// The remediation steps for a preflight's operator status and hints, and
// their summary.
std::vector<json::Object> remoteWorkspacePreflightRemediationChecklist(
    std::string_view operatorStatus, const std::vector<std::string>& actionHints);
json::Object remoteWorkspacePreflightRemediationChecklistSummary(
    const std::vector<json::Object>& checklist);
// How a session's preflights have gone, from its count maps.
std::string remoteWorkspacePreflightAttentionStatus(
    const std::map<std::string, std::int64_t>& statusCounts,
    const std::map<std::string, std::int64_t>& severityCounts);
std::string remoteWorkspacePreflightAttentionReason(
    std::string_view status, const std::map<std::string, std::int64_t>& statusCounts,
    const std::map<std::string, std::int64_t>& severityCounts);

}  // namespace qim::mesh
