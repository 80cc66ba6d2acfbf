/*
 * Pins down when an approval passes a request, when it is used up and how the remaining time is
 * rounded. Instants are passed in as offsets from the fixed `kStart`, so expiry is tested without
 * waiting. The tests share only constants; the approval is local to each, since `consume` may
 * clear it.
 */
#include "browser/bypass.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrel::browser::bypass {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns a new value on each call, so a test can change one field to get a different instance and
// still compare it with the unchanged one.
trust::InstanceIdentity chrome() {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/Users/me/Chrome", "9222", {"remote-debugging-port"}};
}

const RequestBinding kBinding{"0123abcd-4567-89ef-0123-456789abcdef", "4242-1734567890"};
const Instant kStart{seconds(1000)};
const wire::Command kCode = wire::command::FillCode{"https://a.example", std::nullopt, 3};

// Commands move but do not copy (some hold passwords), so lists of them are built.
template <class... Commands>
std::vector<wire::Command> commands(Commands... list) {
  std::vector<wire::Command> out;
  (out.emplace_back(std::move(list)), ...);
  return out;
}

TEST(Bypass, OnceLetsTheBoundRequestThroughOnce) {
  std::optional<OwnerPasskeyCodeBypass> approval = OwnerPasskeyCodeBypass::approved(chrome(), false, kStart);
  approval->bound = kBinding;
  // 0 marks a live once approval; an ended or foreign one gives nullopt.
  EXPECT_EQ(approval->remaining(chrome(), kStart), 0u);

  // Same nonce, different second value: half a match must not pass, nor may it use up the
  // approval.
  const RequestBinding other_connection{kBinding.bypass_nonce, "4243-1734567890"};
  EXPECT_FALSE(consume(approval, chrome(), kStart, kCode, other_connection));
  EXPECT_FALSE(consume(approval, chrome(), kStart, kCode, std::nullopt));
  EXPECT_TRUE(approval);
  EXPECT_TRUE(consume(approval, chrome(), kStart + seconds(10), kCode, kBinding));
  EXPECT_FALSE(approval) << "a once approval is used up";
  // Well inside the 300 seconds, so the refusal can come only from the approval having been
  // cleared.
  EXPECT_FALSE(consume(approval, chrome(), kStart + seconds(11), kCode, kBinding));
}

TEST(Bypass, OnceWithoutABoundRequestOrAfterItsEndPassesNothing) {
  std::optional<OwnerPasskeyCodeBypass> approval = OwnerPasskeyCodeBypass::approved(chrome(), false, kStart);
  EXPECT_FALSE(consume(approval, chrome(), kStart, kCode, kBinding));
  approval->bound = kBinding;
  // The binding now matches, which leaves time as the reason: the end itself, second 300, no
  // longer counts as inside.
  EXPECT_FALSE(consume(approval, chrome(), kStart + seconds(300), kCode, kBinding));
  EXPECT_TRUE(approval) << "an expired approval stays until it is replaced or ended";
}

TEST(Bypass, FiveMinutesPassesEveryPasskeyAndCodeRequestOfTheInstanceUntilItsEnd) {
  std::optional<OwnerPasskeyCodeBypass> approval = OwnerPasskeyCodeBypass::approved(chrome(), true, kStart);
  const auto passing = commands(wire::command::FillCode{"https://a.example", std::nullopt, 3}, wire::command::PasskeyGet{},
                                wire::command::PasskeyCreate{});
  for (const auto& command : passing) {
    // The binding makes no difference to a five-minute approval: it passes with none given and
    // with one the approval was never bound to.
    EXPECT_TRUE(consume(approval, chrome(), kStart, command, std::nullopt));
    EXPECT_TRUE(consume(approval, chrome(), kStart + seconds(299), command, kBinding));
    EXPECT_FALSE(consume(approval, chrome(), kStart + seconds(300), command, kBinding));
  }
  ASSERT_TRUE(approval);

  trust::InstanceIdentity other_port = chrome();
  other_port.debugging = "9223";
  EXPECT_FALSE(consume(approval, other_port, kStart, kCode, std::nullopt));

  const auto never = commands(wire::command::Fill{"https://a.example", 1}, wire::command::Status{},
                              wire::command::Save{}, wire::command::BypassStatus{});
  for (const auto& command : never) EXPECT_FALSE(consume(approval, chrome(), kStart, command, std::nullopt));
  EXPECT_TRUE(approval) << "refusing other commands leaves the approval";
}

TEST(Bypass, RemainingSecondsRoundUpFromWholeMilliseconds) {
  const OwnerPasskeyCodeBypass approval = OwnerPasskeyCodeBypass::approved(chrome(), true, kStart);
  EXPECT_EQ(approval.remaining(chrome(), kStart), 300u);
  // Leaves 299,999.6 ms, cut to 299,999 and rounded up to 300.
  EXPECT_EQ(approval.remaining(chrome(), kStart + std::chrono::microseconds(400)), 300u);
  EXPECT_EQ(approval.remaining(chrome(), kStart + milliseconds(1500)), 299u);
  // Under a millisecond is left, which is cut to 0 ms; the approval is still live, hence 0 and not
  // nullopt.
  EXPECT_EQ(approval.remaining(chrome(), kStart + seconds(300) - std::chrono::microseconds(400)), 0u);
  EXPECT_EQ(approval.remaining(chrome(), kStart + seconds(300)), std::nullopt);
  trust::InstanceIdentity other = chrome();
  // The switch list is part of the identity, so one more switch makes it another instance.
  other.unsafe_switches.push_back("load-extension");
  EXPECT_EQ(approval.remaining(other, kStart), std::nullopt);
}

TEST(Bypass, ANewApprovalReplacesTheOld) {
  std::optional<OwnerPasskeyCodeBypass> approval = OwnerPasskeyCodeBypass::approved(chrome(), true, kStart);
  trust::InstanceIdentity helium = chrome();
  helium.bundle_id = "net.imput.helium";
  approval = OwnerPasskeyCodeBypass::approved(helium, true, kStart);
  EXPECT_FALSE(consume(approval, chrome(), kStart, kCode, std::nullopt));
  EXPECT_TRUE(consume(approval, helium, kStart, kCode, std::nullopt));
}

}  // namespace
}  // namespace tovrel::browser::bypass
