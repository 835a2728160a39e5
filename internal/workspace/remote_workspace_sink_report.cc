// The probe sink's report and its adapter runtime readiness record.
#include <algorithm>

#include "internal/workspace/remote_workspace_probe_sink.h"
#include "internal/workspace/remote_workspace_sink_internal.h"

namespace qim::mesh {

namespace rws = remote_workspace_sink;
using rws::any;

namespace {

using Counts = std::map<std::string, std::int64_t>;

// Reads a count without adding the key. A missing key counts as 0, so the attention checks need no
// test for presence.
std::int64_t countOf(const Counts& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// A list or object never recorded is written as null.
json::Any listOrNull(const std::vector<std::string>& v) { return v.empty() ? json::Any() : any(v); }
// A default json::Any stands for null. An empty object therefore looks the same in the output as
// one that was never filled.
json::Any objectOrNull(const json::Object& o) { return o.empty() ? json::Any() : any(o); }

// Builds an object with true under every given name, so that a reader can look up one name
// directly. The callers pair it with list() over the same names, and the two have to be edited
// together.
json::Object features(std::initializer_list<std::string_view> names) {
  json::Object o;
  for (std::string_view n : names) o[std::string(n)] = any(true);
  return o;
}
// Keeps the names in the order given and copies them into owned strings, so the result does not
// depend on the views passed in.
std::vector<std::string> list(std::initializer_list<std::string_view> names) {
  return {names.begin(), names.end()};
}

// The "last_preflight_*" keys of a recorded preflight (zero values when none).
void putLastPreflight(json::Object& o, std::string_view prefix,
                      const RemoteWorkspaceAdapterMailboxPreflightSnapshot& p, bool withWindow) {
  // Joins prefix and key and overwrites an entry that is already there. With the prefix
  // "last_preflight_" the key "stale_cursor" becomes "last_preflight_stale_cursor"; an empty
  // prefix leaves the key bare.
  auto put = [&](std::string_view key, json::Any v) {
    o[std::string(prefix) + std::string(key)] = std::move(v);
  };
  put("consumer_id", any(p.ConsumerID));
  put("resume_from", any(p.ResumeFrom));
  put("resume_sequence", any(p.ResumeSequence));
  put("available_count", any(p.ExpectedAvailableCount));
  put("returned_count", any(p.ExpectedReturnedCount));
  put("skipped_count", any(p.ExpectedSkippedCount));
  put("diagnostic_state", any(p.DiagnosticState));
  put("stale_cursor", any(p.StaleCursor));
  put("missing_dropped_count", any(p.MissingDroppedCount));
  put("recommended_action", any(p.RecommendedAction));
  put("action_hints", listOrNull(p.ActionHints));
  put("action_reason", any(p.ActionReason));
  put("action_context", objectOrNull(p.ActionContext));
  put("operator_summary", any(p.OperatorSummary));
  put("operator_status", any(p.OperatorStatus));
  put("operator_severity", any(p.OperatorSeverity));
  put("operator_summary_fields", objectOrNull(p.OperatorSummaryFields));
  // The cursor and the expected first and last sequence are optional: the flat readiness keys go
  // without them, while the nested diagnostics and the report's own copies ask for them.
  if (withWindow) {
    put("after_sequence", any(p.AfterSequence));
    put("first_sequence", any(p.FirstExpectedSequence));
    put("last_sequence", any(p.LastExpectedSequence));
  }
}

}  // namespace

// Sums up the preflight counts in one word, with the worst finding tested first. It looks at
// totals and not at the latest preflight, so a later ready_to_resume does not outweigh a
// resync_required that is still counted.
std::string remoteWorkspacePreflightAttentionStatus(const Counts& status, const Counts& severity) {
  const std::int64_t resync = countOf(status, "resync_required");
  const std::int64_t warn = countOf(severity, "warn");
  // The two counts are tested side by side and not added. One resync_required together with one
  // warn gives "needs_attention"; a count of 2 in either gives "repeated_resync_required".
  if (resync > 1 || warn > 1) return "repeated_resync_required";
  if (resync > 0 || warn > 0) return "needs_attention";
  if (countOf(status, "ready_to_resume") > 0 || countOf(status, "caught_up") > 0 ||
      countOf(severity, "ok") > 0 || countOf(severity, "info") > 0)
    return "clean";
  // Reached with empty maps, and also when they hold just keys that are not tested above.
  return "unknown";
}

// Explains a status made by remoteWorkspacePreflightAttentionStatus. Pass the same two maps that
// produced it, because the "needs_attention" case looks at them again to find the cause.
std::string remoteWorkspacePreflightAttentionReason(std::string_view s, const Counts& status,
                                                    const Counts& severity) {
  if (s == "clean") return "no_resync_required_preflight_observed";
  if (s == "needs_attention") {
    // Tested before warn, so a resync_required is named as the cause when both counts are 1.
    if (countOf(status, "resync_required") > 0) return "resync_required_preflight_observed";
    if (countOf(severity, "warn") > 0) return "warn_preflight_observed";
    // A status derived from the same maps has one of the two counts above zero, so this line
    // serves a status that came from elsewhere.
    return "attention_preflight_observed";
  }
  if (s == "repeated_resync_required") return "resync_required_preflight_repeated";
  // Covers "unknown" and any status text not handled above.
  return "no_preflight_observed";
}

// Walks the live sessions anew instead of keeping a running count, so the figure follows sessions
// as they come and go. Two sessions with 2 and 3 consumers give 5. The caller must hold the mutex.
std::int64_t RemoteWorkspaceFrameProbeSink::countMailboxConsumersLocked() const {
  std::int64_t n = 0;
  for (const auto& [id, s] : sessions_) n += static_cast<std::int64_t>(s.MailboxConsumers.size());
  return n;
}

// Describes how far the adapter has got: idle, session active, under backpressure or cursor ready.
// A null s means that the latest delivery has no live session, or that there was no delivery. The
// caller must hold the mutex, since the maps, the sink totals and s itself are read without
// locking.
json::Object RemoteWorkspaceFrameProbeSink::remoteWorkspaceAdapterRuntimeReadinessLocked(
    const remoteWorkspaceAdapterProbeSession* s, const Time& now) const {
  // Starts from the answer for an idle sink; the branches below overwrite what differs.
  // mailbox_read_total and mailbox_preflight_total are sink-wide here and are replaced by the
  // session's own figures later, whereas mailbox_resume_total stays sink-wide in both cases.
  json::Object o{
      {"schema_version", any("qim.remote_workspace_adapter_runtime_readiness.v1")},
      {"adapter_runtime_id", any(RemoteWorkspaceAdapterRuntimeID)},
      {"observed_at", any(rws::timeText(now))},
      {"probe_only", any(true)},
      {"payload_traffic", any("none")},
      {"status", any("idle")},
      {"diagnostic_state", any("waiting_for_session")},
      {"ready", any(false)},
      {"active_session_count", any(static_cast<std::int64_t>(sessions_.size()))},
      {"terminal_session_count", any(static_cast<std::int64_t>(terminalSessions_.size()))},
      {"mailbox_capacity", any(DefaultRemoteWorkspaceAdapterMailboxCapacity)},
      {"consumer_capacity", any(DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity)},
      {"mailbox_read_total", any(mailboxReadTotal_)},
      {"mailbox_resume_total", any(mailboxResumeReadTotal_)},
      {"mailbox_preflight_total", any(mailboxPreflightTotal_)},
  };
  if (!s) {
    // Without a last receipt there is nothing to say about an earlier session, so the idle answer
    // goes out with a small summary of the two session counts.
    if (!last_) {
      o["no_session_summary"] = any(json::Object{
          {"schema_version", any("qim.remote_workspace_adapter_no_session_summary.v1")},
          {"summary_contract", any(list({"status", "diagnostic_state", "active_session_count",
                                         "terminal_session_count"}))},
          {"summary_features", any(features({"status", "diagnostic_state", "active_session_count",
                                             "terminal_session_count"}))},
          {"status", any("idle")},
          {"diagnostic_state", any("waiting_for_session")},
          {"active_session_count", any(static_cast<std::int64_t>(sessions_.size()))},
          {"terminal_session_count", any(static_cast<std::int64_t>(terminalSessions_.size()))},
      });
      return o;
    }
    // A reference into last_, which stays valid because the mutex is held throughout.
    const std::string& id = last_->AdapterSessionID;
    o["last_adapter_session_id"] = any(id);
    std::string state = last_->SessionState;
    // The terminal record takes precedence over the state noted in the receipt. If the session has
    // no terminal record, the receipt's state stands and no terminal summary is added.
    if (auto t = terminalSessions_.find(id); t != terminalSessions_.end()) {
      state = t->second.State;
      o["terminal_session_summary"] = any(json::Object{
          {"schema_version", any("qim.remote_workspace_adapter_terminal_session_summary.v1")},
          {"summary_contract",
           any(list({"adapter_session_id", "session_state", "reason", "controlled_at"}))},
          {"summary_features",
           any(features({"adapter_session_id", "session_state", "reason", "controlled_at"}))},
          {"adapter_session_id", any(id)},
          {"session_state", any(t->second.State)},
          {"reason", any(t->second.Reason)},
          {"controlled_at", any(rws::timeText(t->second.ControlledAt))},
      });
    }
    o["last_session_state"] = any(state);
    // Used both for a session found among the terminal ones and for one found in neither map,
    // which is why the text names both possibilities. The status stays "idle" and ready stays
    // false.
    o["diagnostic_state"] = any("last_session_terminal_or_expired");
    return o;
  }

  const bool consumers = !s->MailboxConsumers.empty();
  // Tested first, so a session under backpressure is reported as such even when consumers are
  // present.
  if (s->State == "backpressure") {
    o["status"] = any("backpressure");
    o["diagnostic_state"] = any("backpressure");
  } else if (!consumers) {
    o["status"] = any("session_active");
    o["diagnostic_state"] = any("waiting_for_consumer");
  } else {
    o["status"] = any("cursor_ready");
    o["diagnostic_state"] = any("adapter_cursor_ready");
  }
  // True in exactly the case that set "cursor_ready" above: at least one consumer and no
  // backpressure. A change to those branches has to be matched here.
  o["ready"] = any(consumers && s->State != "backpressure");
  // Worked out once and used twice, in the flat keys and in the nested last_preflight, so the two
  // places agree.
  const std::string attention = remoteWorkspacePreflightAttentionStatus(
      s->MailboxPreflightOperatorStatusCounts, s->MailboxPreflightOperatorSeverityCounts);
  const std::string attentionReason =
      remoteWorkspacePreflightAttentionReason(attention, s->MailboxPreflightOperatorStatusCounts,
                                              s->MailboxPreflightOperatorSeverityCounts);
  o["adapter_session_id"] = any(s->ID);
  o["session_state"] = any(s->State);
  o["mailbox_depth"] = any(static_cast<std::int64_t>(s->Mailbox.size()));
  o["mailbox_enqueued_total"] = any(s->MailboxEnqueued);
  // Replaces the sink-wide value set at the start. With 40 reads across the sink and 3 in this
  // session, the key now holds 3.
  o["mailbox_read_total"] = any(s->MailboxRead);
  o["mailbox_resume_read_total"] = any(s->MailboxResumeRead);
  o["mailbox_preflight_total"] = any(s->MailboxPreflightTotal);
  o["mailbox_preflight_operator_status_counts"] = any(s->MailboxPreflightOperatorStatusCounts);
  o["mailbox_preflight_operator_severity_counts"] = any(s->MailboxPreflightOperatorSeverityCounts);
  o["preflight_attention_status"] = any(attention);
  o["preflight_attention_reason"] = any(attentionReason);
  o["mailbox_after_sequence_read_total"] = any(s->MailboxAfterSequenceRead);
  o["mailbox_returned_total"] = any(s->MailboxReturnedTotal);
  o["mailbox_skipped_total"] = any(s->MailboxSkippedTotal);
  o["consumer_count"] = any(static_cast<std::int64_t>(s->MailboxConsumers.size()));
  o["consumer_read_total"] = any(s->MailboxConsumerReadTotal);
  o["consumer_ack_total"] = any(s->MailboxConsumerAckTotal);
  o["last_consumer_id"] = any(s->LastMailboxConsumerID);
  o["last_consumer_checkpoint_sequence"] = any(s->LastMailboxConsumerCheckpoint);
  o["last_consumer_ack_sequence"] = any(s->LastMailboxConsumerAck);
  // The lag is counted over the events still held in the mailbox, after the last acknowledged
  // sequence. With 5, 6, 7, 8 retained and an acknowledgement at 6 the lag is 2; events that have
  // already left the mailbox are not part of it.
  o["last_consumer_lag_count"] =
      any(countMailboxEventsAfterSequence(s->Mailbox, s->LastMailboxConsumerAck));
  o["last_resume_from"] = any(s->LastMailboxResumeFrom);
  o["last_resume_sequence"] = any(s->LastMailboxResumeSequence);
  o["last_resume_consumer_id"] = any(s->LastMailboxResumeConsumerID);
  o["last_after_sequence"] = any(s->LastMailboxAfterSequence);
  o["last_returned_count"] = any(s->LastMailboxReturnedCount);
  o["last_skipped_count"] = any(s->LastMailboxSkippedCount);
  const RemoteWorkspaceAdapterMailboxPreflightSnapshot none{};
  const auto& p = s->LastMailboxPreflight ? s->LastMailboxPreflight->Snapshot : none;
  putLastPreflight(o, "last_preflight_", p, false);
  // The nested block appears just for a recorded preflight. The zeroed snapshot therefore shows up
  // in the flat keys but does not produce a last_preflight object.
  if (s->MailboxPreflightTotal > 0 && s->LastMailboxPreflight) {
    // The checklist is derived anew from the stored status and hints, and the summary from that
    // checklist, so neither has to be stored with the preflight.
    const auto checklist =
        remoteWorkspacePreflightRemediationChecklist(p.OperatorStatus, p.ActionHints);
    // Used twice below: its status entry gets a key of its own, and the whole summary goes out as
    // remediation_checklist_counts.
    const json::Object summary = remoteWorkspacePreflightRemediationChecklistSummary(checklist);
    // The same four names are spelled again for diagnostics_features, and both lists have to
    // change together.
    const std::vector<std::string> contract =
        list({"retained_window", "remediation_checklist", "attention", "operator_counts"});
    json::Object d{
        {"diagnostics_schema_version",
         any("qim.remote_workspace_adapter_mailbox_preflight_diagnostics.v1")},
        {"diagnostics_contract", any(contract)},
        {"diagnostics_features", any(features({"retained_window", "remediation_checklist",
                                               "attention", "operator_counts"}))},
        {"observed_at", any(rws::timeText(s->LastMailboxPreflight->At))},
        {"first_retained_sequence", any(p.FirstRetainedSequence)},
        {"last_retained_sequence", any(p.LastRetainedSequence)},
        {"mailbox_dropped_total", any(p.MailboxDropped)},
        {"remediation_checklist", any(checklist)},
        {"remediation_checklist_status", summary.at("status")},
        {"remediation_checklist_counts", any(summary)},
        {"mailbox_preflight_total", any(s->MailboxPreflightTotal)},
        {"mailbox_preflight_ack_total", any(s->MailboxPreflightAckTotal)},
        {"mailbox_preflight_checkpoint_total", any(s->MailboxPreflightCheckpointTotal)},
        {"preflight_attention_status", any(attention)},
        {"preflight_attention_reason", any(attentionReason)},
        {"operator_status_counts", any(s->MailboxPreflightOperatorStatusCounts)},
        {"operator_severity_counts", any(s->MailboxPreflightOperatorSeverityCounts)},
    };
    // No prefix is needed, since these keys live inside last_preflight. This copy also includes
    // the cursor and the expected window. The retained window was set above under
    // first_retained_sequence and last_retained_sequence, which do not clash with first_sequence
    // and last_sequence.
    putLastPreflight(d, "", p, true);
    o["last_preflight"] = any(d);
  }
  // Leaves a time out entirely while it is unset, so the absence of last_consumer_ack_at means
  // that no acknowledgement time was recorded. The count and sequence keys above are written
  // regardless.
  auto putTime = [&](std::string_view key, const Time& t) {
    if (!t.is_zero()) o[std::string(key)] = any(rws::timeText(t));
  };
  putTime("last_activity_at", s->LastActivityAt);
  putTime("last_mailbox_read_at", s->LastMailboxReadAt);
  putTime("last_consumer_read_at", s->LastMailboxConsumerReadAt);
  putTime("last_consumer_ack_at", s->LastMailboxConsumerAckAt);
  if (s->LastMailboxPreflight) putTime("last_preflight_at", s->LastMailboxPreflight->At);
  return o;
}

// Builds one flat object in stages: fixed keys, sink totals, the last deliveries and reads, the
// live session behind the last receipt and finally the readiness record. Everything after the lock
// is taken is read under it, so the parts agree with one another. The call can expire idle
// sessions and is therefore not a pure read.
json::Object RemoteWorkspaceFrameProbeSink::Report(const Time& nowIn) {
  const Time now = resolveNow(nowIn);
  // Needs no lock, since it uses constants and the resolved time. session_state starts as "idle"
  // and is replaced further down once there is a last receipt.
  json::Object o{
      {"schema_version", any("qim.remote_workspace_adapter_sink_report.v1")},
      {"sink", any(RemoteWorkspaceAdapterRuntimeID)},
      {"adapter_runtime_id", any(RemoteWorkspaceAdapterRuntimeID)},
      {"status", any("ready")},
      {"session_state", any("idle")},
      {"probe_only", any(true)},
      {"payload_traffic", any("none")},
      {"observed_at", any(rws::timeText(now))},
  };
  std::lock_guard lk(mu_);
  // Has to come before the totals and before the search for the current session, so that a session
  // removed here is neither counted nor described as live.
  expireIdleSessionsLocked(now);
  // A capacity of zero or less means that none was configured, and the default is reported
  // instead.
  const std::int64_t capacity =
      queueCapacity_ > 0 ? queueCapacity_ : DefaultRemoteWorkspaceFrameProbeSinkQueueCapacity;
  // Totals for the whole sink, unlike the current_session_ figures below. The time to live is cut
  // to whole seconds, so 1500 ms would read as 1. mailbox_consumer_count is the exception among
  // the consumer figures: it is counted from the live sessions at this moment.
  const std::pair<std::string_view, std::int64_t> counters[] = {
      {"delivery_count", sequence_},
      {"queue_capacity", capacity},
      {"queue_depth", 0},
      {"total_accepted_frames", acceptedFramesTotal_},
      {"total_dropped_frames", droppedFramesTotal_},
      {"total_acked_frames", ackedFramesTotal_},
      {"backpressure_count", backpressureCount_},
      {"session_ttl_seconds",
       std::chrono::duration_cast<std::chrono::seconds>(sessionTTL_).count()},
      {"active_session_count", static_cast<std::int64_t>(sessions_.size())},
      {"session_created_total", sessionCreatedTotal_},
      {"session_bound_total", sessionBoundTotal_},
      {"session_backpressure_total", sessionBackpressureTotal_},
      {"session_expired_total", sessionExpiredTotal_},
      {"session_closed_total", sessionClosedTotal_},
      {"session_reset_total", sessionResetTotal_},
      {"session_control_total", sessionControlTotal_},
      {"mailbox_capacity", DefaultRemoteWorkspaceAdapterMailboxCapacity},
      {"mailbox_enqueued_total", mailboxEnqueuedTotal_},
      {"mailbox_drained_total", mailboxDrainedTotal_},
      {"mailbox_dropped_total", mailboxDroppedTotal_},
      {"mailbox_read_total", mailboxReadTotal_},
      {"mailbox_wait_total", mailboxWaitTotal_},
      {"mailbox_wait_timeout_total", mailboxWaitTimeoutTotal_},
      {"mailbox_empty_read_total", mailboxEmptyReadTotal_},
      {"mailbox_resume_read_total", mailboxResumeReadTotal_},
      {"mailbox_after_sequence_read_total", mailboxAfterSequenceReadTotal_},
      {"mailbox_returned_total", mailboxReturnedTotal_},
      {"mailbox_skipped_total", mailboxSkippedTotal_},
      {"mailbox_preflight_total", mailboxPreflightTotal_},
      {"mailbox_preflight_ack_total", mailboxPreflightAckTotal_},
      {"mailbox_preflight_checkpoint_total", mailboxPreflightCheckpointTotal_},
      {"mailbox_consumer_capacity", DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity},
      {"mailbox_consumer_count", countMailboxConsumersLocked()},
      {"mailbox_consumer_read_total", mailboxConsumerReadTotal_},
      {"mailbox_consumer_ack_total", mailboxConsumerAckTotal_},
      {"mailbox_consumer_reset_total", mailboxConsumerResetTotal_},
      {"mailbox_consumer_evicted_total", mailboxConsumerEvictedTotal_},
  };
  for (const auto& [k, v] : counters) o[std::string(k)] = any(v);

  // Without a read the fields still hold their initial values, and a false or 0 would look like
  // the result of a real read. The keys are therefore absent until the first one is recorded.
  if (mailboxReadTotal_ > 0) {
    o["last_mailbox_read_at"] = any(lastMailboxReadAt_);
    o["last_mailbox_adapter_session_id"] = any(lastMailboxAdapterSessionID_);
    o["last_mailbox_wait_ms"] = any(lastMailboxWaitMs_);
    o["last_mailbox_waited"] = any(lastMailboxWaited_);
    o["last_mailbox_wait_timeout"] = any(lastMailboxWaitTimeout_);
    o["last_mailbox_empty"] = any(lastMailboxEmpty_);
    o["last_mailbox_after_sequence"] = any(lastMailboxAfterSequence_);
    o["last_mailbox_skipped_count"] = any(lastMailboxSkippedCount_);
    o["last_mailbox_returned_count"] = any(lastMailboxReturnedCount_);
  }
  // Has its own condition because reads can be recorded without one being a resume. These keys may
  // describe an older read than the last_mailbox_ keys above.
  if (mailboxResumeReadTotal_ > 0) {
    o["last_mailbox_resume_from"] = any(lastMailboxResumeFrom_);
    o["last_mailbox_resume_sequence"] = any(lastMailboxResumeSequence_);
    o["last_mailbox_resume_consumer_id"] = any(lastMailboxResumeConsumerID_);
  }
  if (mailboxPreflightTotal_ > 0) {
    o["last_mailbox_preflight_at"] = any(lastMailboxPreflightAt_);
    o["last_mailbox_preflight_adapter_session_id"] = any(lastMailboxPreflightAdapterSessionID_);
    // Collected under bare keys first and prefixed in the loop, so "consumer_id" ends up as
    // "last_mailbox_preflight_consumer_id".
    json::Object p;
    putLastPreflight(p, "", lastMailboxPreflight_, true);
    for (auto& [k, v] : p) o["last_mailbox_preflight_" + k] = v;
  }
  if (mailboxConsumerReadTotal_ > 0) {
    o["last_mailbox_consumer_id"] = any(lastMailboxConsumerID_);
    o["last_mailbox_consumer_read_at"] = any(lastMailboxConsumerReadAt_);
    o["last_mailbox_consumer_adapter_session_id"] = any(lastMailboxConsumerAdapterSessionID_);
    o["last_mailbox_consumer_checkpoint_sequence"] = any(lastMailboxConsumerCheckpoint_);
    o["last_mailbox_consumer_ack_sequence"] = any(lastMailboxConsumerAck_);
  }
  // A consumer can have read without acknowledging, so the time has a condition of its own. The
  // acknowledged sequence is already written with the read keys, where it can still be at its
  // initial value.
  if (mailboxConsumerAckTotal_ > 0)
    o["last_mailbox_consumer_ack_at"] = any(lastMailboxConsumerAckAt_);

  // These keys repeat the latest receipt and do not check that its session still exists.
  // current_adapter_session_id can thus name a session that has ended; the current_session_ keys
  // below are the sign of a live one.
  if (last_) {
    const RemoteWorkspaceFrameBatchDeliveryReceipt& r = *last_;
    o["session_state"] = any(r.SessionState);
    o["current_adapter_session_id"] = any(r.AdapterSessionID);
    o["last_adapter_session_id"] = any(r.AdapterSessionID);
    o["current_channel_id"] = any(r.ChannelID);
    o["current_resource_id"] = any(r.ResourceID);
    o["last_delivery"] = any(r);
    o["last_delivery_sequence"] = any(r.DeliverySequence);
    o["last_frame_count"] = any(r.FrameCount);
    o["last_queue_capacity"] = any(r.QueueCapacity);
    o["last_queue_depth"] = any(r.QueueDepth);
    o["last_accepted_frames"] = any(r.AcceptedFrames);
    o["last_dropped_frames"] = any(r.DroppedFrames);
    o["last_acked_frames"] = any(r.AckedFrames);
    o["last_backpressure"] = any(r.Backpressure);
    o["drop_policy"] = any(r.DropPolicy);
    o["last_channel_class"] = any(r.ChannelClass);
    o["last_adapter_contract_id"] = any(r.AdapterContractID);
  }

  // Stays null when there is no receipt or its session is no longer in the map. The pointer refers
  // into sessions_, so it must not be kept beyond the lock or across a change to that map.
  const remoteWorkspaceAdapterProbeSession* cur = nullptr;
  if (last_) {
    auto it = sessions_.find(last_->AdapterSessionID);
    if (it != sessions_.end()) cur = &it->second;
  }
  if (cur) {
    const auto& s = *cur;
    // Puts the session's keys in a namespace of their own. The names below repeat sink-wide ones,
    // and without the prefix mailbox_read_total of this session would overwrite the sink's total.
    auto put = [&](std::string_view key, json::Any v) {
      o["current_session_" + std::string(key)] = std::move(v);
    };
    put("lifecycle_state", any(s.State));
    put("created_at", any(rws::timeText(s.CreatedAt)));
    put("bound_at", any(rws::timeText(s.BoundAt)));
    put("last_activity_at", any(rws::timeText(s.LastActivityAt)));
    const std::pair<std::string_view, std::int64_t> figures[] = {
        {"delivery_count", s.DeliveryCount},
        {"backpressure_count", s.BackpressureCount},
        {"accepted_frames", s.AcceptedFrames},
        {"dropped_frames", s.DroppedFrames},
        {"acked_frames", s.AckedFrames},
        {"mailbox_depth", static_cast<std::int64_t>(s.Mailbox.size())},
        {"mailbox_enqueued_total", s.MailboxEnqueued},
        {"mailbox_drained_total", s.MailboxDrained},
        {"mailbox_dropped_total", s.MailboxDropped},
        {"mailbox_read_total", s.MailboxRead},
        {"mailbox_wait_total", s.MailboxWait},
        {"mailbox_wait_timeout_total", s.MailboxWaitTimeout},
        {"mailbox_empty_read_total", s.MailboxEmptyRead},
        {"mailbox_resume_read_total", s.MailboxResumeRead},
        {"mailbox_after_sequence_read_total", s.MailboxAfterSequenceRead},
        {"mailbox_returned_total", s.MailboxReturnedTotal},
        {"mailbox_skipped_total", s.MailboxSkippedTotal},
        {"mailbox_preflight_total", s.MailboxPreflightTotal},
        {"mailbox_preflight_ack_total", s.MailboxPreflightAckTotal},
        {"mailbox_preflight_checkpoint_total", s.MailboxPreflightCheckpointTotal},
        {"mailbox_consumer_count", static_cast<std::int64_t>(s.MailboxConsumers.size())},
        {"mailbox_consumer_read_total", s.MailboxConsumerReadTotal},
        {"mailbox_consumer_ack_total", s.MailboxConsumerAckTotal},
        {"mailbox_consumer_reset_total", s.MailboxConsumerResetTotal},
        {"mailbox_consumer_evicted_total", s.MailboxConsumerEvictedTotal},
    };
    for (const auto& [k, v] : figures) put(k, any(v));
    put("mailbox_preflight_operator_status_counts", any(s.MailboxPreflightOperatorStatusCounts));
    put("mailbox_preflight_operator_severity_counts",
        any(s.MailboxPreflightOperatorSeverityCounts));
    // Follows the sink-wide rule for the session: consumer details appear after its first consumer
    // read, and the acknowledgement time after its first acknowledgement.
    if (s.MailboxConsumerReadTotal > 0) {
      put("last_mailbox_consumer_id", any(s.LastMailboxConsumerID));
      put("last_mailbox_consumer_read_at", any(rws::timeText(s.LastMailboxConsumerReadAt)));
      put("last_mailbox_consumer_checkpoint_sequence", any(s.LastMailboxConsumerCheckpoint));
      put("last_mailbox_consumer_ack_sequence", any(s.LastMailboxConsumerAck));
    }
    if (s.MailboxConsumerAckTotal > 0)
      put("last_mailbox_consumer_ack_at", any(rws::timeText(s.LastMailboxConsumerAckAt)));
    // Checks the stored time where the sink-wide block checks a counter.
    // RecordAdapterSessionMailboxRead sets the time and the fields below under one lock, so they
    // belong to the same read.
    if (!s.LastMailboxReadAt.is_zero()) {
      put("last_mailbox_read_at", any(rws::timeText(s.LastMailboxReadAt)));
      put("last_mailbox_wait_ms", any(s.LastMailboxWaitMs));
      put("last_mailbox_waited", any(s.LastMailboxWaited));
      put("last_mailbox_wait_timeout", any(s.LastMailboxTimeout));
      put("last_mailbox_empty", any(s.LastMailboxEmpty));
      put("last_mailbox_after_sequence", any(s.LastMailboxAfterSequence));
      put("last_mailbox_skipped_count", any(s.LastMailboxSkippedCount));
      put("last_mailbox_returned_count", any(s.LastMailboxReturnedCount));
    }
    if (s.MailboxResumeRead > 0) {
      put("last_mailbox_resume_from", any(s.LastMailboxResumeFrom));
      put("last_mailbox_resume_sequence", any(s.LastMailboxResumeSequence));
      put("last_mailbox_resume_consumer_id", any(s.LastMailboxResumeConsumerID));
    }
    // The second test guards the dereferences below; the counter alone does not show that a
    // snapshot is stored.
    if (s.MailboxPreflightTotal > 0 && s.LastMailboxPreflight) {
      put("last_mailbox_preflight_at", any(rws::timeText(s.LastMailboxPreflight->At)));
      json::Object p;
      putLastPreflight(p, "", s.LastMailboxPreflight->Snapshot, true);
      // Two prefixes add up here: "stale_cursor" becomes
      // "current_session_last_mailbox_preflight_stale_cursor". The joined temporary lives until
      // put returns, and put makes its own string from it.
      for (auto& [k, v] : p) put("last_mailbox_preflight_" + k, v);
    }
    // The same condition as in the session view: LastReason is given as a backpressure reason just
    // when a backpressure time exists.
    if (!s.LastBackpressureAt.is_zero()) {
      put("last_backpressure_at", any(rws::timeText(s.LastBackpressureAt)));
      put("last_backpressure_reason", any(s.LastReason));
    }
  }

  // Sink-wide details of the last rejection. They name the session they concern, which need not be
  // the current one described above.
  if (backpressureCount_ > 0) {
    o["last_backpressure_at"] = any(lastBackpressureAt_);
    o["last_backpressure_reason"] = any(lastBackpressureReason_);
    o["last_rejected_frame_count"] = any(lastRejectedFrameCount_);
    o["last_rejected_adapter_session_id"] = any(lastRejectedAdapterSessionID_);
    o["last_rejected_channel_class"] = any(lastRejectedChannelClass_);
    o["last_rejected_adapter_contract_id"] = any(lastRejectedAdapterContractID_);
    o["last_rejected_queue_capacity"] = any(lastRejectedQueueCapacity_);
    o["last_rejected_queue_depth"] = any(lastRejectedQueueDepth_);
  }
  // lastControl_ is dereferenced below, so it is tested along with the counter. The whole result
  // is embedded, and a few of its fields are repeated as flat keys for direct lookup.
  if (sessionControlTotal_ > 0 && lastControl_) {
    o["last_session_control"] = any(*lastControl_);
    o["last_controlled_adapter_session_id"] = any(lastControl_->AdapterSessionID);
    o["last_session_control_action"] = any(lastControl_->Action);
    o["last_session_control_state"] = any(lastControl_->SessionState);
    o["last_session_control_at"] = any(lastControl_->ControlledAt);
  }
  // Called while the lock is still held, as its name asks. A null cur selects the branches without
  // a live session, and passing the same now gives both records the same observed_at.
  o["adapter_runtime_readiness"] = any(remoteWorkspaceAdapterRuntimeReadinessLocked(cur, now));
  return o;
}

}  // namespace qim::mesh
