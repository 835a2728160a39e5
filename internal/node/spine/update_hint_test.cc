/*
 * Pins down when an update hint from the control plane reaches the trigger file in a temporary
 * directory. Each test calls persistUpdateHintTrigger with a hint built by the fixture and then
 * looks at the file: its presence, its bytes, its modification time, or the generation that the
 * host agent's own reader finds in it. The generation decides between writing and leaving the file
 * alone, so the tests change it separately from the other fields.
 */
#include "internal/node/spine/update_hint.h"


#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hostagent/update.h"
#include "internal/platform/file.h"
#include "tests/support/process.h"

namespace qim::node_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class UpdateHintTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "update-trigger.json"; }
  std::string read() const { return file::read_file(path().string()).value_or("<unreadable>"); }
  // Builds a hint that asks for a check. The generation goes in as given, blanks included, so a
  // test can show that the trimming is done by the code under test.
  static client::NodeUpdateHint hint(std::string generation) {
    client::NodeUpdateHint h;
    h.SchemaVersion = "whatever";  // not checked
    h.Generation = std::move(generation);
    h.CheckNow = true;
    h.Products = {"node-agent"};
    h.Reason = "release";
    return h;
  }

  test_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(UpdateHintTest, NothingIsWrittenWithoutACheckOfAGeneration) {
  auto no_check = hint("g1");
  no_check.CheckNow = false;
  for (const auto& h : std::vector<std::optional<client::NodeUpdateHint>>{
           std::nullopt, no_check, hint(""), hint(" \t ")}) {
    // Having nothing to write is success, not an error.
    ASSERT_TRUE(persistUpdateHintTrigger(dir_.string(), h));
    EXPECT_FALSE(fs::exists(path()));
  }
}

TEST_F(UpdateHintTest, SameGenerationLeavesTheFileByteIdentical) {
  ASSERT_TRUE(persistUpdateHintTrigger(dir_.string(), hint("  gen-1 ")));
  const std::string first = read();
  EXPECT_THAT(first, HasSubstr("\"generation\": \"gen-1\",\n"));
  EXPECT_THAT(first, HasSubstr("\"schema_version\": \"qim.node_update_trigger.v1\""));
  EXPECT_THAT(first, Not(HasSubstr("update_service")));
  const auto mtime = fs::last_write_time(path());

  // The same generation, with or without blanks and with other fields changed.
  auto changed = hint("gen-1");
  changed.Reason = "other";
  changed.Products = {"x", "y"};
  ASSERT_TRUE(persistUpdateHintTrigger(dir_.string(), changed));
  ASSERT_TRUE(persistUpdateHintTrigger(dir_.string(), hint("\tgen-1")));
  EXPECT_EQ(read(), first);
  // Equal bytes alone would also fit a rewrite with the same content; the unchanged time rules
  // that out.
  EXPECT_EQ(fs::last_write_time(path()), mtime);

  // Another generation rewrites the whole file.
  auto next = hint("gen-2");
  // An empty reason must drop the key, not write it with an empty text.
  next.Reason.clear();
  next.UpdateService = client::NodeUpdateServiceAssignment{};
  next.UpdateService->NodeID = "node-u";
  next.UpdateService->Status = "assigned";
  next.FallbackPollSeconds = 60;
  ASSERT_TRUE(persistUpdateHintTrigger(dir_.string(), next));
  const std::string second = read();
  EXPECT_THAT(second, HasSubstr("\"generation\": \"gen-2\""));
  EXPECT_THAT(second, Not(HasSubstr("\"reason\"")));
  EXPECT_THAT(second, HasSubstr("\"update_service_node_id\": \"node-u\",\n"
                                "  \"update_service_status\": \"assigned\",\n"
                                "  \"fallback_poll_seconds\": 60,\n"));
}

TEST_F(UpdateHintTest, MalformedTriggerIsOverwritten) {
  std::ofstream(path()) << "{broken";
  ASSERT_TRUE(persistUpdateHintTrigger(dir_.string(), hint("g3")));
  // Read back through the host agent's function, so the writer and its consumer are checked
  // against each other.
  EXPECT_EQ(hostagent::currentUpdateTriggerGeneration(dir_.string()), "g3");
}

TEST_F(UpdateHintTest, WriteErrorIsReturned) {
  // A regular file in the place of the directory makes the write fail whatever rights the user
  // running the test has.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(persistUpdateHintTrigger((dir_ / "file").string(), hint("g")));
}

}  // namespace
}  // namespace qim::node_agent
