/*
 * Checks how two account names become one shown text, and when a passkey sign-in becomes an
 * account choice, without drawing a frame.
 */
#include "desktop/ui/owner_check_view/owner_check_view.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::owner_check_view {
namespace {

namespace req = owner_check::req;

TEST(AccountText, OneNameWhenTheyAreEqualOrOneIsEmptyElseBoth) {
  EXPECT_EQ(account_text("Ada", "Ada"), "Ada");
  EXPECT_EQ(account_text("Ada", ""), "Ada");
  EXPECT_EQ(account_text("", "ada@example.com"), "ada@example.com");
  EXPECT_EQ(account_text("Ada", "ada@example.com"), "Ada (ada@example.com)");
  EXPECT_EQ(account_text(" Ada\u200B ", "Ada"), "Ada");  // compared as shown
}

TEST(AccountChoice, BuiltOnlyForMoreThanOneAccountWithTitlesAndAddedTimes) {
  req::PasskeySignIn one;
  one.site = "example.com";
  one.accounts = {owner_check::PasskeyAccount{"Example", "ada", "Ada", std::nullopt}};
  EXPECT_FALSE(AccountChoice::of(one));

  req::PasskeySignIn two = one;
  // The right-to-left override in the title must not reach the shown text. The empty third field
  // leaves "ada.work" alone, without brackets, and 86400 seconds after the Unix epoch is the
  // 1970-01-02 expected below.
  two.accounts.push_back(owner_check::PasskeyAccount{"Example\u202E work", "ada.work", "", 86400});
  two.chosen = 5;  // out of range: no choice yet
  auto choice = AccountChoice::of(two);
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->chosen);
  EXPECT_EQ(choice->site, "example.com");
  EXPECT_FALSE(choice->asked_by);
  ASSERT_EQ(choice->accounts.size(), 2u);
  EXPECT_EQ(choice->accounts[0].account, "Ada (ada)");
  EXPECT_EQ(choice->accounts[0].added, "");
  EXPECT_EQ(choice->accounts[1].title, "Example work");
  EXPECT_EQ(choice->accounts[1].account, "ada.work");
  EXPECT_EQ(choice->accounts[1].added, "Added 1970-01-02 00:00:00 UTC");
  // With two accounts, 1 is the highest valid index and is kept, where 5 was dropped.
  two.chosen = 1;
  EXPECT_EQ(AccountChoice::of(two)->chosen, 1u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::owner_check_view
