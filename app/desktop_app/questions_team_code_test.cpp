// A questions team made with the relay operator's team code, against the relay on loopback
// (it offers no Connect): after the owner check the team is made and kept without a
// connection key, and a code the relay already took is refused with the relay's sentence.
#include <gtest/gtest.h>

#include "tests/support/desktop_approvals.hpp"

namespace tovrel::desktop {
namespace {

namespace auth = broker::approvals::owner_auth;
using testing::questions_team;

class QuestionsTeamCode : public testing::DesktopApprovals {
 protected:
  // The team sheet's form with a code, carried over a passed owner check.
  void make_team(SecretText code) {
    app().questions.new_team =
        ui::devices::approvals::NewTeam{id_, "Personal", std::string(origin_), "Studio Mac", std::move(code)};
    const auth::OwnerAction action = auth::act::RelayQuestions{std::string(origin_), std::nullopt};
    app().questions_enable_with(origin_, std::nullopt,
                                auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, *app().session().epoch()));
    ASSERT_TRUE(app().questions.creating) << app().status_text;
    EXPECT_FALSE(app().questions.creating->through_connect);
    ASSERT_TRUE(frames_until([&] { return !app().questions.creating; })) << app().status_text;
  }
};

TEST_F(QuestionsTeamCode, TheOperatorsCodeMakesTheTeamOnceAndAUsedCodeIsRefused) {
  auto code = relay_->team_code();
  ASSERT_TRUE(code);
  const SecretText again = code->clone();
  ASSERT_NO_FATAL_FAILURE(make_team(std::move(*code)));
  EXPECT_EQ(app().status_text,
            "Questions now also go to your other devices through the relay. Add an iPhone in Devices to answer them "
            "there.");
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->relay_url, origin_);
  EXPECT_FALSE(app().questions.phone) << "the phone is added from the Devices page, not at once";

  ASSERT_NO_FATAL_FAILURE(make_team(again.clone()));
  EXPECT_EQ(app().status_text, "The team code is wrong, used, or expired.");
  EXPECT_EQ(app().questions.last_error, app().status_text);
  EXPECT_EQ(questions_team(app())->team_id, team->team_id) << "the vault keeps its team";
}

}  // namespace
}  // namespace tovrel::desktop
