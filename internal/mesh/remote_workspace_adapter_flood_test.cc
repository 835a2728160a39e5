// Many clients flooding the remote-workspace route: the sink's bounds hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "internal/mesh/remote_workspace_adapter_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back (256 MiB by default) to catch late
// uses; that hold would read as growth of the sink's memory, so keep it small.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4:thread_local_quarantine_size_kb=16";
}
#endif

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(AdapterSessionAPITest, FloodStaysWithinTheBounds) {
  const std::string one = probe("rw-one");
  std::vector<std::string> resources;
  for (int i = 0; i < 5000; ++i) resources.push_back("rw-" + std::to_string(i));
  for (const auto& res : resources) lease(res);
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::mutex seqMu;
  // Sequences go into room reserved up front (short strings stay inline), so
  // the test's own bookkeeping does not read as the sink's growth.
  std::vector<std::string> sequences;
  sequences.reserve(3 * (4000 + 4095));
  std::set<std::string> sessionIDs;
  auto distinct = [&] {
    auto sorted = sequences;
    std::sort(sorted.begin(), sorted.end());
    return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  };
  // One round: every thread sends 500 probes to one session, then one to
  // each of its share of the 5000 resources.
  auto round = [&] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        hc::Client client({.timeout = 20s});
        auto post = [&](const std::string& res) {
          auto r = client.send(Context::background(), {.method = "POST",
                                                       .url = loop->url(probePath(res)),
                                                       .headers = lease(res),
                                                       .body = probeBody(2)});
          if (!r) return ++other, void();
          if (r->status == 202) {
            ++accepted;
            auto doc = json::Document::parse(r->body);
            auto seq = doc ? doc->root().find("adapter_delivery") : std::nullopt;
            std::lock_guard lk(seqMu);
            if (seq) sequences.emplace_back(seq->find("delivery_sequence")->raw());
            std::string id = field(r->body, "adapter_session_id");
            if (id.size() > 2) sessionIDs.insert(id.substr(1, id.size() - 2));
          } else if (r->status == 503 &&
                     r->body == "remote workspace adapter sink backpressure\n") {
            ++refused;
          } else {
            ++other;
          }
        };
        for (int i = 0; i < 500; ++i) post("rw-one");
        for (int i = t; i < 5000; i += 8) post(resources[i]);
      });
    }
  };
  round();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(refused.load(), 5000 - 4095);
  EXPECT_EQ(accepted.load(), 4000 + 4095);
  EXPECT_EQ(distinct(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(reportValue("active_session_count"), "4096");
  auto box = sink->ReadAdapterSessionMailbox(one, false, 0, 0, Time{});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->MailboxDepth, 16);
  EXPECT_EQ(box->EnqueuedTotal, 4001);
  EXPECT_EQ(box->EnqueuedTotal, box->MailboxDepth + box->DrainedTotal + box->DroppedTotal);
  auto list = sink->SnapshotAdapterSessions(false, 200, Time{});
  for (const auto& v : *list.Sessions) EXPECT_LE(v.MailboxDepth, 16);

  // Each session keeps up to 16 undrained events, so a further round would
  // rightly grow every session's mailbox by one event. With the mailboxes
  // drained by their consumer, a round at the bounds adds events and
  // refusals, not memory. Two such rounds are measured and the smaller growth
  // counts: the allocator's per-thread caches make one round's figure swing
  // by several MiB with the threads' interleaving, while held memory would
  // show in both.
  ASSERT_EQ(sessionIDs.size(), 4096u);
  long grown = std::numeric_limits<long>::max();
  for (int n = 2; n <= 3; ++n) {
    for (const auto& id : sessionIDs)
      ASSERT_TRUE(sink->ReadAdapterSessionMailbox(id, true, 16, 0, Time{}));
    const long before = residentBytes();
    round();
    const long roundGrowth = residentBytes() - before;
    std::printf("resident growth over round %d: %ld KiB\n", n, roundGrowth / 1024);
    grown = std::min(grown, roundGrowth);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(refused.load(), n * (5000 - 4095));
    EXPECT_EQ(accepted.load(), n * (4000 + 4095));
    EXPECT_EQ(distinct(), static_cast<std::size_t>(accepted.load()));
    EXPECT_EQ(reportValue("active_session_count"), "4096");
    box = sink->ReadAdapterSessionMailbox(one, false, 0, 0, Time{});
    ASSERT_TRUE(box);
    EXPECT_EQ(box->MailboxDepth, 16);
    EXPECT_EQ(box->EnqueuedTotal, n * 4000 + 1);
    EXPECT_EQ(box->EnqueuedTotal, box->MailboxDepth + box->DrainedTotal + box->DroppedTotal);
  }
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own bookkeeping grows with every event; its run checks
  // the races only.
  EXPECT_LT(grown, 8L << 20);
#endif
}

}  // namespace
}  // namespace qim::mesh
