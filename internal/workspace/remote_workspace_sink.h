// The hand-off from the remote-workspace service-channel ingress to the
// node's remote-workspace adapter sink, which keeps adapter sessions and
// their mailboxes, and the records and interfaces of that sink.
//
// The ingress validates a frame-batch probe and hands one
// RemoteWorkspaceFrameBatchDelivery to AcceptRemoteWorkspaceFrameBatchProbe;
// the sink's receipt goes back to the client unchanged under
// "adapter_delivery". A sink error (its admission checks, or "remote
// workspace adapter sink backpressure" when a frame beyond its queue is not
// droppable) is answered 503 with the error's text.
//
// The adapter-session API asks the sink for each optional extension below
// (found by dynamic_cast) when it needs it; a sink without the extension gets
// that route's 503 "... unavailable" answer.
//
// Thread-safety: a sink is called from many request threads at once and
// guards its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// One frame a client would send.
struct RemoteWorkspaceFrameProbeRecord {
  std::string Channel = {};          // "channel"
  std::string Direction = {};        // "direction"
  std::string PayloadEncoding = {};  // "payload_encoding", omitted when empty
  std::int64_t PayloadLength = 0;    // "payload_length", omitted when 0
  bool Droppable = false;            // "droppable", omitted when false

  bool operator==(const RemoteWorkspaceFrameProbeRecord&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceFrameProbeRecord& f);
Status read_json(const json::Value& v, RemoteWorkspaceFrameProbeRecord& f, const json::Scope& at);

// What the ingress hands the sink for one accepted probe.
struct RemoteWorkspaceFrameBatchDelivery {
  std::string ClusterID = {};          // "cluster_id"
  std::string ChannelID = {};          // "channel_id"
  std::string ResourceID = {};         // "resource_id"
  std::string AdapterSessionID = {};   // "adapter_session_id", omitted when empty
  std::string ServiceClass = {};       // "service_class": "remote_workspace"
  std::string ChannelClass = {};       // "channel_class"
  std::string AdapterContractID = {};  // "adapter_contract_id", omitted when empty
  std::vector<RemoteWorkspaceFrameProbeRecord> Frames = {};  // "frames"
  std::string AcceptedBy = {};                               // "accepted_by", omitted when empty
  std::string PreferredRouteID = {};  // "preferred_route_id", omitted when empty

  bool operator==(const RemoteWorkspaceFrameBatchDelivery&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceFrameBatchDelivery& d);

// The sink's answer to one accepted batch. Times are RFC 3339 texts in UTC.
struct RemoteWorkspaceFrameBatchDeliveryReceipt {
  std::string SchemaVersion = {};      // "schema_version"
  std::string Sink = {};               // "sink"
  bool Accepted = false;               // "accepted"
  bool ProbeOnly = false;              // "probe_only"
  std::string ClusterID = {};          // "cluster_id", omitted when empty
  std::string ChannelID = {};          // "channel_id", omitted when empty
  std::string ResourceID = {};         // "resource_id", omitted when empty
  std::string ServiceClass = {};       // "service_class"
  std::string ChannelClass = {};       // "channel_class"
  std::string AdapterContractID = {};  // "adapter_contract_id", omitted when empty
  std::string AdapterSessionID = {};   // "adapter_session_id", omitted when empty
  std::string AdapterRuntimeID = {};   // "adapter_runtime_id", omitted when empty
  std::string SessionState = {};       // "session_state", omitted when empty
  std::string SessionCreatedAt = {};   // "session_created_at", omitted when empty
  std::string SessionBoundAt = {};     // "session_bound_at", omitted when empty
  std::string SessionLastActive = {};  // "session_last_activity_at", omitted when empty
  std::string SessionLifecycle = {};   // "session_lifecycle_state", omitted when empty
  std::int64_t SessionDeliveries = 0;  // "session_delivery_count", omitted when 0
  std::int64_t SessionPressure = 0;    // "session_backpressure_count", omitted when 0
  std::int64_t MailboxDepth = 0;       // "mailbox_depth", omitted when 0
  std::int64_t MailboxEnqueued = 0;    // "mailbox_enqueued_total", omitted when 0
  std::int64_t FrameCount = 0;         // "frame_count"
  std::int64_t QueueCapacity = 0;      // "queue_capacity"
  std::int64_t QueueDepth = 0;         // "queue_depth"
  std::int64_t AcceptedFrames = 0;     // "accepted_frames"
  std::int64_t DroppedFrames = 0;      // "dropped_frames"
  std::int64_t AckedFrames = 0;        // "acked_frames"
  bool Backpressure = false;           // "backpressure"
  std::string DropPolicy = {};         // "drop_policy", omitted when empty
  std::int64_t DeliverySequence = 0;   // "delivery_sequence"
  std::string DeliveredAt = {};        // "delivered_at"

  bool operator==(const RemoteWorkspaceFrameBatchDeliveryReceipt&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceFrameBatchDeliveryReceipt& r);

// The node's frame-batch probe sink.
class RemoteWorkspaceFrameSink {
 public:
  virtual ~RemoteWorkspaceFrameSink() = default;
  // Admits one batch; on error the receipt is not used. May be called from
  // many threads at once.
  virtual Result<RemoteWorkspaceFrameBatchDeliveryReceipt> AcceptRemoteWorkspaceFrameBatchProbe(
      const Context& ctx, const RemoteWorkspaceFrameBatchDelivery& delivery) = 0;
};

// The answer to one session control.
struct RemoteWorkspaceAdapterSessionControlResult {
  std::string SchemaVersion = {};     // "schema_version"
  std::string AdapterRuntimeID = {};  // "adapter_runtime_id"
  std::string AdapterSessionID = {};  // "adapter_session_id"
  std::string Action = {};            // "action"
  bool Accepted = false;              // "accepted"
  std::string PreviousState = {};     // "previous_state", omitted when empty
  std::string SessionState = {};      // "session_state"
  std::string Reason = {};            // "reason", omitted when empty
  std::string ControlledAt = {};      // "controlled_at"
  std::int64_t ActiveSessions = 0;    // "active_session_count"

  bool operator==(const RemoteWorkspaceAdapterSessionControlResult&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterSessionControlResult& r);

// Optional extension, found by dynamic_cast: ends a live adapter session
// ("close", "reset", "expire") or acknowledges a terminal one. An error is
// answered 400 with its text.
class RemoteWorkspaceFrameSinkSessionControl {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionControl() = default;
  virtual Result<RemoteWorkspaceAdapterSessionControlResult> ControlAdapterSession(
      std::string_view action, std::string_view adapterSessionID, std::string_view reason,
      const Time& now) = 0;
};

// One mailbox event. Times are RFC 3339 texts in UTC.
struct RemoteWorkspaceAdapterMailboxEvent {
  std::string SchemaVersion = {};     // "schema_version"
  std::int64_t Sequence = 0;          // "sequence": sink-wide, first event 1
  std::string AdapterRuntimeID = {};  // "adapter_runtime_id"
  std::string AdapterSessionID = {};  // "adapter_session_id"
  std::string Event = {};             // "event"
  std::string ChannelID = {};         // "channel_id", omitted when empty
  std::string ResourceID = {};        // "resource_id", omitted when empty
  std::string RouteID = {};           // "route_id", omitted when empty
  std::string ChannelClass = {};      // "channel_class", omitted when empty
  std::int64_t FrameCount = 0;        // "frame_count", omitted when 0
  std::int64_t AcceptedFrames = 0;    // "accepted_frames", omitted when 0
  std::int64_t DroppedFrames = 0;     // "dropped_frames", omitted when 0
  std::int64_t AckedFrames = 0;       // "acked_frames", omitted when 0
  bool Backpressure = false;          // "backpressure", omitted when false
  std::string Reason = {};            // "reason", omitted when empty
  std::string CreatedAt = {};         // "created_at"

  // The sink's compact JSON text of this event, made once when it is
  // appended and written in place of the fields by compact HTML-escaping
  // writers (a caller that edits a copy resets it).
  std::shared_ptr<const std::string> EncodedJSON = {};

  // Compares the fields; the cached text is not compared.
  bool operator==(const RemoteWorkspaceAdapterMailboxEvent& o) const;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxEvent& e);
// The event's fields as write_json writes them with a compact HTML-escaping writer.
std::string encodeRemoteWorkspaceAdapterMailboxEvent(const RemoteWorkspaceAdapterMailboxEvent& e);

// A session ended by control, as the session list shows it.
struct RemoteWorkspaceAdapterTerminalSession {
  std::string AdapterSessionID = {};  // "adapter_session_id"
  std::string SessionState = {};      // "session_state": "closed", "reset" or "expired"
  std::string ControlledAt = {};      // "controlled_at"
  std::string Reason = {};            // "reason", omitted when empty

  bool operator==(const RemoteWorkspaceAdapterTerminalSession&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterTerminalSession& t);

// One live session in the session list. Times are texts; those marked
// "omitted" are left out while unset.
struct RemoteWorkspaceAdapterSessionView {
  std::string AdapterSessionID = {};           // "adapter_session_id"
  std::string SessionState = {};               // "session_state"
  std::string CreatedAt = {};                  // "created_at"
  std::string BoundAt = {};                    // "bound_at", omitted
  std::string LastActivityAt = {};             // "last_activity_at"
  std::string LastBackpressureAt = {};         // "last_backpressure_at", omitted
  std::string LastBackpressureReason = {};     // "last_backpressure_reason", omitted
  std::int64_t DeliveryCount = 0;              // "delivery_count"
  std::int64_t BackpressureCount = 0;          // "backpressure_count"
  std::int64_t AcceptedFrames = 0;             // "accepted_frames"
  std::int64_t DroppedFrames = 0;              // "dropped_frames"
  std::int64_t AckedFrames = 0;                // "acked_frames"
  std::int64_t MailboxCapacity = 0;            // "mailbox_capacity"
  std::int64_t MailboxDepth = 0;               // "mailbox_depth"
  std::int64_t MailboxEnqueued = 0;            // "mailbox_enqueued_total"
  std::int64_t MailboxDrained = 0;             // "mailbox_drained_total"
  std::int64_t MailboxDropped = 0;             // "mailbox_dropped_total"
  std::int64_t MailboxRead = 0;                // "mailbox_read_total"
  std::int64_t MailboxWait = 0;                // "mailbox_wait_total"
  std::int64_t MailboxWaitTimeout = 0;         // "mailbox_wait_timeout_total"
  std::int64_t MailboxEmptyRead = 0;           // "mailbox_empty_read_total"
  std::int64_t MailboxResumeRead = 0;          // "mailbox_resume_read_total"
  std::int64_t MailboxAfterSequenceRead = 0;   // "mailbox_after_sequence_read_total"
  std::int64_t MailboxReturnedTotal = 0;       // "mailbox_returned_total"
  std::int64_t MailboxSkippedTotal = 0;        // "mailbox_skipped_total"
  std::int64_t MailboxConsumerCount = 0;       // "mailbox_consumer_count"
  std::int64_t MailboxConsumerRead = 0;        // "mailbox_consumer_read_total"
  std::int64_t MailboxConsumerAck = 0;         // "mailbox_consumer_ack_total"
  std::int64_t MailboxConsumerReset = 0;       // "mailbox_consumer_reset_total"
  std::int64_t MailboxConsumerEvicted = 0;     // "mailbox_consumer_evicted_total"
  std::string LastMailboxConsumerID = {};      // "last_mailbox_consumer_id", omitted
  std::string LastMailboxConsumerReadAt = {};  // "last_mailbox_consumer_read_at", omitted
  std::string LastMailboxConsumerAckAt = {};   // "last_mailbox_consumer_ack_at", omitted
  std::int64_t LastMailboxConsumerCheckpoint =
      0;                                    // "last_mailbox_consumer_checkpoint_sequence", omitted
  std::int64_t LastMailboxConsumerAck = 0;  // "last_mailbox_consumer_ack_sequence", omitted
  std::string LastMailboxReadAt = {};       // "last_mailbox_read_at", omitted
  std::int64_t LastMailboxWaitMs = 0;       // "last_mailbox_wait_ms", omitted
  bool LastMailboxWaited = false;           // "last_mailbox_waited", omitted
  bool LastMailboxWaitTimeout = false;      // "last_mailbox_wait_timeout", omitted
  bool LastMailboxEmpty = false;            // "last_mailbox_empty", omitted
  std::string LastMailboxResumeFrom = {};   // "last_mailbox_resume_from", omitted
  std::int64_t LastMailboxResumeSequence = 0;    // "last_mailbox_resume_sequence", omitted
  std::string LastMailboxResumeConsumerID = {};  // "last_mailbox_resume_consumer_id", omitted
  std::int64_t LastMailboxAfterSequence = 0;     // "last_mailbox_after_sequence", omitted
  std::int64_t LastMailboxSkippedCount = 0;      // "last_mailbox_skipped_count"
  std::int64_t LastMailboxReturnedCount = 0;     // "last_mailbox_returned_count"
  std::string ChannelID = {};                    // "channel_id", omitted
  std::string ResourceID = {};                   // "resource_id", omitted
  std::string RouteID = {};                      // "route_id", omitted

  bool operator==(const RemoteWorkspaceAdapterSessionView&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterSessionView& v);

// The session list.
struct RemoteWorkspaceAdapterSessionSnapshot {
  std::string SchemaVersion = {};         // "schema_version"
  std::string AdapterRuntimeID = {};      // "adapter_runtime_id"
  std::string ObservedAt = {};            // "observed_at"
  std::int64_t ActiveSessionCount = 0;    // "active_session_count": all live sessions
  std::int64_t TerminalSessionCount = 0;  // "terminal_session_count": all terminal records
  // "sessions": by id ascending; null when there is no live session.
  std::optional<std::vector<RemoteWorkspaceAdapterSessionView>> Sessions = {};
  // "terminal_sessions", omitted when empty; only when asked for.
  std::vector<RemoteWorkspaceAdapterTerminalSession> TerminalSessions = {};

  bool operator==(const RemoteWorkspaceAdapterSessionSnapshot&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterSessionSnapshot& s);

// The answer of a mailbox read; the route and the consumer recorder fill
// their fields after the sink's read.
struct RemoteWorkspaceAdapterMailboxSnapshot {
  std::string SchemaVersion = {};               // "schema_version"
  std::string AdapterRuntimeID = {};            // "adapter_runtime_id"
  std::string AdapterSessionID = {};            // "adapter_session_id"
  std::string ObservedAt = {};                  // "observed_at"
  bool Drained = false;                         // "drained"
  bool Empty = false;                           // "empty"
  bool Waited = false;                          // "waited", omitted when false
  bool WaitTimeout = false;                     // "wait_timeout", omitted when false
  std::int64_t WaitMs = 0;                      // "wait_ms", omitted when 0
  std::int64_t MailboxCapacity = 0;             // "mailbox_capacity"
  std::int64_t MailboxDepth = 0;                // "mailbox_depth": before this read
  std::int64_t DepthAfter = 0;                  // "depth_after"
  std::int64_t EnqueuedTotal = 0;               // "enqueued_total"
  std::int64_t DrainedTotal = 0;                // "drained_total"
  std::int64_t DroppedTotal = 0;                // "dropped_total"
  std::int64_t AfterSequence = 0;               // "after_sequence", omitted when 0
  std::string ResumeFrom = {};                  // "resume_from", omitted when empty
  std::int64_t ResumeSequence = 0;              // "resume_sequence"
  std::int64_t SkippedCount = 0;                // "skipped_count"
  std::int64_t ReturnedCount = 0;               // "returned_count"
  std::string ConsumerID = {};                  // "consumer_id", omitted when empty
  std::int64_t ConsumerReadTotal = 0;           // "consumer_read_total"
  std::int64_t ConsumerAckTotal = 0;            // "consumer_ack_total"
  std::int64_t ConsumerResetTotal = 0;          // "consumer_reset_total"
  std::int64_t ConsumerEvictedTotal = 0;        // "consumer_evicted_total"
  std::int64_t ConsumerCheckpointSequence = 0;  // "consumer_checkpoint_sequence"
  std::int64_t ConsumerAckSequence = 0;         // "consumer_ack_sequence"
  std::int64_t ConsumerLagCount = 0;            // "consumer_lag_count"
  std::int64_t ConsumerCount = 0;               // "consumer_count"
  std::int64_t ConsumerCapacity = 0;            // "consumer_capacity"
  bool ConsumerCreated = false;                 // "consumer_created", omitted when false
  bool ConsumerReset = false;                   // "consumer_reset", omitted when false
  bool ConsumerEvicted = false;                 // "consumer_evicted", omitted when false
  std::string ConsumerCreatedAt = {};           // "consumer_created_at", omitted when empty
  std::string ConsumerLastReadAt = {};          // "consumer_last_read_at", omitted when empty
  std::string ConsumerLastAckAt = {};           // "consumer_last_ack_at", omitted when empty
  // "events": oldest first; null when none is returned.
  std::optional<std::vector<RemoteWorkspaceAdapterMailboxEvent>> Events = {};

  bool operator==(const RemoteWorkspaceAdapterMailboxSnapshot&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxSnapshot& s);

// One row of the consumer list.
struct RemoteWorkspaceAdapterMailboxConsumer {
  std::string ConsumerID = {};          // "consumer_id"
  std::string CreatedAt = {};           // "created_at", omitted when empty
  std::int64_t ReadTotal = 0;           // "consumer_read_total"
  std::int64_t AckTotal = 0;            // "consumer_ack_total"
  std::int64_t CheckpointSequence = 0;  // "consumer_checkpoint_sequence"
  std::int64_t AckSequence = 0;         // "consumer_ack_sequence"
  std::int64_t LagCount = 0;            // "consumer_lag_count"
  std::string LastReadAt = {};          // "last_read_at", omitted when empty
  std::string LastAckAt = {};           // "last_ack_at", omitted when empty

  bool operator==(const RemoteWorkspaceAdapterMailboxConsumer&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxConsumer& c);

// The consumer list of one session.
struct RemoteWorkspaceAdapterMailboxConsumerSnapshot {
  std::string SchemaVersion = {};         // "schema_version"
  std::string AdapterRuntimeID = {};      // "adapter_runtime_id"
  std::string AdapterSessionID = {};      // "adapter_session_id"
  std::string ObservedAt = {};            // "observed_at"
  std::int64_t ConsumerCapacity = 0;      // "consumer_capacity"
  std::int64_t ConsumerCount = 0;         // "consumer_count": not limited
  std::int64_t ConsumerReadTotal = 0;     // "consumer_read_total"
  std::int64_t ConsumerAckTotal = 0;      // "consumer_ack_total"
  std::int64_t ConsumerResetTotal = 0;    // "consumer_reset_total"
  std::int64_t ConsumerEvictedTotal = 0;  // "consumer_evicted_total"
  std::int64_t MailboxDepth = 0;          // "mailbox_depth"
  std::int64_t MailboxEnqueued = 0;       // "mailbox_enqueued_total"
  std::int64_t MailboxDrained = 0;        // "mailbox_drained_total"
  std::int64_t MailboxDropped = 0;        // "mailbox_dropped_total"
  // "consumers": by id ascending; null when the session has none.
  std::optional<std::vector<RemoteWorkspaceAdapterMailboxConsumer>> Consumers = {};

  bool operator==(const RemoteWorkspaceAdapterMailboxConsumerSnapshot&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxConsumerSnapshot& s);

// A read-only diagnosis of a consumer's resume.
struct RemoteWorkspaceAdapterMailboxPreflightSnapshot {
  std::string SchemaVersion = {};               // "schema_version"
  std::string AdapterRuntimeID = {};            // "adapter_runtime_id"
  std::string AdapterSessionID = {};            // "adapter_session_id"
  std::string ObservedAt = {};                  // "observed_at"
  bool ReadOnly = false;                        // "read_only"
  std::string ConsumerID = {};                  // "consumer_id"
  std::string ResumeFrom = {};                  // "resume_from"
  std::int64_t ResumeSequence = 0;              // "resume_sequence"
  std::int64_t AfterSequence = 0;               // "after_sequence"
  std::int64_t Limit = 0;                       // "limit"
  std::int64_t MailboxDepth = 0;                // "mailbox_depth"
  std::int64_t MailboxEnqueued = 0;             // "mailbox_enqueued_total"
  std::int64_t MailboxDropped = 0;              // "mailbox_dropped_total"
  std::int64_t MailboxReadTotal = 0;            // "mailbox_read_total"
  std::int64_t ConsumerReadTotal = 0;           // "consumer_read_total"
  std::int64_t ConsumerAckTotal = 0;            // "consumer_ack_total"
  std::int64_t ConsumerCheckpointSequence = 0;  // "consumer_checkpoint_sequence"
  std::int64_t ConsumerAckSequence = 0;         // "consumer_ack_sequence"
  std::int64_t ConsumerLagCount = 0;            // "consumer_lag_count"
  std::int64_t ExpectedAvailableCount = 0;      // "expected_available_count"
  std::int64_t ExpectedReturnedCount = 0;       // "expected_returned_count"
  std::int64_t ExpectedSkippedCount = 0;        // "expected_skipped_count"
  std::int64_t FirstExpectedSequence = 0;       // "first_expected_sequence", omitted when 0
  std::int64_t LastExpectedSequence = 0;        // "last_expected_sequence", omitted when 0
  std::int64_t FirstRetainedSequence = 0;       // "first_retained_sequence", omitted when 0
  std::int64_t LastRetainedSequence = 0;        // "last_retained_sequence", omitted when 0
  std::string DiagnosticState = {};             // "diagnostic_state"
  bool StaleCursor = false;                     // "stale_cursor"
  std::int64_t MissingDroppedCount = 0;         // "missing_dropped_count"
  std::string RecommendedAction = {};           // "recommended_action"
  std::vector<std::string> ActionHints = {};    // "action_hints"
  std::string ActionReason = {};                // "action_reason"
  json::Object ActionContext = {};              // "action_context"
  std::string OperatorSummary = {};             // "operator_summary"
  std::string OperatorStatus = {};              // "operator_status"
  std::string OperatorSeverity = {};            // "operator_severity"
  json::Object OperatorSummaryFields = {};      // "operator_summary_fields"

  bool operator==(const RemoteWorkspaceAdapterMailboxPreflightSnapshot&) const = default;
};
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxPreflightSnapshot& s);

// Optional extension: the session list. Never fails.
class RemoteWorkspaceFrameSinkSessionSnapshot {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionSnapshot() = default;
  virtual RemoteWorkspaceAdapterSessionSnapshot SnapshotAdapterSessions(bool includeTerminal,
                                                                        std::int64_t limit,
                                                                        const Time& now) = 0;
};

// Optional extension: one read of a session's mailbox (events after a
// sequence, optionally draining them).
class RemoteWorkspaceFrameSinkSessionMailbox {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionMailbox() = default;
  virtual Result<RemoteWorkspaceAdapterMailboxSnapshot> ReadAdapterSessionMailbox(
      std::string_view adapterSessionID, bool drain, std::int64_t limit, std::int64_t afterSequence,
      const Time& now) = 0;
};

// Optional extension: counts one completed mailbox read.
class RemoteWorkspaceFrameSinkSessionMailboxTelemetry {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionMailboxTelemetry() = default;
  virtual void RecordAdapterSessionMailboxRead(const RemoteWorkspaceAdapterMailboxSnapshot& s,
                                               const Time& now) = 0;
};

// Optional extension: records a read under a named consumer and returns the
// snapshot with its consumer fields filled in.
class RemoteWorkspaceFrameSinkSessionMailboxConsumer {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionMailboxConsumer() = default;
  virtual Result<RemoteWorkspaceAdapterMailboxSnapshot> RecordAdapterSessionMailboxConsumerRead(
      const RemoteWorkspaceAdapterMailboxSnapshot& s, std::string_view consumerID,
      std::int64_t ackSequence, bool reset, const Time& now) = 0;
};

// Optional extension: a session's consumer list.
class RemoteWorkspaceFrameSinkSessionMailboxConsumerSnapshot {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionMailboxConsumerSnapshot() = default;
  virtual Result<RemoteWorkspaceAdapterMailboxConsumerSnapshot>
  SnapshotAdapterSessionMailboxConsumers(std::string_view adapterSessionID, std::int64_t limit,
                                         const Time& now) = 0;
};

// Optional extension: the cursor ("ack" or "checkpoint") a consumer resumes after.
class RemoteWorkspaceFrameSinkSessionMailboxConsumerResume {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionMailboxConsumerResume() = default;
  virtual Result<std::int64_t> ResolveAdapterSessionMailboxConsumerResume(
      std::string_view adapterSessionID, std::string_view consumerID, std::string_view resumeFrom,
      const Time& now) = 0;
};

// Optional extension: a read-only diagnosis of a consumer's resume.
class RemoteWorkspaceFrameSinkSessionMailboxPreflight {
 public:
  virtual ~RemoteWorkspaceFrameSinkSessionMailboxPreflight() = default;
  virtual Result<RemoteWorkspaceAdapterMailboxPreflightSnapshot>
  PreflightAdapterSessionMailboxConsumerResume(std::string_view adapterSessionID,
                                               std::string_view consumerID,
                                               std::string_view resumeFrom, std::int64_t limit,
                                               const Time& now) = 0;
};

}  // namespace qim::mesh
