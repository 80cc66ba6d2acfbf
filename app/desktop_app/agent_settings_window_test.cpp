// A credential's agent settings as the owner meets them in the window at its default size:
// the "Agent Access" disclosure opened by a hand's click, the environment menu, the hosts
// row and its access rows, the environment question and the stored bouncer scopes, each
// clicked as a hand clicks, over a real vault in a temporary HOME.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/sheet.hpp"
#include "owner/flows/check_dialog.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/window_texts.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/learning_store/bouncer_scopes.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::desktop {
namespace {

using ui::kit::Role;
using vault::CredentialKind;
using vault::agents::Environment;
using vault::testing::field;
namespace req = owner_check::req;

// Builds one credential per scene in a freshly unlocked vault, drives its page through the
// toolkit's access list, and checks both what the window shows and what the vault holds
// afterwards. The fixture's helpers write items and declarations straight into the vault, while
// the tests click widgets by their accessible label and let a few frames run before reading again.
// Window and vault share one session, so a helper takes the unlocked guard in its own scope and
// lets it go before the next frame is drawn. Labels carry the current value, so a changed setting
// also changes the name a later click must use.
constexpr std::string_view kSettingsPassphrase = "correct horse battery staple";

// Members are built in declaration order and destroyed in reverse, so texts_ is there before the
// harness h_ starts and is still there while h_ shuts down.
class AgentSettingsWindow : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, and gtest then skips the test body, so no test runs against
  // a locked vault. The single frame comes last so that the window has been drawn once with the
  // vault open.
  void SetUp() override {
    ASSERT_TRUE(app().session().create_file((h_.home() / "v.db").string(), kSettingsPassphrase));
    ASSERT_TRUE(app().session().unlock_checked(kSettingsPassphrase, false, 0, 2));
    h_.ui_frame();
  }

  DesktopApp& app() { return h_.app(); }

  // Returns the new item's id, or 0 when the vault refuses the draft. The checks are EXPECT
  // because gtest's ASSERT macros return void and cannot be used in a function with a result.
  std::int64_t add(std::string title, CredentialKind kind, std::vector<vault::Field> fields) {
    auto guard = app().session().unlocked();
    EXPECT_TRUE(guard);
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = kind;
    d.fields = std::move(fields);
    auto added = (*guard)->add(std::move(d));
    EXPECT_TRUE(added) << (added ? "" : added.error().to_string());
    return added ? added->id : 0;
  }
  // The secret is derived from the title, so "Deploy key" gets the token "tok-Deploy key" and two
  // keys with different titles never share a value. The title is moved only in the last statement,
  // after the token has been built from it.
  std::int64_t api_key(std::string title, std::optional<std::string> host = std::nullopt) {
    std::vector<vault::Field> f;
    f.push_back(field("token", "tok-" + title));
    if (host) f.push_back(field("host", *host, false));
    return add(std::move(title), CredentialKind::ApiKey, std::move(f));
  }
  // A declaration in `env`; set by the owner, or only guessed.
  void declare(std::int64_t id, Environment env, bool by_owner) {
    auto guard = app().session().unlocked();
    ASSERT_TRUE(guard);
    vault::agents::Declaration d;
    d.project = "shop";
    d.environment = env;
    ASSERT_TRUE((*guard)->set_declaration(id, d));
    vault::policy::DeclarationSources sources;
    const auto source = by_owner ? vault::policy::DeclarationSource::Owner : vault::policy::DeclarationSource::Default;
    // One source goes to all four answers, so a declaration made here is wholly the owner's or
    // wholly a guess. The window tells the two apart by this record, not by the environment value
    // itself.
    sources.environment = sources.risk = sources.scope = sources.reversibility = source;
    ASSERT_TRUE((*guard)->set_declaration_sources(id, sources));
  }
  // Gives nullopt for a locked vault, a failed read and an item without a declaration alike. A
  // test that expects no environment therefore cannot tell these three apart.
  std::optional<Environment> environment_of(std::int64_t id) {
    auto guard = app().session().unlocked();
    if (!guard) return std::nullopt;
    auto d = (*guard)->declaration(id);
    if (!d || !*d) return std::nullopt;
    return (*d)->environment;
  }

  // The credential's page, its "Agent Access" disclosure opened by a hand's click.
  void open_agent_access(std::int64_t id) {
    // The selection is held as text, so the numeric id is converted. The frames let the page be
    // laid out before the disclosure is looked up; the click toggles it, so this helper expects it
    // to be closed.
    app().selected_item() = std::to_string(id);
    h_.ui_frames(3);
    ASSERT_TRUE(click("Agent Access", Role::Disclosure));
  }

  // Takes the first entry whose whole label matches, and null when there is none. Pass a role
  // where a title and a control may share a label. The pointer leads into the toolkit's current
  // list, so look the node up again after drawing frames.
  const ui::kit::AccessNode* node(std::string_view label, std::optional<Role> role = std::nullopt) const {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == label && (!role || n.role == *role)) return &n;
    }
    return nullptr;
  }
  // Lists each label in brackets for failure messages, so that a renamed or missing widget can be
  // seen from the test log.
  std::string shown() const {
    std::string out;
    for (const auto& n : ui::kit::access_list()) out += " [" + n.label + "]";
    return out;
  }
  // A hand's click on the middle of the widget, then a few frames; false when it is not shown.
  bool click(std::string_view label, std::optional<Role> role = std::nullopt) {
    const auto* n = node(label, role);
    if (!n) {
      ADD_FAILURE() << "no " << label << " among" << shown();
      return false;
    }
    // The rectangle is read before any new frame runs, while the node still describes what is on
    // screen.
    h_.hand_press(n->rect.GetCenter());
    h_.ui_frames(3);
    return true;
  }

  testing::WindowTexts texts_;
  testing::DesktopHarness h_;
};

// The two directions are tested on one key. Development to Production is stricter and is written
// at once; Production to Development is looser and only opens a request.
TEST_F(AgentSettingsWindow, AnEnvironmentPickedInTheMenuWritesProductionAtOnceAndAsksTheOwnerForLessOrAGuess) {
  const auto declared = api_key("Deploy key");
  declare(declared, Environment::Development, true);
  open_agent_access(declared);
  ASSERT_TRUE(click("Environment, Development", Role::ComboBox));
  ASSERT_TRUE(click("Production", Role::SelectableItem));
  EXPECT_EQ(app().status_text, "Deploy key is marked as production. Each run with it waits for you.");
  // Read back from the vault rather than from the window, so a menu that merely looks changed
  // would fail here.
  EXPECT_EQ(environment_of(declared), Environment::Production);
  EXPECT_FALSE(app().owner_dialog()) << "tightening needs no owner check";

  // Loosening again waits for the owner: nothing changes before the check passes.
  ASSERT_TRUE(click("Environment, Production", Role::ComboBox));
  ASSERT_TRUE(click("Development", Role::SelectableItem));
  ASSERT_TRUE(app().owner_dialog());
  EXPECT_TRUE(app().owner_dialog()->request.is<req::SetEnvironment>());
  // The dialog is open but unanswered, so the stored value must still be the Production written by
  // the first pick.
  EXPECT_EQ(environment_of(declared), Environment::Production);
}

TEST_F(AgentSettingsWindow, AGuessedEnvironmentReadsNotConfirmedAndPickingTheGuessStillAsksTheOwner) {
  const auto guessed = api_key("Staging key");
  declare(guessed, Environment::Staging, false);
  open_agent_access(guessed);
  // The label hides the guessed value and shows that nobody confirmed it; the guess itself appears
  // only in the sentence below the menu.
  ASSERT_TRUE(node("Environment, Not confirmed", Role::ComboBox)) << shown();
  EXPECT_TRUE(texts_.shows("Treated as staging until you choose one."));
  ASSERT_TRUE(click("Environment, Not confirmed", Role::ComboBox));
  const auto* staging = node("Staging", Role::SelectableItem);
  ASSERT_TRUE(staging);
  // An entry that reports no selected state counts as not selected, hence value_or(false).
  EXPECT_FALSE(staging->selected.value_or(false)) << "the menu starts with no choice for a guess";
  ASSERT_TRUE(click("Staging", Role::SelectableItem));
  // The stored value is already Staging, so comparing values alone would make this pick a no-op.
  // The request must still appear, because it turns a guess into the owner's answer.
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  EXPECT_TRUE(app().owner_dialog()->request.is<req::SetEnvironment>());
}

TEST_F(AgentSettingsWindow, AnEnvironmentForAnUndeclaredKeyOpensTheDeclarationSheetWithIt) {
  const auto undeclared = api_key("New key");
  open_agent_access(undeclared);
  ASSERT_TRUE(node("Environment, Not set", Role::ComboBox)) << shown();
  EXPECT_TRUE(texts_.shows("Each run waits for you until you set it."));
  ASSERT_TRUE(click("Environment, Not set", Role::ComboBox));
  ASSERT_TRUE(click("Development", Role::SelectableItem));
  EXPECT_FALSE(app().owner_dialog()) << "nothing is written before the sheet is saved";
  // The pick lives only in the form at this point. The vault still has no declaration for the key.
  EXPECT_FALSE(environment_of(undeclared));
  const auto& form = app().ui_state().item_forms.declaration;
  EXPECT_EQ(form.environment, Environment::Development);
  EXPECT_NE(form.risk, vault::agents::RiskLevel::High) << "a development key is not high risk unless suggested";
  ASSERT_TRUE(app().ui_state().sheet) << "the declaration sheet did not open";
  // The sheet is an optional variant: the assertion above proves that it holds something before it
  // is dereferenced to test which sheet it is.
  EXPECT_TRUE(std::holds_alternative<ui::sheets::Declaration>(*app().ui_state().sheet));
}

TEST_F(AgentSettingsWindow, TheHostsRowNamesWhatTheBouncerKnowsAndItsClickOpensTheAccessRows) {
  // Each case gives the input and the two labels it must lead to. Host names are expected in lower
  // case, so "API.Example.com" reads "api.example.com". In the last case "DatadogHQ.com" matches
  // one of the provider's hosts despite its capitals, which gives 3 hosts and not 4.
  const struct {
    const char* kind;
    std::optional<std::string> host;
    std::optional<std::string> provider;
    const char* row;
    const char* declaration;
  } cases[] = {
      {"no host", std::nullopt, std::nullopt, "Hosts and risk, Not set", "Declaration, Not set"},
      {"a host field", "API.Example.com", std::nullopt, "Hosts and risk, api.example.com", "Declaration, Not set"},
      // The provider's three hosts, one of them again as the host field: counted once.
      {"a provider's hosts", "DatadogHQ.com", "datadog", "Hosts and risk, 3 hosts", "Declaration, Local \u00B7 low risk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto id = api_key(fmt::format("Key with {}", c.kind), c.host);
    if (c.provider) {
      // The guard ends with this block, so the vault is free again before open_agent_access draws
      // frames.
      auto guard = app().session().unlocked();
      ASSERT_TRUE(guard);
      vault::agents::Declaration d;
      d.project = "metrics";
      // Only the project is filled in, so the "Local · low risk" expected for this case is not set
      // by the test.
      ASSERT_TRUE((*guard)->save_declaration(id, d, c.provider, std::nullopt));
    }
    open_agent_access(id);
    ASSERT_TRUE(node(c.row)) << shown();
    // The sentence must show exactly when the case has no host field: true for the first case,
    // false for the other two.
    EXPECT_EQ(texts_.shows("A command that names a host waits for you, unless your answer covers it."), !c.host);
    // The connector row stands for the whole group: absent means closed, present means open.
    EXPECT_FALSE(node("Connector, None")) << "the access rows start closed";
    ASSERT_TRUE(click(c.row));
    // Looked up afresh because the click has drawn new frames. The label stays the same when the
    // row opens, so the same name finds it.
    const auto* row = node(c.row);
    ASSERT_TRUE(row);
    // Compared with a filled optional, so a row that reports no expanded state at all fails as
    // well.
    EXPECT_EQ(row->expanded, std::optional<bool>(true));
    EXPECT_TRUE(node(c.declaration)) << shown();
    // Either label will do, since this test is about the row being present and not about which
    // field the command settings picked.
    EXPECT_TRUE(node("Command settings, Choose field") || node("Command settings, Automatic")) << shown();
    EXPECT_TRUE(node("Connector, None")) << shown();
    ASSERT_TRUE(click(c.row));
    EXPECT_FALSE(node("Connector, None")) << "a second click closes the access rows";
    ASSERT_TRUE(click("Agent Access", Role::Disclosure));  // the next credential's page starts closed too
  }
  // A login has no connector row.
  std::vector<vault::Field> f;
  f.push_back(field("username", "me", false));
  f.push_back(field("password", "pw-1"));
  const auto login = add("Bank", CredentialKind::Login, std::move(f));
  open_agent_access(login);
  // The login has no host field either, so its row reads as in the first case, but the opened
  // group must leave out the connector.
  ASSERT_TRUE(click("Hosts and risk, Not set"));
  EXPECT_TRUE(node("Declaration, Not set")) << shown();
  EXPECT_FALSE(node("Connector, None")) << "a login calls no API";
}

// Both credentials are of kind Custom with a guessed production environment. They differ in title
// and host field: "Staging Token" has the word token in its name, "Staging" has neither key nor
// token.
TEST_F(AgentSettingsWindow, TheEnvironmentQuestionAsksOnlyForKeyLikeCredentialsAndNamesTheirHost) {
  std::vector<vault::Field> with_host;
  with_host.push_back(field("token", "tok-1"));
  with_host.push_back(field("host", "api.example.com", false));
  const auto token = add("Staging Token", CredentialKind::Custom, std::move(with_host));
  std::vector<vault::Field> plain;
  plain.push_back(field("secret", "s-1"));
  const auto staging = add("Staging", CredentialKind::Custom, std::move(plain));
  // The false marks the declaration as a guess, which leaves something to ask about.
  for (const auto id : {token, staging}) declare(id, Environment::Production, false);

  app().selected_item() = std::to_string(token);
  h_.ui_frames(3);
  EXPECT_TRUE(texts_.shows("Is this a development key?")) << shown();
  EXPECT_TRUE(texts_.shows("It goes to api.example.com. Until you answer, the bouncer treats it as production."));
  EXPECT_TRUE(node("Mark as a development key")) << shown();

  // The same window moves from one credential to the other, so this also checks that the first
  // one's question does not linger.
  app().selected_item() = std::to_string(staging);
  h_.ui_frames(3);
  EXPECT_FALSE(texts_.shows("Is this a development key?")) << "a custom credential named without key or token";
  EXPECT_FALSE(node("Mark as a development key"));
}

TEST_F(AgentSettingsWindow, AStoredBouncerScopeIsListedWithItsAgentAndAHandsClickRemovesIt) {
  std::vector<vault::Field> f;
  f.push_back(field("username", "me", false));
  f.push_back(field("password", "pw-scoped"));
  const auto item = add("Deploy login", CredentialKind::Login, std::move(f));
  {
    // The scope is written directly, without the bouncer's own flow. The block ends the guard
    // before the page is drawn and before the removal needs the vault.
    auto guard = app().session().unlocked();
    ASSERT_TRUE(guard);
    const auto agent = vault::testing::add_agent(**guard, "claude");
    vault::bouncer_scopes::EvaluationConfirmation c;
    c.item_id = static_cast<std::uint64_t>(item);
    c.revision = 1;
    // These values return in the texts below: the agent and project "app" in the title, the path
    // "/p" and this host in the detail line.
    c.hosts = {"api.example.com"};
    c.risk = vault::agents::RiskLevel::Medium;
    c.environment = Environment::Staging;
    ASSERT_TRUE((*guard)->authorize_evaluation(static_cast<std::uint64_t>(agent), vault::ProjectRef{"/p", "app"},
                                               vault::ActionKind::Deploy, {c}, std::nullopt, "this computer"));
  }
  app().selected_item() = std::to_string(item);
  h_.ui_frames(3);
  EXPECT_TRUE(texts_.shows("Stored bouncer scopes")) << shown();
  EXPECT_TRUE(texts_.shows("claude \u00B7 deploys in app"));
  EXPECT_TRUE(texts_.shows("/p \u00B7 api.example.com"));
  // The button's label repeats the scope's title, which keeps the buttons distinct when several
  // scopes are listed.
  ASSERT_TRUE(click("Remove stored bouncer scope: claude \u00B7 deploys in app"));
  EXPECT_EQ(app().status_text, "Stored bouncer scope removed. The bouncer still evaluates each use.");
  EXPECT_FALSE(texts_.shows("Stored bouncer scopes")) << "the group goes with its last scope";
  auto left = app().session().evaluation_scopes(item);
  // Asserted before the emptiness check, so a failed read is not mistaken for a removed scope.
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace tovrel::desktop
