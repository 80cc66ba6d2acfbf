/*
 * Checks the decision page against a real vault, and the model version tag without one. Decisions
 * are inserted as rows directly, which lets the cases include a missing item and a malformed item
 * list.
 */
#include "vault/learning_store/bouncer_log.hpp"

#include <gtest/gtest.h>

#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::add_decision;
using testing::DecisionRow;

class BouncerLogTest : public testing::VaultTest {};

// Three decisions are added and read back newest first, so index 2 is the one added first.
TEST_F(BouncerLogTest, OneLinePerDecisionWithFirstLabelsAndTitles) {
  const auto item = testing::add_login(vault(), "Stripe", "pw-log-1");
  DecisionRow three;
  three.items = "[" + std::to_string(item) + "]";
  // Three uses of one decision must fold into one line, and the empty first label must give way to
  // "shop".
  three.labels = {"", "shop", "blog"};
  three.decided_by = "owner";
  three.declarations = R"([{"environment":"production"}])";
  const auto first = add_decision(conn(), three);
  // Differs from the first in being asked, which is what keeps its decided_by at "owner" below.
  DecisionRow asked = three;
  asked.labels = {"blog"};
  asked.asked = true;
  asked.declarations = "[]";
  add_decision(conn(), asked);
  DecisionRow gone;
  // No item has this id, so the line must appear with an empty title.
  gone.items = "[999999]";
  add_decision(conn(), gone);

  auto page = vault().bouncer_log(std::nullopt, 1000, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[2].id, static_cast<std::uint64_t>(first));
  EXPECT_EQ((*page)[2].project_label, "shop");
  // The owner decided but no question was put, so the page reports a remembered answer.
  EXPECT_EQ((*page)[2].decided_by, "answer");
  EXPECT_TRUE((*page)[2].production);
  EXPECT_EQ((*page)[2].title, "Stripe");
  EXPECT_EQ((*page)[1].decided_by, "owner");
  EXPECT_EQ((*page)[0].title, "");
  EXPECT_FALSE((*page)[0].relay_run_id);

  auto blog = vault().bouncer_log(std::nullopt, 10, "blog");
  ASSERT_TRUE(blog);
  ASSERT_EQ(blog->size(), 2u);
  EXPECT_EQ(blog->back().project_label, "shop");  // listed by "blog", labelled by its first label
  // The cursor is exclusive, so first + 1 still includes the first decision and leaves out the
  // later ones.
  auto older = vault().bouncer_log(first + 1, 10, std::nullopt);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->size(), 1u);
}

TEST_F(BouncerLogTest, LimitsAndBadRows) {
  // A limit of 0 wins over the invalid cursor 0, which the next line shows is refused otherwise.
  EXPECT_TRUE(vault().bouncer_log(0, 0, std::nullopt)->empty());
  EXPECT_EQ(vault().bouncer_log(0, 5, std::nullopt).error(), VaultErrorKind::InvalidInput);
  DecisionRow d;
  ASSERT_TRUE(conn().exec("BEGIN"));
  for (int i = 0; i < 205; ++i) add_decision(conn(), d);
  ASSERT_TRUE(conn().exec("COMMIT"));
  // 205 rows exist and 1000 are asked for, so the page cap decides the count.
  EXPECT_EQ(vault().bouncer_log(std::nullopt, 1000, std::nullopt)->size(), 200u);
  // Being the newest row, it falls on even a short page and fails the call as a whole.
  d.items = "[-1]";
  add_decision(conn(), d);
  EXPECT_EQ(vault().bouncer_log(std::nullopt, 5, std::nullopt).error(), VaultErrorKind::Storage);
  ASSERT_TRUE(vault().lock());
  // Works on a locked vault because the early return comes before the connection is requested.
  EXPECT_TRUE(vault().bouncer_log(std::nullopt, 0, std::nullopt)->empty());
}

// Invalid versions leave the policy as it was. On reading, the last tag decides, and if its
// version is invalid there is no result.
TEST(ModelVersionTag, AppendAndRead) {
  using bouncer_log::model_version;
  using bouncer_log::with_model_version;
  EXPECT_EQ(with_model_version("p", "bad version"), "p");
  EXPECT_EQ(with_model_version("p", std::string(65, 'v')), "p");
  const std::string tagged = with_model_version("p", "v1.2");
  EXPECT_EQ(tagged, "p; model v1.2");
  EXPECT_EQ(model_version(tagged), "v1.2");
  EXPECT_EQ(model_version("p; model a; model b"), "b");
  EXPECT_EQ(model_version("p; model a b"), std::nullopt);
  EXPECT_EQ(bouncer_log::parse_logged_decision("maybe").error(), VaultErrorKind::Storage);
}

}  // namespace
}  // namespace tovrel::vault
