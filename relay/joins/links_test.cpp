/*
 * Drives the device link flow from code to confirmation against a test team, with a code passed
 * from links_create to link and the id and safety words from there to links_confirm or
 * link_cancel. Times are passed in as numbers, so expiry is tested without waiting. Refusals are
 * checked by their exact message, and the first test also compares whole store dumps to show that
 * a refusal or a repeat wrote nothing.
 */
#include "relay/joins/links.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"
#include "relay/device/keys.hpp"

namespace tovrel_relay::server::joins {
namespace {

using admin::testing::kNow;
using tovrel::json::Json;
using error::RelayResult;

class Links : public admin::testing::AdminTeam {
 protected:
  // Returns the one-time code in plain form. If the link cannot be made, the failure is recorded
  // with its message and the empty string is returned, so the test goes on and fails again at its
  // next step.
  std::string make_code(const auth::MemberAuth& by = owner(), std::uint64_t at = kNow) {
    auto made = links_create(*core_, by, at);
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::string((*made)["secret"]) : std::string();
  }

  // The device name goes in with blanks around it on purpose: the first test expects the list to
  // show "tablet", so the trimming is covered by each call.
  RelayResult<Json> ask(const std::string& code, const device::DeviceKey& key, std::uint64_t at = kNow) {
    return link(*core_, api::LinkRequest{tovrel::SecretText(std::string_view(code)), " tablet ", key.public_key_b64()},
                at);
  }

  RelayResult<Json> cancel(const std::string& code, const device::DeviceKey& key, std::uint64_t at = kNow) {
    return link_cancel(*core_, api::LinkCancel{tovrel::SecretText(std::string_view(code)), key.public_key_b64()}, at);
  }

  // GoogleTest builds a new fixture for each test, so both keys are fresh each time. key_a plays
  // the device that asks, key_b a second device that got hold of the same code.
  device::DeviceKey key_a = *device::DeviceKey::generate();
  device::DeviceKey key_b = *device::DeviceKey::generate();
};

TEST_F(Links, AMemberLinksItsNewDeviceWithTheSixSafetyWordsAndTheCodeServesOnce) {
  const auto code = make_code();
  // The plain code must not show up in the store dump, so it can be read only from the answer that
  // made it.
  EXPECT_EQ(dump().find(code), std::string::npos);
  auto waiting = ask(code, key_a);
  ASSERT_TRUE(waiting) << waiting.error().message;
  const std::string safety = (*waiting)["safety"];
  // Six words have five blanks between them.
  EXPECT_EQ(std::count(safety.begin(), safety.end(), ' '), 5);
  EXPECT_EQ((*waiting)["by"], "ada");
  EXPECT_EQ((*waiting)["expires_at"], kNow + kLinkSeconds);
  // Asking again with the same key five seconds later must give an equal answer, expires_at
  // included. A device may therefore repeat a request whose answer it lost, but it gains no time
  // by doing so.
  auto again = ask(code, key_a, kNow + 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *waiting);

  auto listed = links_list(*core_, owner(), kNow);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["device_name"], "tablet");
  EXPECT_EQ((*listed)[0]["public_key"], key_a.public_key_b64());
  // The list leaves out the safety words, since the member has to bring them from the new device;
  // showing them here would make the comparison pointless.
  EXPECT_FALSE((*listed)[0].contains("safety"));

  const std::uint64_t id = (*waiting)["id"];
  const auto before = dump();
  // Each call is wrapped in a function so that it runs inside the loop, after the dump was taken.
  // The cases share one waiting link, so each must leave it untouched for the next one and for the
  // real confirmation below.
  struct Case {
    const char* why;
    std::function<RelayResult<Json>()> act;
    const char* message;
  };
  const Case cases[] = {
      {"another key with the code", [&] { return ask(code, key_b); }, "The link code is not valid, was used, or expired."},
      {"wrong words", [&] { return links_confirm(*core_, owner(), id, {"able able able able able able"}, kNow); },
       "The safety words do not match."},
      {"another member's link", [&] { return links_confirm(*core_, member(), id, {safety}, kNow); }, "No such link."},
      {"a member token once member tokens ended", [&] {
         // The same owner as elsewhere but with no device in the sign-in, which is how a member
         // token differs here. The right words do not help it.
         return links_confirm(*core_, auth::MemberAuth{1, "ada", auth::Role::Owner, std::nullopt}, id, {safety}, kNow);
       },
       "Member tokens ended on 1970-01-01. Ask an owner for a new invite."},
  };
  for (const auto& c : cases) {
    auto refused = c.act();
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().message, c.message) << c.why;
    EXPECT_EQ(dump(), before) << c.why;
  }

  auto confirmed = links_confirm(*core_, owner(), id, {safety}, kNow);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ((*confirmed)["member_id"], 1);
  EXPECT_EQ((*confirmed)["key_holder"], false);
  // The pattern matches both actions, and ordering by id also fixes that device_added is written
  // before owner_device_added.
  EXPECT_EQ(column("SELECT action FROM audit WHERE action LIKE '%device_added' ORDER BY id"),
            (std::vector<std::string>{"device_added", "owner_device_added"}));

  // After the confirmation the two keys get different answers: a foreign key learns only that the
  // code is not valid, while the key that was linked is told that it came too late to cancel.
  const auto linked = dump();
  auto reused = ask(code, key_b);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message, "The link code is not valid, was used, or expired.");
  auto late_cancel = cancel(code, key_a);
  ASSERT_FALSE(late_cancel);
  EXPECT_EQ(late_cancel.error().message, "The other device confirmed this link. Sign in and remove this device.");
  EXPECT_EQ(dump(), linked);
}

TEST_F(Links, CancellingTwiceAnswersTheSameLinkAndAuditsOnce) {
  const auto code = make_code(member());
  auto waiting = ask(code, key_a);
  ASSERT_TRUE(waiting);
  // The second round repeats a cancel that already took effect. It must succeed with the same id,
  // and the count below shows that it adds no second audit row.
  for (int i = 0; i < 2; ++i) {
    auto cancelled = cancel(code, key_a);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ((*cancelled)["id"], (*waiting)["id"]);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'device_link_cancelled'"), 1);
  // The words are right, so this refusal comes from the state of the link alone.
  auto confirm = links_confirm(*core_, member(), (*waiting)["id"], {(*waiting)["safety"]}, kNow);
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().message, "The link does not wait for confirmation.");
  auto other_key = cancel(code, key_b);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message, "The link code is not valid, was used, or expired.");
}

TEST_F(Links, EachPhaseLastsSixHundredSeconds) {
  // The limit itself is already too late: a code made at kNow is refused at exactly kNow + 600.
  auto late = ask(make_code(), key_a, kNow + kLinkSeconds);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The link code is not valid, was used, or expired.");

  // The second phase counts from the request, not from the making of the code. Asked at kNow + 10,
  // the link is refused at kNow + 610, exactly 600 seconds later.
  auto waiting = ask(make_code(), key_a, kNow + 10);
  ASSERT_TRUE(waiting);
  auto confirm = links_confirm(*core_, owner(), (*waiting)["id"], {(*waiting)["safety"]}, kNow + 10 + kLinkSeconds);
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().message, "The link does not wait for confirmation.");
}

TEST_F(Links, NoCodeForASharedMemberOrAFullMemberAndNoneServesOnceItsMakerIsRevoked) {
  // The kind is changed in the store only; the caller value stays the same, so links_create has to
  // read the kind from there.
  exec("UPDATE member SET kind = 'shared' WHERE id = 3");
  auto shared = links_create(*core_, member(), kNow);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "A shared member cannot make a device link.");

  std::string devices;
  // Nine rows, ids 10 to 18, join the device the manager already has and reach the limit of ten.
  // The id written as two hex digits gives each row its own key, from x'0a' to x'12'.
  for (int i = 10; i < 19; ++i) {
    devices += fmt::format("INSERT INTO device (id, member_id, name, public_key, created_at) VALUES ({0}, 2, 'd', "
                           "x'{0:02x}', 1);", i);
  }
  exec(devices);
  auto full = links_create(*core_, manager(), kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "A member can have at most 10 live devices.");

  const auto code = make_code();
  // Written straight to the table, so the steps of a real revocation do not run and the link
  // itself is not expired. The refusal must come from link looking at the device that made the
  // code.
  exec("UPDATE device SET revoked_at = 5 WHERE id = 1");
  auto gone = ask(code, key_a);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The link code is not valid, was used, or expired.");
}

}  // namespace
}  // namespace tovrel_relay::server::joins
