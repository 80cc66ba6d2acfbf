/*
 * Pins what an owner reads and what the owner's consent covers. The first tests build requests and
 * compare describe() or hosting_words() with expected sentences, so a change of wording has to be
 * made here too. The next one turns requests into actions and compares them with the action
 * expected for each. The last ones drive CheckDialog: when it is ready, how it wipes its
 * passphrase buffer, and the texts of its steps. The action test uses a session without a vault.
 */
#include "owner/flows/owner_request.hpp"

#include <gtest/gtest.h>

#include "owner/flows/check_dialog.hpp"

namespace tovrel::desktop::owner_check {
namespace {

namespace act = broker::approvals::owner_auth::act;

TEST(OwnerRequestDescribe, TheCredentialScreensSentencesWordForWord) {
  // The fields not set here keep their defaults and add nothing to the expected sentence, which
  // ends after the provider.
  owner::owner_store::DeclarationForm form;
  form.environment = Environment::Staging;
  form.risk = vault::agents::RiskLevel::Medium;
  form.provider = "stripe";
  struct Case {
    OwnerRequest request;
    std::string text;
  };
  // Raw values become display text: the field "password" reads as "Password", and the
  // right-to-left override U+202E is dropped, so it cannot reorder the words around the item's
  // name. ApplyCalibration takes a whole percentage, 70 for 70%. The two RemoveException cases
  // differ only in their last field, which picks "Never" or "Always ask".
  Case cases[] = {
      {req::RevealItem{7}, "Show the secret values of this item for 30 seconds."},
      {req::ShowCode{"password", 7}, "Show the code of \"Password\" for 30 seconds. The other secret values stay hidden."},
      {req::CopyCode{"token", 7},
       "Copy the current code of \"Token\". Tovrel clears the clipboard when the code changes, if the clipboard "
       "still holds it."},
      {req::CopyField{7, "password", 3},
       "Copy “Password” for 30 seconds. Other apps may read or retain it. Tovrel clears only its own clipboard "
       "entry."},
      {req::Unarchive{"Stripe\u202E live", 7},
       "Bring \"Stripe live\" back from the archive. Agents can use it again; the bouncer decides each use."},
      {req::ConfirmReview{7}, "Confirm the agent settings of this restored item."},
      {req::AlwaysAskOff{"Prod DB", 7},
       "Turn off \"Always ask me\" for \"Prod DB\". The bouncer then decides each use."},
      {req::SetEnvironment{"Prod DB", 7, Environment::Development},
       "Mark \"Prod DB\" as development. The bouncer is less careful with it than with production."},
      {req::SaveDeclaration{form, 7}, "Save the declaration: staging, medium risk, provider stripe."},
      {req::RemoveException{"claude", 2, 7, 0, req::kExceptionNever},
       "Remove the rule \"Never for claude\". The bouncer then decides each use by claude."},
      {req::RemoveException{"claude", 2, 7, 0, req::kExceptionAlwaysAsk},
       "Remove the rule \"Always ask for claude\". The bouncer then decides each use by claude."},
      {req::ApplyCalibration{70},
       "Set the task_match level of the bouncer gate to 70%. Tovrel replays all past decisions again first."},
      {req::PromoteModel{"v3", 9},
       "Make the candidate brain v3 the active bouncer brain. Tovrel checks its shadow numbers again first."},
      {req::RollBackModel{"v3", "v2", 4}, "Roll back the bouncer brain from v3 to v2."},
      {req::Backup{"/tmp/b.db"}, "Write an encrypted vault backup to /tmp/b.db"},
      {req::ChangeBouncerHost{"hosting", std::nullopt, std::nullopt, 1, 0},
       "Run the bouncer brain on this computer again. Bouncer requests stay on this computer."},
  };
  for (auto& c : cases) EXPECT_EQ(c.request.describe(), c.text);
}

// The address has 96 characters: 8 for the scheme, 80 of h and 8 for ".example". The words keep
// the first 64, which is the scheme plus 56 of h, then an ellipsis. Only the start and the closing
// limit are compared, so the text between them is not pinned.
TEST(OwnerRequestDescribe, AServerAddressIsShortenedInTheHostingWords) {
  const std::string address = "https://" + std::string(80, 'h') + ".example";
  const auto words = hosting_words(address);
  EXPECT_TRUE(words.starts_with("Use the bouncer brain on your server at https://" + std::string(56, 'h') + "…. "));
  EXPECT_TRUE(words.ends_with("It can never allow production, a hard check, secret output or another host."));
}

TEST(OwnerRequestDescribe, BrowserAndAutoFillRequestsNameWhatTheyDoAndCleanThePagesTexts) {
  namespace b = desktop::browser::request;
  namespace p = passkey_socket::request;
  // With attach set, the sentence also names the login that the passkey joins.
  b::BrowserPasskeyCreate joins;
  joins.rp_id = "example.com";
  joins.user_name = "ada";
  joins.attach = desktop::browser::BrowserSession::AttachTarget{4, 2, "Example"};
  b::BrowserBypass once;
  once.identity = {"com.google.Chrome", "EQHXZ8M8AV", "/p", "9222", {"remote-debugging-port"}};
  once.description = "Fill one-time code at https://a.test";
  struct Case {
    OwnerRequest request;
    std::string text;
  };
  // The fill sentence shows the site, not the longer page address, and drops U+202E from the name.
  // The platform case must stay at index 3, since a check below reads cases[3].
  Case cases[] = {
      {OwnerRequest::of(b::BrowserLoginFill{3, "Git\u202EHub", "https://github.com", "https://github.com/login"}),
       "Fill \"GitHub\" on https://github.com in your browser."},
      {OwnerRequest::of(b::BrowserSave{"A", "https://a.test", "alice", "https://a.test/login"}),
       "Save the login \"A\" for https://a.test with the username alice."},
      {OwnerRequest::of(joins),
       "Create a passkey for example.com in your browser, for the account ada. It is added to the login "
       "\"Example\"."},
      {OwnerRequest::of(p::PlatformFill{"rid", 3, "Bank"}), "Fill \"Bank\" with macOS AutoFill."},
  };
  for (auto& c : cases) EXPECT_EQ(c.request.describe(), c.text);
  const OwnerRequest question = OwnerRequest::of(once);
  EXPECT_TRUE(question.allow_once());
  EXPECT_TRUE(question.describe().ends_with(
      "make this request once: Fill one-time code at https://a.test. Other programs control this browser."));
  // The handlers' own records come back out for their completions.
  EXPECT_TRUE(question.browser_request());
  // The accessor of the other family must come back empty, so a completion cannot take a record
  // that is not its own.
  EXPECT_FALSE(question.platform_request());
  EXPECT_TRUE(cases[3].request.platform_request());
  EXPECT_FALSE(OwnerRequest(req::RevealItem{7}).browser_request());
}

// Values are compared, not only kinds, so a request that lost or swapped an id on the way to its
// action fails here.
TEST(OwnerRequestAction, EachKindConfirmsTheActionItsCompletionChecks) {
  owner::owner_store::OwnerSession session;  // no vault: only the pure kinds are asked
  // The id 5 comes back in the MarkAndApprove case, whose action is MarkDevelopment{5, 7}: the run
  // first, then the item.
  PendingRun run;
  run.id = 5;
  run.agent = "claude";
  struct Case {
    OwnerRequest request;
    OwnerAction action;
  };
  // Argument orders differ between request and action: CopyField starts with the item 7,
  // CopySecretField with the field name. Some values serve the request only, such as the name
  // "claude" in ConnectAgent, which its action does not carry.
  Case cases[] = {
      {req::RevealItem{7}, act::ShowSecret{7}},
      {req::CopyField{7, "password", 3}, act::CopySecretField{"password", 7, 3}},
      {req::CopyCode{"token", 7}, act::CopyCode{"token", 7}},
      {req::Unarchive{"x", 7}, act::ChangeItemAgentSettings{7}},
      {req::RemovePasskey{"x", 7, 4, false}, act::RemovePasskey{7, 4}},
      {req::ApproveRun{run}, act::ApproveRun{run}},
      {req::MarkAndApprove{run, 7, Environment::Production}, act::MarkDevelopment{5, 7}},
      {req::ConnectAgent{"claude", 2, true}, act::ConnectAgent{2, true}},
      {req::ChooseCredentials{"claude", {7, 8}, 2}, act::GrantCredentials{{7, 8}, 2}},
      {req::GrantOnThisMac{1, "claude", "x", "", 2, 7},
       act::GrantExactRequest{2, 7, 1, vault::agents::GrantPlace::any_folder(), 0}},
      {req::Backup{"/tmp/b.db"}, act::WriteBackup{"/tmp/b.db"}},
      {req::PairIphone{std::string(32, 'c'), "Ada's iPhone", "BA", "BB"},
       act::PairIphone{std::string(32, 'c'), "Ada's iPhone", "BA", "BB"}},
  };
  for (auto& c : cases) {
    auto got = c.request.action(session);
    // ASSERT ends the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(got) << c.request.describe();
    EXPECT_TRUE(*got == c.action) << c.request.describe();
  }
  // Kinds that need the vault's facts have none without one.
  EXPECT_FALSE(OwnerRequest(req::AllowScopedOnce{3}).action(session));
  EXPECT_FALSE(OwnerRequest(req::SetVariable{"API_KEY", "token", std::nullopt, 7}).action(session));
}

TEST(CheckDialog, AFixedBufferAGrowingIdentityAndAnAccountToChoose) {
  CheckDialog first(req::RevealItem{1});
  CheckDialog second(req::RevealItem{1});
  // Holds only while no other dialog is made between these two.
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(first.passphrase.size(), kDialogPassphraseBytes);
  EXPECT_TRUE(first.ready());
  EXPECT_FALSE(first.busy());

  req::PasskeySignIn sign_in;
  sign_in.site = "example.com";
  sign_in.accounts = {PasskeyAccount{"A", "a", "a", std::nullopt}, PasskeyAccount{"B", "b", "b", std::nullopt}};
  CheckDialog passkey(std::move(sign_in));
  // Two accounts and no choice yet. The index starts at zero, so 0 and 1 are valid here, while 2
  // is one past the end and must not count as a choice.
  EXPECT_FALSE(passkey.ready());
  passkey.request.get<req::PasskeySignIn>()->chosen = 2;
  EXPECT_FALSE(passkey.ready());
  passkey.request.get<req::PasskeySignIn>()->chosen = 1;
  EXPECT_TRUE(passkey.ready());

  // Typed text and a running check are set by hand. abandon() must clear the passphrase in place:
  // the first byte goes back to 0 while the buffer keeps its full size.
  first.passphrase.data()[0] = 'x';
  first.step = CheckStep::CheckingPassphrase;
  first.abandon();
  EXPECT_EQ(first.passphrase.data()[0], 0);
  EXPECT_EQ(first.passphrase.size(), kDialogPassphraseBytes);
  EXPECT_FALSE(first.busy());
}

TEST(CheckDialog, StepTexts) {
  EXPECT_EQ(step_text(CheckStep::CheckingPassphrase), "Tovrel is checking the passphrase.");
  EXPECT_EQ(step_text(CheckStep::WaitingTouchId),
            "Waiting for Touch ID. Touch the sensor, or cancel the macOS prompt.");
  // These steps give an empty optional, not an empty string.
  EXPECT_FALSE(step_text(CheckStep::None));
  EXPECT_FALSE(step_text(CheckStep::Finishing));
}

}  // namespace
}  // namespace tovrel::desktop::owner_check
