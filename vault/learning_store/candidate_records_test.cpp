/*
 * Checks the helpers that sit below the vault operations: the text rules for versions, host keys
 * and digests, the strict reading of stored rows, pruning, and the closing step of an activation.
 * The text rules run without a database. The other tests write rows with plain SQL, so they can
 * also store damaged ones, then call a helper on the same connection. Their fixture empties the
 * three model tables first, because the expected counts cover whole tables.
 */
#include "vault/learning_store/candidate.hpp"

#include <gtest/gtest.h>

#include "vault/testing/agents_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::count;
using testing::exec;
using testing::query_text;

TEST(CandidateRecordChecks, VersionsHostKeysAndDigests) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    bool host_key, version, sha;
  };
  // The rules overlap, so each text is tried against all three: 64 times 'a' is both a version and
  // a digest, but no host key. Lengths sit at the edges: a version may have 64 characters but not
  // 65, and the long host comes to 8 + 193 = 201.
  const std::vector<Case> cases = {
      {"this-mac", true, true, false},
      {"https://train.example.com", true, false, false},
      {"https://train.example.com/", false, false, false},
      {"http://train.example.com", false, false, false},
      {"https://a b.example.com", false, false, false},
      {"https://" + std::string(193, 'a'), false, false, false},
      {"https://", false, false, false},
      {"", false, false, false},
      {std::string(64, 'v'), false, true, false},
      {std::string(65, 'v'), false, false, false},
      {"v 1", false, false, false},
      {"v\xc3\xa9", false, false, false},
      {digest, false, true, true},
      {std::string(64, 'A'), false, true, false},
      {std::string(63, 'a'), false, true, false},
      {std::string(65, 'a'), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate::valid_host_key(c.text), c.host_key) << c.text;
    EXPECT_EQ(candidate::valid_model_version(c.text), c.version) << c.text;
    EXPECT_EQ(candidate::is_sha256(c.text), c.sha) << c.text;
  }
  EXPECT_EQ(candidate::model_label(""), "the default model");
  EXPECT_EQ(candidate::model_label("v2"), "v2");
}

class CandidateRecordsTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    exec(conn(), "DELETE FROM model_candidate");
    exec(conn(), "DELETE FROM shadow_decision");
    exec(conn(), "DELETE FROM model_activation");
  }
  // Adds a candidate together with one shadow decision, so both tables must show the same count
  // after pruning. The job argument goes into the SQL as it is: pass NULL or a text with its own
  // quotes, such as 'job-7'.
  std::int64_t add(std::string_view state, std::string_view origin = "local", std::string_view job = "NULL") {
    exec(conn(),
         "INSERT INTO model_candidate (version, url, checkpoint, checkpoint_sha256, created_at, state, report, origin, "
         "job_host, job_id) VALUES ('v', 'u', 'c', 'd', 1, '" +
             std::string(state) + "', '{}', '" + std::string(origin) + "', 'https://jobs.example.com', " +
             std::string(job) + ")");
    const std::int64_t id = conn().last_insert_rowid();
    exec(conn(), "INSERT INTO shadow_decision (candidate_id, at, real_outcome, candidate_outcome, owner_decision, "
                 "facts) VALUES (" + std::to_string(id) + ", 1, 'run', 'ask', 'none', '{}')");
    return id;
  }
};

TEST_F(CandidateRecordsTest, OriginsReadStrictly) {
  const std::int64_t local = add("shadow");  // a local row with stray job text
  const std::int64_t remote = add("replaced", "remote_job", "'job-7'");
  // The job host is set but the job id is NULL. Half a remote origin gives a Storage error, not a
  // candidate that looks local.
  const std::int64_t broken = add("replaced", "remote_job");
  auto l = candidate::find_candidate(conn(), local);
  ASSERT_TRUE(l && *l);
  EXPECT_EQ((*l)->origin.remote_job, std::nullopt);
  auto r = candidate::find_candidate(conn(), remote);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->origin.remote_job, (std::pair<std::string, std::string>{"https://jobs.example.com", "job-7"}));
  EXPECT_EQ(candidate::find_candidate(conn(), broken).error(), VaultErrorKind::Storage);
  EXPECT_EQ(*candidate::find_candidate(conn(), 999'999), std::nullopt);
}

TEST_F(CandidateRecordsTest, PruningKeepsShadowsTheActiveCandidateAndTheNewestFifty) {
  const std::int64_t old_shadow = add("shadow");
  const std::int64_t active = add("promoted");
  std::vector<std::int64_t> ended;
  for (int i = 0; i < 60; ++i) ended.push_back(add("replaced"));
  exec(conn(), "INSERT INTO model_activation (at, action, version, url, candidate_id, previous_version, previous_url, "
               "report) VALUES (1, 'promote', 'v', 'u', " + std::to_string(active) + ", '', '', '{}')");
  // This newer activation names no candidate, so the promotion before it is still the newest one
  // that does, and it keeps its candidate from being pruned.
  exec(conn(), "INSERT INTO model_activation (at, action, version, url, candidate_id, previous_version, previous_url, "
               "report) VALUES (2, 'rollback', 'v', 'u', NULL, '', '', '{}')");
  ASSERT_TRUE(candidate::prune_candidates(conn()));
  // Of 62 rows, the 50 newest are ended[10] to ended[59]. The old shadow and the active candidate
  // are kept besides them, which makes 52.
  EXPECT_EQ(count(conn(), "model_candidate"), 52);
  EXPECT_EQ(count(conn(), "model_candidate WHERE id IN (" + std::to_string(old_shadow) + ", " + std::to_string(active) +
                              ")"),
            2);
  EXPECT_EQ(count(conn(), "model_candidate WHERE id <= " + std::to_string(ended[9])), 2);
  EXPECT_EQ(count(conn(), "shadow_decision"), 52);
}

TEST_F(CandidateRecordsTest, FinishingAnActivationRecordsTheOwnerAndTrims) {
  exec(conn(), "DELETE FROM activity");
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 110) "
               "INSERT INTO model_activation (at, action, version, url, previous_version, previous_url, report) "
               "SELECT i, 'rollback', 'v', 'u', '', '', '{}' FROM n");
  ASSERT_TRUE(candidate::finish_activation(conn(), 5, "promote model", "Promoted v2.\nIt was better."));
  // The line break is dropped from the reason and no space takes its place.
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"), "Promoted v2.It was better.");
  EXPECT_EQ(query_text(conn(), "SELECT agent_name FROM activity ORDER BY id DESC LIMIT 1"), "Owner");
  EXPECT_EQ(count(conn(), "model_activation"), 100);
  auto newest = candidate::find_activation(conn(), 110);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->action, candidate::ActivationAction::Rollback);
  // An activation without a candidate holds NULL here; a stored 0 fails the read.
  exec(conn(), "UPDATE model_activation SET candidate_id = 0 WHERE id = 110");
  EXPECT_EQ(candidate::find_activation(conn(), 110).error(), VaultErrorKind::Storage);
}

}  // namespace
}  // namespace tovrel::vault
