/*
 * Checks the shared helpers against a team fixture: label trimming and limits, audit paging, the
 * JSON of the caller's view, and the refusal of kinds without room. The label test needs no
 * fixture; the others run on its core and store.
 */
#include "relay/admin/shared.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"

namespace tovrel_relay::server::admin {
namespace {

using testing::kNow;

class Shared : public testing::AdminTeam {};

TEST(Labels, AreTrimmedAndCountedInBytes) {
  // One character in two bytes, so 32 of them make exactly 64 bytes and are accepted, while 64
  // make 128 and are refused although the character count is 64.
  const std::string two_byte = "\xc3\xa9";
  std::string thirty_two, sixty_four;
  for (int i = 0; i < 32; ++i) thirty_two += two_byte;
  sixty_four = thirty_two + thirty_two;
  EXPECT_EQ(checked_label("  agent 1 ", "agent").value_or(""), "agent 1");
  // Unicode white space goes too: a no-break space and an ideographic space.
  EXPECT_EQ(checked_label("\xc2\xa0" "agent" "\xe3\x80\x80", "agent").value_or(""), "agent");
  EXPECT_TRUE(checked_label(thirty_two, "item"));
  // One case for each rule: too many bytes, nothing left after trimming, and a control character
  // (DEL).
  for (const std::string& bad : {sixty_four, std::string("   "), std::string("a\x7f")}) {
    auto refused = checked_label(bad, "item");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The item name is 1 to 64 bytes with no control character.");
  }
}

TEST_F(Shared, TheAuditListPagesAfterAnIdWithinItsLimit) {
  for (int i = 0; i < 3; ++i) exec("INSERT INTO audit (at, actor, action, detail) VALUES (2, 'relay', 'x', '{}')");
  auto first = audit_list(*core_, 0, 100);
  ASSERT_TRUE(first);
  // Three rows were added here and the fourth was already there from the fixture, so the ids run
  // from 1 to 4. After id 1 with limit 2 the page holds 2 and 3.
  EXPECT_EQ(first->size(), 4u);
  auto page = audit_list(*core_, 1, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]["id"], 2);
  EXPECT_EQ(audit_list(*core_, 4, 100)->size(), 0u);
}

TEST_F(Shared, TheCallersViewSaysWhoItIs) {
  auto device = me(*core_, auth::Principal(owner()));
  ASSERT_TRUE(device);
  // The whole text is compared, so an added, missing or renamed field fails the test. Keys come
  // out in alphabetical order.
  EXPECT_EQ(device->dump(), R"({"device_id":1,"key_holder":true,"kind":"member","member_id":1,"member_name":"ada",)"
                            R"("role":"owner","team":"Pioneers","team_id":"t_abcdefgh23","team_kind":"operator"})");
  // A member signed in without a device: the device fields must be absent, not null.
  auto token = me(*core_, auth::Principal(auth::MemberAuth{2, "bob", auth::Role::Manager, std::nullopt}));
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->contains("device_id"));
  EXPECT_FALSE(token->contains("key_holder"));
  // The agent carries a device, yet the expected view has no device fields.
  auth::AgentAuth agent{7, "bot", kNow + 60, 3, "cy", auth::Role::Member, auth::DeviceAuth{3, false}};
  auto view = me(*core_, auth::Principal(agent));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dump(), R"({"agent_id":7,"agent_name":"bot","expires_at":1800000060,"kind":"agent","member_id":3,)"
                          R"("member_name":"cy","role":"member","team":"Pioneers","team_id":"t_abcdefgh23",)"
                          R"("team_kind":"operator"})");
}

TEST_F(Shared, TheUnusedKindsAreRefusedOnlyBelowTheirRoom) {
  struct Case {
    std::uint64_t members, items;
    const char* kind;
    bool refused;
  };
  // Each limit is tried just below and at its smallest allowed value. The last case shows that
  // "agents" passes even with both limits at 0.
  const Case cases[] = {{1, 5, "members", true}, {2, 5, "members", false}, {5, 0, "items", true},
                        {5, 1, "items", false},  {0, 0, "agents", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Changes a copy of the current limits, so those not under test keep their values.
    auto limits = core_->limits();
    limits.members = c.members;
    limits.items = c.items;
    core_->set_limits(limits);
    auto answer = refuse_unused(*core_, kNow, c.kind);
    EXPECT_EQ(!answer, c.refused);
    if (!answer) {
      EXPECT_EQ(answer.error().message, fmt::format("The team's {} limit is reached.", c.kind));
    }
  }
}

}  // namespace
}  // namespace tovrel_relay::server::admin
