/*
 * Drives find_target and remove_checked against a test vault and checks both outcomes: a refusal
 * that leaves the exception row in place, or a removal that also writes an activity entry. The
 * tests add an exception through exception_of, which returns the action that matches it, then
 * spoil one field or none. The remove helper looks up the target before it asks for the removal,
 * so a test that expects a missing target calls find_target itself.
 */
#include "desktop/questions_worker/action_check.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "questions/feed_names.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/items_store/items.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::questions::feed {
namespace {

using vault::testing::add_custom;
using vault::testing::query_int;
using vault::testing::query_text;

// Registered as the trusted Mac in SetUp and passed to remove_checked as this computer, so both
// uses must keep the same uuid.
constexpr std::string_view kMac = "aa11bb22-cc33-4d44-8e55-f66a77b88c99";

class RemoveChecked : public vault::testing::SharedVaultTest {
 protected:
  // Sets agent_ and item_ anew on every call. The case loop below relies on this and calls it
  // again before each case, so that rows_left counts the exceptions of the current agent alone.
  void SetUp() override {
    auto registered = vault().register_agent("Codex CLI");
    ASSERT_TRUE(registered);
    agent_ = registered->agent.id;
    item_ = add_custom(vault(), "Deploy key");
    // The flag is static because the test framework builds a new fixture object for each test,
    // while the device is to be registered under its fixed uuid just once.
    if (!device_added_) {
      auto key = crypto::P256Key::generate();
      ASSERT_TRUE(vault().register_trusted_device(kMac, "Studio Mac", vault::trusted_device::TrustedDeviceKind::Mac,
                                                  key->public_key(), std::nullopt));
      device_added_ = true;
    }
    item_uuid_ = vault().item_refs()->at(item_).uuid;
  }

  // Adds the exception and the action that removes it, as the phone saw it in feed 7.
  RemovalAction exception_of(ExceptionKind kind, bool signed_names) {
    EXPECT_TRUE(vault().add_agent_exception(static_cast<std::int64_t>(agent_), item_, kind));
    const auto rows = vault().query_exceptions(vault::exceptions::kExceptionsByAgent, static_cast<std::int64_t>(agent_));
    RemovalAction a;
    a.agent = agent_;
    a.item = item_uuid_;
    a.kind = kind;
    // Read back from the stored row because the action must carry the exact creation time. Taking
    // the first row works only while the agent has this one exception.
    a.created_at = rows->front().created_at;
    a.feed_seq = 7;
    // The digest covers the agent, item and Mac names as SetUp registered them; changing a name
    // there without changing it here makes the signed cases fail.
    if (signed_names) a.names = names_digest("Codex CLI", "Deploy key", "Studio Mac");
    return a;
  }

  std::optional<Refusal> remove(const RemovalAction& a, std::uint64_t landed = 7) {
    // The outer value tells that the lookup worked, the inner one that the agent and the item were
    // found. The default landed value of 7 equals the feed_seq that exception_of writes.
    const auto target = find_target(vault(), a);
    EXPECT_TRUE(target && *target);
    return remove_checked(vault(), a, **target, landed, kMac, "Owner's iPhone");
  }

  std::int64_t rows_left() {
    return query_int(conn(), "SELECT count(*) FROM agent_exception WHERE item_id <> 0 AND agent_id = " + std::to_string(agent_));
  }

  std::uint64_t agent_ = 0;
  std::int64_t item_ = 0;
  std::string item_uuid_;
  static inline bool device_added_ = false;
};

TEST_F(RemoveChecked, RefusesWhatThePhoneCannotHaveSeenAndKeepsTheRow) {
  struct Case {
    const char* name;
    std::function<void(RemovalAction&)> change;
    std::uint64_t landed;
    std::string_view reason;
  };
  // In the first case the action names feed 7 while only feed 6 has landed. The others keep 7 and
  // alter one field, so each reaches a different comparison.
  const std::vector<Case> cases = {
      {"the phone names a feed newer than the last landed", [](RemovalAction&) {}, 6, kListChanged},
      {"another creation time", [](RemovalAction& a) { a.created_at += 1; }, 7, kListChanged},
      {"another kind", [](RemovalAction& a) { a.kind = ExceptionKind::AlwaysAsk; }, 7, kListChanged},
      {"names the Mac does not hold",
       [](RemovalAction& a) { a.names = names_digest("Codex CLI", "Other title", "Studio Mac"); }, 7, kNamesDiffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto a = exception_of(ExceptionKind::Never, true);
    c.change(a);
    const auto refusal = remove(a, c.landed);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->outcome, kStale);
    EXPECT_EQ(refusal->reason, c.reason);
    EXPECT_EQ(rows_left(), 1);
  }
}

TEST_F(RemoveChecked, RemovesASignedNeverExceptionOnceAndLogsIt) {
  const auto interactions = query_int(conn(), "SELECT count(*) FROM owner_interaction");
  const auto a = exception_of(ExceptionKind::Never, true);
  EXPECT_FALSE(remove(a));
  EXPECT_EQ(rows_left(), 0);
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            "Removed on Owner's iPhone: “Not for this agent” for Codex CLI and Deploy key");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM owner_interaction"), interactions + 1);

  // The agent and item still exist, so the lookup succeeds again and the refusal comes from the
  // missing row.
  const auto again = remove(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, kListChanged);
}

TEST_F(RemoveChecked, AnOnlyExceptionGoesWithoutNamesAndTheLogSaysSo) {
  const auto interactions = query_int(conn(), "SELECT count(*) FROM owner_interaction");
  EXPECT_FALSE(remove(exception_of(ExceptionKind::Only, false)));
  EXPECT_EQ(rows_left(), 0);
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            "Removed on Owner's iPhone: “Only these items” for Codex CLI and Deploy key. Owner's iPhone did not sign "
            "the names; update Tovrel on it");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM owner_interaction"), interactions) << "no owner check was made";
}

TEST_F(RemoveChecked, ARevokedAgentOrAnUnknownItemIsNotOnThisMac) {
  auto a = exception_of(ExceptionKind::Never, true);
  a.item = "00000000-0000-4000-8000-00000000dead";
  auto target = find_target(vault(), a);
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
  // The valid item is put back first, so the second empty target can only come from the revoked
  // agent.
  a.item = item_uuid_;
  ASSERT_TRUE(vault().revoke_agent(static_cast<std::int64_t>(agent_)));
  target = find_target(vault(), a);
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
}

}  // namespace
}  // namespace tovrel::questions::feed
