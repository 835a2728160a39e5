/*
 * Tests the trigger file on a real temporary directory, checking its exact text, its permission
 * bits and what is read back from it. The fixture supplies the directory and small helpers for
 * content and mode. Saving is tested with full, sparse and blank triggers and with paths that
 * cannot be written. Reading is tested on files written by SaveUpdateTrigger and on text placed
 * there by hand.
 */
#include "internal/hostagent/update.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "tests/support/process.h"

namespace qim::hostagent {
namespace {

namespace fs = std::filesystem;

class UpdateTriggerTest : public ::testing::Test {
 protected:
  static std::string read_all(const fs::path& p) { return file::read_file(p.string()).value_or("<unreadable>"); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
    // result can be compared with 0600 directly.
    return st.st_mode & 07777;
  }

  test_support::TempDir dir_;
  // Must stay declared after dir_, because members are initialized in declaration order and this
  // one reads dir_.
  const fs::path root_ = dir_.path();
};

TEST_F(UpdateTriggerTest, WritesTheWholeRecordIndentedWithModes) {
  const fs::path dir = root_ / "state";
  UpdateTrigger t;
  t.Generation = "  gen-7 \t";
  t.Products = {"node-agent", "host-agent"};
  t.Reason = "security";
  t.DeliveryMode = "pull";
  t.SubscriptionStatus = "active";
  t.UpdateServiceNodeID = "node-u";
  t.UpdateServiceStatus = "assigned";
  t.FallbackPollSeconds = 300;
  // The last argument is in nanoseconds: 250000000 is a quarter second and appears as ".25" in the
  // expected text.
  t.ObservedAt = Time::from_civil(2026, 12, 15, 7, 30, 0, 250000000);
  ASSERT_TRUE(SaveUpdateTrigger(" " + dir.string() + " ", t));
  const fs::path path = dir / "update-trigger.json";
  EXPECT_EQ(UpdateTriggerPath(dir.string() + "\n"), path);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // Comparing the complete text also fixes the key order, the indentation and the missing final
  // newline.
  EXPECT_EQ(read_all(path),
            "{\n"
            "  \"schema_version\": \"qim.node_update_trigger.v1\",\n"
            "  \"generation\": \"gen-7\",\n"
            "  \"products\": [\n"
            "    \"node-agent\",\n"
            "    \"host-agent\"\n"
            "  ],\n"
            "  \"reason\": \"security\",\n"
            "  \"delivery_mode\": \"pull\",\n"
            "  \"subscription_status\": \"active\",\n"
            "  \"update_service_node_id\": \"node-u\",\n"
            "  \"update_service_status\": \"assigned\",\n"
            "  \"fallback_poll_seconds\": 300,\n"
            "  \"observed_at\": \"2026-12-15T07:30:00.25Z\"\n"
            "}");
  EXPECT_EQ(currentUpdateTriggerGeneration(dir.string()), "gen-7");
  // A single entry shows that no temporary file is left beside the trigger.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(UpdateTriggerTest, EmptyFieldsAreLeftOutAndDefaultsFilledIn) {
  UpdateTrigger t;
  t.Generation = "g1";
  ASSERT_TRUE(SaveUpdateTrigger(root_.string(), t));
  const std::string text = read_all(root_ / "update-trigger.json");
  const std::string head =
      "{\n"
      "  \"schema_version\": \"qim.node_update_trigger.v1\",\n"
      "  \"generation\": \"g1\",\n"
      "  \"observed_at\": \"";
  // Only the start is compared, since the time that follows is the moment of the test run.
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  // A zero time left in place would show as year 1.
  EXPECT_EQ(text.find("0001-01-01"), std::string::npos) << text;
  EXPECT_EQ(text.find("update_service"), std::string::npos);
}

TEST_F(UpdateTriggerTest, BlankDirectoryOrGenerationWritesNothing) {
  UpdateTrigger blank_generation;
  blank_generation.Generation = " \t ";
  EXPECT_TRUE(SaveUpdateTrigger(root_.string(), blank_generation));
  EXPECT_FALSE(fs::exists(root_ / "update-trigger.json"));
  UpdateTrigger t;
  t.Generation = "g";
  EXPECT_TRUE(SaveUpdateTrigger("  ", t));
  // An empty directory joined with the file name would be a relative path, so a stray file would
  // land in the working directory.
  EXPECT_FALSE(fs::exists("update-trigger.json"));
}

TEST_F(UpdateTriggerTest, RewriteReplacesTheWholeFileAndKeepsItsMode) {
  UpdateTrigger a;
  a.Generation = "g1";
  a.Products = {"x"};
  a.Reason = "r";
  ASSERT_TRUE(SaveUpdateTrigger(root_.string(), a));
  const fs::path path = root_ / "update-trigger.json";
  // Changes the mode away from the 0600 used for new files, so a kept mode can be told from a
  // fresh one.
  fs::permissions(path, fs::perms(0644));
  UpdateTrigger b;
  b.Generation = "g2";
  ASSERT_TRUE(SaveUpdateTrigger(root_.string(), b));
  EXPECT_EQ(currentUpdateTriggerGeneration(root_.string()), "g2");
  // The second trigger has no reason, so finding the key would mean that old content survived.
  EXPECT_EQ(read_all(path).find("\"reason\""), std::string::npos);
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST_F(UpdateTriggerTest, CurrentGenerationOfAMissingOrBadFileIsEmpty) {
  EXPECT_EQ(currentUpdateTriggerGeneration(root_.string()), "");
  const fs::path path = root_ / "update-trigger.json";
  // Covers empty and cut-off text, a generation of the wrong type, a document that is not an
  // object and text after the object.
  for (std::string text : {"", "{", "not json", "{\"generation\": 7}", "[1]",
                           "{\"generation\": \"g\"} trailing"}) {
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(currentUpdateTriggerGeneration(root_.string()), "") << text;
  }
  // Padding is trimmed, and neither an unknown key nor the absent fields make the trigger invalid.
  std::ofstream(path, std::ios::binary) << "{\"generation\": \"  g9 \", \"other\": 1}";
  EXPECT_EQ(currentUpdateTriggerGeneration(root_.string()), "g9");
  fs::remove(path);
  fs::create_directory(path);  // a directory in the way reads as no trigger
  EXPECT_EQ(currentUpdateTriggerGeneration(root_.string()), "");
}

TEST_F(UpdateTriggerTest, WriteErrorsAreReturned) {
  UpdateTrigger t;
  t.Generation = "g";
  // A regular file used as a parent makes creating the directory fail.
  std::ofstream(root_ / "file") << "x";
  auto st = SaveUpdateTrigger((root_ / "file" / "sub").string(), t);
  EXPECT_FALSE(st);
  // Here the state directory is fine, but a directory occupies the trigger's own path, so the
  // failure comes from the write.
  fs::create_directory(root_ / "update-trigger.json");
  EXPECT_FALSE(SaveUpdateTrigger(root_.string(), t));
}

}  // namespace
}  // namespace qim::hostagent
