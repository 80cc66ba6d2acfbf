/*
 * Checks the account section's logic without a window or a service: how a service view and the
 * local account file become an `Account`, and which words and buttons the rows, notices and status
 * line derive from it. The tests build plain records, pass them through the functions under test
 * and compare the results with literal text. The wording is therefore part of what is checked, and
 * a changed sentence must be changed here too.
 */
#include "desktop/ui/connect_screens/view.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/connect_screens/list_rows.hpp"
#include "desktop/ui/connect_screens/sheets.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

namespace client = tovrel::connect::client;

// The name is derived from the id, so a test can tell from a sentence which device was picked.
// `listed_name` stays unset, which makes the code under test fall back to `name`.
client::DeviceView device(std::string id, bool verified = true) {
  client::DeviceView d;
  d.device_id = std::move(id);
  d.name = "name of " + d.device_id;
  d.verified = verified;
  return d;
}

tovrel::connect::account::AccountState state_of(std::string device_id) {
  tovrel::connect::account::AccountState s;
  s.account_id = "acc_abcdefghij";
  s.device_id = std::move(device_id);
  return s;
}

TEST(AccountView, ThisMacComesFirstAndTheOthersKeepTheServicesOrder) {
  client::AccountView v;
  // This computer stands third, so both directions are covered: the devices before it move down
  // one place and the one after it stays put.
  v.devices = {device("a"), device("b"), device("mac"), device("c")};
  const Account a = account_of(v, std::nullopt, state_of("mac"), std::nullopt);
  std::vector<std::string> order;
  for (const auto& d : a.devices) order.push_back(d.device_id);
  EXPECT_EQ(order, (std::vector<std::string>{"mac", "a", "b", "c"}));
  EXPECT_TRUE(a.devices[0].this_mac);
  EXPECT_FALSE(a.devices[1].this_mac);
}

TEST(AccountView, TheListIsNearlyFullFrom802VerifiedEntries) {
  struct Case {
    std::size_t entries;
    bool verified;
    bool nearly_full;
  };
  // The two verified cases sit on either side of the limit: 801 + 21 equals the capacity of 822
  // and 802 + 21 exceeds it. The third has enough entries but an unverified list, which must not
  // warn.
  for (const Case c : {Case{801, true, false}, Case{802, true, true}, Case{802, false, false}}) {
    client::AccountView v;
    v.device_list.resize(c.entries);
    v.verified = c.verified;
    EXPECT_EQ(account_of(v, std::nullopt, state_of("mac"), std::nullopt).list_nearly_full, c.nearly_full)
        << c.entries << " entries, verified " << c.verified;
  }
}

TEST(AccountView, AGroupDetailOfAnotherGroupGivesNoMembersAndTheFallbackOrganizer) {
  client::AccountView v;
  v.group = client::GroupView{"g_one", "family", "owner", "active"};
  // The detail is complete and names Ann as owner, so only the differing group id can be the
  // reason that she is not shown.
  client::GroupDetail other{"g_two", "family", "owner", "acc_x", {{"acc_x", "Ann", "owner", "active", 1}}};
  const Account a = account_of(v, other, state_of("mac"), std::nullopt);
  ASSERT_TRUE(a.group);
  EXPECT_TRUE(a.group->members.empty());
  EXPECT_EQ(a.group->organizer, "The organizer");

  // The same detail under the matching id now fills in both the organizer and the members, which
  // shows that nothing else held it back.
  other.group_id = "g_one";
  const Account same = account_of(v, other, state_of("mac"), std::nullopt);
  EXPECT_EQ(same.group->organizer, "Ann");
  EXPECT_EQ(same.group->members.size(), 1u);
}

TEST(AccountView, ARecoveryKeyThisMacHasNotSeenIsAChangeMadeElsewhere) {
  client::AccountView v;
  v.devices = {device("phone")};
  v.recovery_key = "new-key";
  v.recovery_rotated_by = "phone";
  // The local file must hold a key of its own, since a state without one... differs from the
  // service's key as well; "old-key" makes it a plain change from one known key to another.
  auto state = state_of("mac");
  state.recovery_key = "old-key";
  const Account a = account_of(v, std::nullopt, state, std::nullopt);
  ASSERT_TRUE(a.recovery_change);
  // The change time is left unset in the view, so the sentence carries no date. The second value
  // is the new key itself, which serves as the id of the change.
  EXPECT_EQ(a.recovery_change->first, "The recovery code was changed on name of phone. The old code no longer works.");
  EXPECT_EQ(a.recovery_change->second, "new-key");
  // Once the local file holds the service's key the notice disappears; nothing else in the state
  // has to be reset.
  state.recovery_key = "new-key";
  EXPECT_FALSE(account_of(v, std::nullopt, state, std::nullopt).recovery_change);
}

TEST(AccountWords, DatesCountdownsAndCodePreviews) {
  EXPECT_EQ(day(0), "1 Jan 1970");
  EXPECT_EQ(day(951782400), "29 Feb 2000");          // its first second
  EXPECT_EQ(day(951782400 + 86399), "29 Feb 2000");  // and its last
  // 1125 - 1000 leaves 125 seconds, which is 2 minutes and a zero-padded 05. A time already past
  // gives 0:00 instead of a wrapped unsigned difference.
  EXPECT_EQ(expires_in(1125, 1000), "2:05");
  EXPECT_EQ(expires_in(900, 1000), "0:00");
  EXPECT_EQ(code_preview("short"), "short\u2026");
  // At most 26 characters of a code are shown. The ellipsis is added to a short code as well, as
  // the line above expects.
  EXPECT_EQ(code_preview(std::string(40, 'x')), std::string(26, 'x') + "\u2026");
  // The match is case-sensitive: "linux" is known, while "Linux" falls to the default label, as
  // does an empty platform.
  for (auto [platform, label] : {std::pair{"linux", "Linux"}, {"iphone", "iPhone"}, {"Linux", "Mac"}, {"", "Mac"}})
    EXPECT_EQ(platform_label(platform), label) << platform;
  EXPECT_EQ(recovery_copy_text("acc_abcdefghij", "one two").view(), "Account ID: acc_abcdefghij\nRecovery Code: one two");
}

TEST(AccountLists, WhoMayRemoveWhom) {
  struct Case {
    std::string_view kind, own_role, member_role, member_state, member_id;
    bool remove, confirm;
    std::optional<std::string_view> tag;
  };
  // Each row changes little from its neighbour, so a failure points at one rule. An owner may
  // remove an admin but an admin may not remove another, a pending member can also be confirmed,
  // and the owner's tag depends on the kind of group.
  const Case cases[] = {
      {"family", "owner", "owner", "active", "acc_owner", false, false, "Organizer"},
      {"team", "owner", "owner", "active", "acc_other", false, false, "Owner"},
      {"team", "owner", "admin", "active", "acc_other", true, false, "Admin"},
      {"team", "admin", "admin", "active", "acc_other", false, false, "Admin"},
      {"team", "admin", "member", "active", "acc_other", true, false, std::nullopt},
      {"team", "admin", "member", "pending", "acc_other", true, true, std::nullopt},
      {"team", "owner", "admin", "active", "acc_me", false, false, "Admin"},  // this account's own row
  };
  for (const Case& c : cases) {
    Group g{"g", std::string(c.kind), std::string(c.own_role), "active", "Ann", {}};
    Member m{100, std::string(c.member_id), "Bo", std::string(c.member_role), std::string(c.member_state)};
    const MemberRow row = member_row(g, m, "acc_me");
    EXPECT_EQ(row.remove, c.remove) << c.own_role << " looking at " << c.member_role;
    EXPECT_EQ(row.confirm, c.confirm) << c.member_state;
    EXPECT_EQ(row.tag, c.tag ? std::optional<std::string>(std::string(*c.tag)) : std::nullopt) << c.member_role;
    if (c.member_state == "pending") {
      EXPECT_EQ(row.detail, "Waits for your confirmation");
    }
  }
}

TEST(AccountLists, AnUnverifiedDeviceHasNoRevokeButThisMacAlwaysHasForget) {
  // The last two values are `this_mac` and `verified`. An empty fingerprint leaves the key part
  // out of the detail, and a creation time of 0 is shown as a real date.
  Device other{std::nullopt, "d", "Phone", "iphone", "", 0, false, false};
  DeviceRow row = device_row(other);
  EXPECT_FALSE(row.button);
  ASSERT_TRUE(row.tag);
  EXPECT_EQ(row.tag->first, "Not verified");
  EXPECT_EQ(row.detail, "iPhone \u00b7 Added 1 Jan 1970");

  // This device is unverified too, so its button can only come from being this computer, and its
  // tag says so instead of "Not verified".
  Device mac{std::nullopt, "m", "Mac", "mac", "ab12", 0, true, false};
  row = device_row(mac);
  EXPECT_EQ(row.button, "Forget\u2026");
  EXPECT_EQ(row.tag->first, "This computer");
  EXPECT_EQ(row.detail, "Mac \u00b7 Added 1 Jan 1970 \u00b7 Key ab12");

  // Only the verified flag changes, which shows that it alone brings the button back.
  other.verified = true;
  EXPECT_EQ(device_row(other).button, "Revoke\u2026");
}

TEST(AccountStatus, EachStateHasItsLine) {
  const std::pair<Shown::Value, std::string_view> cases[] = {
      {Shown::NotOnConnect{}, "Not on Connect"},
      {Shown::SignedOut{"Mac", std::nullopt}, "Signed out"},
      {Shown::Asking{}, "Signed out"},
      {Shown::Unreachable{"Mac", std::nullopt, "x"}, "Connect unreachable"},
      {Shown::Removed{"Mac", std::nullopt, "x"}, "Removed from the account"},
      {Shown::Rejoin{}, "Join the account again"},
  };
  for (const auto& [shown, line] : cases) {
    ConnectView v;
    v.shown.value = shown;
    EXPECT_EQ(v.status_line(), line);
  }
  // The signed-in case stands apart because its line contains the account's name instead of a
  // fixed text.
  ConnectView signed_in;
  Account a;
  a.name = "Ann";
  signed_in.shown.value = a;
  EXPECT_EQ(signed_in.status_line(), "Signed in as Ann");
}

TEST(AccountNotices, RecoveryLinesCountTheDeletedCopies) {
  EXPECT_EQ(recovered_line(0), "The account is recovered. It had no vault copies at Tovrel Connect.");
  EXPECT_TRUE(recovered_line(1).starts_with("The account is recovered. Tovrel Connect deleted the 1 vault copy of"));
  EXPECT_TRUE(recovered_line(3).starts_with("The account is recovered. Tovrel Connect deleted the 3 vault copies of"));
  // An empty count means the number is unknown, which is worded differently from a known zero:
  // copies were deleted, but no figure is given.
  EXPECT_TRUE(recovered_line(std::nullopt).starts_with("The account is recovered. Tovrel Connect deleted the vault copies"));
  // With no device known the sentence says "another device", and a time of 0 is still printed as a
  // date.
  EXPECT_EQ(recovery_changed(std::nullopt, 0),
            "The recovery code was changed on another device on 1 Jan 1970. The old code no longer works.");
}

}  // namespace
}  // namespace tovrel::desktop::ui::connect
