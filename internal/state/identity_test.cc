/*
 * Runs the identity functions against real files in a temporary directory. The tests follow a
 * node's life: first start, restart, submission and approval, checking both the returned record
 * and the bytes and modes on disk. Others feed in damaged, partial or missing files and check that
 * nothing is replaced or created by mistake. Several compare exact text, so a change to key order,
 * indentation or error wording shows up here.
 */
#include "internal/state/identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "tests/support/process.h"

namespace qim::state {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  // A failed read yields a marker text, so it shows up as a mismatch in the comparison.
  static std::string read_all(const fs::path& p) { return file::read_file(p.string()).value_or("<unreadable>"); }
  static void write_all(const fs::path& p, std::string_view text) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the next call reads it. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << text;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
  }

  test_support::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.path();
};

TEST_F(IdentityTest, FirstStartCreatesDirectoryAndFile) {
  // Three levels that do not exist yet; the modes below show that an intermediate directory gets
  // 0700 as well as the last one.
  const fs::path dir = root_ / "var" / "lib" / "qim";
  auto id = LoadOrCreate(dir.string(), "cluster-1", "node-a");
  ASSERT_TRUE(id) << id.error().message();
  const fs::path path = dir / "identity.json";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root_ / "var"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  EXPECT_EQ(id->NodeID, "");
  EXPECT_EQ(id->ClusterID, "cluster-1");
  EXPECT_EQ(id->NodeName, "node-a");
  EXPECT_EQ(id->IdentityStatus, "new");
  EXPECT_FALSE(id->CreatedAt.is_zero());
  // Both come from one clock reading. The file's updated_at is stamped separately by Save, which
  // is why the text comparison below stops just before its value.
  EXPECT_EQ(id->CreatedAt, id->UpdatedAt);
  EXPECT_EQ(id->CreatedAt.offset_seconds(), 0);

  const std::regex fp("qim-node-fp_[A-Za-z0-9_-]{43}");
  const std::regex pub("qim-node-pub_[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(id->NodeFingerprint, fp)) << id->NodeFingerprint;
  EXPECT_TRUE(std::regex_match(id->PublicKey, pub)) << id->PublicKey;

  // The file, byte for byte: two-space indent, keys in record order, empty
  // node id written, omitted keys absent, no final newline.
  const std::string text = read_all(path);
  const std::string created = id->CreatedAt.format_rfc3339();
  // Ends right after the opening quote of updated_at; the pattern below takes over for the time
  // itself.
  const std::string want = "{\n"
                           "  \"node_id\": \"\",\n"
                           "  \"cluster_id\": \"cluster-1\",\n"
                           "  \"node_name\": \"node-a\",\n"
                           "  \"node_fingerprint\": \"" + id->NodeFingerprint + "\",\n"
                           "  \"public_key\": \"" + id->PublicKey + "\",\n"
                           "  \"identity_status\": \"new\",\n"
                           "  \"created_at\": \"" + created + "\",\n"
                           "  \"updated_at\": \"";
  ASSERT_EQ(text.substr(0, want.size()), want) << text;
  // The fraction is optional, since a time may fall on a whole second; the Z requires UTC.
  EXPECT_TRUE(std::regex_match(text.substr(want.size()),
                               std::regex(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\n\})re")))
      << text;
  EXPECT_EQ(text.back(), '}');

  // What was returned is what is stored.
  auto stored = Load(path);
  ASSERT_TRUE(stored) << stored.error().message();
  // UpdatedAt is left out of these comparisons, because the stored one was stamped during the
  // save.
  EXPECT_EQ(stored->NodeFingerprint, id->NodeFingerprint);
  EXPECT_EQ(stored->PublicKey, id->PublicKey);
  // Also shows that a time survives being written and read with its full precision.
  EXPECT_EQ(stored->CreatedAt, id->CreatedAt);
  // Nothing but the file is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(IdentityTest, TokensAreFreshPerIdentity) {
  auto a = LoadOrCreate((root_ / "a").string(), "c", "n");
  auto b = LoadOrCreate((root_ / "b").string(), "c", "n");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->NodeFingerprint, b->NodeFingerprint);
  EXPECT_NE(a->PublicKey, b->PublicKey);
  // Skips the prefixes with their underscore, 11 + 1 = 12 and 12 + 1 = 13 characters, so the
  // random parts are compared. With the prefixes left in, the tokens would differ even if one draw
  // had served for both.
  EXPECT_NE(a->NodeFingerprint.substr(12), a->PublicKey.substr(13));
}

TEST_F(IdentityTest, SecondStartReturnsTheStoredIdentityAndWritesNothing) {
  auto first = LoadOrCreate(root_.string(), "cluster-1", "node-a");
  ASSERT_TRUE(first) << first.error().message();
  const fs::path path = root_ / "identity.json";
  const std::string before = read_all(path);
  // The time of writing catches a rewrite that happens to produce the same bytes, which comparing
  // the text would miss.
  const auto mtime = fs::last_write_time(path);

  // Other arguments than at the first start: the stored cluster and name must win over them.
  auto second = LoadOrCreate(root_.string(), "cluster-2", "node-b");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ClusterID, "cluster-1");
  EXPECT_EQ(second->NodeName, "node-a");
  EXPECT_EQ(second->NodeFingerprint, first->NodeFingerprint);
  EXPECT_EQ(read_all(path), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
}

// The error names the file and says what is wrong in an operator's words.
TEST_F(IdentityTest, UnreadableOrMalformedFileFailsAndIsNeverReplaced) {
  const fs::path path = root_ / "identity.json";
  const std::string file = "malformed identity file: " + path.string();
  // Each case gives the file's text and the exact message. "empty" and "blank" share one message
  // because Load trims white space before its check; "trailing data" holds a good object first, so
  // it fails on what follows.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"cut short", "{\"node_id\": \"n\"",
       file + " is not valid JSON: unexpected end of JSON input"},
      {"not json", "hello",
       file + " is not valid JSON: invalid character 'h' looking for beginning of value"},
      {"empty", "", file + " is empty"},
      {"blank", " \n", file + " is empty"},
      {"wrong type", "{\"node_id\": 5}", file + ": \"node_id\" must be text, found the number 5"},
      {"a list", "[1]", file + ": it must hold a JSON object, found a list"},
      {"trailing data", "{\"node_id\": \"n\"} {}",
       file + " is not valid JSON: invalid character '{' after top-level value"},
      {"bad time", "{\"created_at\": \"yesterday\"}",
       file + ": \"created_at\" must be a time such as \"2006-01-02T15:04:05Z\", found the text "
              "\"yesterday\""},
      {"first fault in the file", "{\"updated_at\": true, \"Node_Name\": {}}",
       file + ": \"updated_at\" must be a time such as \"2006-01-02T15:04:05Z\", found true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.text);
    auto id = LoadOrCreate(root_.string(), "c", "n");
    ASSERT_FALSE(id);
    // ErrNotExist is the one error that lets LoadOrCreate write a new file, so a damaged file must
    // not carry it.
    EXPECT_FALSE(is(id.error(), file::ErrNotExist));
    EXPECT_TRUE(is(id.error(), ErrMalformedIdentity));
    EXPECT_EQ(id.error().message(), c.want);
    // The damaged text must still be there, so that an operator can repair it and the node keeps
    // its tokens.
    EXPECT_EQ(read_all(path), c.text);
  }
  // A directory in the way.
  const fs::path other = root_ / "other";
  // The path exists but is no regular file. No message is compared here; what counts is that the
  // call fails and the directory stays.
  fs::create_directories(other / "identity.json");
  auto id = LoadOrCreate(other.string(), "c", "n");
  ASSERT_FALSE(id);
  EXPECT_TRUE(fs::is_directory(other / "identity.json"));
}

TEST_F(IdentityTest, ReadingIgnoresUnknownKeysAndLeavesMissingOnesEmpty) {
  // Holds an unknown key with a nested value, and neither cluster_id nor updated_at.
  write_all(root_ / "identity.json",
            R"({"node_id":"n-1","extra":{"a":[1,2]},"identity_status":"approved",)"
            R"("created_at":"2026-01-02T03:04:05.5+02:00"})");
  auto id = LoadOrCreate(root_.string(), "c", "n");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->NodeID, "n-1");
  EXPECT_EQ(id->IdentityStatus, "approved");
  // Stays empty although "c" was passed: the arguments do not fill gaps in an existing file.
  EXPECT_EQ(id->ClusterID, "");
  EXPECT_TRUE(id->UpdatedAt.is_zero());
  // The offset and the half second come back as written; reading does not convert the time to UTC.
  EXPECT_EQ(id->CreatedAt.format_rfc3339(), "2026-01-02T03:04:05.5+02:00");
}

TEST_F(IdentityTest, EnrollmentMarksStartFromTheFileAndKeepItsMode) {
  // Starts without a cluster id, as a node may before enrollment; the first mark below supplies
  // it.
  auto created = LoadOrCreate(root_.string(), "", "node-a");
  ASSERT_TRUE(created) << created.error().message();
  const fs::path path = root_ / "identity.json";
  // An operator's mode survives rewrites.
  fs::permissions(path, fs::perms(0640));

  auto pending = MarkEnrollmentSubmitted(root_.string(), "cluster-7", "jr-1");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->ClusterID, "cluster-7");
  EXPECT_EQ(pending->PendingJoinRequestID, "jr-1");
  EXPECT_EQ(pending->IdentityStatus, "pending_approval");
  EXPECT_EQ(pending->NodeFingerprint, created->NodeFingerprint);
  // The comma and line break are part of the match: other keys follow this one.
  EXPECT_THAT(read_all(path), HasSubstr("\"pending_join_request_id\": \"jr-1\",\n"));
  EXPECT_EQ(mode_of(path), 0640u);

  // Written compactly on purpose, so the check on the file's text can show that saving indents it.
  json::Raw quorum(R"({"schema_version":"q.v1","members":[{"id":"a"}]})");
  auto approved = MarkApprovedWithAuthorityAndQuorum(root_.string(), "node-9", "cluster-7",
                                                     "approved", "PUBKEY", "fp-1", quorum);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->PendingJoinRequestID, "");
  // Read from disk again, since the returned record alone would not prove that the change was
  // saved.
  auto stored = Load(path);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->NodeID, "node-9");
  EXPECT_EQ(stored->IdentityStatus, "approved");
  EXPECT_EQ(stored->ClusterAuthorityPublicKey, "PUBKEY");
  EXPECT_EQ(stored->ClusterAuthorityFingerprint, "fp-1");
  // Neither mark sets the node name or the creation time, so both must still have their first
  // values.
  EXPECT_EQ(stored->NodeName, "node-a");
  EXPECT_EQ(stored->CreatedAt, created->CreatedAt);
  EXPECT_EQ(mode_of(path), 0640u);
  const std::string text = read_all(path);
  // The key itself must be gone, not merely hold an empty string.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("pending_join_request_id")));
  // The quorum is indented with the rest and sits before the times.
  EXPECT_THAT(text, HasSubstr("  \"cluster_authority_fingerprint\": \"fp-1\",\n"
                              "  \"cluster_authority_quorum\": {\n"
                              "    \"schema_version\": \"q.v1\",\n"
                              "    \"members\": [\n"
                              "      {\n"
                              "        \"id\": \"a\"\n"
                              "      }\n"
                              "    ]\n"
                              "  },\n"
                              "  \"created_at\": "));
  // Read back, the quorum is the same JSON value.
  auto compact_stored = json::compact(stored->ClusterAuthorityQuorum.bytes);
  // The file holds the quorum indented, so it is compacted before being compared with the compact
  // original.
  ASSERT_TRUE(compact_stored);
  EXPECT_EQ(*compact_stored, quorum.bytes);
}

TEST_F(IdentityTest, MarksFailWithoutAFile) {
  auto a = MarkEnrollmentSubmitted(root_.string(), "c", "jr");
  ASSERT_FALSE(a);
  EXPECT_TRUE(is(a.error(), file::ErrNotExist)) << a.error().message();
  // The braces pass an empty quorum; the call fails on loading, before any argument is used.
  auto b = MarkApprovedWithAuthorityAndQuorum(root_.string(), "n", "c", "approved", "", "", {});
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), file::ErrNotExist));
  // Checked after both calls, so neither mark may have created a file on its way to failing.
  EXPECT_FALSE(fs::exists(root_ / "identity.json"));
}

TEST_F(IdentityTest, IdentityPathJoinsAndCleans) {
  // The trailing slash must not double the separator; the next cases cover a repeated slash with a
  // "." part, and a relative directory, which stays relative.
  EXPECT_EQ(IdentityPath("/var/lib/qim/").string(), "/var/lib/qim/identity.json");
  EXPECT_EQ(IdentityPath("/var//lib/./qim").string(), "/var/lib/qim/identity.json");
  EXPECT_EQ(IdentityPath("state").string(), "state/identity.json");
}

}  // namespace
}  // namespace qim::state
