// Test support: a real vault in a process-style slot, with one agent, one login item and
// helpers that store scoped requests for them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/access_once/admission.hpp"
#include "vault/access/access_once.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/storage/slot.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::broker::access_once::testing {

using vault::ActionKind;
using vault::access_request::Card;
using vault::access_request::Choice;

// Gives each test an unlocked vault on disk, held in a shared slot, and stores access requests in
// it. SetUp creates and unlocks the vault, moves it into slot_, then adds the agent and item that
// the helpers refer to. open_request stores a card, allowed_request stores one and answers it with
// AllowOnce, and expectation describes a run by the same agent, item and project. The project
// lookup is set outside the fixture's own members, so TearDown has to clear it.
class ScopedRequestTest : public ::testing::Test {
 public:
  // The relay team of the fixture's cards.
  static constexpr std::string_view kTeam = "t_abcdefghij";

  void SetUp() override {
    const auto dir = home_.path() / "vaults";
    std::filesystem::create_directories(dir);
    auto created = vault::Vault::create(dir / "admission.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->unlock(vault::testing::kTestPassphrase));
    slot_->vault.emplace(std::move(*created));
    // canonical resolves symlinks and needs a path that exists, which create_directories above has
    // ensured.
    project_ = std::filesystem::canonical(home_.path()).string();
    // Each folder becomes its own project, so project_ can fill both places in expectation().
    vault::access_once::set_project_lookup(
        [](const std::filesystem::path& folder, const std::optional<std::string>&) { return folder.string(); });
    agent_ = vault::testing::add_agent(v(), "claude", true);
    item_ = vault::testing::add_login(v(), "Stripe", "sk_live_abcdefghijklmnop");
  }
  // Runs even when an assertion ends SetUp early, so the lookup does not carry over into the next
  // test.
  void TearDown() override { vault::access_once::set_project_lookup(nullptr); }

  vault::Vault& v() { return *slot_->vault; }

  // A stored open request of the fixture's agent (or of `agent`) and item.
  std::uint64_t open_request(std::vector<std::string> hosts,
                             std::vector<Choice> answers = {Choice::Deny, Choice::AllowOnce}, std::int64_t agent = 0) {
    // 0 stands for the fixture's own agent, since a default argument cannot name the member
    // agent_.
    if (agent == 0) agent = agent_;
    Card c = vault::testing::scoped_card(v(), agent, item_, project_, vault::access_once::now());
    c.team_id = std::string(kTeam);
    c.hosts = std::move(hosts);
    c.valid_answers = std::move(answers);
    if (c.valid_answers.size() == 1) {
      c.local_review_reason =
          "This request does not specify a lossless canonical project, folder and destination hosts.";
    }
    // A failed store is reported without ending the test, which then goes on with the id 0.
    auto made = v().create_scoped_access_request(c);
    EXPECT_TRUE(made);
    return made ? made->first : 0;
  }

  std::uint64_t allowed_request(std::vector<std::string> hosts) {
    const auto id = open_request(std::move(hosts));
    auto found = v().query_scoped_access(id);
    auto receipt = vault::access_once::terminal_receipt(found->front(), vault::access_request::Outcome::AllowedOnce);
    receipt.kind = vault::access_request::ReceiptChoice::AllowOnce;
    EXPECT_TRUE(v().commit_access_answer(id, Choice::AllowOnce, receipt, std::nullopt));
    return id;
  }

  RunExpectation expectation(std::vector<std::string> hosts) const {
    return {project_, project_, std::move(hosts), static_cast<std::uint64_t>(agent_),
            static_cast<std::uint64_t>(item_), ActionKind::Read};
  }

  // Members are destroyed in reverse order, so this directory outlives the fixture's hold on the
  // vault stored in it.
  tovrel::testing::TempHome home_;
  vault::SharedVaultSlot slot_ = std::make_shared<vault::VaultSlot>();
  std::string project_;
  std::int64_t agent_ = 0;
  std::int64_t item_ = 0;
};

}  // namespace tovrel::broker::access_once::testing
