/*
 * Exercises the owner gate against one real vault file, plus a case with no vault open, with a
 * scripted presence check in place of a system prompt. A case asks the gate for a proof, then
 * inspects the error or the proof, often after the vault session or the reuse window has changed.
 * The scripted helper can act in the middle of a check, which is how cancellations and session
 * changes are timed. Helper and gate are new for each fixture test while the vault lives for the
 * whole suite, so row counts are compared with an earlier reading and a probe set on the vault has
 * to be taken off again.
 */
#include "broker/approval_queue/owner_gate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "broker/approval_queue/queue.hpp"
#include "tests/support/trace_capture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::approvals::owner_auth {
namespace {

using namespace std::chrono_literals;
using Kind = OwnerAuthError::Kind;
using platform::PresenceError;
using vault::testing::kTestPassphrase;

// Answers as scripted; `during` runs inside the check, while the owner "is being asked".
class ScriptedPresence : public platform::PresenceCheck {
 public:
  // A default-constructed expected<void> holds success, so a test that leaves this alone gets a
  // confirming owner.
  std::expected<void, PresenceError> answer;
  std::function<void()> during;
  int asked = 0;
  std::string last_reason, last_title;

  std::expected<void, PresenceError> confirm(std::string_view reason, std::string_view title,
                                             const std::shared_ptr<AuthCancel>&) override {
    ++asked;
    last_reason = std::string(reason);
    last_title = std::string(title);
    // Runs after the call is counted and before the answer is read, so the hook may even replace
    // the answer.
    if (during) during();
    return answer;
  }
};

// Builds the error for a helper that ran and replied with a code, as opposed to one that timed
// out, was cancelled or failed to run.
std::expected<void, PresenceError> helper_code(std::string code) {
  return std::unexpected(PresenceError{PresenceError::Kind::Answered, std::move(code), {}});
}

// One real vault file for the suite, held in a process-style slot.
class OwnerGateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<tovrel::testing::TempHome>();
    const auto dir = home_->path() / "vaults";
    std::filesystem::create_directories(dir);
    path_ = dir / "gate.db";
    auto created = vault::Vault::create(path_, kTestPassphrase);
    ASSERT_TRUE(created);
    // The vault is unlocked before it moves into the slot because the fixture's epoch and
    // connection reads rely on an open session.
    ASSERT_TRUE(created->unlock(kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    slot_->vault.emplace(std::move(*created));
  }
  // Releases the slot before the home, the reverse of setup, because the vault file lies in the
  // directory that the home provides.
  static void TearDownTestSuite() {
    slot_.reset();
    home_.reset();
  }

  // Must stay declared above the gate: members are initialised in declaration order, and the
  // gate's initialiser passes this pointer on.
  std::shared_ptr<ScriptedPresence> helper = std::make_shared<ScriptedPresence>();
  OwnerGate gate{slot_, helper};

  // Takes the slot mutex itself, so it must not be called from code that already holds that mutex.
  Epoch epoch() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->vault->epoch();
  }
  // Counts the rows for the whole suite, including those left by earlier tests, so only
  // differences between two readings mean anything.
  std::int64_t owner_checks() const {
    std::lock_guard lock(slot_->mutex);
    auto conn = slot_->vault->connection();
    return vault::testing::query_int(**conn, "SELECT count(*) FROM owner_interaction WHERE kind = 'owner_check'");
  }
  // A window that serves checks: healthy observer, generous policy.
  void open_window(std::uint8_t method) const {
    // The heartbeat has to come before the seed, which is refused without one. Configuring is
    // needed because a new window starts at EveryTime, under which no ticket is issued.
    gate.window().configure(owner_window::OwnerFrequency::UntilLock);
    gate.window().observe(true);
    gate.window().seed(epoch(), method, gate.window().generation());
  }

  static inline std::unique_ptr<tovrel::testing::TempHome> home_;
  static inline std::filesystem::path path_;
  static inline SharedVaultSlot slot_;
};

TEST_F(OwnerGateTest, PassphraseChecks) {
  struct Case {
    std::string_view passphrase;
    std::optional<Kind> want;
  };
  const Case cases[] = {
      {"", Kind::EmptyPassphrase},
      {"not the passphrase", Kind::WrongPassphrase},
      {kTestPassphrase, std::nullopt},
  };
  for (const auto& c : cases) {
    // Read again for each case, so the expected step is exactly one row for the accepted
    // passphrase and none for the two refused ones.
    const auto before = owner_checks();
    auto proof = gate.authorize(act::ShowSecret{5}, OwnerCheck::passphrase(c.passphrase));
    if (c.want) {
      ASSERT_FALSE(proof) << c.passphrase;
      EXPECT_EQ(proof.error().kind, *c.want);
      EXPECT_EQ(owner_checks(), before);
      continue;
    }
    ASSERT_TRUE(proof) << proof.error().message();
    EXPECT_EQ(proof->method, CheckMethod::Passphrase);
    EXPECT_EQ(proof->session, epoch());
    // A proof made with an open vault is bound to a reuse window; the account test below shows the
    // unbound form.
    ASSERT_TRUE(proof->window);
    EXPECT_TRUE(proof->check(act::ShowSecret{5}, epoch()));
    EXPECT_EQ(owner_checks(), before + 1);
  }
  // None of the three typed passphrases, right or wrong, may fall through to the presence helper.
  EXPECT_EQ(helper->asked, 0);
}

TEST_F(OwnerGateTest, ProofRefusalsInOrder) {
  helper->answer = {};
  auto proof = gate.authorize(act::ShowSecret{5}, OwnerCheck::touch_id());
  ASSERT_TRUE(proof);
  EXPECT_EQ(helper->last_title, "Show a secret");
  EXPECT_EQ(helper->last_reason, "show the secret values of an item");

  Epoch other = epoch();
  // One flipped bit is enough for another session. The first check below has both the wrong action
  // and the wrong session and reports OtherAction, which fixes the order; the second has only the
  // session wrong.
  other[0] ^= 1;
  EXPECT_EQ(proof->check(act::ShowSecret{6}, other).error(), ProofRefusal::OtherAction);
  EXPECT_EQ(proof->check(act::ShowSecret{5}, other).error(), ProofRefusal::OtherSession);

  // Ages a copy so that the original stays fresh. At 59 s the proof still passes, and 2 s more
  // makes 61 s, which is stale. The second of slack below a minute absorbs the time the test
  // itself takes.
  auto aged = *proof;
  aged.issued_at -= 59s;
  EXPECT_TRUE(aged.check(act::ShowSecret{5}, epoch()));
  aged.issued_at -= 2s;
  EXPECT_EQ(aged.check(act::ShowSecret{5}, epoch()).error(), ProofRefusal::Stale);

  // The original proof is still young here, so this Stale comes from the moved window generation
  // and not from age.
  gate.window().invalidate_for("explicit_invalidation");
  EXPECT_EQ(proof->check(act::ShowSecret{5}, epoch()).error(), ProofRefusal::Stale);
}

TEST_F(OwnerGateTest, HelperAnswersMapToErrors) {
  using PK = PresenceError::Kind;
  // Compares whole messages, since they tell the owner what to do next. Note that a timeout reads
  // like the helper's own "cancelled" code, while PK::Cancelled gets a different text, and that a
  // code such as keychain_unavailable is quoted inside the general failure message.
  struct Case {
    std::expected<void, PresenceError> answer;
    std::string message;
  };
  const Case cases[] = {
      {helper_code("fallback"), "Type the passphrase to confirm."},
      {helper_code("keychain_unavailable"), "The owner check failed: the Touch ID helper answered keychain_unavailable."},
      {helper_code("cancelled"), "Touch ID was cancelled. Try again, or type the passphrase."},
      {helper_code("failed"), "Touch ID did not confirm you. Try again, or type the passphrase."},
      {helper_code("not_enrolled"),
       "Touch ID is not available: no fingerprint is enrolled in System Settings. Type the passphrase to confirm."},
      {std::unexpected(PresenceError{PK::TimedOut, {}, {}}),
       "Touch ID was cancelled. Try again, or type the passphrase."},
      {std::unexpected(PresenceError{PK::Cancelled, {}, {}}), "The check was cancelled. Tovrel did nothing."},
      {std::unexpected(PresenceError{PK::Other, {}, "the native helper failed to run: gone"}),
       "The owner check failed: the native helper failed to run: gone"},
  };
  for (const auto& c : cases) {
    helper->answer = c.answer;
    auto proof = gate.authorize(act::ShowSecret{1}, OwnerCheck::touch_id());
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().message(), c.message);
  }

  // This platform's own check has no panel and sends the owner to the passphrase.
  OwnerGate linux_gate{slot_, platform::system_presence_check()};
  auto proof = linux_gate.authorize(act::ShowSecret{1}, OwnerCheck::touch_id());
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().kind, Kind::TouchIdUnavailable);

  // A null helper is a permitted construction: a Touch ID request then ends in an error instead of
  // a call through the pointer.
  OwnerGate no_helper{slot_, nullptr};
  EXPECT_EQ(no_helper.authorize(act::ShowSecret{1}, OwnerCheck::touch_id()).error().text,
            "this build has no Touch ID helper.");
}

TEST_F(OwnerGateTest, CancelBeforeOrDuringTheCheck) {
  auto cancel = std::make_shared<AuthCancel>();
  // The helper still answers with success after this, so the expected Cancelled shows that the
  // gate looks at the token again once the answer is in.
  helper->during = [&] { cancel->cancel(); };
  auto proof = gate.authorize_with(act::ShowSecret{1}, OwnerCheck::touch_id(), cancel);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().kind, Kind::Cancelled);
  EXPECT_EQ(gate.authorize_with(act::ShowSecret{1}, OwnerCheck::touch_id(), cancel).error().kind, Kind::Cancelled);
  EXPECT_EQ(helper->asked, 1) << "an already cancelled check does not ask";
}

TEST_F(OwnerGateTest, WindowInvalidatedDuringTheCheckGivesSessionChanged) {
  // The owner confirms, but the generation moved between the start and the end of the check. The
  // vault epoch stays the same, so the window alone has to cause the refusal.
  helper->during = [&] { gate.window().invalidate_for("explicit_invalidation"); };
  auto proof = gate.authorize(act::ShowSecret{1}, OwnerCheck::touch_id());
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().kind, Kind::SessionChanged);
}

TEST_F(OwnerGateTest, VaultRelockedDuringTheCheckGivesSessionChanged) {
  const Epoch before = epoch();
  // Lock and unlock again while the owner is asked: the vault is open again, but as
  // another unlocked period. The gate must not hold the slot here, or this would deadlock.
  helper->during = [&] {
    std::lock_guard lock(slot_->mutex);
    // A failed ASSERT in a lambda leaves only the lambda, so the test body would carry on; the
    // epoch comparison at the end still catches an unlock that did not take effect.
    ASSERT_TRUE(slot_->vault->unlock(kTestPassphrase));
  };
  auto proof = gate.authorize(act::ShowSecret{1}, OwnerCheck::touch_id());
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().kind, Kind::SessionChanged);
  // Confirms that the unlock really began another period, without which the refusal above would
  // prove nothing about the vault.
  EXPECT_NE(epoch(), before);
}

TEST_F(OwnerGateTest, OnlyNonRunActionsAreCounted) {
  const auto before = owner_checks();
  ASSERT_TRUE(gate.authorize(act::ApproveRun{}, OwnerCheck::touch_id()));
  EXPECT_EQ(owner_checks(), before);
  ASSERT_TRUE(gate.authorize(act::ClassifyAndApprove{}, OwnerCheck::touch_id()));
  EXPECT_EQ(owner_checks(), before + 1);
  // Wrapping ShowSecret for another device keeps it out of this vault's count, although the same
  // action is counted when asked for locally. The total therefore stays at one above the start.
  ASSERT_TRUE(gate.authorize(on_device("d", "Mini", act::ShowSecret{1}), OwnerCheck::touch_id()));
  EXPECT_EQ(owner_checks(), before + 1);
}

TEST_F(OwnerGateTest, FreshCheckSeedsTheWindowForLaterReuse) {
  gate.window().configure(owner_window::OwnerFrequency::UntilLock);
  // Without this healthy report the check would still succeed, but its seed would be refused and
  // nothing could be reused.
  gate.window().observe(true);
  ASSERT_TRUE(gate.authorize(act::ShowSecret{1}, OwnerCheck::passphrase(kTestPassphrase)));
  // Asks for item 2 after a check made for item 1: the grant is not tied to an action, while the
  // proof made from it is.
  auto reused = gate.reuse_local(act::ShowSecret{2}, ReuseSource::Local);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->method, CheckMethod::Passphrase) << "the method of the check that opened the window";
  ASSERT_TRUE(reused->window_proof);
  EXPECT_TRUE(reused->check(act::ShowSecret{2}, epoch()));
  gate.window().invalidate_for("screen_locked");
  EXPECT_EQ(reused->check(act::ShowSecret{2}, epoch()).error(), ProofRefusal::Stale);
}

TEST_F(OwnerGateTest, ReuseSourceAndFreshOnlyRefusals) {
  // Opened first so that a refusal below can only come from the pairing of action and source, not
  // from an empty window.
  open_window(0);
  tovrel::testing::TraceCapture trace("tovrel::broker::approvals::owner_auth");
  struct Case {
    OwnerAction action;
    ReuseSource source;
    std::string_view refused;  // empty when a proof is served
  };
  // The binding decides which source may reuse a passkey sign-in: with one, Browser is served and
  // Platform refused; without one, Platform is served.
  act::PasskeySignIn browser_passkey;
  browser_passkey.browser_binding = "ext";
  const Case cases[] = {
      {act::ShowSecret{1}, ReuseSource::Browser, "source_action"},
      {act::DeleteAccount{}, ReuseSource::Local, "source_action"},
      {act::SwitchTemporaryCredentials{1, 0, true}, ReuseSource::Local, ""},
      {act::SwitchTemporaryCredentials{1, 0, false}, ReuseSource::Local, "source_action"},
      {act::ChangeModelHost{}, ReuseSource::Local, "source_action"},
      {act::AddRemoteAgent{}, ReuseSource::Local, "source_action"},
      {browser_passkey, ReuseSource::Browser, ""},
      {browser_passkey, ReuseSource::Platform, "source_action"},
      {act::PasskeySignIn{}, ReuseSource::Platform, ""},
      {act::ApproveRun{}, ReuseSource::DecisionList, ""},
      {act::MarkDevelopment{}, ReuseSource::DecisionList, "source_action"},
      {act::TrustBrowserInstance{}, ReuseSource::BrowserTrust, ""},
  };
  for (const auto& c : cases) {
    // Cleared per case, so the single record expected below belongs to this call and not to an
    // earlier refusal.
    trace.clear();
    const auto proof = gate.reuse_local(c.action, c.source);
    const auto refused = trace.with_message("owner window reuse refused");
    if (c.refused.empty()) {
      EXPECT_TRUE(proof) << reason(c.action);
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_FALSE(proof) << reason(c.action);
      ASSERT_EQ(refused.size(), 1u) << reason(c.action);
      EXPECT_EQ(refused[0].text("reason"), c.refused);
      EXPECT_TRUE(refused[0].has("heartbeat_age_ms"));
    }
  }
}

TEST_F(OwnerGateTest, DeliveryFenceFollowsTheVaultAndTheWindow) {
  auto proof = gate.authorize(act::FillLogin{}, OwnerCheck::touch_id());
  ASSERT_TRUE(proof);
  // No reuse window is opened in this test, so the fence has to hold without a grant or a
  // heartbeat report.
  const auto fence = proof->delivery_fence(slot_);
  EXPECT_TRUE(fence.valid());
  gate.window().invalidate_for("explicit_invalidation");
  EXPECT_FALSE(fence.valid());

  // A new proof is needed because the first is bound to a generation that has passed and cannot
  // become current again.
  auto second = gate.authorize(act::FillLogin{}, OwnerCheck::touch_id());
  ASSERT_TRUE(second);
  const auto fence2 = second->delivery_fence(slot_);
  {
    std::lock_guard lock(slot_->mutex);
    // True means locked here, the opposite sense of the window's lifecycle probe, where true means
    // healthy.
    slot_->vault->set_lock_probe(std::make_shared<const std::function<bool()>>([] { return true; }));
  }
  // This stays an EXPECT so that a failure still reaches the removal below; an ASSERT would return
  // and leave the shared vault reporting locked to later tests.
  EXPECT_FALSE(fence2.valid()) << "a lock probe that reports locked ends delivery";
  {
    std::lock_guard lock(slot_->mutex);
    slot_->vault->set_lock_probe(nullptr);
  }
  // The fence asks the vault afresh on each call, so an end caused by the probe is not final,
  // unlike one caused by a generation change.
  EXPECT_TRUE(fence2.valid());
}

TEST_F(OwnerGateTest, ProofReachesTheApprovalQueueAsItsNarrowRecord) {
  PendingRun run;
  run.id = 9;
  run.agent = "codex";
  auto proof = gate.authorize(act::ApproveRun{run}, OwnerCheck::touch_id());
  ASSERT_TRUE(proof);
  const std::array<std::uint8_t, 32> digest{1};
  auto narrow = approval_proof(*proof, slot_, digest, 0);
  ASSERT_TRUE(std::holds_alternative<actions::ApproveRun>(narrow.action));
  EXPECT_EQ(std::get<actions::ApproveRun>(narrow.action).run, run);
  EXPECT_EQ(narrow.request_digest, digest);
  // The callback must be set before the next line calls it, as calling an empty std::function
  // throws.
  ASSERT_TRUE(narrow.window_generation_current);
  EXPECT_TRUE(narrow.window_generation_current());
  EXPECT_TRUE(narrow.session_current());
  gate.window().invalidate_for("explicit_invalidation");
  EXPECT_FALSE(narrow.window_generation_current());

  // An action that is not a run approval arrives as Other, so the queue cannot mistake this proof
  // for consent to a run.
  auto other = gate.authorize(act::ShowSecret{1}, OwnerCheck::touch_id());
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<actions::Other>(approval_proof(*other, slot_, digest, 0).action));
}

// Without an open vault, in a slot of its own.
TEST(OwnerGateAccountTest, NoVaultOpen) {
  auto slot = std::make_shared<vault::VaultSlot>();
  auto helper = std::make_shared<ScriptedPresence>();
  Epoch identity{};
  identity.fill(0x42);
  // Captures identity by reference, so the later change to 0x43 is what the gate reads on its next
  // call.
  auto account = std::make_shared<const std::function<std::optional<Epoch>()>>([&] { return identity; });
  OwnerGate gate{slot, helper, OwnerWindow(), account};

  // Showing a secret needs the vault, so the refusal comes before the owner is bothered, as the
  // untouched counter shows.
  EXPECT_EQ(gate.authorize(act::ShowSecret{1}, OwnerCheck::touch_id()).error().kind, Kind::Locked);
  EXPECT_EQ(helper->asked, 0);

  // This action can do without a vault: the account identity serves as the proof's session, and
  // the proof carries no window.
  auto proof = gate.authorize(act::TakeCopyWithoutHistory{}, OwnerCheck::touch_id());
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->session, identity);
  EXPECT_FALSE(proof->window);
  EXPECT_EQ(helper->asked, 1);

  auto typed = gate.authorize(act::DepartedDeviceCopy{}, OwnerCheck::passphrase("x"));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "The owner check failed: No vault is unlocked on this computer, so its passphrase cannot confirm this. "
            "Unlock a vault, or ask on another device of the account instead.");
  // Replacing a copy needs the vault itself.
  EXPECT_EQ(gate.authorize(act::DepartedDeviceCopy{"", "", 0, true}, OwnerCheck::touch_id()).error().kind,
            Kind::Locked);

  // The account changed while the owner was asked.
  helper->during = [&] { identity.fill(0x43); };
  EXPECT_EQ(gate.authorize(act::TakeCopyWithoutHistory{}, OwnerCheck::touch_id()).error().kind,
            Kind::SessionChanged);

  // With neither a vault nor an account source there is no session to bind a proof to, so the same
  // action now ends as Locked.
  OwnerGate no_account{slot, helper};
  EXPECT_EQ(no_account.authorize(act::TakeCopyWithoutHistory{}, OwnerCheck::touch_id()).error().kind, Kind::Locked);
}

}  // namespace
}  // namespace tovrel::broker::approvals::owner_auth
