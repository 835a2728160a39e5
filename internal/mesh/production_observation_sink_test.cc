/*
 * Checks the observation sink through its factory, from an empty sink to one under load. The
 * single-threaded tests push observations with distinct ids and read them back, so a wrong slot or
 * order shows up as a wrong id list. The last test uses identical ids and looks at the counts
 * alone, because the interleaving of its threads is not fixed.
 */
#include "internal/mesh/production_observation_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qim::mesh {
namespace {

ProductionEnvelopeObservation obs(std::string id) {
  return ProductionEnvelopeObservation{.MessageID = std::move(id), .RouteID = "r1", .TTL = 3};
}

std::vector<std::string> ids(const ProductionEnvelopeObservationSink& sink) {
  std::vector<std::string> out;
  for (const auto& o : sink.EntriesForTest()) out.push_back(o.MessageID);
  return out;
}

TEST(ProductionEnvelopeObservationSink, NewSinkIsEmpty) {
  auto sink = NewProductionEnvelopeObservationSink(5);
  EXPECT_EQ(sink->Capacity(), 5);
  EXPECT_EQ(sink->Metrics(), (ProductionEnvelopeObservationSinkMetrics{.Capacity = 5}));
  EXPECT_EQ(json::marshal(sink->Metrics()).value(),
            R"({"capacity":5,"current_depth":0,"accepted_total":0,"dropped_oldest":0})");
}

TEST(ProductionEnvelopeObservationSink, FullSinkDropsOldestFirst) {
  auto sink = NewProductionEnvelopeObservationSink(2);
  ASSERT_TRUE(sink->Observe(Context::background(), obs("m1")).has_value());
  EXPECT_EQ(ids(*sink), (std::vector<std::string>{"m1"}));
  ASSERT_TRUE(sink->Observe(Context::background(), obs("m2")).has_value());
  // With two slots, m3 overwrites slot 0 and the head moves to slot 1, so reading from the head
  // gives m2 and then m3.
  ASSERT_TRUE(sink->Observe(Context::background(), obs("m3")).has_value());
  EXPECT_EQ(ids(*sink), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(sink->Metrics(),
            (ProductionEnvelopeObservationSinkMetrics{
                .Capacity = 2, .CurrentDepth = 2, .AcceptedTotal = 3, .DroppedOldest = 1}));
  // Wrapping around the ring several times keeps the order.
  for (int i = 4; i <= 9; ++i)
    ASSERT_TRUE(sink->Observe(Context::background(), obs("m" + std::to_string(i))));
  EXPECT_EQ(ids(*sink), (std::vector<std::string>{"m8", "m9"}));
  // Nine observations went in and two remain, so 9 - 2 = 7 were dropped.
  EXPECT_EQ(sink->Metrics().DroppedOldest, 7u);
}

TEST(ProductionEnvelopeObservationSink, CapacityBelowOneKeepsOne) {
  auto sink = NewProductionEnvelopeObservationSink(0);
  EXPECT_EQ(sink->Capacity(), 1);
  ASSERT_TRUE(sink->Observe(Context::background(), obs("a")));
  ASSERT_TRUE(sink->Observe(Context::background(), obs("b")));
  EXPECT_EQ(ids(*sink), (std::vector<std::string>{"b"}));
}

// Counts stay consistent with each other while many tasks observe at once.
TEST(ProductionEnvelopeObservationSink, ParallelObserversKeepInvariants) {
  auto sink = NewProductionEnvelopeObservationSink(16);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 500; ++i) (void)sink->Observe(Context::background(), obs("m"));
    });
  }
  // Reads while the writers run. Both checks rely on Metrics copying its counts under one lock;
  // counts fetched in separate calls could straddle an Observe and break the equality.
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = sink->Metrics();
      ASSERT_LE(m.CurrentDepth, m.Capacity);
      ASSERT_EQ(m.AcceptedTotal - m.DroppedOldest, static_cast<std::uint64_t>(m.CurrentDepth));
    }
  });
  // Destroying the jthreads joins them, so every observation is in before the reader stops and the
  // totals are compared: 4 x 500 = 2000 accepted, 16 kept, 1984 dropped.
  tasks.clear();
  reader.request_stop();
  reader.join();
  EXPECT_EQ(sink->Metrics(),
            (ProductionEnvelopeObservationSinkMetrics{
                .Capacity = 16, .CurrentDepth = 16, .AcceptedTotal = 2000, .DroppedOldest = 1984}));
}

}  // namespace
}  // namespace qim::mesh
