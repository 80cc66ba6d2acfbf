// An independent phone (Python with the cryptography package, written from the wire
// formats alone) pairs with the companion over HTTPS on loopback, reads status and inbox
// and approves a run that waits in the approval queue, which then goes on. The server,
// its real vault file and the queue run in this process; the owner confirms the pairing
// with the vault passphrase through the owner gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/companion_server/testing/companion_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::companion::testing {
namespace {

const std::filesystem::path kPython = "/usr/bin/python3";
const std::filesystem::path kPhone = TOVREL_E2E_SOURCE_DIR "/phone/companion_phone.py";

bool python_has_cryptography() {
  return std::filesystem::exists(kPython) &&
         tovrel::testing::run_process(kPython, {"-c", "import cryptography"}).exit_status == 0;
}

class CompanionPhone : public CompanionServerTest {
 protected:
  void SetUp() override {
    if (!python_has_cryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
    CompanionServerTest::SetUp();
  }

  nlohmann::json step(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> all = {kPhone.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto result = tovrel::testing::run_process(kPython, all, input);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return nlohmann::json::parse(result.out, nullptr, false);
  }

  tovrel::testing::TempDir dir;
  std::string state() const { return (dir.path() / "phone.json").string(); }
};

TEST_F(CompanionPhone, PairsReadsAndApprovesAWaitingRunThatThenGoesOn) {
  auto invitation = handle->controller()->open();
  ASSERT_TRUE(invitation);
  auto accepted = step({"pair", state()}, std::string(invitation->link.view()));
  ASSERT_EQ(accepted["status"], 200) << accepted;
  EXPECT_EQ(step({"poll", state()})["body"], nlohmann::json({{"state", "waiting"}}));

  // The owner sees the waiting iPhone and confirms pairing exactly it with the passphrase.
  auto view = handle->controller()->window().view();
  const auto* waiting = std::get_if<pairing::PairingView::Candidate>(&view.value);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->device_name, "Test iPhone");
  const pairing::PairCandidate candidate{waiting->device_id, waiting->device_name, waiting->request_key,
                                         waiting->approval_key, {}};
  auto proof = gate->authorize(control::pair_action(candidate),
                               broker::approvals::owner_auth::OwnerCheck::passphrase(vault::testing::kTestPassphrase));
  ASSERT_TRUE(proof) << proof.error().message();
  ASSERT_TRUE(handle->controller()->confirm(*proof));
  EXPECT_EQ(step({"poll", state()})["body"], nlohmann::json({{"state", "paired"}, {"mac_name", "Ada's Mac"}}));

  auto status = step({"get", state(), "/v1/status"});
  ASSERT_EQ(status["status"], 200) << status;
  EXPECT_EQ(status["body"]["device"]["name"], "Test iPhone");

  const auto run = wait_for(sample_run());
  auto inbox = step({"get", state(), "/v1/inbox"});
  ASSERT_EQ(inbox["body"]["runs"].size(), 1u) << inbox;
  auto approved = step({"approve", state(), std::to_string(run.id)});
  ASSERT_EQ(approved["status"], 200) << approved;
  EXPECT_EQ(approved["body"]["outcome"], "approved");
  auto ended = waits.back().get();
  waits.pop_back();
  ASSERT_TRUE(std::holds_alternative<broker::approvals::Settled>(ended));
  EXPECT_EQ(std::get<broker::approvals::Settled>(ended).outcome, broker::approvals::Outcome::Approved);

  auto refused = step({"attacks", state()});
  EXPECT_EQ(refused["first"], 200);
  EXPECT_EQ(refused["replay"], "unauthorized");
  EXPECT_EQ(refused["skew"], "clock_skew");
  // The phone stamps its request 120 s ahead of its clock; the server's second may have
  // turned before it reads the stamp.
  const std::string skew = refused["skew_message"];
  EXPECT_TRUE(skew.find(" by 119 seconds.") != std::string::npos || skew.find(" by 120 seconds.") != std::string::npos)
      << skew;
  EXPECT_EQ(refused["forged"], "unauthorized");
}

}  // namespace
}  // namespace tovrel::companion::testing
