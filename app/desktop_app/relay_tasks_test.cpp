// Turning relay sync off and on through the real app, where the outcome is decided before
// any relay is asked: a vault that is not open, a team of which this computer is the last
// device, a vault that holds no seat in its relay team, and team codes of the wrong form.
#include <gtest/gtest.h>

#include "app/desktop_app/vault_registry.hpp"
#include "sync/state.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::listed_deps;

// The open, unlocked vault "Personal" whose list entry says it syncs through a relay.
std::string open_with_relay_link(testing::DesktopHarness& h) {
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  // The link starts without a relay part, which is attached before the registry stores it, so the
  // list entry names address, team and number together.
  auto link = vaults::SyncLink::make(id, {}, {});
  link.relay = vaults::RelayLink::make("https://relay.example.org", "t_abcdefghij", 7);
  EXPECT_TRUE(app.vaults.registry->set_sync_link(id, link));
  // The state file must carry the vault's own identity, so it is read from the open vault. The
  // outer value says the vault could be reached, the inner one that it gave an identity.
  auto identity = app.session().with_vault([](vault::Vault& v) { return v.sync_identity(); });
  EXPECT_TRUE(identity && *identity);
  EXPECT_TRUE(sync::state::ensure_private_dir(sync::state::folder(h.data_dir())));
  // Address, team and number repeat those of the link above, so the list entry and the state file
  // describe the same membership. The file name, id plus ".json", is the one the turn-off test
  // looks for later.
  EXPECT_TRUE(sync::state::write(sync::state::folder(h.data_dir()) / (id + ".json"),
                                 sync::SyncState::make_relay("https://relay.example.org", "t_abcdefghij", 7,
                                                             (*identity)->vault_id)));
  // Comes last, when both the link and the state file are in place for the app to find.
  app.sync_track_open_vault();
  return id;
}

TEST(RelaySyncOff, WhatThisMacKnowsDecidesTheTurnOffBeforeTheRelayIsAsked) {
  constexpr std::string_view kHead = "Relay sync of \u201cPersonal\u201d is off. The copy on the relay stays.";
  struct Case {
    std::string name;
    bool lock_first;
    // With nullopt no check is put into the app, as if the sheet had learned nothing.
    std::optional<bool> last;  // the turn-off sheet's check
    // A text means the turn-off was refused; nullopt means it went through and the status line
    // tells the result.
    std::optional<std::string> returned;
    // Only the beginning is compared, because the "no seat" sentence goes on after its open
    // bracket. An empty value skips the comparison.
    std::string status_start;
    bool still_linked;
  };
  const std::vector<Case> cases{
      {"not open", true, std::nullopt, "Open and unlock \u201cPersonal\u201d first. Relay sync stays on.", "", true},
      {"last device", false, true, std::nullopt,
       std::string(kHead) + " This computer was the last computer of the relay team, so only the operator of the relay can "
                            "delete the copy now.",
       false},
      {"no seat", false, std::nullopt, std::nullopt, std::string(kHead) + " This computer is still in the relay team (", false},
  };
  for (const auto& c : cases) {
    // Each case needs its own app, since a successful turn-off removes the link and state file
    // that the next case starts from.
    testing::DesktopHarness h(listed_deps());
    const std::string id = open_with_relay_link(h);
    DesktopApp& app = h.app();
    // Locking has to wait until the setup is done, which reads the identity from the unlocked
    // vault.
    if (c.lock_first) app.lock_vault();
    // Places the check's result by hand under this vault's id, so no relay has to say that this is
    // the last computer.
    if (c.last) app.sync.turn_off = TurnOffCheck{id, false, c.last};
    EXPECT_EQ(app.relay_turn_off(id, false, std::nullopt), c.returned) << c.name;
    EXPECT_TRUE(app.sync.running.empty()) << c.name << ": no relay task";
    if (!c.status_start.empty()) {
      EXPECT_TRUE(app.status_text.starts_with(c.status_start)) << c.name << ": " << app.status_text;
    }
    // Link and state file share one fate: both stay after a refusal, both are gone after a
    // turn-off.
    EXPECT_EQ(app.vaults.registry->sync_link(id).has_value(), c.still_linked) << c.name;
    EXPECT_EQ(fs::exists(sync::state::folder(h.data_dir()) / (id + ".json")), c.still_linked) << c.name;
  }
}

TEST(RelaySyncOn, ATeamCodeOfAnotherFormIsRefusedAndNoTaskStarts) {
  testing::DesktopHarness h(listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  const std::string hex(64, 'c');
  const std::string refused = "Type the team code from the operator of the relay. It starts with tovrel_tcd_.";
  struct Case {
    std::string address, code;
    // With nullopt some message must still come back, but its wording is left open.
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {"https://relay.example.org", "tovrel_tcd_" + std::string(63, 'c') + "C", refused},
      {"https://relay.example.org", "tovrel_tcd_" + std::string(63, 'c'), refused},
      {"https://relay.example.org", "tovrel_abc_" + hex, refused},
      {"relay.example.org", "tovrel_tcd_" + hex, std::nullopt},  // the address's own sentence
  };
  for (const auto& c : cases) {
    auto message = app.relay_enable_new(id, c.address, SecretText(std::string_view(c.code)), "");
    ASSERT_TRUE(message) << c.code;
    if (c.message) {
      EXPECT_EQ(*message, *c.message);
    }
    EXPECT_TRUE(app.sync.running.empty());
  }
  EXPECT_FALSE(app.vaults.registry->sync_link(id));
}

TEST(RelaySyncOn, ANodeCodeThatCannotStartATeamIsRefusedBeforeAnyRelayIsAsked) {
  testing::DesktopHarness h(listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  const std::string hex(64, 'a');
  struct Case {
    std::string code;
    std::string message;
  };
  // The second code is one digit short. The third is complete but of the link kind, so its message
  // points to joining instead of calling it invalid.
  const std::vector<Case> cases{
      {"not a code", "This code isn't valid. Make a new code on the node."},
      {"https://relay.example/pair#tovrel_tcd_" + std::string(63, 'a'), "This code isn't valid. Make a new code on the node."},
      {"https://relay.example/link#tovrel_lnk_t_abcde23456_" + hex,
       "This is a link from another computer. Choose \u201cJoin from another computer\u201d and paste it there."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.relay_enable_node(id, SecretText(std::string_view(c.code)), ""), c.message) << c.code;
    EXPECT_TRUE(app.sync.running.empty()) << c.code;
  }
  // The code below has all 64 digits, so the locked vault is the only reason left to refuse it.
  app.lock_vault();
  EXPECT_EQ(app.relay_enable_node(id, SecretText("https://relay.example/pair#tovrel_tcd_" + hex), ""),
            "Unlock the vault first.");
  EXPECT_FALSE(app.vaults.registry->sync_link(id));
}

}  // namespace
}  // namespace tovrel::desktop
