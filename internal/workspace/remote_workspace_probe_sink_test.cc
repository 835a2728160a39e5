// The probe sink on a set clock: admission, mailboxes, expiry, control,
// consumers, preflight, readiness and the report, with golden JSON.
#include "internal/workspace/remote_workspace_probe_sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Builds an adapter session id from a number: the fixed prefix and 24 lower-case hex digits, the
// one shape isValidRemoteWorkspaceAdapterSessionID accepts. Zero padding gives every id the same
// width, so for non-negative numbers text order equals numeric order. The tests rely on that when
// they expect lists sorted by id: sid(60) ends in 3c and still sorts after sid(9).
std::string sid(int n) { return fmt::format("qim-rw-adapter-session-{:024x}", n); }

// Makes a delivery that passes every admission check, so a test changes just the field it is
// about. Positions in `droppable` count from 1, matching how the tests speak of frames: with a
// capacity of 8, frame 9 is the first one past the queue. A position above `frames` has no effect.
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
  // Counting from 1 keeps the index equal to the frame's position in `droppable`; starting at 0
  // would shift each droppable mark by one frame and change which batches are refused.
  for (int i = 1; i <= frames; ++i) {
    d.Frames.push_back({.Channel = "display",
                        .Direction = "adapter_to_client",
                        .Droppable = droppable.contains(i)});
  }
  return d;
}

// Encodes a value for the golden comparisons. A failed encoding is reported as a test failure and
// yields an empty text, so the comparison that follows fails too instead of dereferencing an
// error. The streamed error message is evaluated only when the expectation fails, which is why
// s.error() does not run on a good result.
template <class T>
std::string js(const T& v) {
  auto s = json::marshal(v);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : std::string();
}

// Gives each test its own sink driven by a settable clock. GoogleTest builds a fresh fixture per
// test, so sequences start at 1 and counters at 0 each time, and the goldens can use absolute
// numbers. The helpers pass Time{} as `now`, which makes the sink ask its clock, so moving `now`
// is how a test passes time.
class SinkTest : public ::testing::Test {
 protected:
  // This instant is 2027-01-15T08:00:00Z, the time seen throughout the goldens; changing it means
  // changing those texts.
  Time now = Time::from_unix(1800000000);
  // The lambda captures the fixture and reads `now` at each call, so an assignment to `now` takes
  // effect at the next sink operation. A captured copy would freeze the clock. `now` is declared
  // first, so it is initialised before the sink and destroyed after this pointer.
  std::shared_ptr<RemoteWorkspaceFrameProbeSink> sink =
      NewRemoteWorkspaceFrameProbeSink([this] { return now; });

  // Admits a batch that the test expects to succeed and returns its receipt. It uses EXPECT rather
  // than ASSERT because ASSERT returns from a void function only, and on failure it hands back an
  // empty receipt so that the caller's own checks fail without touching an error value. Tests of
  // refusals call the sink directly instead.
  RemoteWorkspaceFrameBatchDeliveryReceipt accept(const std::string& id, int frames = 1,
                                                  std::set<int> droppable = {}) {
    auto r = sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(),
                                                        batch(id, frames, std::move(droppable)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteWorkspaceFrameBatchDeliveryReceipt{};
  }
  // Reads a mailbox that must exist. The default limit of 0 becomes 50, more than the 16 events a
  // mailbox can hold, so a plain call returns everything retained. It leaves the read telemetry
  // alone: counting a read is a separate call, RecordAdapterSessionMailboxRead.
  RemoteWorkspaceAdapterMailboxSnapshot read(const std::string& id, bool drain = false,
                                             std::int64_t limit = 0, std::int64_t after = 0) {
    auto r = sink->ReadAdapterSessionMailbox(id, drain, limit, after, Time{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteWorkspaceAdapterMailboxSnapshot{};
  }
  // Does the two steps of a consumer read: take a snapshot, then record it under the consumer. The
  // events in that snapshot set the checkpoint, so `after` decides whether it can move: with
  // events 1 to 7, after 3 returns 4 to 7 and the checkpoint becomes 7, while after 7 returns
  // nothing and leaves it alone. An `ack` of 0 means no acknowledgement. The plain read is not
  // counted, so mailbox_read_total stays 0 after this helper.
  RemoteWorkspaceAdapterMailboxSnapshot consume(const std::string& id, const std::string& consumer,
                                                std::int64_t ack = 0, bool reset = false,
                                                std::int64_t after = 0) {
    auto snap = read(id, false, 0, after);
    auto r = sink->RecordAdapterSessionMailboxConsumerRead(snap, consumer, ack, reset, Time{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteWorkspaceAdapterMailboxSnapshot{};
  }
  // Reduces a snapshot to its sequence numbers so that content and order are compared in one step.
  // Events is absent, not an empty list, when a read returns nothing, hence the check; such a
  // snapshot gives an empty vector.
  std::vector<std::int64_t> sequences(const RemoteWorkspaceAdapterMailboxSnapshot& m) {
    std::vector<std::int64_t> out;
    if (m.Events)
      for (const auto& e : *m.Events) out.push_back(e.Sequence);
    return out;
  }
  // Maps success to "ok", so one table column can hold both error texts and expected successes.
  // The parameter is `const auto&` because the sink's operations return Result types with
  // different values.
  std::string errorOf(const auto& r) { return r ? std::string("ok") : r.error().message(); }
};

// Starts each case from a valid batch with one field altered, so the text returned belongs to that
// field's check. The cases share one sink, which is harmless here: the only accepted case opens
// sid(1), and the refusals depend on the batch and not on what the sink holds.
TEST_F(SinkTest, AdmissionChecksComeInOrder) {
  struct Case {
    std::string name;
    std::function<void(RemoteWorkspaceFrameBatchDelivery&)> edit;
    std::string error;
  };
  // The class is compared exactly after trimming, so other letter case is a mismatch while outer
  // blanks are accepted. A channel class of one blank counts as missing for the same reason: it is
  // empty once trimmed.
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
    auto d = batch(sid(1), 1);
    c.edit(d);
    EXPECT_EQ(errorOf(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), d)),
              c.error);
  }
}

// Covers both outcomes of overflow. A batch of 10 whose frames 9 and 10 are droppable is admitted
// with 8 accepted and 2 dropped; when frame 9 is not droppable the whole batch is refused, even
// though frame 10 could have been dropped and the first 8 would have fitted.
TEST_F(SinkTest, FramesPastTheQueueAreDroppedOnlyWhenDroppable) {
  auto whole = accept(sid(1), 8);
  EXPECT_EQ(whole.AcceptedFrames, 8);
  EXPECT_EQ(whole.DroppedFrames, 0);
  EXPECT_EQ(whole.QueueDepth, 0);
  auto trimmed = accept(sid(1), 10, {9, 10});
  EXPECT_EQ(trimmed.AcceptedFrames, 8);
  EXPECT_EQ(trimmed.DroppedFrames, 2);
  // Acknowledged frames follow the accepted ones, 8 here, not the 10 that were sent.
  EXPECT_EQ(trimmed.AckedFrames, 8);

  // A non-droppable ninth frame refuses the batch and records the refusal
  // first: the new session is in backpressure and was never bound.
  auto refused =
      sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(2), 10, {10}));
  EXPECT_EQ(errorOf(refused), "remote workspace adapter sink backpressure");
  // The list is ordered by id, so index 1 is sid(2), the session the refused batch opened. The
  // size is asserted first because the next line indexes into the list.
  auto list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_TRUE(list.Sessions);
  ASSERT_EQ(list.Sessions->size(), 2u);
  const auto& v = (*list.Sessions)[1];
  EXPECT_EQ(v.SessionState, "backpressure");
  // A bind time that was never set is written as an empty text. That is how a reader tells a
  // session known only from refusals from one that has accepted a batch.
  EXPECT_EQ(v.BoundAt, "");
  EXPECT_EQ(v.AcceptedFrames, 0);
  EXPECT_EQ(v.BackpressureCount, 1);
  EXPECT_EQ(v.LastBackpressureReason, "remote workspace adapter sink backpressure");
  auto box = read(sid(2));
  // The rejection is the mailbox event with sequence 3 because the two accepted batches for sid(1)
  // took 1 and 2 from the counter the sink shares among its mailboxes. Counters of zero, such as
  // the accepted frames, do not appear in the event's text, while frame_count reports the full 10
  // that were offered.
  ASSERT_EQ(box.ReturnedCount, 1);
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
  // Binding changes the state but keeps the history: the earlier refusal still counts as 1.
  // Delivery and mailbox sequences now differ, since this batch is delivery 3 while its event is
  // the fourth appended.
  EXPECT_EQ(bound.SessionPressure, 1);
  EXPECT_EQ(bound.SessionState, "probe_bound");
  EXPECT_EQ(bound.DeliverySequence, 3);  // rejections take no delivery sequence
}

// Pins the receipt's exact text and key order. The second batch makes the fields distinguishable:
// the created and bound times stay at the first batch, the last activity and delivered times move
// to 1.5 s later, and the session counts read 2.
TEST_F(SinkTest, ReceiptGolden) {
  accept(sid(1), 2);
  // A fraction of a second shows how times are written: 1500 ms becomes "08:00:01.5Z", without
  // trailing zeros.
  now = now + 1500ms;
  auto r = accept(sid(1), 10, {9, 10});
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

// Checks that a full mailbox gives up its oldest event for the new one. After 17 deliveries the
// enqueued total is 17 and the depth 16, so the one dropped event accounts for the difference.
TEST_F(SinkTest, MailboxKeepsTheNewestSixteen) {
  RemoteWorkspaceFrameBatchDeliveryReceipt last;
  for (int i = 0; i < 17; ++i) last = accept(sid(1));
  EXPECT_EQ(last.MailboxEnqueued, 17);
  EXPECT_EQ(last.MailboxDepth, 16);
  auto box = read(sid(1));
  std::vector<std::int64_t> want;
  // Sequence 1 was the one dropped, which leaves 2 to 17. Sequences are not renumbered when events
  // leave, so a cursor taken earlier keeps its meaning.
  for (int s = 2; s <= 17; ++s) want.push_back(s);
  EXPECT_EQ(sequences(box), want);
  EXPECT_EQ(box.DroppedTotal, 1);

  // Two interleaved sessions take alternate sequences.
  accept(sid(2));
  accept(sid(3));
  accept(sid(2));
  // Both mailboxes draw from one counter that stands at 17, so sid(2) gets 18 and 20 and sid(3)
  // gets 19. A gap inside one session's sequences is therefore normal and does not by itself mean
  // a lost event.
  EXPECT_EQ(sequences(read(sid(2))), (std::vector<std::int64_t>{18, 20}));
  EXPECT_EQ(sequences(read(sid(3))), (std::vector<std::int64_t>{19}));
}

// Fixes the edge of the idle limit: expiry needs an idle time strictly greater than 120 s. Listing
// sessions is itself the operation that triggers expiry and does not count as activity, so the
// first listing leaves the session no younger for the second.
TEST_F(SinkTest, IdleForExactlyTheTTLSurvivesOneNanosecondMoreExpires) {
  accept(sid(1));
  const Time start = now;
  now = start + 120s;
  EXPECT_EQ(sink->SnapshotAdapterSessions(false, 0, Time{}).ActiveSessionCount, 1);
  now = start + 120s + 1ns;
  EXPECT_EQ(sink->SnapshotAdapterSessions(false, 0, Time{}).ActiveSessionCount, 0);
  // An expired session leaves no terminal record, so closing it afterwards answers "not found". A
  // session ended by control would have been acknowledged instead.
  EXPECT_EQ(errorOf(sink->ControlAdapterSession("close", sid(1), "", Time{})),
            "remote workspace adapter session not found");
  auto report = sink->Report(Time{});
  EXPECT_EQ(report["session_expired_total"].json(), "1");
  // One expiry adds to both totals, so session_closed_total is not a count of "close" actions
  // alone and the two must not be added together.
  EXPECT_EQ(report["session_closed_total"].json(), "1");
  // The current-session keys describe a live session; once the last delivery's session has expired
  // the report leaves them out rather than showing old values.
  EXPECT_EQ(report.count("current_session_lifecycle_state"), 0u);
}

// Expiry must go by each session's last activity and not by the order in which sessions arrived.
// With the clock stepped back, the later arrival sid(2) is the older by activity. An
// insertion-ordered walk that stopped at the first live session would meet sid(1) and never reach
// sid(2).
TEST_F(SinkTest, ExpiryFollowsLastActivityWhateverTheClockDoes) {
  accept(sid(1));         // t0
  now = now - 60s;        // the clock steps back
  accept(sid(2));         // t0-60
  now = now + 60s + 61s;  // t0+61: sid(2) idle 121 s, sid(1) 61 s
  auto list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_TRUE(list.Sessions);
  ASSERT_EQ(list.Sessions->size(), 1u);
  EXPECT_EQ((*list.Sessions)[0].AdapterSessionID, sid(1));
  // A draining read refreshes activity; a plain one does not.
  accept(sid(3));
  // Times from here, counted from t0: sid(3) was last active at 61, and both reads happen at 111,
  // when sid(1) has been idle 111 s and is still live.
  now = now + 50s;
  read(sid(3));
  read(sid(1), true);  // removes an event: refreshed
  // At t0+191 the plain read has not helped sid(3), idle 130 s and gone, while the draining read
  // moved sid(1) to 111, so it is idle 80 s and stays. Without that refresh sid(1) would have been
  // idle 191 s.
  now = now + 80s;
  list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_TRUE(list.Sessions);
  ASSERT_EQ(list.Sessions->size(), 1u);
  EXPECT_EQ((*list.Sessions)[0].AdapterSessionID, sid(1));
}

// Walks one mailbox of events 1 to 5 through cursor reads, draining reads and refusals, in an
// order that matters: the cursor reads remove nothing, so the drain that follows still starts at
// event 1.
TEST_F(SinkTest, ReadsSkipDrainAndFail) {
  for (int i = 0; i < 5; ++i) accept(sid(1));
  auto skip = read(sid(1), false, 0, 2);
  // Skipped events are the retained ones at or below the cursor, here 1 and 2.
  EXPECT_EQ(skip.SkippedCount, 2);
  EXPECT_EQ(sequences(skip), (std::vector<std::int64_t>{3, 4, 5}));
  auto none = read(sid(1), false, 0, 5);
  // "Empty" describes the answer, not the mailbox: all five events are still held, but none lies
  // past cursor 5, so they count as skipped and the event list is absent.
  EXPECT_TRUE(none.Empty);
  EXPECT_EQ(none.SkippedCount, 5);
  EXPECT_FALSE(none.Events);

  auto drained = read(sid(1), true, 2);
  EXPECT_EQ(sequences(drained), (std::vector<std::int64_t>{1, 2}));
  // MailboxDepth is the depth before the drain and DepthAfter the depth once the returned events
  // are gone: 5 - 2 = 3. Events past the limit stay for the next read.
  EXPECT_EQ(drained.MailboxDepth, 5);
  EXPECT_EQ(drained.DepthAfter, 3);
  EXPECT_EQ(drained.DrainedTotal, 2);
  EXPECT_EQ(sequences(read(sid(1), true, 50)), (std::vector<std::int64_t>{3, 4, 5}));

  // A drain takes events from the front of the mailbox, so it is refused with any cursor above 0.
  // Asking for both is an error, not a read that ignores one of them.
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(sid(1), true, 0, 1, Time{})),
            "remote workspace adapter session mailbox after sequence cannot drain");
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(sid(1), false, 0, -1, Time{})),
            "invalid remote workspace adapter session mailbox after sequence");
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(" ", false, 0, 0, Time{})),
            "invalid remote workspace adapter session id");
  // Closing works on a drained mailbox too. The session then has a terminal record, but its
  // mailbox went with it, so a read reports it as not found.
  ASSERT_TRUE(sink->ControlAdapterSession("close", sid(1), "", Time{}));
  EXPECT_EQ(errorOf(sink->ReadAdapterSessionMailbox(sid(1), false, 0, 0, Time{})),
            "remote workspace adapter session not found");
}

// Covers the list's shape when nothing exists, its order and caps, and the full text of a live and
// a terminal row. Counts give the whole total even where the lists are cut.
TEST_F(SinkTest, SessionListLimitsAndGolden) {
  // With nothing to list, "sessions" is still written, as null, while the terminal list is left
  // out altogether although it was asked for. Clients see that difference.
  EXPECT_EQ(
      js(sink->SnapshotAdapterSessions(true, 0, Time{})),
      R"({"schema_version":"qim.remote_workspace_adapter_session_snapshot.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","observed_at":"2027-01-15T08:00:00Z",)"
      R"("active_session_count":0,"terminal_session_count":0,"sessions":null})");
  // Sessions are opened from 60 down to 1 so that order by id cannot be mistaken for order of
  // creation.
  for (int i = 60; i >= 1; --i) accept(sid(i));
  // A limit of 0 falls back to 50, so the rows run from sid(1) to sid(50) while the active count
  // stays 60.
  auto list = sink->SnapshotAdapterSessions(false, 0, Time{});
  ASSERT_EQ(list.Sessions->size(), 50u);
  EXPECT_EQ(list.ActiveSessionCount, 60);
  EXPECT_EQ(list.Sessions->front().AdapterSessionID, sid(1));
  EXPECT_EQ(list.Sessions->back().AdapterSessionID, sid(50));
  for (int i = 61; i <= 250; ++i) accept(sid(i));
  // There are 250 live sessions here, so both the request for 500 and the number available exceed
  // the cap of 200.
  EXPECT_EQ(sink->SnapshotAdapterSessions(false, 500, Time{}).Sessions->size(), 200u);

  ASSERT_TRUE(sink->ControlAdapterSession("close", sid(2), "done", Time{}));
  // A second sink keeps the golden short: it shares the clock but none of the 249 live sessions
  // left in the first. The `accept` helper always uses the fixture's sink, so the calls are
  // written out.
  auto one = NewRemoteWorkspaceFrameProbeSink([this] { return now; });
  ASSERT_TRUE(one->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(1), 3)));
  ASSERT_TRUE(one->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(7), 1)));
  ASSERT_TRUE(one->ControlAdapterSession("reset", sid(7), "stale", Time{}));
  // One session stays live and one is ended, so each list has exactly one row. The live row writes
  // its zero counters, but texts without a value, such as a last backpressure time, are missing.
  // The reset session no longer counts as active.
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

// Follows one id through its life: live, closed, acknowledged while terminal, opened again by a
// batch, and ended a second time. The table at the end covers the argument errors.
TEST_F(SinkTest, ControlClosesAcknowledgesAndReplaces) {
  accept(sid(1));
  accept(sid(2));
  // The action and the reason are both trimmed, and the action's letter case is ignored; the
  // answer carries the normal forms "close" and "bye".
  auto closed = sink->ControlAdapterSession("  CLOSE ", sid(1), " bye ", Time{});
  ASSERT_TRUE(closed);
  // The active count is taken after the removal: two sessions were live, one is closed, so it
  // reads 1. The previous state is the one the session had just before.
  EXPECT_EQ(
      js(*closed),
      R"({"schema_version":"qim.remote_workspace_adapter_session_control.v1",)"
      R"("adapter_runtime_id":"node_agent_rdp_worker_contract_probe","adapter_session_id":")" +
          sid(1) +
          R"(","action":"close","accepted":true,"previous_state":"probe_bound",)"
          R"("session_state":"closed","reason":"bye","controlled_at":"2027-01-15T08:00:00Z",)"
          R"("active_session_count":1})");
  now = now + 5s;
  // Control on a terminal id succeeds without changing anything. The answer names the state that
  // "reset" stands for, but the record keeps its first state, time and reason, as the list below
  // shows. Repeating a control is therefore harmless.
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
  // The new session inherits nothing from the ended one with the same id: its enqueued count
  // starts at 1 again and its creation time is the current one, 5 s after the first.
  EXPECT_EQ(fresh.MailboxEnqueued, 1);
  EXPECT_EQ(fresh.SessionCreatedAt, "2027-01-15T08:00:05Z");
  // "expire" is stored as "expired". Because this ends a live session rather than acknowledging a
  // record, the stored state does change now.
  ASSERT_TRUE(sink->ControlAdapterSession("expire", sid(1), "", Time{}));
  list = sink->SnapshotAdapterSessions(true, 0, Time{});
  EXPECT_EQ(list.TerminalSessions[0].SessionState, "expired");

  struct Case {
    std::string action, id, reason, error;
  };
  // The length limit is inclusive: 512 bytes pass and 513 do not. "explode" is used with an id the
  // sink has never seen and still gets the action error, so the action is checked before the
  // session is looked up; the last row shows what the same id gives with a known action.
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
    // The rows have no name, so the expected text marks which one failed.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(errorOf(sink->ControlAdapterSession(c.action, c.id, c.reason, Time{})), c.error);
  }
}

// Fills the sink to both of its bounds. The clock stands still while the sessions are opened and
// moves by just 1 s later, so none of them expires and the counts come from the bounds alone.
TEST_F(SinkTest, LiveSessionsAndTerminalRecordsAreBounded) {
  for (std::size_t i = 0; i < MaxRemoteWorkspaceAdapterLiveSessions; ++i)
    accept(sid(static_cast<int>(i)));
  // Ids 0 to 4095 are live, so 4096 is the first id that would need a new session.
  const int extra = static_cast<int>(MaxRemoteWorkspaceAdapterLiveSessions);
  EXPECT_EQ(errorOf(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(),
                                                               batch(sid(extra), 1))),
            "remote workspace adapter sink backpressure");
  // Nine non-droppable frames would be refused for their number alone, and for an existing session
  // that would append a backpressure event. Here the event would need a session beyond the bound,
  // so this refusal must leave no trace but the count.
  EXPECT_EQ(errorOf(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(),
                                                               batch(sid(extra), 9))),
            "remote workspace adapter sink backpressure");
  auto report = sink->Report(Time{});
  // Two refusals are counted, yet neither opened a session nor appended an event: both totals stay
  // at 4096, one event for each admitted batch.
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
  // The count covers all 1024 records while the list is cut at 200. Its first row is sid(1), so
  // sid(0) was the record that went.
  auto list = sink->SnapshotAdapterSessions(true, 200, Time{});
  EXPECT_EQ(list.TerminalSessionCount, 1024);
  EXPECT_EQ(list.TerminalSessions.front().AdapterSessionID, sid(1));
  // With its record gone, sid(0) is indistinguishable from an id never used; had the record been
  // kept, this control would have been acknowledged.
  EXPECT_EQ(errorOf(sink->ControlAdapterSession("close", sid(0), "", Time{})),
            "remote workspace adapter session not found");
}

// Follows a consumer's two cursors: the checkpoint advances with the events returned to it and the
// acknowledgement with what it confirms. Later steps depend on the clock: the first two consumers
// are read at the start time and the rest afterwards, which settles who is evicted.
TEST_F(SinkTest, ConsumersCursorsResetAndEviction) {
  for (int i = 0; i < 7; ++i) accept(sid(1));  // sequences 1..7
  // Reading after 3 returns events 4 to 7 and moves the checkpoint to 7. The acknowledgement stays
  // at 0, and lag is measured from it, so all 7 retained events count although 4 of them were just
  // returned.
  auto first = consume(sid(1), "adapter:main_1.a-b", 0, false, 3);
  EXPECT_TRUE(first.ConsumerCreated);
  EXPECT_EQ(first.ConsumerCheckpointSequence, 7);
  EXPECT_EQ(first.ConsumerAckSequence, 0);
  EXPECT_EQ(first.ConsumerLagCount, 7);
  EXPECT_EQ(first.ConsumerLastAckAt, "");
  // A read that returns nothing keeps the checkpoint at 7; it does not fall back to 0. The
  // acknowledgement of 5 takes effect all the same.
  auto emptyRead = consume(sid(1), "adapter:main_1.a-b", 5, false, 7);
  EXPECT_EQ(emptyRead.ConsumerCheckpointSequence, 7);
  // An acknowledgement never moves the cursor back: 3 after 5 leaves it at 5. It is still counted,
  // so the total is 2, and events 6 and 7 make a lag of 2.
  auto lower = consume(sid(1), "adapter:main_1.a-b", 3, false, 7);
  EXPECT_EQ(lower.ConsumerAckSequence, 5);
  EXPECT_EQ(lower.ConsumerAckTotal, 2);
  EXPECT_EQ(lower.ConsumerLagCount, 2);
  EXPECT_FALSE(lower.ConsumerCreated);

  // A reset replaces the consumer by a new one, which is why it reports itself as created. Reading
  // after 7 returns no events, so the checkpoint stays visible at 0; a read that returned events
  // would have moved it on at once.
  auto reset = consume(sid(1), "adapter:main_1.a-b", 0, true, 7);
  EXPECT_TRUE(reset.ConsumerCreated);
  EXPECT_TRUE(reset.ConsumerReset);
  EXPECT_EQ(reset.ConsumerCheckpointSequence, 0);
  EXPECT_EQ(reset.ConsumerResetTotal, 1);
  // Reset totals belong to the session and not to the consumer: a first reset by another name
  // makes 2. It counts even though there was no consumer to replace.
  EXPECT_EQ(consume(sid(1), "never-seen", 0, true, 7).ConsumerResetTotal, 2);

  // One row per way to fail: one character over the limit of 64, a character outside the allowed
  // set, a blank in the middle, and nothing left after trimming.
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
    now = now + 1ms;
    consume(sid(1), fmt::format("c{:02}", i));
  }
  // The request for 100 rows is capped at 32, which here is also everyone.
  auto list = sink->SnapshotAdapterSessionMailboxConsumers(sid(1), 100, Time{});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->ConsumerCount, 32);
  EXPECT_EQ(list->Consumers->size(), 32u);
  // A consumer that already exists needs no place, so a full session evicts nobody for it.
  auto existing = consume(sid(1), "c05");
  EXPECT_FALSE(existing.ConsumerEvicted);
  now = now + 1ms;
  // The count stays at 32 because one consumer leaves for the one that joins. Its cursors are lost
  // with it; reading again under the old name would start from 0.
  auto newcomer = consume(sid(1), "c99");
  EXPECT_TRUE(newcomer.ConsumerEvicted);
  EXPECT_EQ(newcomer.ConsumerCount, 32);
  // "adapter:main_1.a-b" and "never-seen" were read at the same, oldest time.
  auto after = sink->SnapshotAdapterSessionMailboxConsumers(sid(1), 2, Time{});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Consumers->size(), 2u);
  // Rows are ordered by id and "adapter:main_1.a-b" would sort before "c00", so finding "c00"
  // first already shows which consumer left.
  EXPECT_EQ((*after->Consumers)[0].ConsumerID, "c00");
  EXPECT_EQ(errorOf(sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "adapter:main_1.a-b",
                                                                     "ack", Time{})),
            "remote workspace adapter mailbox consumer not found");
  // This checks that the lookup succeeds, not the cursor's value: the result holds 0, since
  // "never-seen" has not acknowledged anything.
  EXPECT_TRUE(
      sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "never-seen", "ack", Time{}));

  // The cursor name is trimmed and its letter case ignored. "c00" read from the start of the
  // mailbox, so its checkpoint is the last of the 7 events.
  auto cp = sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "c00", " CHECKPOINT ", Time{});
  ASSERT_TRUE(cp);
  EXPECT_EQ(*cp, 7);
  EXPECT_EQ(
      errorOf(sink->ResolveAdapterSessionMailboxConsumerResume(sid(1), "c00", "head", Time{})),
      "invalid remote workspace adapter mailbox resume cursor");
}

// Pins the text of a consumer read, of a single event and of the consumer list. Three events and
// an acknowledgement of 2 give three different numbers for checkpoint, acknowledgement and lag: 3,
// 2 and 1.
TEST_F(SinkTest, ConsumerSnapshotsGolden) {
  for (int i = 0; i < 3; ++i) accept(sid(1));
  // Moving the clock after the deliveries separates the two kinds of time: events keep their
  // creation time, and the read and consumer times end in .25.
  now = now + 250ms;
  auto snap = consume(sid(1), "main", 2);
  // The events are spliced in through js so that this text stays short; the check that follows
  // pins the first event's own text, which keeps the comparison from resting on the encoder alone.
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
    ASSERT_TRUE(e.EncodedJSON);
    auto plain = e;
    // Clears the pointer of the copy only; the event in the snapshot keeps its text.
    plain.EncodedJSON.reset();
    EXPECT_EQ(js(e), js(plain));
    EXPECT_EQ(*e.EncodedJSON, js(plain));
  }
  auto list = sink->SnapshotAdapterSessionMailboxConsumers(sid(1), 0, Time{});
  ASSERT_TRUE(list);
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

// Checks that the event encoder agrees with encoding the fields, for values that need care. The
// first event leaves most fields empty or zero, to cover what is omitted. The second has HTML
// characters, a quote, a line feed, the separator U+2028 and a negative count. Each event is a
// copy, so the loop may change it.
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
    // Taken before any stored text is attached, so it is encoded from the fields and can serve as
    // the reference.
    const std::string fields = js(e);
    EXPECT_EQ(encodeRemoteWorkspaceAdapterMailboxEvent(e), fields);
    // The stored text equals what the fields give, so attaching it must not change the output.
    e.EncodedJSON = std::make_shared<const std::string>(fields);
    EXPECT_EQ(js(e), fields);
    // A writer that does not escape HTML writes the fields themselves.
    RemoteWorkspaceAdapterMailboxEvent plain = e;
    plain.EncodedJSON.reset();
    // Stored text has its HTML characters escaped, so this writer must not use it: for the session
    // id "<a&b>" the two forms differ. Event text with and without the stored copy has to come out
    // the same here.
    EXPECT_EQ(json::Any::of(e).json(), json::Any::of(plain).json());
  }
}

// Checks when a cursor counts as stale. What matters is whether this session lost events above the
// cursor, not whether sequence numbers are missing: 20 deliveries leave 5 to 20, so 4 is the
// highest sequence removed.
TEST_F(SinkTest, PreflightWindowsAndStaleCursors) {
  // Events 5..20 after four drops.
  for (int i = 0; i < 20; ++i) accept(sid(1));
  consume(sid(1), "at3", 3);
  consume(sid(1), "at4", 4);
  // Cursor 3 would continue with event 4, which was dropped: one event is missing and the cursor
  // is stale.
  auto p3 = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at3", "ack", 0, Time{});
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->DiagnosticState, "stale_cursor_gap");
  EXPECT_TRUE(p3->StaleCursor);
  EXPECT_EQ(p3->MissingDroppedCount, 1);
  // Cursor 4 is the lowest that can still resume, as the next event, 5, is the first one retained.
  // Nothing is skipped and all 16 are available. The limit of 0 becomes 16, the mailbox capacity.
  auto p4 = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", " ACK ", 0, Time{});
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->DiagnosticState, "ready");
  EXPECT_EQ(p4->ExpectedSkippedCount, 0);
  EXPECT_EQ(p4->ExpectedAvailableCount, 16);
  EXPECT_EQ(p4->Limit, 16);
  // A limit of 5 from cursor 4 covers events 5 to 9, so the last expected sequence is 9, while the
  // number available is not affected by the limit.
  auto p5 = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", "ack", 5, Time{});
  EXPECT_EQ(p5->ExpectedReturnedCount, 5);
  EXPECT_EQ(p5->LastExpectedSequence, 9);
  EXPECT_EQ(
      sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", "ack", -3, Time{})->Limit,
      16);
  // The same consumer can be ready by one cursor and caught up by the other: it acknowledged 4 but
  // was given everything to 20, so nothing lies past its checkpoint.
  auto caught =
      sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "at4", "checkpoint", 0, Time{});
  EXPECT_EQ(caught->DiagnosticState, "caught_up");
  EXPECT_EQ(caught->ExpectedAvailableCount, 0);

  // Two sessions without drops, interleaved: gaps in sequences are not losses.
  for (int i = 0; i < 4; ++i) {
    accept(sid(2));
    accept(sid(3));
  }
  // "fresh" has acknowledged nothing, so its cursor is 0 and the first retained event is 21. That
  // distance is made by other sessions' events; since sid(2) has dropped none, the cursor is not
  // stale.
  consume(sid(2), "fresh");
  auto noDrops =
      sink->PreflightAdapterSessionMailboxConsumerResume(sid(2), "fresh", "ack", 0, Time{});
  EXPECT_FALSE(noDrops->StaleCursor);
  EXPECT_EQ(noDrops->DiagnosticState, "ready");

  // Each row has one wrong argument and the others well formed, including two ways for a consumer
  // id to be invalid: too long, and a forbidden character. An unknown session and an unknown
  // consumer give different texts, so a caller can tell which of them to create.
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

// Pins the answer for a caught-up consumer, then checks the remediation helpers on their own.
// Those work from a status and hints alone and need no sink.
TEST_F(SinkTest, PreflightGoldenAndChecklists) {
  accept(sid(1));
  consume(sid(1), "main");
  // A blank cursor name means the checkpoint, as the answer's resume_from shows. The single event
  // lies at or below that cursor, so one is skipped and none is available, while the lag is still
  // 1 because nothing was acknowledged.
  auto p = sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "main", "", 0, Time{});
  ASSERT_TRUE(p);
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
  // The status selects the steps and the hints mark those already named by the preflight: with one
  // of three hinted, one step has source_hint true. "ready_to_resume" gives a step that is already
  // satisfied. With an empty status the hint decides, and "long_poll_after_sequence" turns into
  // the step "wait_for_new_mailbox_events".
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
    // The summary is computed from the list just built, so both are checked together. Pending is
    // required minus satisfied: 3 - 0 for the resync, 1 - 1 when ready, and any pending step makes
    // the status "action_required".
    auto list = remoteWorkspacePreflightRemediationChecklist(c.status, c.hints);
    EXPECT_EQ(js(list), c.checklist);
    EXPECT_EQ(js(remoteWorkspacePreflightRemediationChecklistSummary(list)), c.summary);
  }
  // An empty list has its own status, "not_required", which keeps "nothing to do" apart from
  // "ready", where a step existed and was satisfied.
  EXPECT_EQ(
      js(remoteWorkspacePreflightRemediationChecklistSummary({})),
      R"({"pending_count":0,"required_count":0,"satisfied_count":0,"status":"not_required","total_count":0})");
}

// Shows which keys are present before the first batch: totals are written as 0, while the groups
// about a last delivery, read, consumer, preflight or rejection are left out. The two statuses
// answer different questions: the sink is "ready" although the adapter runtime inside it is "idle"
// and not ready.
TEST_F(SinkTest, ReportOfAnIdleSinkGolden) {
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

// A report with every group present: deliveries, a rejected batch, a
// resumed read, a consumer with an acknowledgement and a stale preflight.
TEST_F(SinkTest, ReportOfABusySessionGolden) {
  // Eighteen batches of 3 frames give the 54 frames of the totals and overfill the mailbox by two,
  // which leaves sequences 3 to 18 and makes an early cursor stale.
  for (int i = 0; i < 18; ++i) accept(sid(1), 3);
  auto snap = read(sid(1));
  // A mailbox read does not know that a consumer asked for it, so the caller fills in the cursor
  // name and the consumer. They make the recorded read count as a resumed one.
  snap.ResumeFrom = "ack";
  snap.ConsumerID = "main";
  // Read telemetry and consumer state are recorded by two separate calls from the same snapshot,
  // and the golden needs both: this one feeds the read, resume and returned totals, the next one
  // the consumer's cursors.
  sink->RecordAdapterSessionMailboxRead(snap, Time{});
  ASSERT_TRUE(sink->RecordAdapterSessionMailboxConsumerRead(snap, "main", 1, false, Time{}));
  // This has to come before the refused batch. Cursor 1 has lost event 2 so far, so one is missing
  // and the first retained sequence is 3; after another event the window would start at 4 and two
  // would be missing.
  ASSERT_TRUE(sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), "main", "ack", 0, Time{}));
  // Nine non-droppable frames are refused, and the backpressure event pushes out another old one.
  // The report therefore shows 3 drops and 19 enqueued beside a preflight that still says 2 drops:
  // the preflight is kept as it was answered. The last delivery also stays at 18 and "probe_bound"
  // while the live session is in "backpressure".
  EXPECT_FALSE(sink->AcceptRemoteWorkspaceFrameBatchProbe(Context::background(), batch(sid(1), 9)));
  // Adjacent literals are joined into one text, and the pieces are cut by width, often inside a
  // word or number. A changed value may therefore span two pieces, and nothing may be added at the
  // joins.
  const std::string golden =
      R"GOLD({"active_session_count":1,"adapter_runtime_id":"node_agent_rdp_worker_contract_probe","ada)GOLD"
      R"GOLD(pter_runtime_readiness":{"active_session_count":1,"adapter_runtime_id":"node_agent_rdp_wor)GOLD"
      R"GOLD(ker_contract_probe","adapter_session_id":"qim-rw-adapter-session-000000000000000000000001")GOLD"
      R"GOLD(,"consumer_ack_total":1,"consumer_capacity":32,"consumer_count":1,"consumer_read_total":1,)GOLD"
      R"GOLD("diagnostic_state":"backpressure","last_activity_at":"2027-01-15T08:00:00Z","last_after_se)GOLD"
      R"GOLD(quence":0,"last_consumer_ack_at":"2027-01-15T08:00:00Z","last_consumer_ack_sequence":1,"la)GOLD"
      R"GOLD(st_consumer_checkpoint_sequence":18,"last_consumer_id":"main","last_consumer_lag_count":16)GOLD"
      R"GOLD(,"last_consumer_read_at":"2027-01-15T08:00:00Z","last_mailbox_read_at":"2027-01-15T08:00:0)GOLD"
      R"GOLD(0Z","last_preflight":{"action_context":{"consumer_ack_sequence":1,"consumer_checkpoint_seq)GOLD"
      R"GOLD(uence":18,"consumer_id":"main","expected_available_count":16,"expected_returned_count":16,)GOLD"
      R"GOLD("expected_skipped_count":0,"first_retained_sequence":3,"last_retained_sequence":18,"mailbo)GOLD"
      R"GOLD(x_depth":16,"mailbox_dropped_total":2,"missing_dropped_count":1,"resume_from":"ack","resum)GOLD"
      R"GOLD(e_sequence":1},"action_hints":["reset_consumer_cursor","request_full_adapter_resync","resu)GOLD"
      R"GOLD(me_from_checkpoint_after_resync"],"action_reason":"consumer_cursor_before_first_retained_s)GOLD"
      R"GOLD(equence","after_sequence":1,"available_count":16,"consumer_id":"main","diagnostic_state":")GOLD"
      R"GOLD(stale_cursor_gap","diagnostics_contract":["retained_window","remediation_checklist","atten)GOLD"
      R"GOLD(tion","operator_counts"],"diagnostics_features":{"attention":true,"operator_counts":true,")GOLD"
      R"GOLD(remediation_checklist":true,"retained_window":true},"diagnostics_schema_version":"qim.remo)GOLD"
      R"GOLD(te_workspace_adapter_mailbox_preflight_diagnostics.v1","first_retained_sequence":3,"first_)GOLD"
      R"GOLD(sequence":3,"last_retained_sequence":18,"last_sequence":18,"mailbox_dropped_total":2,"mail)GOLD"
      R"GOLD(box_preflight_ack_total":1,"mailbox_preflight_checkpoint_total":0,"mailbox_preflight_total)GOLD"
      R"GOLD(":1,"missing_dropped_count":1,"observed_at":"2027-01-15T08:00:00Z","operator_severity":"wa)GOLD"
      R"GOLD(rn","operator_severity_counts":{"warn":1},"operator_status":"resync_required","operator_st)GOLD"
      R"GOLD(atus_counts":{"resync_required":1},"operator_summary":"stale cursor gap: reset consumer an)GOLD"
      R"GOLD(d resync before resume","operator_summary_fields":{"action_reason":"consumer_cursor_before)GOLD"
      R"GOLD(_first_retained_sequence","diagnostic_state":"stale_cursor_gap","expected_available_count")GOLD"
      R"GOLD(:16,"expected_returned_count":16,"expected_skipped_count":0,"first_retained_sequence":3,"l)GOLD"
      R"GOLD(ast_retained_sequence":18,"missing_dropped_count":1,"operator_severity":"warn","operator_s)GOLD"
      R"GOLD(tatus":"resync_required","recommended_action":"reset_consumer_and_resync","resume_from":"a)GOLD"
      R"GOLD(ck","resume_sequence":1},"preflight_attention_reason":"resync_required_preflight_observed")GOLD"
      R"GOLD(,"preflight_attention_status":"needs_attention","recommended_action":"reset_consumer_and_r)GOLD"
      R"GOLD(esync","remediation_checklist":[{"required":true,"satisfied":false,"source_hint":true,"ste)GOLD"
      R"GOLD(p":"reset_consumer_cursor"},{"required":true,"satisfied":false,"source_hint":true,"step":")GOLD"
      R"GOLD(request_full_adapter_resync"},{"required":true,"satisfied":false,"source_hint":true,"step")GOLD"
      R"GOLD(:"resume_from_checkpoint_after_resync"}],"remediation_checklist_counts":{"pending_count":3)GOLD"
      R"GOLD(,"required_count":3,"satisfied_count":0,"status":"action_required","total_count":3},"remed)GOLD"
      R"GOLD(iation_checklist_status":"action_required","resume_from":"ack","resume_sequence":1,"return)GOLD"
      R"GOLD(ed_count":16,"skipped_count":0,"stale_cursor":true},"last_preflight_action_context":{"cons)GOLD"
      R"GOLD(umer_ack_sequence":1,"consumer_checkpoint_sequence":18,"consumer_id":"main","expected_avai)GOLD"
      R"GOLD(lable_count":16,"expected_returned_count":16,"expected_skipped_count":0,"first_retained_se)GOLD"
      R"GOLD(quence":3,"last_retained_sequence":18,"mailbox_depth":16,"mailbox_dropped_total":2,"missin)GOLD"
      R"GOLD(g_dropped_count":1,"resume_from":"ack","resume_sequence":1},"last_preflight_action_hints":)GOLD"
      R"GOLD(["reset_consumer_cursor","request_full_adapter_resync","resume_from_checkpoint_after_resyn)GOLD"
      R"GOLD(c"],"last_preflight_action_reason":"consumer_cursor_before_first_retained_sequence","last_)GOLD"
      R"GOLD(preflight_at":"2027-01-15T08:00:00Z","last_preflight_available_count":16,"last_preflight_c)GOLD"
      R"GOLD(onsumer_id":"main","last_preflight_diagnostic_state":"stale_cursor_gap","last_preflight_mi)GOLD"
      R"GOLD(ssing_dropped_count":1,"last_preflight_operator_severity":"warn","last_preflight_operator_)GOLD"
      R"GOLD(status":"resync_required","last_preflight_operator_summary":"stale cursor gap: reset consu)GOLD"
      R"GOLD(mer and resync before resume","last_preflight_operator_summary_fields":{"action_reason":"c)GOLD"
      R"GOLD(onsumer_cursor_before_first_retained_sequence","diagnostic_state":"stale_cursor_gap","expe)GOLD"
      R"GOLD(cted_available_count":16,"expected_returned_count":16,"expected_skipped_count":0,"first_re)GOLD"
      R"GOLD(tained_sequence":3,"last_retained_sequence":18,"missing_dropped_count":1,"operator_severit)GOLD"
      R"GOLD(y":"warn","operator_status":"resync_required","recommended_action":"reset_consumer_and_res)GOLD"
      R"GOLD(ync","resume_from":"ack","resume_sequence":1},"last_preflight_recommended_action":"reset_c)GOLD"
      R"GOLD(onsumer_and_resync","last_preflight_resume_from":"ack","last_preflight_resume_sequence":1,)GOLD"
      R"GOLD("last_preflight_returned_count":16,"last_preflight_skipped_count":0,"last_preflight_stale_)GOLD"
      R"GOLD(cursor":true,"last_resume_consumer_id":"main","last_resume_from":"ack","last_resume_sequen)GOLD"
      R"GOLD(ce":0,"last_returned_count":16,"last_skipped_count":0,"mailbox_after_sequence_read_total":)GOLD"
      R"GOLD(0,"mailbox_capacity":16,"mailbox_depth":16,"mailbox_enqueued_total":19,"mailbox_preflight_)GOLD"
      R"GOLD(operator_severity_counts":{"warn":1},"mailbox_preflight_operator_status_counts":{"resync_r)GOLD"
      R"GOLD(equired":1},"mailbox_preflight_total":1,"mailbox_read_total":1,"mailbox_resume_read_total")GOLD"
      R"GOLD(:1,"mailbox_resume_total":1,"mailbox_returned_total":16,"mailbox_skipped_total":0,"observe)GOLD"
      R"GOLD(d_at":"2027-01-15T08:00:00Z","payload_traffic":"none","preflight_attention_reason":"resync)GOLD"
      R"GOLD(_required_preflight_observed","preflight_attention_status":"needs_attention","probe_only":)GOLD"
      R"GOLD(true,"ready":false,"schema_version":"qim.remote_workspace_adapter_runtime_readiness.v1","s)GOLD"
      R"GOLD(ession_state":"backpressure","status":"backpressure","terminal_session_count":0},"backpres)GOLD"
      R"GOLD(sure_count":1,"current_adapter_session_id":"qim-rw-adapter-session-00000000000000000000000)GOLD"
      R"GOLD(1","current_channel_id":"ch1","current_resource_id":"rw1","current_session_accepted_frames)GOLD"
      R"GOLD(":54,"current_session_acked_frames":54,"current_session_backpressure_count":1,"current_ses)GOLD"
      R"GOLD(sion_bound_at":"2027-01-15T08:00:00Z","current_session_created_at":"2027-01-15T08:00:00Z",)GOLD"
      R"GOLD("current_session_delivery_count":18,"current_session_dropped_frames":0,"current_session_la)GOLD"
      R"GOLD(st_activity_at":"2027-01-15T08:00:00Z","current_session_last_backpressure_at":"2027-01-15T)GOLD"
      R"GOLD(08:00:00Z","current_session_last_backpressure_reason":"remote workspace adapter sink backp)GOLD"
      R"GOLD(ressure","current_session_last_mailbox_after_sequence":0,"current_session_last_mailbox_con)GOLD"
      R"GOLD(sumer_ack_at":"2027-01-15T08:00:00Z","current_session_last_mailbox_consumer_ack_sequence":)GOLD"
      R"GOLD(1,"current_session_last_mailbox_consumer_checkpoint_sequence":18,"current_session_last_mai)GOLD"
      R"GOLD(lbox_consumer_id":"main","current_session_last_mailbox_consumer_read_at":"2027-01-15T08:00)GOLD"
      R"GOLD(:00Z","current_session_last_mailbox_empty":false,"current_session_last_mailbox_preflight_a)GOLD"
      R"GOLD(ction_context":{"consumer_ack_sequence":1,"consumer_checkpoint_sequence":18,"consumer_id":)GOLD"
      R"GOLD("main","expected_available_count":16,"expected_returned_count":16,"expected_skipped_count")GOLD"
      R"GOLD(:0,"first_retained_sequence":3,"last_retained_sequence":18,"mailbox_depth":16,"mailbox_dro)GOLD"
      R"GOLD(pped_total":2,"missing_dropped_count":1,"resume_from":"ack","resume_sequence":1},"current_)GOLD"
      R"GOLD(session_last_mailbox_preflight_action_hints":["reset_consumer_cursor","request_full_adapte)GOLD"
      R"GOLD(r_resync","resume_from_checkpoint_after_resync"],"current_session_last_mailbox_preflight_a)GOLD"
      R"GOLD(ction_reason":"consumer_cursor_before_first_retained_sequence","current_session_last_mailb)GOLD"
      R"GOLD(ox_preflight_after_sequence":1,"current_session_last_mailbox_preflight_at":"2027-01-15T08:)GOLD"
      R"GOLD(00:00Z","current_session_last_mailbox_preflight_available_count":16,"current_session_last_)GOLD"
      R"GOLD(mailbox_preflight_consumer_id":"main","current_session_last_mailbox_preflight_diagnostic_s)GOLD"
      R"GOLD(tate":"stale_cursor_gap","current_session_last_mailbox_preflight_first_sequence":3,"curren)GOLD"
      R"GOLD(t_session_last_mailbox_preflight_last_sequence":18,"current_session_last_mailbox_preflight)GOLD"
      R"GOLD(_missing_dropped_count":1,"current_session_last_mailbox_preflight_operator_severity":"warn)GOLD"
      R"GOLD(","current_session_last_mailbox_preflight_operator_status":"resync_required","current_sess)GOLD"
      R"GOLD(ion_last_mailbox_preflight_operator_summary":"stale cursor gap: reset consumer and resync )GOLD"
      R"GOLD(before resume","current_session_last_mailbox_preflight_operator_summary_fields":{"action_r)GOLD"
      R"GOLD(eason":"consumer_cursor_before_first_retained_sequence","diagnostic_state":"stale_cursor_g)GOLD"
      R"GOLD(ap","expected_available_count":16,"expected_returned_count":16,"expected_skipped_count":0,)GOLD"
      R"GOLD("first_retained_sequence":3,"last_retained_sequence":18,"missing_dropped_count":1,"operato)GOLD"
      R"GOLD(r_severity":"warn","operator_status":"resync_required","recommended_action":"reset_consume)GOLD"
      R"GOLD(r_and_resync","resume_from":"ack","resume_sequence":1},"current_session_last_mailbox_prefl)GOLD"
      R"GOLD(ight_recommended_action":"reset_consumer_and_resync","current_session_last_mailbox_preflig)GOLD"
      R"GOLD(ht_resume_from":"ack","current_session_last_mailbox_preflight_resume_sequence":1,"current_)GOLD"
      R"GOLD(session_last_mailbox_preflight_returned_count":16,"current_session_last_mailbox_preflight_)GOLD"
      R"GOLD(skipped_count":0,"current_session_last_mailbox_preflight_stale_cursor":true,"current_sessi)GOLD"
      R"GOLD(on_last_mailbox_read_at":"2027-01-15T08:00:00Z","current_session_last_mailbox_resume_consu)GOLD"
      R"GOLD(mer_id":"main","current_session_last_mailbox_resume_from":"ack","current_session_last_mail)GOLD"
      R"GOLD(box_resume_sequence":0,"current_session_last_mailbox_returned_count":16,"current_session_l)GOLD"
      R"GOLD(ast_mailbox_skipped_count":0,"current_session_last_mailbox_wait_ms":0,"current_session_las)GOLD"
      R"GOLD(t_mailbox_wait_timeout":false,"current_session_last_mailbox_waited":false,"current_session)GOLD"
      R"GOLD(_lifecycle_state":"backpressure","current_session_mailbox_after_sequence_read_total":0,"cu)GOLD"
      R"GOLD(rrent_session_mailbox_consumer_ack_total":1,"current_session_mailbox_consumer_count":1,"cu)GOLD"
      R"GOLD(rrent_session_mailbox_consumer_evicted_total":0,"current_session_mailbox_consumer_read_tot)GOLD"
      R"GOLD(al":1,"current_session_mailbox_consumer_reset_total":0,"current_session_mailbox_depth":16,)GOLD"
      R"GOLD("current_session_mailbox_drained_total":0,"current_session_mailbox_dropped_total":3,"curre)GOLD"
      R"GOLD(nt_session_mailbox_empty_read_total":0,"current_session_mailbox_enqueued_total":19,"curren)GOLD"
      R"GOLD(t_session_mailbox_preflight_ack_total":1,"current_session_mailbox_preflight_checkpoint_tot)GOLD"
      R"GOLD(al":0,"current_session_mailbox_preflight_operator_severity_counts":{"warn":1},"current_ses)GOLD"
      R"GOLD(sion_mailbox_preflight_operator_status_counts":{"resync_required":1},"current_session_mail)GOLD"
      R"GOLD(box_preflight_total":1,"current_session_mailbox_read_total":1,"current_session_mailbox_res)GOLD"
      R"GOLD(ume_read_total":1,"current_session_mailbox_returned_total":16,"current_session_mailbox_ski)GOLD"
      R"GOLD(pped_total":0,"current_session_mailbox_wait_timeout_total":0,"current_session_mailbox_wait)GOLD"
      R"GOLD(_total":0,"delivery_count":18,"drop_policy":"drop_droppable_overflow_ack_accepted","last_a)GOLD"
      R"GOLD(ccepted_frames":3,"last_acked_frames":3,"last_adapter_contract_id":"contract-1","last_adapter_sessi)GOLD"
      R"GOLD(on_id":"qim-rw-adapter-session-000000000000000000000001","last_backpressure":false,"last_b)GOLD"
      R"GOLD(ackpressure_at":"2027-01-15T08:00:00Z","last_backpressure_reason":"remote workspace adapte)GOLD"
      R"GOLD(r sink backpressure","last_channel_class":"interactive","last_delivery":{"schema_version":)GOLD"
      R"GOLD("qim.remote_workspace_frame_batch_delivery.v1","sink":"node_agent_rdp_worker_contract_prob)GOLD"
      R"GOLD(e","accepted":true,"probe_only":true,"cluster_id":"c1","channel_id":"ch1","resource_id":"r)GOLD"
      R"GOLD(w1","service_class":"remote_workspace","channel_class":"interactive","adapter_contract_id")GOLD"
      R"GOLD(:"contract-1","adapter_session_id":"qim-rw-adapter-session-000000000000000000000001","adapter_runti)GOLD"
      R"GOLD(me_id":"node_agent_rdp_worker_contract_probe","session_state":"probe_bound","session_creat)GOLD"
      R"GOLD(ed_at":"2027-01-15T08:00:00Z","session_bound_at":"2027-01-15T08:00:00Z","session_last_acti)GOLD"
      R"GOLD(vity_at":"2027-01-15T08:00:00Z","session_lifecycle_state":"probe_bound","session_delivery_)GOLD"
      R"GOLD(count":18,"mailbox_depth":16,"mailbox_enqueued_total":18,"frame_count":3,"queue_capacity":)GOLD"
      R"GOLD(8,"queue_depth":0,"accepted_frames":3,"dropped_frames":0,"acked_frames":3,"backpressure":f)GOLD"
      R"GOLD(alse,"drop_policy":"drop_droppable_overflow_ack_accepted","delivery_sequence":18,"delivere)GOLD"
      R"GOLD(d_at":"2027-01-15T08:00:00Z"},"last_delivery_sequence":18,"last_dropped_frames":0,"last_fr)GOLD"
      R"GOLD(ame_count":3,"last_mailbox_adapter_session_id":"qim-rw-adapter-session-0000000000000000000)GOLD"
      R"GOLD(00001","last_mailbox_after_sequence":0,"last_mailbox_consumer_ack_at":"2027-01-15T08:00:00)GOLD"
      R"GOLD(Z","last_mailbox_consumer_ack_sequence":1,"last_mailbox_consumer_adapter_session_id":"qim-)GOLD"
      R"GOLD(rw-adapter-session-000000000000000000000001","last_mailbox_consumer_checkpoint_sequence":1)GOLD"
      R"GOLD(8,"last_mailbox_consumer_id":"main","last_mailbox_consumer_read_at":"2027-01-15T08:00:00Z")GOLD"
      R"GOLD(,"last_mailbox_empty":false,"last_mailbox_preflight_action_context":{"consumer_ack_sequenc)GOLD"
      R"GOLD(e":1,"consumer_checkpoint_sequence":18,"consumer_id":"main","expected_available_count":16,)GOLD"
      R"GOLD("expected_returned_count":16,"expected_skipped_count":0,"first_retained_sequence":3,"last_)GOLD"
      R"GOLD(retained_sequence":18,"mailbox_depth":16,"mailbox_dropped_total":2,"missing_dropped_count")GOLD"
      R"GOLD(:1,"resume_from":"ack","resume_sequence":1},"last_mailbox_preflight_action_hints":["reset_)GOLD"
      R"GOLD(consumer_cursor","request_full_adapter_resync","resume_from_checkpoint_after_resync"],"las)GOLD"
      R"GOLD(t_mailbox_preflight_action_reason":"consumer_cursor_before_first_retained_sequence","last_)GOLD"
      R"GOLD(mailbox_preflight_adapter_session_id":"qim-rw-adapter-session-000000000000000000000001","l)GOLD"
      R"GOLD(ast_mailbox_preflight_after_sequence":1,"last_mailbox_preflight_at":"2027-01-15T08:00:00Z")GOLD"
      R"GOLD(,"last_mailbox_preflight_available_count":16,"last_mailbox_preflight_consumer_id":"main",")GOLD"
      R"GOLD(last_mailbox_preflight_diagnostic_state":"stale_cursor_gap","last_mailbox_preflight_first_)GOLD"
      R"GOLD(sequence":3,"last_mailbox_preflight_last_sequence":18,"last_mailbox_preflight_missing_drop)GOLD"
      R"GOLD(ped_count":1,"last_mailbox_preflight_operator_severity":"warn","last_mailbox_preflight_ope)GOLD"
      R"GOLD(rator_status":"resync_required","last_mailbox_preflight_operator_summary":"stale cursor ga)GOLD"
      R"GOLD(p: reset consumer and resync before resume","last_mailbox_preflight_operator_summary_field)GOLD"
      R"GOLD(s":{"action_reason":"consumer_cursor_before_first_retained_sequence","diagnostic_state":"s)GOLD"
      R"GOLD(tale_cursor_gap","expected_available_count":16,"expected_returned_count":16,"expected_skip)GOLD"
      R"GOLD(ped_count":0,"first_retained_sequence":3,"last_retained_sequence":18,"missing_dropped_coun)GOLD"
      R"GOLD(t":1,"operator_severity":"warn","operator_status":"resync_required","recommended_action":")GOLD"
      R"GOLD(reset_consumer_and_resync","resume_from":"ack","resume_sequence":1},"last_mailbox_prefligh)GOLD"
      R"GOLD(t_recommended_action":"reset_consumer_and_resync","last_mailbox_preflight_resume_from":"ac)GOLD"
      R"GOLD(k","last_mailbox_preflight_resume_sequence":1,"last_mailbox_preflight_returned_count":16,")GOLD"
      R"GOLD(last_mailbox_preflight_skipped_count":0,"last_mailbox_preflight_stale_cursor":true,"last_m)GOLD"
      R"GOLD(ailbox_read_at":"2027-01-15T08:00:00Z","last_mailbox_resume_consumer_id":"main","last_mail)GOLD"
      R"GOLD(box_resume_from":"ack","last_mailbox_resume_sequence":0,"last_mailbox_returned_count":16,")GOLD"
      R"GOLD(last_mailbox_skipped_count":0,"last_mailbox_wait_ms":0,"last_mailbox_wait_timeout":false,")GOLD"
      R"GOLD(last_mailbox_waited":false,"last_queue_capacity":8,"last_queue_depth":0,"last_rejected_ada)GOLD"
      R"GOLD(pter_contract_id":"contract-1","last_rejected_adapter_session_id":"qim-rw-adapter-session-000000000)GOLD"
      R"GOLD(000000000000001","last_rejected_channel_class":"interactive","last_rejected_frame_count":9)GOLD"
      R"GOLD(,"last_rejected_queue_capacity":8,"last_rejected_queue_depth":8,"mailbox_after_sequence_re)GOLD"
      R"GOLD(ad_total":0,"mailbox_capacity":16,"mailbox_consumer_ack_total":1,"mailbox_consumer_capacit)GOLD"
      R"GOLD(y":32,"mailbox_consumer_count":1,"mailbox_consumer_evicted_total":0,"mailbox_consumer_read)GOLD"
      R"GOLD(_total":1,"mailbox_consumer_reset_total":0,"mailbox_drained_total":0,"mailbox_dropped_tota)GOLD"
      R"GOLD(l":3,"mailbox_empty_read_total":0,"mailbox_enqueued_total":19,"mailbox_preflight_ack_total)GOLD"
      R"GOLD(":1,"mailbox_preflight_checkpoint_total":0,"mailbox_preflight_total":1,"mailbox_read_total)GOLD"
      R"GOLD(":1,"mailbox_resume_read_total":1,"mailbox_returned_total":16,"mailbox_skipped_total":0,"m)GOLD"
      R"GOLD(ailbox_wait_timeout_total":0,"mailbox_wait_total":0,"observed_at":"2027-01-15T08:00:00Z",")GOLD"
      R"GOLD(payload_traffic":"none","probe_only":true,"queue_capacity":8,"queue_depth":0,"schema_versi)GOLD"
      R"GOLD(on":"qim.remote_workspace_adapter_sink_report.v1","session_backpressure_total":1,"session_)GOLD"
      R"GOLD(bound_total":1,"session_closed_total":0,"session_control_total":0,"session_created_total":)GOLD"
      R"GOLD(1,"session_expired_total":0,"session_reset_total":0,"session_state":"probe_bound","session)GOLD"
      R"GOLD(_ttl_seconds":120,"sink":"node_agent_rdp_worker_contract_probe","status":"ready","total_ac)GOLD"
      R"GOLD(cepted_frames":54,"total_acked_frames":54,"total_dropped_frames":0})GOLD";
  // Compares the whole report at once, so a key that is added, lost or renamed fails here even
  // where no other test names it.
  EXPECT_EQ(js(sink->Report(Time{})), golden);
}

// Moves one session through its stages and checks which report groups and readiness states each
// stage brings. Values are compared as JSON text, so strings carry their quotes. The steps build
// on each other: the drops made early are what makes the later preflights stale.
TEST_F(SinkTest, ReportGroupsAppearWithTheirCounters) {
  accept(sid(1), 3);
  auto report = sink->Report(Time{});
  EXPECT_EQ(report["session_state"].json(), "\"probe_bound\"");
  EXPECT_EQ(report["current_adapter_session_id"], report["last_adapter_session_id"]);
  EXPECT_EQ(report["last_accepted_frames"].json(), "3");
  EXPECT_EQ(report["current_session_lifecycle_state"].json(), "\"probe_bound\"");
  // Each of these keys belongs to something that has not happened yet: a counted read, a
  // preflight, a consumer, a refusal or a control. They have to be absent rather than empty, so
  // that a reader can test for presence.
  for (const char* absent :
       {"last_mailbox_read_at", "last_mailbox_resume_from", "last_mailbox_preflight_at",
        "last_mailbox_consumer_id", "last_mailbox_consumer_ack_at", "last_backpressure_at",
        "last_session_control", "current_session_last_mailbox_read_at"})
    EXPECT_EQ(report.count(absent), 0u) << absent;
  // The readiness record is nested in the report, so its text is parsed again to reach single
  // fields.
  auto readiness = json::Document::parse(report["adapter_runtime_readiness"].json());
  ASSERT_TRUE(readiness);
  EXPECT_EQ(readiness->root().find("status")->raw(), "\"session_active\"");
  // Without a preflight the attention status is "unknown" and the hints are present as null, but
  // the detailed last_preflight object is absent.
  EXPECT_EQ(readiness->root().find("preflight_attention_status")->raw(), "\"unknown\"");
  EXPECT_EQ(readiness->root().find("last_preflight_action_hints")->raw(), "null");
  EXPECT_FALSE(readiness->root().find("last_preflight"));

  // A consumer read without acknowledgement, then two stale preflights.
  for (int i = 0; i < 20; ++i) accept(sid(1));
  consume(sid(1), "main", 0, false, 0);
  ASSERT_TRUE(sink->RecordAdapterSessionMailboxConsumerRead(read(sid(1)), "old", 0, true, Time{}));
  report = sink->Report(Time{});
  EXPECT_EQ(report.count("last_mailbox_consumer_id"), 1u);
  // Neither read acknowledged anything, so the consumer group appears without its acknowledgement
  // keys. The two are tied to separate counters.
  EXPECT_EQ(report.count("last_mailbox_consumer_ack_at"), 0u);
  readiness = json::Document::parse(report["adapter_runtime_readiness"].json());
  // A recorded consumer is enough for "cursor_ready"; no read was counted through
  // RecordAdapterSessionMailboxRead up to here.
  EXPECT_EQ(readiness->root().find("status")->raw(), "\"cursor_ready\"");
  EXPECT_EQ(readiness->root().find("ready")->raw(), "true");

  // "old" was recreated by its reset at cursor 0 with 5 drops past it: stale.
  auto fix = [&](std::string_view consumer) {
    return sink->PreflightAdapterSessionMailboxConsumerResume(sid(1), consumer, "ack", 0, Time{});
  };
  ASSERT_TRUE(
      sink->RecordAdapterSessionMailboxConsumerRead(read(sid(1)), "zero", 0, false, Time{}));
  // "zero" has acknowledged nothing, so its cursor is 0, below the five dropped events, and it
  // would have to resync.
  EXPECT_EQ(fix("zero")->DiagnosticState, "stale_cursor_gap");
  readiness = json::Document::parse(sink->Report(Time{})["adapter_runtime_readiness"].json());
  // The status comes from the session's preflight counts: one that required a resync gives
  // "needs_attention". Making a report does not add to those counts.
  EXPECT_EQ(readiness->root().find("preflight_attention_status")->raw(), "\"needs_attention\"");
  auto diag = readiness->root().find("last_preflight");
  ASSERT_TRUE(diag);
  // Pins the number of members, so a key added to or lost from the diagnostics is noticed although
  // only a few are checked by name.
  EXPECT_EQ(diag->size(), 37u);
  EXPECT_EQ(diag->find("remediation_checklist_status")->raw(), "\"action_required\"");
  // The second stale preflight raises the resync count to 2, which turns the status into
  // "repeated_resync_required".
  fix("zero");
  readiness = json::Document::parse(sink->Report(Time{})["adapter_runtime_readiness"].json());
  EXPECT_EQ(readiness->root().find("preflight_attention_status")->raw(),
            "\"repeated_resync_required\"");
  EXPECT_EQ(readiness->root().find("preflight_attention_reason")->raw(),
            "\"resync_required_preflight_repeated\"");

  // Closed by control: the delivery keys stay, the current session goes.
  ASSERT_TRUE(sink->ControlAdapterSession("reset", sid(1), "operator", Time{}));
  report = sink->Report(Time{});
  // The top-level session state comes from the last receipt and not from a live session, so it
  // still reads "probe_bound" after the reset; use current_session_lifecycle_state to tell whether
  // the session lives.
  EXPECT_EQ(report["session_state"].json(), "\"probe_bound\"");
  EXPECT_EQ(report.count("current_session_lifecycle_state"), 0u);
  EXPECT_EQ(report.count("last_session_control"), 1u);
  readiness = json::Document::parse(report["adapter_runtime_readiness"].json());
  EXPECT_EQ(readiness->root().find("diagnostic_state")->raw(),
            "\"last_session_terminal_or_expired\"");
  // The state and the reason come from the terminal record: "reset" and the "operator" text passed
  // to the control call.
  EXPECT_EQ(readiness->root().find("last_session_state")->raw(), "\"reset\"");
  EXPECT_EQ(readiness->root().find("terminal_session_summary")->find("reason")->raw(),
            "\"operator\"");
}

// Eight threads admit 500 batches each, 4000 in all. The four even threads share sid(1), which
// puts 2000 batches into one mailbox; the odd ones open a new session for each batch. Totals are
// exact whatever the interleaving, while the split between drained and dropped events is not, so
// just their sum is checked.
TEST_F(SinkTest, ConcurrentAdmissionKeepsTheCountsConsistent) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      // The odd threads use id 100 + i + t * 1000, so thread 1 covers 1100 to 1599 and thread 3
      // covers 3100 to 3599. The ranges do not overlap, which makes 2000 separate sessions, below
      // the live bound of 4096.
      for (int i = 0; i < 500; ++i) {
        (void)sink->AcceptRemoteWorkspaceFrameBatchProbe(
            Context::background(), batch(sid(t % 2 == 0 ? 1 : 100 + i + t * 1000), 1));
        // Drains up to 3 events of sid(1) while others append to it. The result is discarded
        // because an early read may come before sid(1) exists and then fails with "not found".
        // Nothing moves `now` while the threads run, so the clock can be read from all of them.
        if (i % 50 == 0) (void)sink->ReadAdapterSessionMailbox(sid(1), true, 3, 0, Time{});
      }
    });
  }
  // Destroying a std::jthread joins it, so this line waits for all the workers. Without it the
  // report could be taken while batches are still arriving.
  threads.clear();
  auto report = sink->Report(Time{});
  EXPECT_EQ(report["delivery_count"].json(), "4000");
  EXPECT_EQ(report["mailbox_enqueued_total"].json(), "4000");
  // 2000 sessions with one batch each, and the shared one.
  EXPECT_EQ(report["active_session_count"].json(), "2001");
  auto box = read(sid(1));
  EXPECT_LE(box.MailboxDepth, 16);
  EXPECT_EQ(box.EnqueuedTotal, 2000);
  // Every appended event is either still held, drained or dropped. The equation must hold for any
  // interleaving; an update lost between threads would break it.
  EXPECT_EQ(box.EnqueuedTotal, box.MailboxDepth + box.DrainedTotal + box.DroppedTotal);
}

}  // namespace
}  // namespace qim::mesh
