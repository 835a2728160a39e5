// Many clients flooding the remote-workspace route: the sink's bounds hold.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/mesh/remote_workspace_adapter_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;

TEST_F(AdapterSessionAPITest, FloodStaysWithinTheBounds) {
  const std::string one = probe("rw-one");
  std::vector<std::string> resources;
  for (int i = 0; i < 5000; ++i) resources.push_back("rw-" + std::to_string(i));
  for (const auto& res : resources) lease(res);
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::mutex seqMu;
  std::set<std::string> sequences;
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
          if (seq) sequences.insert(std::string(seq->find("delivery_sequence")->raw()));
        } else if (r->status == 503 && r->body == "remote workspace adapter sink backpressure\n") {
          ++refused;
        } else {
          ++other;
        }
      };
      for (int i = 0; i < 500; ++i) post("rw-one");
      for (int i = t; i < 5000; i += 8) post(resources[i]);
    });
  }
  threads.clear();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(refused.load(), 5000 - 4095);
  EXPECT_EQ(accepted.load(), 4000 + 4095);
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(reportValue("active_session_count"), "4096");
  auto box = sink->ReadAdapterSessionMailbox(one, false, 0, 0, Time{});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->MailboxDepth, 16);
  EXPECT_EQ(box->EnqueuedTotal, 4001);
  EXPECT_EQ(box->EnqueuedTotal, box->MailboxDepth + box->DrainedTotal + box->DroppedTotal);
  auto list = sink->SnapshotAdapterSessions(false, 200, Time{});
  for (const auto& v : *list.Sessions) EXPECT_LE(v.MailboxDepth, 16);
}

}  // namespace
}  // namespace qim::mesh
