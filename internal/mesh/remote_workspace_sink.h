// The hand-off from the remote-workspace service-channel ingress to the
// node's remote-workspace adapter sink, which keeps adapter sessions and
// their mailboxes.
//
// The ingress validates a frame-batch probe and hands one
// RemoteWorkspaceFrameBatchDelivery to AcceptRemoteWorkspaceFrameBatchProbe;
// the sink's receipt goes back to the client unchanged under
// "adapter_delivery". A sink error (its admission checks, or "remote
// workspace adapter sink backpressure" when a frame beyond its queue is not
// droppable) is answered 503 with the error's text.
//
// The adapter-session API is served only for a sink that offers
// RemoteWorkspaceFrameSinkSessionControl (found by dynamic_cast); other
// sinks get 503 "remote workspace adapter session control unavailable".
//
// Thread-safety: a sink is called from many request threads at once and
// guards its own state.
#pragma once

#include <cstdint>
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

}  // namespace qim::mesh
