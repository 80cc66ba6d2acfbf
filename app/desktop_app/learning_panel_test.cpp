// The learning panel of the Settings place driven headless through the real app on a
// temporary HOME: what a fresh vault shows, a training started and stopped from the panel
// with a fake trainer, a promotion and its rollback through their owner checks, the
// calibration's completion with a stale proof, and the head sets uploaded to a fake brain
// host served by the app's model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/desktop_app/vault_registry.hpp"
#include "broker/model_server/server.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/learning.hpp"
#include "desktop/ui/settings/place.hpp"
#include "platform/power_source.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/fake_brain_host.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {
namespace fs = std::filesystem;
namespace ms = broker::model_server;
using ui::kit::Key;
using ui::settings::SettingsSection;

using testing::kPassphrase;

constexpr std::string_view kNothingYet = "Nothing to learn from yet. Learning starts with the runs of your agents.";

// A trainer that leaves a valid result at once, or with FAKE_TRAINER_MODE=hang waits.
constexpr std::string_view kFakeTrainer = R"py(
import argparse, hashlib, json, os, time
p = argparse.ArgumentParser()
for option in ("--data", "--out", "--name", "--deadline", "--init"):
    p.add_argument(option)
a = p.parse_args()
if os.environ.get("FAKE_TRAINER_MODE") == "hang":
    time.sleep(600)
checkpoint = os.path.join(a.out, "heads.safetensors")
open(checkpoint, "wb").write(b"panel heads")
sha = hashlib.sha256(b"panel heads").hexdigest()
json.dump({"version": a.name + "+" + sha[:8], "sha256": sha, "checkpoint": checkpoint},
          open(os.path.join(a.out, "result.json"), "w"))
)py";

struct LearningPanel : ::testing::Test {
  std::optional<testing::DesktopHarness> h;
  testing::TempDir brain_dir;  // the model server's layout, made before the app starts
  std::shared_ptr<platform::FakePowerSupply> power = std::make_shared<platform::FakePowerSupply>();

  void start(std::function<std::shared_ptr<ms::ModelServer>()> model_server = nullptr) {
    platform::install_power_supply(power);
    DesktopDeps deps;
    deps.load_registry = vault_list::load_file_registry;
    deps.start_model_server = std::move(model_server);
    h.emplace(std::move(deps));
    DesktopApp& app = h->app();
    ASSERT_TRUE(app.session().create_file((h->home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    h->ui_frames(2);
  }
  void TearDown() override {
    h.reset();
    platform::install_power_supply(nullptr);
  }

  template <class F>
  void with_vault(F&& f) {
    const auto slot = h->app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->usable());
    f(*slot->usable());
  }

  void owner_decisions(int approvals, int denials) {
    with_vault([&](vault::Vault& v) {
      for (int i = 0; i < approvals + denials; ++i) {
        vault::learning::DecisionEntry e;
        e.at = h->app().unix_now() - 3'600;
        e.agent_id = 1;
        e.agent_name = "claude";
        e.user_request = fmt::format("task {}", i);
        e.command = {"make", fmt::format("t{}", i)};
        e.asked = true;
        e.decided_by = vault::learning::DecidedBy::Owner;
        e.decision = i < approvals ? vault::learning::LoggedDecision::Allow : vault::learning::LoggedDecision::Deny;
        ASSERT_TRUE(v.record_decision_with(e, {}));
      }
    });
  }

  // A trained candidate with its head set and manifest on disk; none uploaded yet.
  vault::candidate::CandidateRecord candidate() {
    const fs::path folder = h->home() / "candidate";
    fs::create_directories(folder);
    std::ofstream(folder / "heads.safetensors") << "h";
    const std::string hash = "aa59cc3bd0e6e1bbd1cd9a5a6c4f0c21d3b0c3a0c7f0d3cc1f0e3b0a0b0c0d0e";
    std::ofstream(folder / "manifest.json") << fmt::format(R"({{"checkpoint":{{"sha256":"{}"}}}})", hash);
    vault::candidate::CandidateRecord out;
    with_vault([&](vault::Vault& v) {
      auto stored = v.register_candidate_from({"tovrel-local-v1+aa59cc3b", "", (folder / "heads.safetensors").string(),
                                               hash, "{}"},
                                              std::nullopt, h->app().unix_now());
      ASSERT_TRUE(stored);
      out = *stored;
    });
    return out;
  }

  void open_panel() {
    h->events().tap(Key::Comma, ui::kit::ctrl_mod);
    h->ui_frame();
    const std::string label(ui::settings::look(SettingsSection::Bouncer).label);
    const ui::kit::AccessNode* row = nullptr;
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == label || n.label.starts_with(label + ", ")) row = &n;
    }
    ASSERT_TRUE(row);
    ui::kit::press(row->id);
    h->ui_frames(2);
  }

  void open_advanced() {
    ASSERT_TRUE(h->press("Calibration and brain versions"));
    h->ui_frames(2);
  }

  // A model server that asks the brain at `url`, which runs outside Tovrel.
  std::shared_ptr<ms::ModelServer> external_brain(const std::string& url) const {
    ms::Layout layout;
    layout.quelm_dir = brain_dir.path() / "quelm";
    layout.log = brain_dir.path() / "bouncer.log";
    return ms::ModelServer::start_with_host(std::nullopt, ms::BouncerSettings{ms::StartMode::External, 30, url}, layout,
                                            ms::Host{});
  }

  bool shown(std::string_view text) const { return h->find(text) != nullptr; }
  bool enabled(std::string_view label) const {
    const auto* n = h->find(label);
    return n && n->enabled;
  }

  // Runs frames until no learning job is left.
  bool jobs_end() {
    auto& st = h->app().ui_state().learning;
    for (int i = 0; i < 3000; ++i) {
      h->ui_frame();
      if (!st.training && !st.upload && !st.proposing) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The fake trainer in a model environment that `Trainer::from_env` finds.
  void fake_trainer(std::optional<testing::ScopedEnv>& quelm, std::optional<testing::ScopedEnv>& tools) {
    const fs::path q = h->home() / "quelm", t = h->home() / "tools";
    fs::create_directories(q / ".venv" / "bin");
    fs::create_directories(t / "finetune");
    fs::create_symlink("/usr/bin/python3", q / ".venv" / "bin" / "python");
    std::ofstream(t / "finetune" / "local_train.py") << kFakeTrainer;
    quelm.emplace("TOVREL_QUELM_DIR", q.string());
    tools.emplace("TOVREL_TOOLS_DIR", t.string());
  }
};

TEST_F(LearningPanel, AFreshVaultHasNothingToLearnFromAndNoDisclosure) {
  start();
  open_panel();
  EXPECT_TRUE(shown(kNothingYet));
  EXPECT_FALSE(shown("Calibration and brain versions"));
}

TEST_F(LearningPanel, ATrainingStartsOnlyThroughAnOpenGateAndEndsWithItsCandidate) {
  start();
  owner_decisions(269, 30);
  open_panel();
  EXPECT_FALSE(shown(kNothingYet));
  open_advanced();
  EXPECT_TRUE(shown("Training gate: 299 of 300 owner decisions, 30 of 30 owner denials, power source: AC power. The gate "
                    "is closed."));
  EXPECT_FALSE(enabled("Train a candidate"));
  owner_decisions(1, 0);
  h->ui_frames(2);
  ASSERT_TRUE(enabled("Train a candidate"));

  // Without the model environment the trainer is not available and no job starts.
  ASSERT_TRUE(h->press("Train a candidate"));
  h->ui_frames(2);
  EXPECT_THAT(h->app().status_text, ::testing::StartsWith("Training needs the Quelm environment."));
  EXPECT_FALSE(h->app().ui_state().learning.training);

  std::optional<testing::ScopedEnv> quelm, tools;
  fake_trainer(quelm, tools);
  ASSERT_TRUE(h->press("Train a candidate"));
  h->ui_frame();
  EXPECT_EQ(h->app().status_text, "The training started. It stops after one hour at the latest.");
  ASSERT_TRUE(jobs_end());
  EXPECT_THAT(h->app().status_text, ::testing::MatchesRegex("The candidate tovrel-local-v1\\+[0-9a-f]{8} is in shadow "
                                                            "mode\\. The training took [0-9]+ s\\. Upload its head set on "
                                                            "the Candidate brain card\\."));
  h->ui_frames(2);
  EXPECT_FALSE(enabled("Promote"));
  EXPECT_TRUE(h->find("Train a candidate"));
}

TEST_F(LearningPanel, StopTrainingEndsTheRunWhenItsOutcomeArrives) {
  start();
  owner_decisions(270, 30);
  std::optional<testing::ScopedEnv> quelm, tools;
  fake_trainer(quelm, tools);
  testing::ScopedEnv hang("FAKE_TRAINER_MODE", "hang");
  open_panel();
  open_advanced();
  ASSERT_TRUE(h->press("Train a candidate"));
  h->ui_frames(2);
  ASSERT_TRUE(h->app().ui_state().learning.training);
  EXPECT_TRUE(h->find("Stop training"));
  EXPECT_FALSE(h->find("Train a candidate"));
  ASSERT_TRUE(h->press("Stop training"));
  h->ui_frame();
  ASSERT_TRUE(jobs_end());
  EXPECT_EQ(h->app().status_text, "You stopped the training. No candidate was made.");
  EXPECT_EQ(h->app().status_tone, Tone::Error);
}

TEST_F(LearningPanel, APromotionAndItsRollbackGoThroughTheirOwnerChecks) {
  start();
  const auto c = candidate();
  with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.mark_candidate_uploaded(static_cast<std::int64_t>(c.id), "this-mac"));
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(v.record_shadow({static_cast<std::int64_t>(c.id), 1'000, true, vault::candidate::CandidateOutcome::Run,
                                   vault::candidate::OwnerDecision::Allow, {}}));
    }
  });
  open_panel();
  open_advanced();
  EXPECT_TRUE(shown("Denials that the candidate would allow: 0. You can promote it."));
  ASSERT_TRUE(enabled("Promote"));
  ASSERT_TRUE(h->press("Promote"));
  h->ui_frame();
  ASSERT_TRUE(h->app().owner_dialog());
  EXPECT_EQ(h->app().owner_dialog()->request.describe(),
            "Make the candidate brain tovrel-local-v1+aa59cc3b the active bouncer brain. Tovrel checks its shadow numbers "
            "again first.");
  ASSERT_TRUE(testing::confirm_owner_check(*h, kPassphrase));
  EXPECT_EQ(h->app().status_text,
            "The bouncer brain is now tovrel-local-v1+aa59cc3b. the default model stays available for a rollback.");
  h->ui_frames(2);
  ASSERT_TRUE(h->press("Roll back to the default model"));
  h->ui_frame();
  ASSERT_TRUE(testing::confirm_owner_check(*h, kPassphrase));
  EXPECT_EQ(h->app().status_text, "The bouncer brain is the default model again.");
  h->ui_frames(2);
  EXPECT_FALSE(h->find("Roll back to the default model"));
  bool rollback_line = false;
  for (const auto& n : ui::kit::access_list()) {
    rollback_line |= n.label.starts_with("Active brain: the default model") && n.label.find(", after a rollback on ") != std::string::npos;
  }
  EXPECT_TRUE(rollback_line);
}

TEST_F(LearningPanel, ACalibrationIsAppliedOnlyWithAFreshProofOfThatLevel) {
  start();
  owner_decisions(3, 1);
  open_panel();
  open_advanced();
  EXPECT_TRUE(shown("Active task_match level: 75% (default)."));
  EXPECT_FALSE(h->find("Back to the default (75%)"));
  ASSERT_TRUE(h->press("Compute a proposal"));
  h->ui_frame();
  ASSERT_TRUE(jobs_end()) << "the replay runs on a task";
  ASSERT_TRUE(h->app().ui_state().learning.proposal);
  bool proposal_line = false;
  for (const auto& n : ui::kit::access_list()) proposal_line |= n.label.starts_with("Proposal: ");
  EXPECT_TRUE(proposal_line);
  EXPECT_FALSE(h->app().ui_state().learning.proposal->valid);

  DesktopApp& app = h->app();
  namespace owner = broker::approvals::owner_auth;
  const auto epoch = *app.session().epoch();
  auto other = owner::OwnerProof::issue(owner::act::ChangeTaskMatchLevel{70}, owner::CheckMethod::Passphrase, epoch);
  ui::learning_ui::apply_calibration(app, 80, other);
  EXPECT_EQ(app.status_text, "The owner check was for another action. Tovrel did nothing.");
  EXPECT_FALSE(app.ui_state().learning.proposal) << "any completion drops the proposal";
  auto stale = owner::OwnerProof::issue(owner::act::ChangeTaskMatchLevel{80}, owner::CheckMethod::Passphrase, epoch);
  stale.issued_at -= std::chrono::seconds(61);
  ui::learning_ui::apply_calibration(app, 80, stale);
  EXPECT_EQ(app.status_text, "The owner check is too old. Confirm again. Tovrel did nothing.");

  app.prepare_owner(owner_check::req::ApplyCalibration{80}, true);
  ASSERT_TRUE(app.owner_dialog());
  EXPECT_EQ(app.owner_dialog()->request.describe(),
            "Set the task_match level of the bouncer gate to 80%. Tovrel replays all past decisions again first.");
  const bool confirmed = testing::confirm_owner_check(*h, kPassphrase);
  ASSERT_TRUE(confirmed) << (app.owner_dialog() && app.owner_dialog()->error ? *app.owner_dialog()->error : "no dialog");
  EXPECT_EQ(app.status_text, "The task_match level is 80%. The replay of 4 past decisions allows no request that you "
                             "denied.");
  h->ui_frames(2);
  ASSERT_TRUE(h->press("Back to the default (75%)"));
  h->ui_frames(2);
  EXPECT_EQ(app.status_text, "The task_match level is the default (75%) again.");
  bool applied = false;
  for (const auto& n : ui::kit::access_list()) applied |= n.label.starts_with("Active task_match level: 75% (applied ");
  EXPECT_TRUE(applied);
  EXPECT_TRUE(h->find("Back to the default (75%)"));
}

TEST_F(LearningPanel, TheHeadSetsGoUpToTheBrainThatTheModelServerReaches) {
  testing::FakeBrainHost brain;
  brain.expect_bearer("panel-key");
  testing::ScopedEnv key("TOVREL_BOUNCER_KEY", std::nullopt);
  const std::string url = fmt::format("http://127.0.0.1:{}", brain.port());
  start([&] { return external_brain(url); });
  candidate();
  open_panel();
  open_advanced();
  // Run outside Tovrel without a key, the brain takes no head set.
  EXPECT_TRUE(h->find("Upload the head sets"));
  EXPECT_FALSE(enabled("Upload the head sets"));
  bool amber = false;
  for (const auto& n : ui::kit::access_list()) amber |= n.label.starts_with("The bouncer brain on this computer runs outside");
  EXPECT_TRUE(amber);
}

TEST_F(LearningPanel, AnUploadPutsTheMissingHeadSetsOnTheBrainWithTheKey) {
  testing::FakeBrainHost brain;
  brain.expect_bearer("panel-key");
  testing::ScopedEnv key("TOVREL_BOUNCER_KEY", "panel-key");
  const std::string url = fmt::format("http://127.0.0.1:{}", brain.port());
  start([&] { return external_brain(url); });
  const auto c = candidate();
  open_panel();
  open_advanced();
  ASSERT_TRUE(enabled("Upload the head sets"));
  ASSERT_TRUE(h->press("Upload the head sets"));
  h->ui_frame();
  ASSERT_TRUE(jobs_end());
  EXPECT_EQ(h->app().status_text, "The head sets are on the bouncer brain on this computer.");
  EXPECT_EQ(brain.held(), (std::set<std::string>{c.checkpoint_sha256}));
  h->ui_frames(2);
  EXPECT_FALSE(h->find("Upload the head sets"));
}

}  // namespace
}  // namespace tovrel::desktop
