/*
 * Runs the owner answer operations against a vault from the shared fixture, through the public
 * Vault calls. The tests cover how hosts merge across repeated answers, which columns an update
 * leaves alone, how keys are checked and told apart, the host limit, the listing order and
 * deletion. Some change rows directly with SQL to set up states that store_answer would not write.
 */
#include <gtest/gtest.h>

#include "vault/learning_store/owner_answers.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/testing/agents_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::count;
using testing::exec;
using testing::insert_item;

class AnswerStoreTest : public testing::SharedVaultTest {
 protected:
  // store_answer refuses an item that does not exist, so each test starts with one in place.
  void SetUp() override { item_ = insert_item(conn(), "api_key", {{"token", "tok-value", true}}); }
  // The defaults describe a project-scope answer that covers values but no codes; the action is
  // fixed to Deploy, and `read` looks up the same kind.
  Result<std::int64_t> store(const ProjectRef& project, std::vector<std::string> hosts, bool codes = false,
                             bool values = true, bool production = false, std::string_view on = "this computer") {
    return vault().store_answer(item_, project, ActionKind::Deploy, production, on, hosts, codes, values);
  }
  answers::OwnerAnswer read(std::string_view key, bool production = false) {
    // Throws instead of using ASSERT_TRUE, which needs a function returning void.
    auto found = vault().answer_for(item_, key, ActionKind::Deploy, production);
    if (!found || !*found) throw std::runtime_error("answer missing");
    return **found;
  }
  std::int64_t item_ = 0;
};

TEST_F(AnswerStoreTest, HostsGrowUntilOneTimeCodesAreInvolved) {
  struct Case {
    bool first_codes;
    bool second_codes;
    std::vector<std::string> expected;
  };
  // Codes in either answer drop the first answer's hosts, so a.example.com survives in the first
  // case alone; b.example.com stays because the second answer names it again.
  const std::vector<Case> cases = {
      {false, false, {"a.example.com", "b.example.com", "c.example.com"}},
      {false, true, {"b.example.com", "c.example.com"}},
      {true, false, {"b.example.com", "c.example.com"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A key of its own per case keeps the hosts of one case out of the next.
    const ProjectRef project{"key-" + std::to_string(n++), "app"};
    auto first = store(project, {"A.example.com", "b.example.com"}, c.first_codes);
    ASSERT_TRUE(first);
    // The trailing dot goes, the capitals become lower case and match the stored b.example.com,
    // and "bad host" is dropped for its space without failing the call.
    auto second = store(project, {"c.example.com.", "B.EXAMPLE.COM", "bad host"}, c.second_codes);
    ASSERT_TRUE(second);
    // Equal ids show that the second call updated the row and did not add one.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(read(project.key).hosts, c.expected);
  }
}

TEST_F(AnswerStoreTest, AnUpdateKeepsTheFirstTimeAndPlace) {
  const ProjectRef project{"app-key", "first label"};
  ASSERT_TRUE(store(project, {}, false, true, false, "iPhone"));
  // A fixed old time makes a rewrite visible: both calls could otherwise fall within the same
  // second.
  exec(conn(), "UPDATE owner_answer SET created_at = 5");
  ASSERT_TRUE(store({"app-key", "second label"}, {}, true, false, false, "this computer"));
  const answers::OwnerAnswer a = read("app-key");
  EXPECT_EQ(a.project.label, "second label");
  EXPECT_EQ(a.answered_on, "iPhone");
  EXPECT_EQ(a.created_at, 5u);
  EXPECT_TRUE(a.includes_codes);
  EXPECT_FALSE(a.includes_values);
  EXPECT_EQ(count(conn(), "owner_answer WHERE item_id = " + std::to_string(item_)), 1);
}

TEST_F(AnswerStoreTest, KeysAreTrimmedCheckedAndScopedSeparately) {
  // One byte over the 4096-byte key limit.
  EXPECT_EQ(store({std::string(4097, 'k'), "l"}, {}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(store({"k", "   "}, {}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(store({"k", "l"}, {}, false, true, false, "").error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(store({"k\x01", "l"}, {}).error(), VaultErrorKind::InvalidInput);
  // All the texts are valid here, so the error can come only from the item check.
  EXPECT_EQ(vault().store_answer(999'999, {"k", "l"}, ActionKind::Read, false, "m", {}, false, true).error(),
            VaultErrorKind::NotFound);

  ASSERT_TRUE(store({" spaced", "l"}, {}));
  // The stored key was trimmed but the lookup key is not, so the spaced form finds nothing.
  EXPECT_EQ(*vault().answer_for(item_, " spaced", ActionKind::Deploy, false), std::nullopt);
  EXPECT_TRUE(*vault().answer_for(item_, "spaced", ActionKind::Deploy, false));

  // The same item, key and action in two scopes make two rows, and neither takes over the other's
  // host.
  auto project = store({"both", "l"}, {"p.example.com"});
  auto production = store({"both", "l"}, {"q.example.com"}, false, true, true);
  ASSERT_TRUE(project && production);
  EXPECT_NE(*project, *production);
  EXPECT_TRUE(read("both", true).production);
  EXPECT_EQ(read("both").hosts, std::vector<std::string>{"p.example.com"});
}

TEST_F(AnswerStoreTest, KeepsTheSixtyFourHostsThatSortFirstAndListsNewestFirst) {
  std::vector<std::string> hosts;
  // The names run down from h69 to h00, so keeping h00 to h63 shows that the cut follows sort
  // order and not the order given.
  for (int i = 0; i < 70; ++i) hosts.push_back(fmt::format("h{:02}.example.com", 69 - i));
  ASSERT_TRUE(store({"many", "l"}, hosts));
  const auto kept = read("many").hosts;
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), "h00.example.com");
  EXPECT_EQ(kept.back(), "h63.example.com");

  ASSERT_TRUE(store({"later", "l"}, {}));
  auto listed = vault().answers_for_item(item_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].project.key, "later");

  // Valid JSON but not an array. The listing fails although the other row is fine, and storing
  // fails because the merge has to read the old hosts first.
  exec(conn(), "UPDATE owner_answer SET hosts = '{}' WHERE project_key = 'many'");
  EXPECT_EQ(vault().answers_for_item(item_).error(), VaultErrorKind::Storage);
  EXPECT_EQ(store({"many", "l"}, {}).error(), VaultErrorKind::Storage);
}

TEST_F(AnswerStoreTest, DeletesOneAnswerByItsIdAndTellsWhetherOneWent) {
  auto kept = store({"kept", "Kept"}, {});
  auto gone = store({"gone", "Gone"}, {});
  ASSERT_TRUE(kept && gone);
  EXPECT_EQ(vault().delete_answer(*gone), true);
  EXPECT_EQ(vault().delete_answer(*gone), false);  // already removed elsewhere
  EXPECT_EQ(vault().delete_answer(0).error(), VaultErrorKind::InvalidInput);
  auto listed = vault().answers_for_item(item_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].project.key, "kept");
}

}  // namespace
}  // namespace tovrel::vault
