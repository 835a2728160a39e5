// JSON of the probe sink's records.
#include <tuple>

#include "internal/meshproto/record_fields.h"
#include "internal/workspace/remote_workspace_sink.h"

namespace qim::mesh {

// One field list serves both directions: write_json hands the record to writeFields and read_json
// hands it to readFields, so a key changed here changes in both. A plain v(...) writes the key
// even for a zero or empty value, while omitempty leaves such a key out.
template <detail::RecordOf<RemoteWorkspaceFrameProbeRecord> R, class V>
static void fields(R& f, V& v) {
  v("channel", f.Channel);
  v("direction", f.Direction);
  v.omitempty("payload_encoding", f.PayloadEncoding);
  v.omitempty("payload_length", f.PayloadLength);
  v.omitempty("droppable", f.Droppable);
}

void write_json(json::Writer& w, const RemoteWorkspaceFrameProbeRecord& f) {
  detail::writeFields(w, f);
}
// Parsing goes through the same list as writing. The other records below have a writer but no
// reader here, so a renamed key affects incoming data for this record alone.
Status read_json(const json::Value& v, RemoteWorkspaceFrameProbeRecord& f, const json::Scope& at) {
  return detail::readFields(v, f, at, "RemoteWorkspaceFrameProbeRecord");
}

// The cluster, channel and resource ids and both class keys are written even when empty, so a
// reader can count on their presence. The session, contract, acceptor and route ids may be absent.
// The frames are nested records with their own field list.
template <detail::RecordOf<RemoteWorkspaceFrameBatchDelivery> R, class V>
static void fields(R& d, V& v) {
  v("cluster_id", d.ClusterID);
  v("channel_id", d.ChannelID);
  v("resource_id", d.ResourceID);
  v.omitempty("adapter_session_id", d.AdapterSessionID);
  v("service_class", d.ServiceClass);
  v("channel_class", d.ChannelClass);
  v.omitempty("adapter_contract_id", d.AdapterContractID);
  v("frames", d.Frames);
  v.omitempty("accepted_by", d.AcceptedBy);
  v.omitempty("preferred_route_id", d.PreferredRouteID);
}

void write_json(json::Writer& w, const RemoteWorkspaceFrameBatchDelivery& d) {
  detail::writeFields(w, d);
}

// The receipt of one batch; the sink's report embeds it whole as last_delivery. Several keys
// differ from their members, such as SessionLastActive for session_last_activity_at and
// SessionPressure for session_backpressure_count, so search for both when changing one.
template <detail::RecordOf<RemoteWorkspaceFrameBatchDeliveryReceipt> R, class V>
static void fields(R& r, V& v) {
  v("schema_version", r.SchemaVersion);
  v("sink", r.Sink);
  // Written without omitempty so that a refusal shows as an explicit false and not as a missing
  // key.
  v("accepted", r.Accepted);
  v("probe_only", r.ProbeOnly);
  v.omitempty("cluster_id", r.ClusterID);
  v.omitempty("channel_id", r.ChannelID);
  v.omitempty("resource_id", r.ResourceID);
  v("service_class", r.ServiceClass);
  v("channel_class", r.ChannelClass);
  v.omitempty("adapter_contract_id", r.AdapterContractID);
  v.omitempty("adapter_session_id", r.AdapterSessionID);
  v.omitempty("adapter_runtime_id", r.AdapterRuntimeID);
  v.omitempty("session_state", r.SessionState);
  v.omitempty("session_created_at", r.SessionCreatedAt);
  v.omitempty("session_bound_at", r.SessionBoundAt);
  v.omitempty("session_last_activity_at", r.SessionLastActive);
  v.omitempty("session_lifecycle_state", r.SessionLifecycle);
  v.omitempty("session_delivery_count", r.SessionDeliveries);
  v.omitempty("session_backpressure_count", r.SessionPressure);
  // A mailbox depth of 0 is left out, whereas queue_depth further down is written even at 0. A
  // reader has to take a missing mailbox_depth as zero.
  v.omitempty("mailbox_depth", r.MailboxDepth);
  v.omitempty("mailbox_enqueued_total", r.MailboxEnqueued);
  v("frame_count", r.FrameCount);
  v("queue_capacity", r.QueueCapacity);
  v("queue_depth", r.QueueDepth);
  v("accepted_frames", r.AcceptedFrames);
  v("dropped_frames", r.DroppedFrames);
  v("acked_frames", r.AckedFrames);
  v("backpressure", r.Backpressure);
  v.omitempty("drop_policy", r.DropPolicy);
  v("delivery_sequence", r.DeliverySequence);
  v("delivered_at", r.DeliveredAt);
}

void write_json(json::Writer& w, const RemoteWorkspaceFrameBatchDeliveryReceipt& r) {
  detail::writeFields(w, r);
}

// The outcome of a session control action, also embedded in the report as last_session_control.
// session_state is written unconditionally, but previous_state drops out when empty, so its
// absence means that no earlier state was recorded in the result.
template <detail::RecordOf<RemoteWorkspaceAdapterSessionControlResult> R, class V>
static void fields(R& r, V& v) {
  v("schema_version", r.SchemaVersion);
  v("adapter_runtime_id", r.AdapterRuntimeID);
  v("adapter_session_id", r.AdapterSessionID);
  v("action", r.Action);
  v("accepted", r.Accepted);
  v.omitempty("previous_state", r.PreviousState);
  v("session_state", r.SessionState);
  v.omitempty("reason", r.Reason);
  v("controlled_at", r.ControlledAt);
  // The member is ActiveSessions, but the key follows the active_session_count spelling used by
  // the session snapshot.
  v("active_session_count", r.ActiveSessions);
}

void write_json(json::Writer& w, const RemoteWorkspaceAdapterSessionControlResult& r) {
  detail::writeFields(w, r);
}

// These keys, their order and their omit rules are repeated by hand in
// encodeRemoteWorkspaceAdapterMailboxEvent, and the members again in operator==. A field added
// here has to be added in both places, or cached and freshly written events will differ.
template <detail::RecordOf<RemoteWorkspaceAdapterMailboxEvent> R, class V>
static void fields(R& e, V& v) {
  v("schema_version", e.SchemaVersion);
  v("sequence", e.Sequence);
  v("adapter_runtime_id", e.AdapterRuntimeID);
  v("adapter_session_id", e.AdapterSessionID);
  v("event", e.Event);
  v.omitempty("channel_id", e.ChannelID);
  v.omitempty("resource_id", e.ResourceID);
  v.omitempty("route_id", e.RouteID);
  v.omitempty("channel_class", e.ChannelClass);
  v.omitempty("frame_count", e.FrameCount);
  v.omitempty("accepted_frames", e.AcceptedFrames);
  v.omitempty("dropped_frames", e.DroppedFrames);
  v.omitempty("acked_frames", e.AckedFrames);
  v.omitempty("backpressure", e.Backpressure);
  v.omitempty("reason", e.Reason);
  v("created_at", e.CreatedAt);
}
// Writes an event from its cached text if there is one and the writer's settings match it;
// otherwise the field list is walked. A member changed after EncodedJSON was filled would show up
// on the second path but not on the first.
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxEvent& e) {
  // The cached text is compact and HTML-escaped, as replies are written.
  if (e.EncodedJSON && !e.EncodedJSON->empty() && w.escape_html() && !w.indented())
    return w.encoded(*e.EncodedJSON);
  detail::writeFields(w, e);
}

// Yields, for example, schema_version, then "sequence":7, then the ids and the event name, with an
// empty channel_id or a zero frame_count missing altogether. The order of the calls below is the
// order of the keys in the text.
std::string encodeRemoteWorkspaceAdapterMailboxEvent(const RemoteWorkspaceAdapterMailboxEvent& e) {
  // The same text the field list writes (compact, HTML-escaped), built
  // directly: every admission encodes one event.
  std::string out;
  // Sets aside room up front so that an event of ordinary size needs few or no regrowths. A longer
  // one still fits, since the string grows as needed.
  out.reserve(384);
  // Starts with a comma, so it can add any member but the first. The key goes in as it stands and
  // must need no escaping; the value passes through append_string, which adds the quotes and
  // escapes.
  auto text = [&](std::string_view key, std::string_view v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    json::append_string(out, v);
  };
  // The integer counterpart of text. omitZero plays the part of omitempty: a frame count of 0
  // disappears, while a sequence of 0 would still be written.
  auto number = [&](std::string_view key, std::int64_t v, bool omitZero) {
    if (omitZero && v == 0) return;
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
  };
  // Written by hand because both helpers begin with a comma, which would be invalid right after
  // the opening brace.
  out += "{\"schema_version\":";
  json::append_string(out, e.SchemaVersion);
  number("sequence", e.Sequence, false);
  text("adapter_runtime_id", e.AdapterRuntimeID, false);
  text("adapter_session_id", e.AdapterSessionID, false);
  text("event", e.Event, false);
  text("channel_id", e.ChannelID, true);
  text("resource_id", e.ResourceID, true);
  text("route_id", e.RouteID, true);
  text("channel_class", e.ChannelClass, true);
  number("frame_count", e.FrameCount, true);
  number("accepted_frames", e.AcceptedFrames, true);
  number("dropped_frames", e.DroppedFrames, true);
  number("acked_frames", e.AckedFrames, true);
  // Mirrors omitempty for a bool: false leaves no trace, so true is the one value that can appear.
  if (e.Backpressure) out += ",\"backpressure\":true";
  text("reason", e.Reason, true);
  text("created_at", e.CreatedAt, false);
  out += '}';
  return out;
}

// Compares the described event and leaves EncodedJSON out, so an event with cached text equals the
// same event without it.
bool RemoteWorkspaceAdapterMailboxEvent::operator==(
    const RemoteWorkspaceAdapterMailboxEvent& o) const {
  // Both sides go through one lambda, so the two member lists cannot drift apart. std::tie holds
  // references, so no strings are copied, and both events outlive the comparison.
  auto tie = [](const RemoteWorkspaceAdapterMailboxEvent& e) {
    return std::tie(e.SchemaVersion, e.Sequence, e.AdapterRuntimeID, e.AdapterSessionID, e.Event,
                    e.ChannelID, e.ResourceID, e.RouteID, e.ChannelClass, e.FrameCount,
                    e.AcceptedFrames, e.DroppedFrames, e.AckedFrames, e.Backpressure, e.Reason,
                    e.CreatedAt);
  };
  return tie(*this) == tie(o);
}

// One entry of terminal_sessions in the session snapshot. It keeps just the id, the final state,
// the time and the reason, since the counters of a live session are not carried over.
template <detail::RecordOf<RemoteWorkspaceAdapterTerminalSession> R, class V>
static void fields(R& t, V& v) {
  v("adapter_session_id", t.AdapterSessionID);
  v("session_state", t.SessionState);
  v("controlled_at", t.ControlledAt);
  v.omitempty("reason", t.Reason);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterTerminalSession& t) {
  detail::writeFields(w, t);
}

// One live session, filled by remoteWorkspaceAdapterSessionView. Identity, creation time, last
// activity and the running totals are written even when zero, so a fresh session shows its
// counters as 0. Events that may not have happened yet, such as binding or backpressure, are left
// out while their value is empty.
template <detail::RecordOf<RemoteWorkspaceAdapterSessionView> R, class V>
static void fields(R& s, V& v) {
  v("adapter_session_id", s.AdapterSessionID);
  v("session_state", s.SessionState);
  v("created_at", s.CreatedAt);
  v.omitempty("bound_at", s.BoundAt);
  v("last_activity_at", s.LastActivityAt);
  v.omitempty("last_backpressure_at", s.LastBackpressureAt);
  v.omitempty("last_backpressure_reason", s.LastBackpressureReason);
  v("delivery_count", s.DeliveryCount);
  v("backpressure_count", s.BackpressureCount);
  v("accepted_frames", s.AcceptedFrames);
  v("dropped_frames", s.DroppedFrames);
  v("acked_frames", s.AckedFrames);
  v("mailbox_capacity", s.MailboxCapacity);
  v("mailbox_depth", s.MailboxDepth);
  v("mailbox_enqueued_total", s.MailboxEnqueued);
  v("mailbox_drained_total", s.MailboxDrained);
  v("mailbox_dropped_total", s.MailboxDropped);
  v("mailbox_read_total", s.MailboxRead);
  v("mailbox_wait_total", s.MailboxWait);
  v("mailbox_wait_timeout_total", s.MailboxWaitTimeout);
  v("mailbox_empty_read_total", s.MailboxEmptyRead);
  v("mailbox_resume_read_total", s.MailboxResumeRead);
  v("mailbox_after_sequence_read_total", s.MailboxAfterSequenceRead);
  v("mailbox_returned_total", s.MailboxReturnedTotal);
  v("mailbox_skipped_total", s.MailboxSkippedTotal);
  v("mailbox_consumer_count", s.MailboxConsumerCount);
  v("mailbox_consumer_read_total", s.MailboxConsumerRead);
  v("mailbox_consumer_ack_total", s.MailboxConsumerAck);
  v("mailbox_consumer_reset_total", s.MailboxConsumerReset);
  v("mailbox_consumer_evicted_total", s.MailboxConsumerEvicted);
  v.omitempty("last_mailbox_consumer_id", s.LastMailboxConsumerID);
  v.omitempty("last_mailbox_consumer_read_at", s.LastMailboxConsumerReadAt);
  v.omitempty("last_mailbox_consumer_ack_at", s.LastMailboxConsumerAckAt);
  // The key gains a _sequence ending that the member lacks. A checkpoint of 0 is omitted, so a
  // missing key and a checkpoint of zero look the same to a reader.
  v.omitempty("last_mailbox_consumer_checkpoint_sequence", s.LastMailboxConsumerCheckpoint);
  v.omitempty("last_mailbox_consumer_ack_sequence", s.LastMailboxConsumerAck);
  v.omitempty("last_mailbox_read_at", s.LastMailboxReadAt);
  v.omitempty("last_mailbox_wait_ms", s.LastMailboxWaitMs);
  // These three flags appear just when true. A reader has to treat a missing flag as false, both
  // for a session that was never read and for a read that did not wait.
  v.omitempty("last_mailbox_waited", s.LastMailboxWaited);
  v.omitempty("last_mailbox_wait_timeout", s.LastMailboxWaitTimeout);
  v.omitempty("last_mailbox_empty", s.LastMailboxEmpty);
  v.omitempty("last_mailbox_resume_from", s.LastMailboxResumeFrom);
  v.omitempty("last_mailbox_resume_sequence", s.LastMailboxResumeSequence);
  v.omitempty("last_mailbox_resume_consumer_id", s.LastMailboxResumeConsumerID);
  v.omitempty("last_mailbox_after_sequence", s.LastMailboxAfterSequence);
  // Unlike the neighbouring last-read keys, the skipped and returned counts are written at 0 too,
  // so they are present even before the first mailbox read.
  v("last_mailbox_skipped_count", s.LastMailboxSkippedCount);
  v("last_mailbox_returned_count", s.LastMailboxReturnedCount);
  v.omitempty("channel_id", s.ChannelID);
  v.omitempty("resource_id", s.ResourceID);
  v.omitempty("route_id", s.RouteID);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterSessionView& s) {
  detail::writeFields(w, s);
}

// The two counts cover the whole maps, while the lists may be cut by the limit.
template <detail::RecordOf<RemoteWorkspaceAdapterSessionSnapshot> R, class V>
static void fields(R& s, V& v) {
  v("schema_version", s.SchemaVersion);
  v("adapter_runtime_id", s.AdapterRuntimeID);
  v("observed_at", s.ObservedAt);
  v("active_session_count", s.ActiveSessionCount);
  v("terminal_session_count", s.TerminalSessionCount);
  v("sessions", s.Sessions);
  // An empty terminal list is dropped, whether it was not asked for or there was nothing to list.
  // terminal_session_count tells the two cases apart.
  v.omitempty("terminal_sessions", s.TerminalSessions);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterSessionSnapshot& s) {
  detail::writeFields(w, s);
}

// The answer to a mailbox read. mailbox_depth is the depth before the read and depth_after the
// depth once drained events are gone: draining 3 of 10 gives 10 and 7.
template <detail::RecordOf<RemoteWorkspaceAdapterMailboxSnapshot> R, class V>
static void fields(R& s, V& v) {
  v("schema_version", s.SchemaVersion);
  v("adapter_runtime_id", s.AdapterRuntimeID);
  v("adapter_session_id", s.AdapterSessionID);
  v("observed_at", s.ObservedAt);
  v("drained", s.Drained);
  v("empty", s.Empty);
  v.omitempty("waited", s.Waited);
  v.omitempty("wait_timeout", s.WaitTimeout);
  v.omitempty("wait_ms", s.WaitMs);
  v("mailbox_capacity", s.MailboxCapacity);
  v("mailbox_depth", s.MailboxDepth);
  v("depth_after", s.DepthAfter);
  v("enqueued_total", s.EnqueuedTotal);
  v("drained_total", s.DrainedTotal);
  v("dropped_total", s.DroppedTotal);
  v.omitempty("after_sequence", s.AfterSequence);
  v.omitempty("resume_from", s.ResumeFrom);
  // Written even when resume_from is left out, so a resume_sequence of 0 alone does not show that
  // a resume took place.
  v("resume_sequence", s.ResumeSequence);
  v("skipped_count", s.SkippedCount);
  v("returned_count", s.ReturnedCount);
  v.omitempty("consumer_id", s.ConsumerID);
  // The consumer figures are written for a plain read as well. ReadAdapterSessionMailbox leaves
  // them at their defaults, and the absent consumer_id marks that case.
  v("consumer_read_total", s.ConsumerReadTotal);
  v("consumer_ack_total", s.ConsumerAckTotal);
  v("consumer_reset_total", s.ConsumerResetTotal);
  v("consumer_evicted_total", s.ConsumerEvictedTotal);
  v("consumer_checkpoint_sequence", s.ConsumerCheckpointSequence);
  v("consumer_ack_sequence", s.ConsumerAckSequence);
  v("consumer_lag_count", s.ConsumerLagCount);
  v("consumer_count", s.ConsumerCount);
  v("consumer_capacity", s.ConsumerCapacity);
  v.omitempty("consumer_created", s.ConsumerCreated);
  v.omitempty("consumer_reset", s.ConsumerReset);
  v.omitempty("consumer_evicted", s.ConsumerEvicted);
  v.omitempty("consumer_created_at", s.ConsumerCreatedAt);
  v.omitempty("consumer_last_read_at", s.ConsumerLastReadAt);
  v.omitempty("consumer_last_ack_at", s.ConsumerLastAckAt);
  // Not omitted, so the events key is there even when the read returned nothing.
  v("events", s.Events);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxSnapshot& s) {
  detail::writeFields(w, s);
}

// One consumer's cursor. The totals and sequences carry a consumer_ prefix in their keys that the
// members lack, but the times do not: ReadTotal becomes consumer_read_total while LastReadAt
// becomes plain last_read_at.
template <detail::RecordOf<RemoteWorkspaceAdapterMailboxConsumer> R, class V>
static void fields(R& c, V& v) {
  v("consumer_id", c.ConsumerID);
  v.omitempty("created_at", c.CreatedAt);
  v("consumer_read_total", c.ReadTotal);
  v("consumer_ack_total", c.AckTotal);
  v("consumer_checkpoint_sequence", c.CheckpointSequence);
  v("consumer_ack_sequence", c.AckSequence);
  v("consumer_lag_count", c.LagCount);
  v.omitempty("last_read_at", c.LastReadAt);
  v.omitempty("last_ack_at", c.LastAckAt);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxConsumer& c) {
  detail::writeFields(w, c);
}

// consumer_read_total and consumer_ack_total occur at this level and again inside the entries of
// consumers, so code that reads this record must keep the two levels apart.
template <detail::RecordOf<RemoteWorkspaceAdapterMailboxConsumerSnapshot> R, class V>
static void fields(R& s, V& v) {
  v("schema_version", s.SchemaVersion);
  v("adapter_runtime_id", s.AdapterRuntimeID);
  v("adapter_session_id", s.AdapterSessionID);
  v("observed_at", s.ObservedAt);
  v("consumer_capacity", s.ConsumerCapacity);
  v("consumer_count", s.ConsumerCount);
  v("consumer_read_total", s.ConsumerReadTotal);
  v("consumer_ack_total", s.ConsumerAckTotal);
  v("consumer_reset_total", s.ConsumerResetTotal);
  v("consumer_evicted_total", s.ConsumerEvictedTotal);
  v("mailbox_depth", s.MailboxDepth);
  v("mailbox_enqueued_total", s.MailboxEnqueued);
  v("mailbox_drained_total", s.MailboxDrained);
  v("mailbox_dropped_total", s.MailboxDropped);
  v("consumers", s.Consumers);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxConsumerSnapshot& s) {
  detail::writeFields(w, s);
}

// Nearly everything is written even when empty or zero, including the operator texts. The report
// does not reuse this list for its own copy: putLastPreflight there picks shorter keys, such as
// available_count for expected_available_count, so a key renamed here stays unchanged in the
// report.
template <detail::RecordOf<RemoteWorkspaceAdapterMailboxPreflightSnapshot> R, class V>
static void fields(R& s, V& v) {
  v("schema_version", s.SchemaVersion);
  v("adapter_runtime_id", s.AdapterRuntimeID);
  v("adapter_session_id", s.AdapterSessionID);
  v("observed_at", s.ObservedAt);
  v("read_only", s.ReadOnly);
  v("consumer_id", s.ConsumerID);
  v("resume_from", s.ResumeFrom);
  v("resume_sequence", s.ResumeSequence);
  v("after_sequence", s.AfterSequence);
  v("limit", s.Limit);
  v("mailbox_depth", s.MailboxDepth);
  v("mailbox_enqueued_total", s.MailboxEnqueued);
  v("mailbox_dropped_total", s.MailboxDropped);
  v("mailbox_read_total", s.MailboxReadTotal);
  v("consumer_read_total", s.ConsumerReadTotal);
  v("consumer_ack_total", s.ConsumerAckTotal);
  v("consumer_checkpoint_sequence", s.ConsumerCheckpointSequence);
  v("consumer_ack_sequence", s.ConsumerAckSequence);
  v("consumer_lag_count", s.ConsumerLagCount);
  v("expected_available_count", s.ExpectedAvailableCount);
  v("expected_returned_count", s.ExpectedReturnedCount);
  v("expected_skipped_count", s.ExpectedSkippedCount);
  // The four sequence bounds are the sole omitted keys of this record. A bound of 0 is dropped, so
  // a missing key means that no such sequence was set.
  v.omitempty("first_expected_sequence", s.FirstExpectedSequence);
  v.omitempty("last_expected_sequence", s.LastExpectedSequence);
  v.omitempty("first_retained_sequence", s.FirstRetainedSequence);
  v.omitempty("last_retained_sequence", s.LastRetainedSequence);
  v("diagnostic_state", s.DiagnosticState);
  v("stale_cursor", s.StaleCursor);
  v("missing_dropped_count", s.MissingDroppedCount);
  v("recommended_action", s.RecommendedAction);
  v("action_hints", s.ActionHints);
  v("action_reason", s.ActionReason);
  v("action_context", s.ActionContext);
  v("operator_summary", s.OperatorSummary);
  v("operator_status", s.OperatorStatus);
  v("operator_severity", s.OperatorSeverity);
  v("operator_summary_fields", s.OperatorSummaryFields);
}
void write_json(json::Writer& w, const RemoteWorkspaceAdapterMailboxPreflightSnapshot& s) {
  detail::writeFields(w, s);
}

}  // namespace qim::mesh
