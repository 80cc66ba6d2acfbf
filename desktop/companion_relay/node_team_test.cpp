// The vault's questions team on the app's own node, with the in-process relay on a real vault:
// making sure of the team, moving approvals from another relay onto a new team of the node,
// finishing and cancelling that move, and the sentences each refusal gives.
#include "desktop/companion_relay/node_team.hpp"

#include <gtest/gtest.h>

#include "companion/membership.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "node/testing/node_fixture.hpp"
#include "vault/testing/devices_fixture.hpp"

namespace tovrel::relay::questions_team {
namespace {

using vault::trusted_device::MembershipPurpose;

// Only the refusal matters to the table below.
template <class T>
NodeResult<int> as_int(NodeResult<T> result) {
  // Drops the value, so calls returning `MoveStart`, `Moved` or `RelayMembership` all fit the one
  // function type the table uses.
  if (!result) return std::unexpected(result.error());
  return 0;
}

// Gives each test a started node, its origin and a `Mover` of its own. The helpers write
// memberships straight into the vault, so a test can begin with approvals on any relay without a
// real team behind them.
class NodeTeam : public node::testing::NodeRuns {
 protected:
  void SetUp() override {
    NodeRuns::SetUp();
    ASSERT_TRUE(node_->set_tailnet(slot_, true));
    auto started = node_->start(slot_, broker_);
    // A failed assertion in `SetUp` keeps the test body from running, so tests may rely on the
    // node having started and on `origin_` being set.
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    origin_ = *node_->pairing_origin();
  }
  // The vault's approvals through a team at `relay` (pinned when `pin` is given).
  void approvals_at(std::string team, std::string relay, std::optional<std::string> pin,
                    vault::trusted_device::Purposes purposes = {MembershipPurpose::Questions}) {
    auto m = vault::testing::sample_seat(team, std::move(purposes));
    m.relay_url = std::move(relay);
    locked([&](vault::Vault& v) {
      ASSERT_TRUE(v.add_relay_membership(m));
      ASSERT_TRUE(v.set_questions_team(m.team_id));
      // The pin decides how the code under test sees the team: with `origin_` and the node's pin
      // it counts as being on this node, without a pin it counts as another relay.
      if (pin) {
        ASSERT_TRUE(v.set_membership_trust(m.team_id, *pin, {}));
      }
    });
  }
  // Empty both when the vault has no questions membership and when reading it fails.
  std::optional<RelayMembership> current() {
    return locked([](vault::Vault& v) -> std::optional<RelayMembership> {
      auto m = membership::questions_membership(v);
      if (!m || !*m) return std::nullopt;
      return std::move(**m);
    });
  }
  std::string pin() const { return *node_->tailnet_status(slot_).pin; }

  std::string origin_;
  Mover mover_;
};

// Starts a move twice, finishes it, then ensures the team, following one vault from another relay
// to the node. It checks that the vault is untouched until the finish, and that a failure to empty
// the old team does not fail the move.
TEST_F(NodeTeam, ApprovalsMoveFromAnotherRelayOntoTheNodeAndTheOldTeamIsLeft) {
  approvals_at("t_questions1", "https://relay.example", std::nullopt);
  // This start's team stays on the node, but its pending move is overwritten by the next one.
  ASSERT_TRUE(mover_.move_approvals(*node_, slot_, "Ada's Mac"));
  // A second start replaces the first; the finish uses the second team.
  auto started = mover_.move_approvals(*node_, slot_, "   ");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->previous_team, "t_questions1");
  EXPECT_EQ(started->relay.origin, origin_);
  // The start only read the vault, so the old team must still be the current one.
  EXPECT_EQ(current()->team_id, "t_questions1") << "nothing moves before the phone joined";

  std::vector<node::backend::NodeDevice> devices;
  // Asks the node itself which device it recorded, as `MoveStart` does not carry the cleaned name.
  node_->shared()->with_node([&](node::backend::RunningNode& n, const std::string&) {
    devices = n.devices(started->team_id).value();
  });
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_name, "Computer") << "a name of only spaces";

  auto moved = mover_.finish_move(slot_, "Ada's Mac");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->team_id, started->team_id);
  // The old team served only questions, so emptying it was tried and failed; the move still counts
  // as done.
  EXPECT_FALSE(moved->emptied) << "the old relay could not be reached to empty the team";
  const auto now = current();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->team_id, started->team_id);
  // The origin here and the pin below are the two things that make the membership count as being
  // on this node.
  EXPECT_EQ(now->relay_url, origin_);
  EXPECT_EQ(now->pin, pin());
  EXPECT_FALSE(locked([](vault::Vault& v) { return v.relay_membership("t_questions1"); }).value())
      << "a questions-only membership goes with the move";

  // Now on the node: ensuring the team finds it.
  auto ensured = ensure_on_node(*node_, slot_, "Ada's Mac");
  ASSERT_TRUE(ensured) << ensured.error().message;
  // The same id shows that the existing team was returned and no second one was made.
  EXPECT_EQ(ensured->team_id, started->team_id);
}

// The old team has two purposes here, so `finish_move` takes away the questions and keeps the
// membership for sync.
TEST_F(NodeTeam, AMoveFromASyncTeamKeepsItsMembershipAndTheHostedFinishKeepsTheOldPath) {
  approvals_at("t_questions1", "https://relay.example", std::nullopt,
               {MembershipPurpose::Questions, MembershipPurpose::Sync});
  ASSERT_TRUE(mover_.move_approvals(*node_, slot_, "Ada's Mac"));
  auto moved = mover_.finish_move(slot_, "Ada's Mac");
  ASSERT_TRUE(moved) << moved.error().message;
  // False for another reason than in the test above: a team that also serves sync is never asked
  // to be emptied.
  EXPECT_FALSE(moved->emptied);
  auto kept = locked([](vault::Vault& v) { return v.relay_membership("t_questions1"); }).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->purposes, vault::trusted_device::Purposes{MembershipPurpose::Sync});
}

// Uses a questions-only team, whose membership `finish_move` would have removed, so its presence
// afterwards is down to the hosted finish.
TEST_F(NodeTeam, TheHostedFinishMovesTheQuestionsAndLeavesTheOldMembershipAsItWas) {
  approvals_at("t_questions1", "https://relay.example", std::nullopt);
  auto started = mover_.move_approvals(*node_, slot_, "Ada's Mac");
  ASSERT_TRUE(started);
  auto moved = mover_.finish_move_keeping_hosted(slot_, "Ada's Mac");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->team_id, started->team_id);
  EXPECT_FALSE(moved->emptied);
  EXPECT_TRUE(locked([](vault::Vault& v) { return v.relay_membership("t_questions1"); }).value());
  // The old record stays, yet the vault now names the node's team for its questions.
  EXPECT_EQ(locked([](vault::Vault& v) { return v.questions_team(); }).value(), started->team_id);
}

// The vault's record looks right, with the node's origin and pin, but the node never made a team
// of that id. `has_team` is therefore false, and the path for a lost team runs.
TEST_F(NodeTeam, EnsuringATeamTheNodeLostTurnsTheOldOneOffAndMakesANewOne) {
  approvals_at("t_questions1", origin_, pin());
  auto ensured = ensure_on_node(*node_, slot_, "Ada's Mac");
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_NE(ensured->team_id, "t_questions1");
  EXPECT_EQ(current()->team_id, ensured->team_id);
  // Unlike after the hosted finish, the record of the lost team must be gone.
  EXPECT_FALSE(locked([](vault::Vault& v) { return v.relay_membership("t_questions1"); }).value());
  bool on_node = false;
  // A new id in the vault is not enough; the node has to have the team as well.
  node_->shared()->with_node([&](node::backend::RunningNode& n, const std::string&) {
    on_node = n.has_team(ensured->team_id);
  });
  EXPECT_TRUE(on_node);
}

// Runs each refusal as a row of arrange, act, and the expected code and sentence. All rows share
// one vault, node and `mover_`, so the end of the loop has to undo what a row left behind.
TEST_F(NodeTeam, RefusalsSayWhatIsWrong) {
  const std::string another_mac =
      "This vault has its approvals on another computer. Join them from that computer with \u201cAdd an iPhone or a Computer\u2026\u201d.";
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::function<NodeResult<int>()> act;
    std::string code, message;
  } cases[] = {
      {"a move without approvals on a relay", [] {},
       [&] { return as_int(mover_.move_approvals(*node_, slot_, "M")); }, "not_found",
       "The approvals of this vault do not go through another relay."},
      {"a finish without a start", [] {},
       [&] { return as_int(mover_.finish_move(slot_, "M")); }, "not_found",
       "No move of the approvals runs."},
      {"a hosted finish without a start", [] {},
       [&] { return as_int(mover_.finish_move_keeping_hosted(slot_, "M")); },
       "not_found", "No move of the approvals runs."},
      {"ensuring while another computer hosts the team",
       [&] { locked([](vault::Vault& v) { ASSERT_TRUE(v.set_questions_team("t_questions9")); }); },
       [&] { return as_int(ensure_on_node(*node_, slot_, "M")); }, "conflict",
       another_mac},
      {"a move of approvals that are here already", [&] { approvals_at("t_questions1", origin_, pin()); },
       [&] { return as_int(mover_.move_approvals(*node_, slot_, "M")); }, "not_found",
       "The approvals of this vault do not go through another relay."},
      {"ensuring while the approvals go through another relay",
       [&] { approvals_at("t_questions1", "https://relay.example", std::nullopt); },
       [&] { return as_int(ensure_on_node(*node_, slot_, "M")); }, "conflict",
       "The approvals of this vault go through another relay. Move them to this computer first."},
      {"a finish after the vault locked",
       [&] {
         approvals_at("t_questions1", "https://relay.example", std::nullopt);
         ASSERT_TRUE(mover_.move_approvals(*node_, slot_, "M"));
         locked([](vault::Vault& v) { ASSERT_TRUE(v.lock()); });
         // The vault is open again at the finish, so the refusal can only come from the changed
         // session epoch, not from a closed vault.
         locked([](vault::Vault& v) { ASSERT_TRUE(v.unlock(vault::testing::kTestPassphrase)); });
       },
       [&] { return as_int(mover_.finish_move(slot_, "M")); }, "vault_locked",
       "The vault was locked. Start the move again."},
      {"a locked vault", [&] { locked([](vault::Vault& v) { ASSERT_TRUE(v.lock()); }); },
       [&] { return as_int(ensure_on_node(*node_, slot_, "M")); }, "vault_locked",
       "The vault is locked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = c.act();
    // Ends the whole test if a call succeeds, since `error()` may not be read from a result that
    // holds a value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    // In the row with a started move, `take` removed it before the vault check failed. In the
    // other rows nothing was stored: a refused start returns before it reaches `move_`.
    EXPECT_FALSE(mover_.pending()) << "a failed finish consumes the move";
    // Each case starts from a vault without memberships; the locking cases come last.
    locked([](vault::Vault& v) {
      // The row that leaves the vault locked needs this, as the clean-up below works on an open
      // vault.
      if (v.is_locked()) {
        ASSERT_TRUE(v.unlock(vault::testing::kTestPassphrase));
      }
      (void)membership::disable_questions(v);
      // Results are ignored because most rows never added a membership under these ids.
      for (const auto* team : {"t_questions1", "t_questions9"}) (void)v.remove_relay_membership(team);
    });
  }
}

}  // namespace
}  // namespace tovrel::relay::questions_team
