/*
 * Drives admit and upkeep with hand-made callers, pages and times, and reads the outcome from both
 * the returned admission and the gate's fields. Fixed instants replace waiting, so ages around 300
 * s are exact. Permissions are put straight into the gate instead of coming from an owner check.
 */
#include "app/desktop_app/browser_gate.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::browser_gate {
namespace {

using namespace std::chrono_literals;
namespace cmd = browser::wire::command;

InstanceIdentity controlled() {
  return InstanceIdentity{"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", "9222", {"remote-debugging-port"}};
}

// page(7) has the first part 00000007; the tests pass single digits, so pages differ only in that
// part's last character.
Binding page(int n) { return Binding{"0000000" + std::to_string(n), "12-34"}; }

browser::wire::Command code_fill() { return cmd::FillCode{"https://example.com", std::nullopt, 3}; }

TEST(BrowserGate, OnlyPasskeyAndCodeRequestsOfAControlledBrowserAreHeldBack) {
  BrowserGate gate;
  const Instant now(1000h);
  EXPECT_EQ(admit(gate, std::nullopt, code_fill(), page(1), now), Admission::Handle);
  // Fill is not among the gated commands, so it passes even from a controlled browser.
  EXPECT_EQ(admit(gate, controlled(), cmd::Fill{"https://example.com", 3}, page(1), now), Admission::Handle);
  EXPECT_EQ(admit(gate, controlled(), code_fill(), page(1), now), Admission::Refuse);
  EXPECT_EQ(gate.last_caller, controlled());
  // An allow-once control from a safe caller forgets the last unsafe one.
  EXPECT_EQ(admit(gate, std::nullopt, cmd::BypassStatus{}, std::nullopt, now), Admission::Handle);
  EXPECT_FALSE(gate.last_caller);
}

TEST(BrowserGate, RemembersTheFourNewestRefusedPagesForFiveMinutes) {
  BrowserGate gate;
  const Instant now(1000h);
  // Pages 0 to 4 are refused one second apart; the fifth finds four waits and pushes out page 0.
  for (int i = 0; i < 5; ++i) (void)admit(gate, controlled(), code_fill(), page(i), now + std::chrono::seconds(i));
  ASSERT_EQ(gate.allow_once_waits.size(), kMaxAllowOnceWaits);
  EXPECT_EQ(gate.allow_once_waits.front().binding, page(1));
  (void)admit(gate, controlled(), code_fill(), page(4), now + 4s + 301s);
  // The last call comes at 305 s, when pages 1 to 4 are 304 to 301 s old, so even page 4 is
  // dropped and queued anew.
  ASSERT_EQ(gate.allow_once_waits.size(), 1u);  // the others were 300 s old or older
}

TEST(BrowserGate, APermissionForOneRequestLetsExactlyThatRequestThroughOnce) {
  BrowserGate gate;
  const Instant now(1000h);
  auto permission = OwnerPasskeyCodeBypass::approved(controlled(), false, now);
  // Bound to page 7, so the refusal for page 8 must leave the permission unspent for the next
  // request.
  permission.bound = page(7);
  gate.trusted = Trust{permission, Epoch{1}, 5};
  EXPECT_EQ(admit(gate, controlled(), code_fill(), page(8), now), Admission::Refuse);
  EXPECT_EQ(admit(gate, controlled(), code_fill(), page(7), now), Admission::Handle);
  EXPECT_EQ(admit(gate, controlled(), code_fill(), page(7), now), Admission::Refuse);
}

TEST(BrowserGate, APermissionEndsWithTheVaultSessionOrTheWindowGeneration) {
  BrowserGate gate;
  const Instant now(1000h);
  gate.trusted = Trust{OwnerPasskeyCodeBypass::approved(controlled(), true, now), Epoch{1}, 5};
  upkeep(gate, Epoch{1}, 5);
  EXPECT_EQ(admit(gate, controlled(), code_fill(), page(1), now), Admission::Handle);
  EXPECT_TRUE(gate.current_trust);
  upkeep(gate, Epoch{1}, 6);
  EXPECT_FALSE(gate.trusted);
  gate.trusted = Trust{OwnerPasskeyCodeBypass::approved(controlled(), true, now), Epoch{1}, 5};
  // An empty epoch ends the permission although the generation is unchanged.
  upkeep(gate, std::nullopt, 5);
  EXPECT_FALSE(gate.trusted);
}

}  // namespace
}  // namespace tovrel::desktop::browser_gate
