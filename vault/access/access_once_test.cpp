/*
 * Drives scoped one-time access through an open test Vault, from request to answer, cancellation
 * and expiry, then checks the policy digest. A test builds a Card, creates a request from it and
 * follows the returned id through status, records, receipts and the in-memory runtime. Time,
 * policy changes and the use of a permit are simulated by choosing created_at, moving a stored
 * deadline, writing SQL rows or setting permit fields, so nothing sleeps. Ids are unsigned in the
 * Vault calls but signed in the runtime maps, hence the casts.
 */
#include "vault/access/access_once.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using access_request::Card;
using access_request::Choice;
using testing::add_agent;
using testing::add_login;
using testing::kTestPassphrase;
using testing::query_int;
using testing::query_text;

class ScopedAccessTest : public testing::ScopedRequestFixture<testing::VaultTest> {
 protected:
  // Item and project stay fixed, so a test varies just the agent and the creation time.
  Card card_for(std::int64_t agent, std::uint64_t created_at) {
    return testing::scoped_card(vault(), agent, item_, project_, created_at);
  }
  // The default time is read anew at each call, so two cards in one test can differ by a second.
  Card card(std::uint64_t created_at = access_once::now()) { return card_for(agent_, created_at); }

  // A failed lookup is recorded as a test failure and yields a default status, so the caller's own
  // comparisons still run.
  access_once::AccessStatus status(std::uint64_t id) {
    auto s = vault().access_status(static_cast<std::uint64_t>(agent_), id);
    EXPECT_TRUE(s);
    return s.value_or(access_once::AccessStatus{});
  }
  // The receipt starts from the record as the Vault holds it now, so the request has to exist
  // before this is called.
  access_request::Receipt receipt_of(std::uint64_t id, access_request::Outcome outcome) {
    auto found = vault().query_scoped_access(id);
    EXPECT_TRUE(found && !found->empty());
    return access_once::terminal_receipt(found->front(), outcome);
  }
};

TEST_F(ScopedAccessTest, SameRequestIsReturnedAndADifferentOneIsBusy) {
  auto first = vault().create_scoped_access_request(card());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second);
  // The repeated card may carry a later created_at. The first id must come back all the same, with
  // false because no new request was made.
  auto again = vault().create_scoped_access_request(card());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::pair(first->first, false));
  Card other = card();
  // The hosts are what sets this request apart, so the digest stays that of the default card. The
  // names are in strict ascending order, as hosts_valid demands: at the second character '.' sorts
  // before 'p'.
  other.hosts = {"a.stripe.com", "api.stripe.com"};
  other.policy_digest = card().policy_digest;
  EXPECT_EQ(vault().create_scoped_access_request(other).error(), VaultErrorKind::Busy);
  // Neither the repeat nor the refused request left a row behind.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM access_request_v1"), 1);
  const auto s = status(first->first);
  EXPECT_EQ(s.state, "open");
  EXPECT_EQ(s.permit, "unavailable");
  EXPECT_EQ(vault().access_status(static_cast<std::uint64_t>(agent_) + 1, first->first).error(),
            VaultErrorKind::NotFound);
}

TEST_F(ScopedAccessTest, AllowOnceGivesOnePermitThatCancellationRevokes) {
  auto created = vault().create_scoped_access_request(card());
  ASSERT_TRUE(created);
  const auto id = created->first;
  auto allowed = receipt_of(id, access_request::Outcome::AllowedOnce);
  allowed.kind = access_request::ReceiptChoice::AllowOnce;
  ASSERT_TRUE(vault().commit_access_answer(id, Choice::AllowOnce, allowed, std::nullopt));
  // The first answer is final: a second one is a Conflict, and the checks below still see the
  // allowed state.
  EXPECT_EQ(vault().commit_access_answer(id, Choice::Deny, allowed, std::nullopt).error(), VaultErrorKind::Conflict);
  EXPECT_EQ(status(id).state, "allowed_once");
  EXPECT_EQ(status(id).permit, "available");
  EXPECT_EQ(query_text(conn(), "SELECT check_method FROM access_request_v1"), "local");

  // The broker's single use: consume and copy the nonce.
  auto& permit = vault().access_runtime().permits.at(static_cast<std::int64_t>(id));
  // permit refers to the entry inside the runtime map, so this write changes the Vault's own
  // state; nonce below is a copy.
  permit.consumed = true;
  const auto nonce = permit.nonce;
  // A consumed permit still admits the holder of its nonce, while one flipped bit is enough to be
  // turned away.
  EXPECT_TRUE(vault().access_admission_live(id, nonce));
  auto wrong = nonce;
  wrong[0] ^= 1;
  EXPECT_FALSE(vault().access_admission_live(id, wrong));
  EXPECT_EQ(status(id).permit, "consumed");

  // Put back to unused, so that the unavailable permit below comes from the cancellation and not
  // from consumption. The stored answer itself stays allowed_once.
  permit.consumed = false;
  ASSERT_TRUE(vault().cancel_scoped_access_request(static_cast<std::uint64_t>(agent_), id));
  EXPECT_EQ(status(id).state, "allowed_once");
  EXPECT_EQ(status(id).permit, "unavailable");
  EXPECT_EQ(vault().cancel_scoped_access_request(static_cast<std::uint64_t>(agent_) + 1, id).error(),
            VaultErrorKind::NotFound);
}

TEST_F(ScopedAccessTest, LockAndUnlockEndEveryOpenRequest) {
  auto created = vault().create_scoped_access_request(card());
  ASSERT_TRUE(created);
  // A second unlock with no lock() call before it is enough to end the open request.
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  const auto s = status(created->first);
  EXPECT_EQ(s.state, "invalidated");
  EXPECT_EQ(s.permit, "unavailable");
  // status already reported the end before this sweep; the table rows and the receipt are checked
  // after it.
  ASSERT_TRUE(vault().expire_scoped_access_requests());
  EXPECT_EQ(query_text(conn(), "SELECT state FROM access_request"), "invalidated");
  EXPECT_EQ(query_text(conn(), "SELECT check_method FROM access_request_v1"), "invalidated");
  auto found = vault().query_scoped_access(created->first);
  ASSERT_TRUE(found && found->front().receipt);
  EXPECT_EQ(found->front().receipt->outcome, access_request::Outcome::Invalidated);
  EXPECT_FALSE(found->front().receipt->answered_by);
  // An answer that comes too late is refused.
  EXPECT_EQ(vault()
                .commit_access_answer(created->first, Choice::AllowOnce,
                                      receipt_of(created->first, access_request::Outcome::AllowedOnce), std::nullopt)
                .error(),
            VaultErrorKind::Conflict);
}

TEST_F(ScopedAccessTest, ClockDriftOrAPolicyChangeEndsLiveness) {
  auto created = vault().create_scoped_access_request(card());
  ASSERT_TRUE(created);
  const auto id = created->first;
  auto record = [&] { return vault().query_scoped_access(id)->front(); };
  EXPECT_TRUE(vault().access_record_live(record()));

  // Moving the steady-clock deadline in place makes it disagree with the times stored in the
  // request, without any waiting.
  auto& deadline = vault().access_runtime().deadlines.at(static_cast<std::int64_t>(id));
  const auto original = deadline;
  // Both clocks are compared in whole seconds, so a drift reads up to one second off
  // either way: test well inside and well outside the bound.
  deadline -= std::chrono::seconds(access_once::kMaxClockSkewSeconds + 2);
  EXPECT_FALSE(vault().access_record_live(record()));
  // Measured from original, not from the deadline already moved, or the two shifts would add up.
  deadline = original - std::chrono::seconds(access_once::kMaxClockSkewSeconds - 2);
  EXPECT_TRUE(vault().access_record_live(record()));
  // Restored so that the policy row below is the sole cause of the next failure.
  deadline = original;

  ASSERT_TRUE(conn().exec(("INSERT INTO item_policy (item_id, always_ask) VALUES (" + std::to_string(item_) + ", 1)").c_str()));
  EXPECT_FALSE(vault().access_record_live(record()));
  EXPECT_EQ(status(id).state, "invalidated");
  // Here the refusal is Expired; the request already swept to invalidated in
  // LockAndUnlockEndEveryOpenRequest gives Conflict.
  EXPECT_EQ(vault()
                .commit_access_answer(id, Choice::AllowOnce, receipt_of(id, access_request::Outcome::AllowedOnce),
                                      std::nullopt)
                .error(),
            VaultErrorKind::Expired);
}

TEST_F(ScopedAccessTest, CreationLimitsPerAgentAcrossAgentsAndByClock) {
  // The times below are offsets from this one reading, so a limit that spans an hour can be tested
  // at once.
  const std::uint64_t t0 = access_once::now();
  // A refused creation passes its error out, so the caller sees which limit was hit.
  const auto create_closed = [&](std::int64_t agent, std::uint64_t at) -> Status {
    auto made = vault().create_scoped_access_request(card_for(agent, at));
    if (!made) return std::unexpected(made.error());
    // Close it so that the next request of the agent is not a different pending one.
    return vault().cancel_scoped_access_request(static_cast<std::uint64_t>(agent), made->first);
  };
  ASSERT_TRUE(create_closed(agent_, t0));
  // The gap between two requests of one agent is tested at its edge: 29 seconds after the last one
  // is refused, 30 is accepted.
  EXPECT_EQ(create_closed(agent_, t0 + 29).error(), VaultErrorKind::Busy);
  ASSERT_TRUE(create_closed(agent_, t0 + 30));
  // With 0 and 30 these make five accepted requests. The try at 150 keeps the 30 second gap from
  // 120, so its refusal comes from the count.
  ASSERT_TRUE(create_closed(agent_, t0 + 60));
  ASSERT_TRUE(create_closed(agent_, t0 + 90));
  ASSERT_TRUE(create_closed(agent_, t0 + 120));
  EXPECT_EQ(create_closed(agent_, t0 + 150).error(), VaultErrorKind::Busy);  // a sixth within the hour
  EXPECT_EQ(create_closed(agent_, t0 + 100).error(), VaultErrorKind::Expired);  // below the high-water mark

}

TEST_F(ScopedAccessTest, TenOpenAtOnceAndTwentyAnHourAcrossAgents) {
  std::vector<std::int64_t> agents;
  // With 21 agents no one needs a second accepted request, which keeps the per-agent limits out of
  // the way. An agent added without the true argument cannot ask for the item, as
  // ItemsTheAgentCannotSeeOrArchivedOnesAreNotFound shows.
  for (int i = 0; i < 21; ++i) agents.push_back(add_agent(vault(), "agent " + std::to_string(i), true));
  std::vector<std::uint64_t> open;
  for (int i = 0; i < 10; ++i) {
    auto made = vault().create_scoped_access_request(card_for(agents[i], access_once::now()));
    ASSERT_TRUE(made) << i;
    open.push_back(made->first);
  }
  EXPECT_EQ(vault().create_scoped_access_request(card_for(agents[10], access_once::now())).error(),
            VaultErrorKind::Busy);
  // Cancelling frees the open places but not the hourly count, which stays at 10.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(vault().cancel_scoped_access_request(static_cast<std::uint64_t>(agents[i]), open[i]));
  for (int i = 10; i < 20; ++i) {
    auto made = vault().create_scoped_access_request(card_for(agents[i], access_once::now()));
    ASSERT_TRUE(made) << i;
    // Closed at once, so the limit on open requests cannot interfere while the hourly count climbs
    // from 10 to 20.
    ASSERT_TRUE(vault().cancel_scoped_access_request(static_cast<std::uint64_t>(agents[i]), made->first));
  }
  // Nothing is open now, so this refusal comes from the hourly count. The attempt refused earlier
  // was not counted, or the twentieth creation would have failed.
  EXPECT_EQ(vault().create_scoped_access_request(card_for(agents[20], access_once::now())).error(),
            VaultErrorKind::Busy);
}

TEST_F(ScopedAccessTest, OneSealedQuestionAtATime) {
  auto first = vault().create_scoped_access_request(card());
  ASSERT_TRUE(first);
  const std::vector<std::uint8_t> sealed = {1, 2, 3};
  ASSERT_TRUE(vault().keep_access_envelope(first->first, sealed));
  // Keeping the same bytes again succeeds; different bytes for the same request are a Conflict.
  ASSERT_TRUE(vault().keep_access_envelope(first->first, sealed));
  EXPECT_EQ(vault().keep_access_envelope(first->first, std::vector<std::uint8_t>{9}).error(), VaultErrorKind::Conflict);

  // A second agent is needed, because a different request from the first agent would already be
  // Busy at creation.
  const auto agent2 = add_agent(vault(), "codex", true);
  auto second = vault().create_scoped_access_request(card_for(agent2, access_once::now()));
  ASSERT_TRUE(second);
  EXPECT_EQ(vault().keep_access_envelope(second->first, sealed).error(), VaultErrorKind::Busy);
}

TEST_F(ScopedAccessTest, ItemsTheAgentCannotSeeOrArchivedOnesAreNotFound) {
  const auto restricted = add_agent(vault(), "restricted");
  EXPECT_EQ(vault().create_scoped_access_request(card_for(restricted, access_once::now())).error(),
            VaultErrorKind::NotFound);
  ASSERT_TRUE(conn().exec(("INSERT INTO item_archive (item_id, archived_at) VALUES (" + std::to_string(item_) + ", 1)").c_str()));
  EXPECT_EQ(vault().create_scoped_access_request(card()).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().query_scoped_access(0).error(), VaultErrorKind::InvalidInput);
}

class PolicyDigestTest : public testing::VaultTest {};

TEST_F(PolicyDigestTest, ChangesWithTrackedRowsGenerationsAndEpochOnly) {
  const auto agent = static_cast<std::uint64_t>(add_agent(vault(), "claude"));
  const auto item = static_cast<std::uint64_t>(add_login(vault(), "Db", "pw-123456789"));
  // Dereferences the result directly, so it may be used only while the Vault is open and the ids
  // are valid.
  const auto digest = [&] { return *vault().access_policy_digest(agent, item, "/p", std::nullopt); };
  const std::string d0 = digest();
  EXPECT_EQ(d0.size(), 64u);
  EXPECT_EQ(digest(), d0);
  // An absent last argument and an empty one count as the same input.
  EXPECT_EQ(*vault().access_policy_digest(agent, item, "/p", std::string_view("")), d0);
  EXPECT_NE(*vault().access_policy_digest(agent, item, "/q", std::nullopt), d0);

  // Writes the value already there, so the digest must not move.
  ASSERT_TRUE(conn().exec("UPDATE vault_meta SET token_lifetime_days = token_lifetime_days WHERE id = 1"));
  EXPECT_EQ(digest(), d0);

  struct Change {
    const char* what;
    std::string sql;
  };
  // The order matters: the final delete needs the exception row inserted earlier. Each step is
  // compared with the digest just before it.
  const std::vector<Change> changes = {
      {"item row", "UPDATE item SET notes = 'n' WHERE id = " + std::to_string(item)},
      {"agent exception", "INSERT INTO agent_exception (agent_id, item_id, kind, created_at) VALUES (" +
                              std::to_string(agent) + ", 5, 'never', 0)"},
      {"global table", "INSERT INTO vault_secret (name, value, updated_at, updated_by) VALUES ('x', x'00', 0, '')"},
      {"token lifetime", "UPDATE vault_meta SET token_lifetime_days = 31 WHERE id = 1"},
      {"delete", "DELETE FROM agent_exception"},
  };
  std::string previous = digest();
  for (const auto& c : changes) {
    ASSERT_TRUE(conn().exec(c.sql.c_str())) << c.what;
    const std::string next = digest();
    EXPECT_NE(next, previous) << c.what;
    previous = next;
  }
  // No row is changed by the test here, yet unlocking again must give a new digest.
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  EXPECT_NE(digest(), previous);
  EXPECT_EQ(vault().access_policy_digest(0, item, "/p", std::nullopt).error(), VaultErrorKind::InvalidInput);
  // Comes last, since the digest cannot be computed once the Vault is locked.
  ASSERT_TRUE(vault().lock());
  EXPECT_EQ(vault().access_policy_digest(agent, item, "/p", std::nullopt).error(), VaultErrorKind::Locked);
}

TEST_F(PolicyDigestTest, RolledBackWritesLeaveGenerationsAlone) {
  auto before = access_once::policy_generations(conn(), 1, 1);
  ASSERT_TRUE(before);
  // The same kind of insert moves the digest in the test above; rolled back, it must leave no
  // trace in the counters.
  ASSERT_TRUE(conn().exec("BEGIN; INSERT INTO vault_secret (name, value, updated_at, updated_by) VALUES "
                          "('y', x'00', 0, ''); ROLLBACK;"));
  EXPECT_EQ(*access_once::policy_generations(conn(), 1, 1), *before);
  ASSERT_TRUE(conn().exec("UPDATE vault_meta SET token_lifetime_days = 40 WHERE id = 1"));
  // One committed update moves the global counter by exactly one.
  EXPECT_EQ(access_once::policy_generations(conn(), 1, 1)->global, before->global + 1);
}

}  // namespace
}  // namespace tovrel::vault
