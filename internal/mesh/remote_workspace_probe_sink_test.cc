// The probe sink on a set clock: admission, mailboxes, expiry, control,
// consumers, preflight, readiness and the report, with golden JSON.
#include "internal/mesh/remote_workspace_probe_sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// The number is padded to 24 lowercase hex digits, so ids sort as text in the same order as their
// numbers: sid(10) ends in "0a" and comes before sid(16), which ends in "10". The tests that look
// at the first, last or second entry of a list rely on this.
std::string sid(int n) { return fmt::format("qim-rw-adapter-session-{:024x}", n); }

// Builds a valid batch that a test can then spoil in one place. Frames count from 1, so
// `droppable` holds 1-based positions: batch(id, 10, {9, 10}) marks the last two of ten frames,
// the ones that overflow a queue of eight.
RemoteWorkspaceFrameBatchDelivery batch(const std::string& id, int frames,
                                        std::set<int> droppable = {}) {
  RemoteWorkspaceFrameBatchDelivery d{.ClusterID = "c1",
                                      .ChannelID = "ch1",
                                      .ResourceID = "rw1",
                                      .AdapterSessionID = id,
                                      .ServiceClass = "remote_workspace",
                                      .ChannelClass = "interactive",
                                      .AdapterContractID = "contract-1",
                                      .AcceptedBy = "lease",
                                      .PreferredRouteID = "rt-1"};
  for (int i = 1; i <= frames; ++i) {
    d.Frames.push_back({.Channel = "display",
                        .Direction = "adapter_to_client",
                        .Droppable = droppable.contains(i)});
  }
  return d;
}

// Marshals a value for comparison with a golden string. A failure is reported here but does not
// stop the test, since a function that returns a value cannot use ASSERT; the empty string it then
// returns makes the caller's comparison fail too.
template <class T>
std::string js(const T& v) {
  auto s = json::marshal(v);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : std::string();
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty sink, the clock
// at its start value and sequence numbers that begin at 1. Expected sequences can therefore be
// counted from the top of each test body.
class SinkTest : public ::testing::Test {
 protected:
  // This instant is 2027-01-15T08:00:00Z, the timestamp that recurs in the golden strings.
  // Changing it means changing them as well.
  Time now = Time::from_unix(1800000000);
  // The clock lambda holds `this` and reads `now` on every call, so assigning to `now` moves the
  // sink's time at once. `now` is declared first so that it is already initialised when the sink
  // is built.
  std::shared_ptr<RemoteWorkspaceFrameProbeSink> sink =
      NewRemoteWorkspaceFrameProbeSink([this] { return now; });

  // For batches that must be admitted. A refusal fails the test and yields a default receipt, so
  // later lines run on without touching a missing value; tests that expect a refusal call the sink
  // directly and use errorOf.
  RemoteWorkspaceFrameBatchDeliveryReceipt accept(const std::string& id, int frames = 1,
                                                  std::set<int> droppable = {}) {
    auto r = sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(),
                                                        batch(id, frames, std::move(droppable)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteWorkspaceFrameBatchDeliveryReceipt{};
  }
  // Non-draining by default, so a test can look into a mailbox without changing what a later read
  // finds. Passing Time{} leaves the time to the sink's clock, as the observed_at values in the
  // golden strings show.
  RemoteWorkspaceAdapterMailboxSnapshot read(const std::string& id, bool drain = false,
                                             std::int64_t limit = 0, std::int64_t after = 0) {
    auto r = sink->ReadAdapterSessionMailbox(id, drain, limit, after, Time{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteWorkspaceAdapterMailboxSnapshot{};
  }
  // A consumer read takes two calls: a plain mailbox read, then recording that snapshot under the
  // consumer's name. The cursor comes from what the snapshot returned, so `after` decides whether
  // the checkpoint can move, while `ack` is passed on separately.
  RemoteWorkspaceAdapterMailboxSnapshot consume(const std::string& id, const std::string& consumer,
                                                std::int64_t ack = 0, bool reset = false,
                                                std::int64_t after = 0) {
    auto snap = read(id, false, 0, after);
    auto r = sink->RecordAdapterSessionMailboxConsumerRead(snap, consumer, ack, reset, Time{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteWorkspaceAdapterMailboxSnapshot{};
  }
  // Absent events and an empty list both give an empty vector. Where the difference matters, the
  // tests check Events itself.
  std::vector<std::int64_t> sequences(const RemoteWorkspaceAdapterMailboxSnapshot& m) {
    std::vector<std::int64_t> out;
    if (m.Events)
      for (const auto& e : *m.Events) out.push_back(e.Sequence);
    return out;
  }
  // Turns any result into one comparable string, "ok" for success and the message otherwise, so
  // that accepted and refused cases fit in the same table.
  std::string errorOf(const auto& r) { return r ? std::string("ok") : r.error().message(); }
};

// Each case damages a single field of a valid batch. The service class is compared without its
// surrounding blanks but with its case, so "  remote_workspace " passes and "Remote_Workspace"
// does not, and a channel class made of blanks counts as missing.
TEST_F(SinkTest, AdmissionChecksComeInOrder) {
  struct Case {
    std::string name;
    std::function<void(RemoteWorkspaceFrameBatchDelivery&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ClassCase", [](auto& d) { d.ServiceClass = "Remote_Workspace"; },
       "remote workspace adapter sink service class mismatch"},
      {"ClassBlanksOK", [](auto& d) { d.ServiceClass = "  remote_workspace "; }, "ok"},
      {"NoChannelClass", [](auto& d) { d.ChannelClass = " "; },
       "remote workspace adapter sink channel class required"},
      {"NoSession", [](auto& d) { d.AdapterSessionID = ""; },
       "remote workspace adapter sink session id required"},
      {"NoFrames", [](auto& d) { d.Frames.clear(); },
       "remote workspace adapter sink requires frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new batch for each case, because the edit changes it in place and would otherwise carry
    // over into the next one.
    auto d = batch(sid(1), 1);
    c.edit(d);
    EXPECT_EQ(errorOf(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), d)),
              c.error);
  }
}

TEST_F(SinkTest, FramesPastTheQueueAreDroppedOnlyWhenDroppable) {
  // Eight frames exactly fill the queue. The depth is back at 0 in the receipt because the
  // accepted frames are acknowledged within the same call.
  auto whole = accept(sid(1), 8);
  EXPECT_EQ(whole.AcceptedFrames, 8);
  EXPECT_EQ(whole.DroppedFrames, 0);
  EXPECT_EQ(whole.QueueDepth, 0);
  // Frames 9 and 10 lie past the eight places and both are droppable, so the batch is accepted
  // with 8 frames kept and 2 dropped.
  auto trimmed = accept(sid(1), 10, {9, 10});
  EXPECT_EQ(trimmed.AcceptedFrames, 8);
  EXPECT_EQ(trimmed.DroppedFrames, 2);
  EXPECT_EQ(trimmed.AckedFrames, 8);

  // A non-droppable ninth frame refuses the batch and records the refusal
  // first: the new session is in backpressure and was never bound.
  auto refused =
      sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(2), 10, {10}));
  // Here only frame 10 may be dropped, so frame 9 has nowhere to go and the whole batch fails;
  // none of its first eight frames is accepted either.
  EXPECT_EQ(errorOf(refused), "remote workspace adapter sink backpressure");
  auto list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_TRUE(list.Sessions);
  ASSERT_EQ(list.Sessions->size(), 2u);
  // The list is ordered by id, so index 1 is sid(2), the session the refused batch created.
  const auto& v = (*list.Sessions)[1];
  EXPECT_EQ(v.SessionState, "backpressure");
  EXPECT_EQ(v.BoundAt, "");
  EXPECT_EQ(v.AcceptedFrames, 0);
  EXPECT_EQ(v.BackpressureCount, 1);
  EXPECT_EQ(v.LastBackpressureReason, "remote workspace adapter sink backpressure");
  auto box = read(sid(2));
  ASSERT_EQ(box.ReturnedCount, 1);
  // The event has sequence 3 because the two batches for sid(1) took 1 and 2 from a counter shared
  // by all sessions. The refusal also keeps the full frame_count of 10, while accepted, dropped
  // and acked counts are zero and so left out of the text.
  EXPECT_EQ(
      js((*box.Events)[0]),
      R"({"schema_version":"qim.remote_workspace_adapter_mailbox_event.v1","sequence":3,)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(2) +
          R"(","event":"backpressure","channel_id":"ch1","resource_id":"rw1","route_id":"rt-1",)"
          R"("channel_class":"interactive","frame_count":10,"backpressure":true,)"
          R"("reason":"remote workspace adapter sink backpressure","created_at":"2027-01-15T08:00:00Z"})");

  // The next accepted batch binds it.
  auto bound = accept(sid(2), 1);
  // The earlier refusal stays in the session's pressure count after it is bound, so binding
  // changes the state without clearing the history.
  EXPECT_EQ(bound.SessionPressure, 1);
  EXPECT_EQ(bound.SessionState, "probe_bound");
  // Deliveries and mailbox events are numbered separately: this is the third accepted batch, after
  // two for sid(1), while its mailbox event is the fourth.
  EXPECT_EQ(bound.DeliverySequence, 3);  // rejections take no delivery sequence
}

TEST_F(SinkTest, ReceiptGolden) {
  accept(sid(1), 2);
  // Moving the clock between the two batches separates the times in the receipt: creation and
  // binding keep the first batch's time, while last activity and delivery show 08:00:01.5.
  // Fractions are written without trailing zeros, so 1500 ms gives ".5".
  now = now + 1500ms;
  auto r = accept(sid(1), 10, {9, 10});
  // The counts have different scopes. Delivery count and mailbox depth cover the session's two
  // batches, whereas frame_count 10, accepted 8 and dropped 2 describe the latest batch alone,
  // without the two frames of the first.
  EXPECT_EQ(
      js(r),
      R"({"schema_version":"qim.remote_workspace_frame_batch_delivery.v1",)"
      R"("sink":"node_agent_rdp_worker_contract_probe","accepted":true,"probe_only":true,)"
      R"("cluster_id":"c1","channel_id":"ch1","resource_id":"rw1","service_class":"remote_workspace",)"
      R"("channel_class":"interactive","adapter_contract_id":"contract-1","adapter_session_id":")" +
          sid(1) +
          R"(","adapter_runtime_id":"node_agent_rdp_worker_contract_probe","session_state":"probe_bound",)"
          R"("session_created_at":"2027-01-15T08:00:00Z","session_bound_at":"2027-01-15T08:00:00Z",)"
          R"("session_last_activity_at":"2027-01-15T08:00:01.5Z","session_lifecycle_state":"probe_bound",)"
          R"("session_delivery_count":2,"mailbox_depth":2,"mailbox_enqueued_total":2,"frame_count":10,)"
          R"("queue_capacity":8,"queue_depth":0,"accepted_frames":8,"dropped_frames":2,"acked_frames":8,)"
          R"("backpressure":false,"drop_policy":"drop_droppable_overflow_ack_accepted",)"
          R"("delivery_sequence":2,"delivered_at":"2027-01-15T08:00:01.5Z"})");
}

TEST_F(SinkTest, MailboxKeepsTheNewestSixteen) {
  RemoteWorkspaceFrameBatchDeliveryReceipt last;
  // Seventeen events go into a mailbox of sixteen, so the oldest, sequence 1, is pushed out and 2
  // to 17 remain. The enqueued total still counts the lost one: 17 enqueued is 16 held plus 1
  // dropped.
  for (int i = 0; i < 17; ++i) last = accept(sid(1));
  EXPECT_EQ(last.MailboxEnqueued, 17);
  EXPECT_EQ(last.MailboxDepth, 16);
  auto box = read(sid(1));
  std::vector<std::int64_t> want;
  for (int s = 2; s <= 17; ++s) want.push_back(s);
  EXPECT_EQ(sequences(box), want);
  EXPECT_EQ(box.DroppedTotal, 1);

  // Two interleaved sessions take alternate sequences.
  accept(sid(2));
  // The counter carries on from 17 across sessions: sid(2) takes 18, sid(3) takes 19 and sid(2)
  // takes 20. A hole in one mailbox's sequences is therefore no proof of a lost event.
  accept(sid(3));
  accept(sid(2));
  EXPECT_EQ(sequences(read(sid(2))), (std::vector<std::int64_t>{18, 20}));
  EXPECT_EQ(sequences(read(sid(3))), (std::vector<std::int64_t>{19}));
}

// Pins the edge of the 120 second lifetime: a session expires when its idle time is greater than
// the limit, not when it equals it.
TEST_F(SinkTest, IdleForExactlyTheTTLSurvivesOneNanosecondMoreExpires) {
  accept(sid(1));
  const Time start = now;
  now = start + 120s;
  // Listing the sessions is not activity. If it refreshed sid(1), the session would still be live
  // one nanosecond later and the next check would fail.
  EXPECT_EQ(sink->SnapshotAdapterSessions(false, 0, Time{}).ActiveSessionCount, 1);
  now = start + 120s + 1ns;
  EXPECT_EQ(sink->SnapshotAdapterSessions(false, 0, Time{}).ActiveSessionCount, 0);
  // Expiry by time leaves no terminal record behind, so a later control call finds nothing to
  // acknowledge. A session closed by control does leave one, and a repeated call on it is
  // accepted.
  EXPECT_EQ(errorOf(sink->ControlAdapterSession("close", sid(1), "", Time{})),
            "remote workspace adapter session not found");
  auto report = sink->Report(Time{});
  EXPECT_EQ(report["session_expired_total"].json(), "1");
  // An expired session counts in both totals, as expired and as closed. The close attempted just
  // above was refused and adds nothing.
  EXPECT_EQ(report["session_closed_total"].json(), "1");
  EXPECT_EQ(report.count("current_session_lifecycle_state"), 0u);
}

TEST_F(SinkTest, ExpiryFollowsLastActivityWhateverTheClockDoes) {
  accept(sid(1));         // t0
  now = now - 60s;        // the clock steps back
  accept(sid(2));         // t0-60
  now = now + 60s + 61s;  // t0+61: sid(2) idle 121 s, sid(1) 61 s
  // sid(2) was admitted last but has the older activity time, because the clock had stepped back.
  // An expiry that walked sessions in admission order and stopped at the first live one would meet
  // sid(1), idle for 61 s, and miss sid(2).
  auto list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_TRUE(list.Sessions);
  ASSERT_EQ(list.Sessions->size(), 1u);
  EXPECT_EQ((*list.Sessions)[0].AdapterSessionID, sid(1));
  // A draining read refreshes activity; a plain one does not.
  accept(sid(3));
  // sid(3) was admitted at t0+61, so at t0+111 it has been idle for 50 s and sid(1) for 111 s.
  // Both are still live, which lets the two kinds of read be compared.
  now = now + 50s;
  read(sid(3));
  read(sid(1), true);  // removes an event: refreshed
  // At t0+191 sid(3) has been idle for 130 s, as its plain read did not count, and expires. The
  // drain at t0+111 leaves sid(1) idle for 80 s, so it stays; without that refresh it would have
  // been idle for 191 s.
  now = now + 80s;
  list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_TRUE(list.Sessions);
  ASSERT_EQ(list.Sessions->size(), 1u);
  EXPECT_EQ((*list.Sessions)[0].AdapterSessionID, sid(1));
}

TEST_F(SinkTest, ReadsSkipDrainAndFail) {
  for (int i = 0; i < 5; ++i) accept(sid(1));
  // Reading after sequence 2 passes over events 1 and 2 and reports them as skipped. They stay in
  // the mailbox, which is why the later drain still begins with 1.
  auto skip = read(sid(1), false, 0, 2);
  EXPECT_EQ(skip.SkippedCount, 2);
  EXPECT_EQ(sequences(skip), (std::vector<std::int64_t>{3, 4, 5}));
  // Empty describes the result and not the mailbox: the five events are still held, but none lies
  // past sequence 5. Events is then absent and not an empty list, which a golden string would show
  // as a different text.
  auto none = read(sid(1), false, 0, 5);
  EXPECT_TRUE(none.Empty);
  EXPECT_EQ(none.SkippedCount, 5);
  EXPECT_FALSE(none.Events);

  // A drain removes what it returns, oldest first and up to the limit. MailboxDepth is the depth
  // before the removal and DepthAfter the depth following it, so taking 2 of 5 gives 5 and 3.
  auto drained = read(sid(1), true, 2);
  EXPECT_EQ(sequences(drained), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(drained.MailboxDepth, 5);
  EXPECT_EQ(drained.DepthAfter, 3);
  EXPECT_EQ(drained.DrainedTotal, 2);
  // A limit larger than the mailbox is accepted and returns what is left.
  EXPECT_EQ(sequences(read(sid(1), true, 50)), (std::vector<std::int64_t>{3, 4, 5}));

  // Draining and starting after a sequence cannot be combined, even with a sequence that the
  // mailbox has already passed.
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(sid(1), true, 0, 1, Time{})),
            "remote workspace adapter session mailbox after sequence cannot drain");
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(sid(1), false, 0, -1, Time{})),
            "invalid remote workspace adapter session mailbox after sequence");
  // A blank id is reported as invalid here, whereas the control call reports the same input as a
  // required id. The two messages are pinned separately.
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(" ", false, 0, 0, Time{})),
            "invalid remote workspace adapter session id");
  // Control ends the session and its mailbox together: the terminal record that remains gives no
  // access to events.
  ASSERT_TRUE(sink->ControlAdapterSession("close", sid(1), "", Time{}));
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(sid(1), false, 0, 0, Time{})),
            "remote workspace adapter session not found");
}

TEST_F(SinkTest, SessionListLimitsAndGolden) {
  // An empty sink lists sessions as null, not as an empty array. The terminal list is left out
  // altogether, although it was asked for.
  EXPECT_EQ(
      js(sink->SnapshotAdapterSessions(true, 0, Time{})),
      R"({"schema_version":"qim.remote_workspace_adapter_session_snapshot.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","observed_at":"2027-01-15T08:00:00Z",)"
      R"("active_session_count":0,"terminal_session_count":0,"sessions":null})");
  // The sessions are admitted from 60 down to 1, so the ascending order found below comes from the
  // ids and not from the order of admission.
  for (int i = 60; i >= 1; --i) accept(sid(i));
  auto list = sink->SnapshotAdapterSessions(false, 0, Time{});
  // A limit of 0 selects the default of 50 entries. The active count is not cut by it and still
  // reports all 60 sessions.
  ASSERT_EQ(list.Sessions->size(), 50u);
  EXPECT_EQ(list.ActiveSessionCount, 60);
  EXPECT_EQ(list.Sessions->front().AdapterSessionID, sid(1));
  EXPECT_EQ(list.Sessions->back().AdapterSessionID, sid(50));
  for (int i = 61; i <= 250; ++i) accept(sid(i));
  // A requested limit of 500 is lowered to the maximum of 200, even though 250 sessions are live.
  EXPECT_EQ(sink->SnapshotAdapterSessions(false, 500, Time{}).Sessions->size(), 200u);

  ASSERT_TRUE(sink->ControlAdapterSession("close", sid(2), "done", Time{}));
  // A second sink has its own sessions and terminal records. Neither the 250 sessions nor the
  // closed sid(2) of the fixture's sink shows up in its snapshot.
  auto one = NewRemoteWorkspaceFrameProbeSink([this] { return now; });
  ASSERT_TRUE(one->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(1), 3)));
  ASSERT_TRUE(one->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(7), 1)));
  ASSERT_TRUE(one->ControlAdapterSession("reset", sid(7), "stale", Time{}));
  // The reset moves sid(7) out of the live list and into the terminal one, so each count is 1.
  // Zero counters are written out for a live session, while times such as the last mailbox read
  // are left out until there is one.
  EXPECT_EQ(
      js(one->SnapshotAdapterSessions(true, 0, Time{})),
      R"({"schema_version":"qim.remote_workspace_adapter_session_snapshot.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","observed_at":"2027-01-15T08:00:00Z",)"
      R"("active_session_count":1,"terminal_session_count":1,"sessions":[{"adapter_session_id":")" +
          sid(1) +
          R"(","session_state":"probe_bound","created_at":"2027-01-15T08:00:00Z",)"
          R"("bound_at":"2027-01-15T08:00:00Z","last_activity_at":"2027-01-15T08:00:00Z",)"
          R"("delivery_count":1,"backpressure_count":0,"accepted_frames":3,"dropped_frames":0,)"
          R"("acked_frames":3,"mailbox_capacity":16,"mailbox_depth":1,"mailbox_enqueued_total":1,)"
          R"("mailbox_drained_total":0,"mailbox_dropped_total":0,"mailbox_read_total":0,)"
          R"("mailbox_wait_total":0,"mailbox_wait_timeout_total":0,"mailbox_empty_read_total":0,)"
          R"("mailbox_resume_read_total":0,"mailbox_after_sequence_read_total":0,)"
          R"("mailbox_returned_total":0,"mailbox_skipped_total":0,"mailbox_consumer_count":0,)"
          R"("mailbox_consumer_read_total":0,"mailbox_consumer_ack_total":0,)"
          R"("mailbox_consumer_reset_total":0,"mailbox_consumer_evicted_total":0,)"
          R"("last_mailbox_skipped_count":0,"last_mailbox_returned_count":0,"channel_id":"ch1",)"
          R"("resource_id":"rw1","route_id":"rt-1"}],"terminal_sessions":[{"adapter_session_id":")" +
          sid(7) +
          R"(","session_state":"reset","controlled_at":"2027-01-15T08:00:00Z","reason":"stale"}]})");
}

TEST_F(SinkTest, ControlClosesAcknowledgesAndReplaces) {
  accept(sid(1));
  accept(sid(2));
  // The action is trimmed and its case ignored, and the reason is trimmed too, so the reply holds
  // "close" and "bye". The active count is taken after the removal: only sid(2) is left.
  auto closed = sink->ControlAdapterSession("  CLOSE ", sid(1), " bye ", Time{});
  ASSERT_TRUE(closed);
  EXPECT_EQ(
      js(*closed),
      R"({"schema_version":"qim.remote_workspace_adapter_session_control.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(1) +
          R"(","action":"close","accepted":true,"previous_state":"probe_bound",)"
          R"("session_state":"closed","reason":"bye","controlled_at":"2027-01-15T08:00:00Z",)"
          R"("active_session_count":1})");
  now = now + 5s;
  // Control on a session that has already ended is accepted. The reply names the new action's
  // state, but the stored record keeps its first state, time and reason, as the checks on the list
  // show.
  auto again = sink->ControlAdapterSession("reset", sid(1), "", Time{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PreviousState, "closed");
  EXPECT_EQ(again->SessionState, "reset");
  auto list = sink->SnapshotAdapterSessions(true, 0, Time{});
  ASSERT_EQ(list.TerminalSessions.size(), 1u);
  EXPECT_EQ(list.TerminalSessions[0].SessionState, "closed");
  EXPECT_EQ(list.TerminalSessions[0].ControlledAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(list.TerminalSessions[0].Reason, "bye");

  // A new batch for the terminal id opens a fresh session; its control replaces the record.
  auto fresh = accept(sid(1));
  // The mailbox total starts again at 1 and the creation time is the new batch's, so nothing is
  // carried over from the session that was closed under the same id.
  EXPECT_EQ(fresh.MailboxEnqueued, 1);
  EXPECT_EQ(fresh.SessionCreatedAt, "2027-01-15T08:00:05Z");
  ASSERT_TRUE(sink->ControlAdapterSession("expire", sid(1), "", Time{}));
  list = sink->SnapshotAdapterSessions(true, 0, Time{});
  // Control on a live session writes its own terminal record over the earlier one with the same
  // id: "closed" becomes "expired". Compare the repeated control above, which had no live session
  // and left the record alone.
  EXPECT_EQ(list.TerminalSessions[0].SessionState, "expired");

  struct Case {
    std::string action, id, reason, error;
  };
  // The order of the rows matters. sid(2) must survive the refused 513-character reason so that
  // the 512-character one can close it. sid(3) was never admitted, so the "explode" row also shows
  // that the action is checked before the session is looked up.
  const std::vector<Case> cases = {
      {"close", " ", "", "remote workspace adapter session id required"},
      {"close", "qim-rw-adapter-session-XYZ", "", "invalid remote workspace adapter session id"},
      {"close", sid(2), std::string(513, 'r'),
       "remote workspace adapter session control reason too long"},
      {"close", sid(2), std::string(512, 'r'), "ok"},
      {"explode", sid(3), "", "unsupported remote workspace adapter session control action"},
      {"close", sid(3), "", "remote workspace adapter session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(errorOf(sink->ControlAdapterSession(c.action, c.id, c.reason, Time{})), c.error);
  }
}

TEST_F(SinkTest, LiveSessionsAndTerminalRecordsAreBounded) {
  for (std::size_t i = 0; i < MaxRemoteWorkspaceAdapterLiveSessions; ++i)
    accept(sid(static_cast<int>(i)));
  // Ids 0 to 4095 fill the sink, so 4096 is the first one that names no live session.
  const int extra = static_cast<int>(MaxRemoteWorkspaceAdapterLiveSessions);
  EXPECT_EQ(errorOf(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(),
                                                               batch(sid(extra), 1))),
            "remote workspace adapter sink backpressure");
  // Nine frames that cannot be dropped would be refused by the queue as well. For a known session
  // that refusal is recorded in its mailbox; with the sink full there is no session to hold it, so
  // this batch too must leave no trace beyond the backpressure count.
  EXPECT_EQ(errorOf(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(),
                                                               batch(sid(extra), 9))),
            "remote workspace adapter sink backpressure");
  auto report = sink->Report(Time{});
  // Still 4096 sessions and 4096 mailbox events after two refusals: neither opened a session nor
  // queued an event, though both were counted as backpressure.
  EXPECT_EQ(report["active_session_count"].json(), "4096");
  EXPECT_EQ(report["backpressure_count"].json(), "2");
  EXPECT_EQ(report["mailbox_enqueued_total"].json(), "4096");
  // An existing session is still served.
  accept(sid(0));

  // Terminal records: the newest 1024 by control time; on a tie the smaller id goes.
  for (int i = 0; i < 1025; ++i) {
    if (i == 2) now = now + 1s;  // ids 0 and 1 share the oldest time
    ASSERT_TRUE(sink->ControlAdapterSession("close", sid(i), "", Time{}));
  }
  auto list = sink->SnapshotAdapterSessions(true, 200, Time{});
  // The 1025th close pushes one record out. Ids 0 and 1 tie for the oldest time, so sid(0) goes
  // and sid(1) heads the list, which is in id order. The count gives the records held and is not
  // cut by the limit of 200.
  EXPECT_EQ(list.TerminalSessionCount, 1024);
  EXPECT_EQ(list.TerminalSessions.front().AdapterSessionID, sid(1));
  // With its record gone, sid(0) is unknown to the sink, so control fails instead of acknowledging
  // as it would for an id still on record.
  EXPECT_EQ(errorOf(sink->ControlAdapterSession("close", sid(0), "", Time{})),
            "remote workspace adapter session not found");
}

TEST_F(SinkTest, ConsumersCursorsResetAndEviction) {
  for (int i = 0; i < 7; ++i) accept(sid(1));  // sequences 1..7
  // Reading after 3 returns 4 to 7, and the checkpoint moves to the last returned event, 7. Lag is
  // measured from the acknowledged sequence, still 0, so all seven events count even though the
  // consumer has read up to the end. An ack of 0 acknowledges nothing and sets no ack time.
  auto first = consume(sid(1), "adapter:main_1.a-b", 0, false, 3);
  EXPECT_TRUE(first.ConsumerCreated);
  EXPECT_EQ(first.ConsumerCheckpointSequence, 7);
  EXPECT_EQ(first.ConsumerAckSequence, 0);
  EXPECT_EQ(first.ConsumerLagCount, 7);
  EXPECT_EQ(first.ConsumerLastAckAt, "");
  // Nothing lies after 7, so the snapshot is empty. It must leave the checkpoint at 7 and not pull
  // it back to 0, while the acknowledgement of 5 still takes effect.
  auto emptyRead = consume(sid(1), "adapter:main_1.a-b", 5, false, 7);
  EXPECT_EQ(emptyRead.ConsumerCheckpointSequence, 7);
  // An acknowledgement cannot move backwards: 3 after 5 leaves 5 in place. The call is still
  // counted, hence a total of 2, and the lag is the two events 6 and 7.
  auto lower = consume(sid(1), "adapter:main_1.a-b", 3, false, 7);
  EXPECT_EQ(lower.ConsumerAckSequence, 5);
  EXPECT_EQ(lower.ConsumerAckTotal, 2);
  EXPECT_EQ(lower.ConsumerLagCount, 2);
  EXPECT_FALSE(lower.ConsumerCreated);

  // A reset discards the consumer and creates it again, so it reports itself as created. The read
  // after 7 returned nothing, so the new checkpoint stays at 0 and does not inherit the old 7.
  auto reset = consume(sid(1), "adapter:main_1.a-b", 0, true, 7);
  EXPECT_TRUE(reset.ConsumerCreated);
  EXPECT_TRUE(reset.ConsumerReset);
  EXPECT_EQ(reset.ConsumerCheckpointSequence, 0);
  EXPECT_EQ(reset.ConsumerResetTotal, 1);
  // A reset for a name not seen before is accepted and counted. The total is 2 because it spans
  // consumers and is not kept for each one.
  EXPECT_EQ(consume(sid(1), "never-seen", 0, true, 7).ConsumerResetTotal, 2);

  // One name is too long, one holds a slash, one an inner space and one is blank. The colon,
  // underscore, dot and dash in "adapter:main_1.a-b" above are allowed.
  for (std::string bad :
       {std::string(65, 'a'), std::string("a/b"), std::string("a b"), std::string(" ")}) {
    auto snap = read(sid(1));
    EXPECT_EQ(errorOf(sink->RecordAdapterSessionMailboxConsumerRead(snap, bad, 0, false, Time{})),
              "invalid remote workspace adapter mailbox consumer");
  }
  EXPECT_EQ(
      errorOf(sink->RecordAdapterSessionMailboxConsumerRead(read(sid(1)), "c", -1, false, Time{})),
      "invalid remote workspace adapter mailbox ack sequence");

  // 32 consumers; the 33rd evicts the one read longest ago (ties: smaller id).
  for (int i = 0; i < 30; ++i) {
    // A step of 1 ms gives c00 to c29 distinct read times, all later than those of the two
    // consumers made before the loop. 2 plus 30 then fills the 32 places exactly, without an
    // eviction.
    now = now + 1ms;
    consume(sid(1), fmt::format("c{:02}", i));
  }
  auto list = sink->SnapshotAdapterSessionMailboxConsumers(sid(1), 100, Time{});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->ConsumerCount, 32);
  EXPECT_EQ(list->Consumers->size(), 32u);
  // At full capacity a known consumer is updated in place; making room is needed for a new name,
  // not for another read.
  auto existing = consume(sid(1), "c05");
  EXPECT_FALSE(existing.ConsumerEvicted);
  now = now + 1ms;
  auto newcomer = consume(sid(1), "c99");
  EXPECT_TRUE(newcomer.ConsumerEvicted);
  EXPECT_EQ(newcomer.ConsumerCount, 32);
  // "adapter:main_1.a-b" and "never-seen" were read at the same, oldest time.
  auto after = sink->SnapshotAdapterSessionMailboxConsumers(sid(1), 2, Time{});
  // The limit of 2 cuts the returned list. The entries come in id order: by read time, oldest
  // first, "never-seen" would have led in place of "c00".
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Consumers->size(), 2u);
  EXPECT_EQ((*after->Consumers)[0].ConsumerID, "c00");
  EXPECT_EQ(errorOf(sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "adapter:main_1.a-b",
                                                                     "ack", Time{})),
            "remote workspace adapter mailbox consumer not found");
  // "adapter:main_1.a-b" and "never-seen" tied on read time, and the smaller id was the one to go,
  // so this consumer must still resolve.
  EXPECT_TRUE(
      sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "never-seen", "ack", Time{}));

  // The cursor name is trimmed and its case ignored. c00 read all seven events without
  // acknowledging, so its checkpoint is 7; asking for "ack" would give a different position.
  auto cp = sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "c00", " CHECKPOINT ", Time{});
  ASSERT_TRUE(cp);
  EXPECT_EQ(*cp, 7);
  EXPECT_EQ(
      errorOf(sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "c00", "head", Time{})),
      "invalid remote workspace adapter mailbox resume cursor");
}

TEST_F(SinkTest, ConsumerSnapshotsGolden) {
  for (int i = 0; i < 3; ++i) accept(sid(1));
  // The clock moves after the events are queued, so the golden strings can tell an event's
  // creation time, 08:00:00, from the consumer's times at 08:00:00.25.
  now = now + 250ms;
  // The read returns events 1 to 3 and acknowledges 2 in the same step: checkpoint 3, ack 2 and a
  // lag of 1 for event 3. All of this appears in the snapshot returned by the recording call, next
  // to the mailbox fields it was given.
  auto snap = consume(sid(1), "main", 2);
  EXPECT_EQ(
      js(snap),
      R"({"schema_version":"qim.remote_workspace_adapter_mailbox_snapshot.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(1) +
          R"(","observed_at":"2027-01-15T08:00:00.25Z","drained":false,"empty":false,)"
          R"("mailbox_capacity":16,"mailbox_depth":3,"depth_after":3,"enqueued_total":3,)"
          R"("drained_total":0,"dropped_total":0,"resume_sequence":0,"skipped_count":0,)"
          R"("returned_count":3,"consumer_id":"main","consumer_read_total":1,"consumer_ack_total":1,)"
          R"("consumer_reset_total":0,"consumer_evicted_total":0,"consumer_checkpoint_sequence":3,)"
          R"("consumer_ack_sequence":2,"consumer_lag_count":1,"consumer_count":1,"consumer_capacity":32,)"
          R"("consumer_created":true,"consumer_created_at":"2027-01-15T08:00:00.25Z",)"
          R"("consumer_last_read_at":"2027-01-15T08:00:00.25Z","consumer_last_ack_at":"2027-01-15T08:00:00.25Z",)"
          R"("events":[)" +
          js((*snap.Events)[0]) + "," + js((*snap.Events)[1]) + "," + js((*snap.Events)[2]) + "]}");
  // Dropped frames, backpressure and reason are at their zero values and are left out, unlike the
  // counters of the snapshot, which are written even when zero.
  EXPECT_EQ(
      js((*snap.Events)[0]),
      R"({"schema_version":"qim.remote_workspace_adapter_mailbox_event.v1","sequence":1,)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(1) +
          R"(","event":"frame_batch_probe_delivered","channel_id":"ch1","resource_id":"rw1",)"
          R"("route_id":"rt-1","channel_class":"interactive","frame_count":1,"accepted_frames":1,)"
          R"("acked_frames":1,"created_at":"2027-01-15T08:00:00Z"})");
  // Events carry the text the sink made when appending them; it matches their fields.
  for (const auto& e : *snap.Events) {
    // The cached text is dereferenced below, so its absence has to end the test here.
    ASSERT_TRUE(e.EncodedJSON);
    auto plain = e;
    // Dropping the cache on a copy forces the marshaller to build the text from the fields, which
    // gives an independent value to compare with. The event in the snapshot keeps its own pointer.
    plain.EncodedJSON.reset();
    EXPECT_EQ(js(e), js(plain));
    EXPECT_EQ(*e.EncodedJSON, js(plain));
  }
  auto list = sink->SnapshotAdapterSessionMailboxConsumers(sid(1), 0, Time{});
  ASSERT_TRUE(list);
  // This list repeats the consumer's position as stored, so it must agree with the snapshot above:
  // checkpoint 3, ack 2, lag 1. The totals outside the array belong to the session and the ones
  // inside to the single consumer.
  EXPECT_EQ(
      js(*list),
      R"({"schema_version":"qim.remote_workspace_adapter_mailbox_consumer_snapshot.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(1) +
          R"(","observed_at":"2027-01-15T08:00:00.25Z","consumer_capacity":32,"consumer_count":1,)"
          R"("consumer_read_total":1,"consumer_ack_total":1,"consumer_reset_total":0,)"
          R"("consumer_evicted_total":0,"mailbox_depth":3,"mailbox_enqueued_total":3,)"
          R"("mailbox_drained_total":0,"mailbox_dropped_total":0,"consumers":[{"consumer_id":"main",)"
          R"("created_at":"2027-01-15T08:00:00.25Z","consumer_read_total":1,"consumer_ack_total":1,)"
          R"("consumer_checkpoint_sequence":3,"consumer_ack_sequence":2,"consumer_lag_count":1,)"
          R"("last_read_at":"2027-01-15T08:00:00.25Z","last_ack_at":"2027-01-15T08:00:00.25Z"}]})");
}

// The cached text must be indistinguishable from marshalling the fields. The first event leaves
// most fields at zero to test omission. The second fills them all, with HTML characters, a quote,
// a newline, the line separator U+2028 and a negative count, each of which needs care when the
// text is built by hand.
TEST(MailboxEventTest, CachedTextMatchesTheFieldsWhateverTheyHold) {
  for (RemoteWorkspaceAdapterMailboxEvent e : std::vector<RemoteWorkspaceAdapterMailboxEvent>{
           {.SchemaVersion = "s", .Sequence = 9, .AdapterSessionID = "id", .Event = "e"},
           {.SchemaVersion = "s",
           .Sequence = 1,
           .AdapterRuntimeID = "r",
           .AdapterSessionID = "<a&b>",
           .Event = "backpressure",
           .ChannelID = "ch \"1\"\n",
           .ResourceID = "\xe2\x80\xa8",
           .RouteID = "rt",
           .ChannelClass = "c",
           .FrameCount = -3,
           .AcceptedFrames = 1,
           .DroppedFrames = 2,
           .AckedFrames = 3,
           .Backpressure = true,
           .Reason = "why",
           .CreatedAt = "t"}}) {
    // Taken before the cache is attached, so this string comes from the fields and can serve as
    // the reference for both the encoder and the cached path.
    const std::string fields = js(e);
    EXPECT_EQ(encodeRemoteWorkspaceAdapterMailboxEvent(e), fields);
    e.EncodedJSON = std::make_shared<const std::string>(fields);
    EXPECT_EQ(js(e), fields);
    // A writer that does not escape HTML writes the fields themselves.
    RemoteWorkspaceAdapterMailboxEvent plain = e;
    // e still carries the cache and plain does not. Copying the cached text as it stands would
    // make the two differ for "<a&b>", whose escaped form is in the cache but not in this writer's
    // output.
    plain.EncodedJSON.reset();
    EXPECT_EQ(json::Any::of(e).json(), json::Any::of(plain).json());
  }
}

TEST_F(SinkTest, PreflightWindowsAndStaleCursors) {
  // Events 5..20 after four drops.
  for (int i = 0; i < 20; ++i) accept(sid(1));
  // The two consumers sit on either side of the edge. Events 1 to 4 are gone, so one that
  // acknowledged 3 still needs the lost event 4, while one that acknowledged 4 needs 5 next, the
  // oldest still held.
  consume(sid(1), "at3", 3);
  consume(sid(1), "at4", 4);
  auto p3 = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at3", "ack", 0, Time{});
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->DiagnosticState, "stale_cursor_gap");
  EXPECT_TRUE(p3->StaleCursor);
  // Only event 4 lies between the acknowledged 3 and the first retained 5, so one event is
  // missing, not all four that were dropped.
  EXPECT_EQ(p3->MissingDroppedCount, 1);
  auto p4 = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", " ACK ", 0, Time{});
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->DiagnosticState, "ready");
  EXPECT_EQ(p4->ExpectedSkippedCount, 0);
  EXPECT_EQ(p4->ExpectedAvailableCount, 16);
  // A limit of 0 becomes the mailbox capacity, and so does the negative limit further down;
  // neither is an error.
  EXPECT_EQ(p4->Limit, 16);
  auto p5 = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", "ack", 5, Time{});
  // From cursor 4 with a limit of 5 the window is events 5 to 9. The limit narrows what would be
  // returned, not the 16 events that are available.
  EXPECT_EQ(p5->ExpectedReturnedCount, 5);
  EXPECT_EQ(p5->LastExpectedSequence, 9);
  EXPECT_EQ(
      sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", "ack", -3, Time{})->Limit,
      16);
  auto caught =
      sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", "checkpoint", 0, Time{});
  // The same consumer is ready from its ack but caught up from its checkpoint: its read returned
  // everything to 20, and nothing is held after that.
  EXPECT_EQ(caught->DiagnosticState, "caught_up");
  EXPECT_EQ(caught->ExpectedAvailableCount, 0);

  // Two sessions without drops, interleaved: gaps in sequences are not losses.
  for (int i = 0; i < 4; ++i) {
    accept(sid(2));
    accept(sid(3));
  }
  // sid(2) holds 21, 23, 25 and 27. Its consumer acknowledged nothing, so the distance from 0 to
  // 21 looks like a large gap, but this mailbox has dropped no event and the cursor must not be
  // called stale.
  consume(sid(2), "fresh");
  auto noDrops =
      sink->PreflightAdapterSessionMailboxConsumerResume(sid(2), "fresh", "ack", 0, Time{});
  EXPECT_FALSE(noDrops->StaleCursor);
  EXPECT_EQ(noDrops->DiagnosticState, "ready");

  // Each row is valid in all respects but one. The last two use well-formed names, so they get
  // past the format checks and fail in the lookup of the session and then of the consumer.
  for (auto [session, consumer, cursor, error] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"bad", "at3", "ack", "invalid remote workspace adapter session id"},
           {sid(1), std::string(65, 'c'), "ack",
            "invalid remote workspace adapter mailbox consumer"},
           {sid(1), "a/b", "ack", "invalid remote workspace adapter mailbox consumer"},
           {sid(1), "at3", "tail", "invalid remote workspace adapter mailbox resume cursor"},
           {sid(9), "at3", "ack", "remote workspace adapter session not found"},
           {sid(1), "nobody", "ack", "remote workspace adapter mailbox consumer not found"},
       }) {
    EXPECT_EQ(errorOf(sink->PreflightAdapterSessionMailboxConsumerResume(session, consumer, cursor,
                                                                         0, Time{})),
              error);
  }
}

TEST_F(SinkTest, PreflightGoldenAndChecklists) {
  accept(sid(1));
  consume(sid(1), "main");
  // An empty cursor name means "checkpoint", as resume_from in the golden string shows. The
  // consumer has read event 1 without acknowledging it, so it is caught up from there although its
  // lag, counted from the ack, is 1.
  auto p = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "main", "", 0, Time{});
  ASSERT_TRUE(p);
  // consumer_read_total is 1 while mailbox_read_total is 0: reading the mailbox and recording the
  // consumer move the consumer's counter but not the other one. The preflight calls itself
  // read-only and leaves the cursors where they were.
  EXPECT_EQ(
      js(*p),
      R"({"schema_version":"qim.remote_workspace_adapter_mailbox_preflight.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(1) +
          R"(","observed_at":"2027-01-15T08:00:00Z","read_only":true,"consumer_id":"main",)"
          R"("resume_from":"checkpoint","resume_sequence":1,"after_sequence":1,"limit":16,)"
          R"("mailbox_depth":1,"mailbox_enqueued_total":1,"mailbox_dropped_total":0,)"
          R"("mailbox_read_total":0,"consumer_read_total":1,"consumer_ack_total":0,)"
          R"("consumer_checkpoint_sequence":1,"consumer_ack_sequence":0,"consumer_lag_count":1,)"
          R"("expected_available_count":0,"expected_returned_count":0,"expected_skipped_count":1,)"
          R"("first_retained_sequence":1,"last_retained_sequence":1,"diagnostic_state":"caught_up",)"
          R"("stale_cursor":false,"missing_dropped_count":0,"recommended_action":"wait_for_new_mailbox_events",)"
          R"("action_hints":["keep_consumer_cursor","long_poll_after_sequence"],)"
          R"("action_reason":"cursor_caught_up_to_retained_mailbox","action_context":{)"
          R"("consumer_ack_sequence":0,"consumer_checkpoint_sequence":1,"consumer_id":"main",)"
          R"("expected_available_count":0,"expected_returned_count":0,"expected_skipped_count":1,)"
          R"("first_retained_sequence":1,"last_retained_sequence":1,"mailbox_depth":1,)"
          R"("mailbox_dropped_total":0,"missing_dropped_count":0,"resume_from":"checkpoint",)"
          R"("resume_sequence":1},"operator_summary":"consumer cursor is caught up; wait for new mailbox events",)"
          R"("operator_status":"caught_up","operator_severity":"info","operator_summary_fields":{)"
          R"("action_reason":"cursor_caught_up_to_retained_mailbox","diagnostic_state":"caught_up",)"
          R"("expected_available_count":0,"expected_returned_count":0,"expected_skipped_count":1,)"
          R"("first_retained_sequence":1,"last_retained_sequence":1,"missing_dropped_count":0,)"
          R"("operator_severity":"info","operator_status":"caught_up",)"
          R"("recommended_action":"wait_for_new_mailbox_events","resume_from":"checkpoint","resume_sequence":1}})");

  struct Case {
    std::string status;
    std::vector<std::string> hints;
    std::string checklist, summary;
  };
  // The checklist follows from the status and hints alone. A resync needs three steps although one
  // hint was given, and source_hint marks the step that came from it. A ready consumer has its
  // single step already satisfied. With no status, the long-poll hint by itself yields a step to
  // wait for events.
  const std::vector<Case> cases = {
      {"resync_required",
       {"reset_consumer_cursor"},
       R"([{"required":true,"satisfied":false,"source_hint":true,"step":"reset_consumer_cursor"},)"
       R"({"required":true,"satisfied":false,"source_hint":false,"step":"request_full_adapter_resync"},)"
       R"({"required":true,"satisfied":false,"source_hint":false,"step":"resume_from_checkpoint_after_resync"}])",
       R"({"pending_count":3,"required_count":3,"satisfied_count":0,"status":"action_required","total_count":3})"},
      {"ready_to_resume",
       {"resume_from_requested_cursor"},
       R"([{"required":true,"satisfied":true,"source_hint":true,"step":"resume_from_requested_cursor"}])",
       R"({"pending_count":0,"required_count":1,"satisfied_count":1,"status":"ready","total_count":1})"},
      {"",
       {"long_poll_after_sequence"},
       R"([{"required":true,"satisfied":false,"source_hint":true,"step":"wait_for_new_mailbox_events"}])",
       R"({"pending_count":1,"required_count":1,"satisfied_count":0,"status":"action_required","total_count":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto list = remoteWorkspacePreflightRemediationChecklist(c.status, c.hints);
    EXPECT_EQ(js(list), c.checklist);
    EXPECT_EQ(js(remoteWorkspacePreflightRemediationChecklistSummary(list)), c.summary);
  }
  // No steps at all gives "not_required", which is distinct from "ready", where steps exist and
  // all are satisfied.
  EXPECT_EQ(
      js(remoteWorkspacePreflightRemediationChecklistSummary({})),
      R"({"pending_count":0,"required_count":0,"satisfied_count":0,"status":"not_required","total_count":0})");
}

TEST_F(SinkTest, ReportOfAnIdleSinkGolden) {
  // Pins the keys that are present before anything has happened: counters appear as zeros, while
  // the last_ and current_ groups are missing. The sink itself reports status "ready" while the
  // nested readiness has status "idle" and ready false, as no session exists yet. Keys are in
  // alphabetical order.
  EXPECT_EQ(
      js(sink->Report(Time{})),
      R"({"active_session_count":0,"adapter_runtime_id":"node_agent_rdp_worker_contract_probe",)"
      R"("adapter_runtime_readiness":{"active_session_count":0,)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","consumer_capacity":32,)"
      R"("diagnostic_state":"waiting_for_session","mailbox_capacity":16,"mailbox_preflight_total":0,)"
      R"("mailbox_read_total":0,"mailbox_resume_total":0,"no_session_summary":{)"
      R"("active_session_count":0,"diagnostic_state":"waiting_for_session",)"
      R"("schema_version":"qim.remote_workspace_adapter_no_session_summary.v1","status":"idle",)"
      R"("summary_contract":["status","diagnostic_state","active_session_count","terminal_session_count"],)"
      R"("summary_features":{"active_session_count":true,"diagnostic_state":true,"status":true,)"
      R"("terminal_session_count":true},"terminal_session_count":0},"observed_at":"2027-01-15T08:00:00Z",)"
      R"("payload_traffic":"none","probe_only":true,"ready":false,)"
      R"("schema_version":"qim.remote_workspace_adapter_runtime_readiness.v1","status":"idle",)"
      R"("terminal_session_count":0},"backpressure_count":0,"delivery_count":0,)"
      R"("mailbox_after_sequence_read_total":0,"mailbox_capacity":16,"mailbox_consumer_ack_total":0,)"
      R"("mailbox_consumer_capacity":32,"mailbox_consumer_count":0,"mailbox_consumer_evicted_total":0,)"
      R"("mailbox_consumer_read_total":0,"mailbox_consumer_reset_total":0,"mailbox_drained_total":0,)"
      R"("mailbox_dropped_total":0,"mailbox_empty_read_total":0,"mailbox_enqueued_total":0,)"
      R"("mailbox_preflight_ack_total":0,"mailbox_preflight_checkpoint_total":0,)"
      R"("mailbox_preflight_total":0,"mailbox_read_total":0,"mailbox_resume_read_total":0,)"
      R"("mailbox_returned_total":0,"mailbox_skipped_total":0,"mailbox_wait_timeout_total":0,)"
      R"("mailbox_wait_total":0,"observed_at":"2027-01-15T08:00:00Z","payload_traffic":"none",)"
      R"("probe_only":true,"queue_capacity":8,"queue_depth":0,"schema_version":)"
      R"("qim.remote_workspace_adapter_sink_report.v1","session_backpressure_total":0,)"
      R"("session_bound_total":0,"session_closed_total":0,"session_control_total":0,)"
      R"("session_created_total":0,"session_expired_total":0,"session_reset_total":0,)"
      R"("session_state":"idle","session_ttl_seconds":120,"sink":"node_agent_rdp_worker_contract_probe",)"
      R"("status":"ready","total_accepted_frames":0,"total_acked_frames":0,"total_dropped_frames":0})");
}

TEST_F(SinkTest, ReportGroupsAppearWithTheirCounters) {
  accept(sid(1), 3);
  auto report = sink->Report(Time{});
  EXPECT_EQ(report["session_state"].json(), "\"probe_bound\"");
  EXPECT_EQ(report["current_adapter_session_id"], report["last_adapter_session_id"]);
  EXPECT_EQ(report["last_accepted_frames"].json(), "3");
  EXPECT_EQ(report["current_session_lifecycle_state"].json(), "\"probe_bound\"");
  // Each of these keys belongs to a group that appears with its first event. One accepted batch
  // has caused no read, resume, preflight, acknowledgement, refusal or control, so absence is the
  // expected state and not a null value.
  for (const char* absent :
       {"last_mailbox_read_at", "last_mailbox_resume_from", "last_mailbox_preflight_at",
        "last_mailbox_consumer_id", "last_mailbox_consumer_ack_at", "last_backpressure_at",
        "last_session_control", "current_session_last_mailbox_read_at"})
    EXPECT_EQ(report.count(absent), 0u) << absent;
  auto readiness = json::Document::parse(report["adapter_runtime_readiness"].json());
  ASSERT_TRUE(readiness);
  EXPECT_EQ(readiness->root().find("status")->raw(), "\"session_active\"");
  EXPECT_EQ(readiness->root().find("preflight_attention_status")->raw(), "\"unknown\"");
  // The hints are present as null before the first preflight, while the last_preflight object is
  // not there at all. A reader of the report has to handle the two differently.
  EXPECT_EQ(readiness->root().find("last_preflight_action_hints")->raw(), "null");
  EXPECT_FALSE(readiness->root().find("last_preflight"));

  // A consumer read without acknowledgement, then two stale preflights.
  for (int i = 0; i < 20; ++i) accept(sid(1));
  // By now 21 events have been queued in 16 places, so 1 to 5 are gone and 6 to 21 are held.
  // Reading without an ack is enough to raise the status to "cursor_ready".
  consume(sid(1), "main", 0, false, 0);
  ASSERT_TRUE(sink->RecordAdapterSessionMailboxConsumerRead(read(sid(1)), "old", 0, true, Time{}));
  report = sink->Report(Time{});
  EXPECT_EQ(report.count("last_mailbox_consumer_id"), 1u);
  // The consumer group appears without the ack time, because both reads passed an ack of 0.
  EXPECT_EQ(report.count("last_mailbox_consumer_ack_at"), 0u);
  readiness = json::Document::parse(report["adapter_runtime_readiness"].json());
  EXPECT_EQ(readiness->root().find("status")->raw(), "\"cursor_ready\"");
  EXPECT_EQ(readiness->root().find("ready")->raw(), "true");

  // "old" was recreated by its reset at cursor 0 with 5 drops past it: stale.
  auto fix = [&](std::string_view consumer) {
    return sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), consumer, "ack", 0, Time{});
  };
  // This consumer has acknowledged nothing, so events 1 to 5 are missing when it resumes from its
  // ack, and the preflight finds a stale cursor.
  ASSERT_TRUE(
      sink->RecordAdapterSessionMailboxConsumerRead(read(sid(1)), "zero", 0, false, Time{}));
  EXPECT_EQ(fix("zero")->DiagnosticState, "stale_cursor_gap");
  readiness = json::Document::parse(sink->Report(Time{})["adapter_runtime_readiness"].json());
  EXPECT_EQ(readiness->root().find("preflight_attention_status")->raw(), "\"needs_attention\"");
  auto diag = readiness->root().find("last_preflight");
  ASSERT_TRUE(diag);
  // An exact member count: adding a field to this diagnostic or removing one has to be matched
  // here.
  EXPECT_EQ(diag->size(), 37u);
  EXPECT_EQ(diag->find("remediation_checklist_status")->raw(), "\"action_required\"");
  // A second preflight with the same finding raises the attention status from "needs_attention" to
  // "repeated_resync_required".
  fix("zero");
  readiness = json::Document::parse(sink->Report(Time{})["adapter_runtime_readiness"].json());
  EXPECT_EQ(readiness->root().find("preflight_attention_status")->raw(),
            "\"repeated_resync_required\"");
  EXPECT_EQ(readiness->root().find("preflight_attention_reason")->raw(),
            "\"resync_required_preflight_repeated\"");

  // Closed by control: the delivery keys stay, the current session goes.
  ASSERT_TRUE(sink->ControlAdapterSession("reset", sid(1), "operator", Time{}));
  // session_state in the report reflects the last delivery and stays "probe_bound" after the
  // reset. The end of the session shows in the missing current_ keys and in the readiness part,
  // which takes its state and reason from the terminal record.
  report = sink->Report(Time{});
  EXPECT_EQ(report["session_state"].json(), "\"probe_bound\"");
  EXPECT_EQ(report.count("current_session_lifecycle_state"), 0u);
  EXPECT_EQ(report.count("last_session_control"), 1u);
  readiness = json::Document::parse(report["adapter_runtime_readiness"].json());
  EXPECT_EQ(readiness->root().find("diagnostic_state")->raw(),
            "\"last_session_terminal_or_expired\"");
  EXPECT_EQ(readiness->root().find("last_session_state")->raw(), "\"reset\"");
  EXPECT_EQ(readiness->root().find("terminal_session_summary")->find("reason")->raw(),
            "\"operator\"");
}

// Four even threads share sid(1) while four odd ones open a new session for each batch, so
// contention on one mailbox and growth of the session table happen together. The clock is not
// changed while they run, so the sink can read `now` from several threads without a race.
TEST_F(SinkTest, ConcurrentAdmissionKeepsTheCountsConsistent) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        (void)sink->AcceptRemoteWorkspaceFrameBatchProbe(
            Context::background(), batch(sid(t % 2 == 0 ? 1 : 100 + i + t * 1000), 1));
        // Ten drains of up to 3 events come from each thread. One from an odd thread may run
        // before sid(1) exists, so its result is ignored; the final counts do not depend on how
        // many events were drained.
        if (i % 50 == 0) (void)sink->ReadAdapterSessionMailbox(sid(1), true, 3, 0, Time{});
      }
    });
  }
  // Destroying a std::jthread joins it, so clearing the vector waits for all eight threads. The
  // counts below are final only after that.
  threads.clear();
  auto report = sink->Report(Time{});
  EXPECT_EQ(report["delivery_count"].json(), "4000");
  EXPECT_EQ(report["mailbox_enqueued_total"].json(), "4000");
  // The odd threads use ids 1100 to 1599, 3100 to 3599, 5100 to 5599 and 7100 to 7599, which is
  // 2000 distinct sessions, plus the shared sid(1). This stays below the cap of 4096, so no batch
  // is refused.
  EXPECT_EQ(report["active_session_count"].json(), "2001");
  auto box = read(sid(1));
  EXPECT_LE(box.MailboxDepth, 16);
  EXPECT_EQ(box.EnqueuedTotal, 2000);
  // How the events divide between held, drained and dropped varies from run to run, but each of
  // the 2000 enqueued ones must be in exactly one of the three. An update lost between threads
  // would break the sum.
  EXPECT_EQ(box.EnqueuedTotal, box.MailboxDepth + box.DrainedTotal + box.DroppedTotal);
}

}  // namespace
}  // namespace qim::mesh
