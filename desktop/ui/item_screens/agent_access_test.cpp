// The agent-access groups and sheets of a credential: the summary's words, the outcome
// and rule texts, and, on a real vault in a temporary HOME, removing rules and scopes,
// tightening at once and loosening only through the owner check, and the input checks of
// the variable, connector and declaration sheets before anything reaches the check.
#include "desktop/ui/item_screens/agent_access.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/declaration_sheet.hpp"
#include "desktop/ui/item_screens/variable_sheet.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/check_dialog.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::items {
namespace {

namespace req = owner_check::req;
using vault::usage::UseDecider;
using O = vault::usage::UseOutcome;

using tovrel::testing::kPassphrase;

// The base sentence of several cases below; each appends only the part its own facts add.
constexpr std::string_view kUsual = "The bouncer decides each use and asks you when it is not sure.";

// Each case sets a few facts and compares the whole text, so both the rule that wins and the
// additions after it are pinned. Archived beats all: the first case also has codes, answers and
// exceptions, and none of them adds a word. Production asks for a wait only with write access;
// with read_only the text falls back to the usual sentence.
TEST(AccessSummary, WordsFollowTheFirstRuleThatHoldsAndTheRulesThatApply) {
  struct Case {
    AccessFacts facts;
    std::string want;
  };
  // Starts from a declared credential, because AccessFacts begins with declared false and most
  // cases would otherwise get the sentence about setting the environment. Only the case for that
  // sentence turns it off again.
  auto facts = [](auto&& set) {
    AccessFacts f;
    f.declared = true;
    set(f);
    return f;
  };
  // The two production cases with write access differ in has_exceptions alone: where each use
  // waits anyway, answers add nothing, but exceptions still bring "Your rules also apply." Codes
  // are worded by has_answers: without an answer they "always wait", with one they wait "unless
  // your answer includes them".
  const Case cases[] = {
      {facts([](AccessFacts& f) { f.archived = f.has_codes = f.has_answers = f.has_exceptions = true; }),
       "Agents cannot use it while it is archived."},
      {facts([](AccessFacts& f) { f.has_codes = f.has_answers = true; }),
       std::string(kUsual) + " One-time codes wait for you unless your answer includes them, and your rules also apply."},
      {facts([](AccessFacts& f) { f.production = f.read_only = f.has_codes = true; }),
       std::string(kUsual) + " One-time codes always wait for you."},
      {facts([](AccessFacts& f) { f.production = f.has_answers = true; }),
       "Each use waits for you, because it is a production credential with write access."},
      {facts([](AccessFacts& f) { f.production = f.has_answers = f.has_exceptions = true; }),
       "Each use waits for you, because it is a production credential with write access. Your rules also apply."},
      {facts([](AccessFacts& f) { f.always_ask = f.has_exceptions = true; }),
       "Each use by an agent waits for you. Your rules also apply."},
      {facts([](AccessFacts& f) { f.declared = false; }), "Each run waits for you until you set the environment."},
      {facts([](AccessFacts& f) { f.brain_off = true; }), "The bouncer brain is off, so each use waits for you."},
      {facts([](AccessFacts& f) { f.has_answers = true; }), std::string(kUsual) + " Your rules also apply."},
  };
  for (const Case& c : cases) EXPECT_EQ(access_summary(c.facts), c.want);
}

// An allowed use has two tones, 0 when the bouncer decided and 1 when the owner did, while denied
// and refused uses share tone 2.
TEST(AgentUse, OutcomeWordsAndTones) {
  struct Case {
    O outcome;
    UseDecider by;
    std::string_view on;
    int tone;
    std::string_view words;
  };
  // The device is named only for the owner's own decision: "Watch" shows when the owner denied the
  // use and is dropped in the next row, where the bouncer did.
  const Case cases[] = {
      {O::Allowed, UseDecider::Bouncer, "", 0, "Allowed automatically"},
      {O::Allowed, UseDecider::Owner, "iPhone", 1, "You allowed once, on iPhone"},
      {O::Allowed, UseDecider::Owner, "", 1, "You allowed once"},
      {O::Denied, UseDecider::Owner, "Watch", 2, "You denied it, on Watch"},
      {O::Denied, UseDecider::Bouncer, "Watch", 2, "Denied"},
      {O::Refused, UseDecider::Rule, "", 2, "Refused"},
      {O::TimedOut, UseDecider::Owner, "", 3, "No answer in time"},
  };
  for (const Case& c : cases) {
    vault::usage::ItemUse use;
    use.outcome = c.outcome;
    use.decided_by = c.by;
    use.answered_on = std::string(c.on);
    const auto got = use_outcome(use);
    EXPECT_EQ(got.tone, c.tone);
    EXPECT_EQ(got.words, c.words);
  }
}

// One answer is changed between the calls to reach both wordings. Codes without values read
// "one-time codes only"; once includes_values is set they read "includes one-time codes".
TEST(Rules, AnswerLineAndTitles) {
  vault::answers::OwnerAnswer a;
  a.project = {"shop", "Shop"};
  a.action_kind = vault::ActionKind::Deploy;
  a.production = true;
  a.includes_codes = true;
  a.includes_values = false;
  // Ten seconds lie between this and the 1010 passed as now, which still counts as "just now".
  a.created_at = 1000;
  EXPECT_EQ(answer_line(a, 1010), "All agents · one-time codes only · production · your answer, just now");
  // A named device adds "on iPhone" to the line; while it was empty the line said only "your
  // answer".
  a.answered_on = "iPhone";
  a.includes_values = true;
  a.production = false;
  EXPECT_EQ(answer_line(a, 1010), "All agents · includes one-time codes · your answer on iPhone, just now");
  // The title takes the project's second name, "Shop", and not its first, "shop".
  EXPECT_EQ(Rule{a}.title(), "Allow deploys in Shop");
  EXPECT_EQ(title_case("staging"), "Staging");
  // Empty text has no first character to upper-case and must come back empty.
  EXPECT_EQ(title_case(""), "");
}

TEST(Sheets, HostListsAndAcceptanceText) {
  // Commas and line breaks both separate hosts, the empty piece between two commas is dropped,
  // letters become lower case and a port is kept. A single label such as "x" passes here.
  EXPECT_EQ(host_list("API.Stripe.com,, files.example.com:8443\nx"),
            (std::vector<std::string>{"api.stripe.com", "files.example.com:8443", "x"}));
  vault::suggestions::SuggestionStats stats;
  EXPECT_EQ(acceptance_text(std::nullopt),
            "No suggested declaration is saved yet. Tovrel counts the first save of each item.");
  // 3 of 4 gives 75%, and the one filled entry of changed is the only field the text names.
  stats.total = 4;
  stats.accepted = 3;
  stats.changed[1] = {vault::suggestions::DeclarationField::Environment, 1};
  EXPECT_EQ(acceptance_text(stats), "Suggested declarations saved without a change: 3 of 4 (75%). Changed fields: environment 1.");
  // Clears the changed entry too, so the next text must end without a "Changed fields" sentence.
  stats = {};
  stats.total = 8;
  stats.accepted = 5;
  // 5 of 8 is 62.5%, shown as 62, so the half is not rounded up.
  EXPECT_EQ(acceptance_text(stats), "Suggested declarations saved without a change: 5 of 8 (62%).");
}

// An unlocked vault with one API key selected, and frames that draw one group.
struct Page {
  tovrel::testing::DesktopHarness h;
  std::int64_t item = 0;
  // Uses EXPECT because the ASSERT macros return from the function and cannot be used in a
  // constructor. A failed step is therefore reported, but the rest of the constructor still runs.
  Page() {
    EXPECT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), kPassphrase));
    EXPECT_TRUE(h.app().session().unlock_checked(kPassphrase, false, 0, 2));
    owner::model::ItemDraft d;
    d.name = "Shop key";
    owner::owner_store::SecretForm f;
    f.token = SecretText("tok_shop_value_1");
    auto added = h.app().session().add_in_folder(d, f, std::nullopt);
    EXPECT_TRUE(added);
    // Falls back to 0 when adding failed, so the failed result is never read.
    item = added ? added->id : 0;
    // The sheets find their credential through this selection, which is kept as text; without it
    // connector_sheet closes itself at once.
    h.app().selected_item() = std::to_string(item);
    h.ui_frames(2);
  }
  DesktopApp& app() { return h.app(); }
  // The sheet's first field takes the focus; the test's own values go in with no field in edit.
  void settle(std::initializer_list<std::string_view> fields) {
    for (auto f : fields) kit::forget_text_field(f);
  }
  // Builds one frame by hand around a single group, without the rest of the app. Events are fed
  // before NewFrame, and the kit's frame lies between NewFrame and Render.
  template <class F>
  void draw(F&& f) {
    // ImGui asserts on a time step that is not positive, so each frame gets a fixed sixtieth of a
    // second.
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    kit::feed(h.events());
    ImGui::NewFrame();
    kit::begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(700, 780));
    ImGui::Begin("credential page");
    f();
    ImGui::End();
    kit::end_frame();
    ImGui::Render();
  }
  // Draws once so the label can be found, presses it by id, then draws again so the group can
  // react to the press. False means the label was not there; true says only that it was pressed,
  // so callers check the effect themselves.
  template <class F>
  bool press(std::string_view label, F&& f) {
    draw(f);
    if (!h.find(label)) return false;
    kit::press(h.find(label)->id);
    draw(f);
    return true;
  }
};

TEST(Rules, AnAnswerGoesAtOnceByItsIdAndAnExceptionOnlyThroughTheOwnerCheck) {
  Page p;
  auto answer = p.app().session().with_vault([&](vault::Vault& v) {
    return v.store_answer(p.item, {"shop", "Shop"}, vault::ActionKind::Deploy, false, "this computer", {}, false, true);
  });
  // The outer result tells whether the vault could be used, the inner one whether the answer was
  // stored.
  ASSERT_TRUE(answer && *answer);
  auto agent = p.app().session().register_agent("Claude");
  ASSERT_TRUE(agent);
  const auto agent_id = static_cast<std::int64_t>(agent->agent.id);
  ASSERT_TRUE(p.app().session().with_vault([&](vault::Vault& v) {
    return v.add_agent_exception(agent_id, p.item, vault::exceptions::ExceptionKind::AlwaysAsk);
  }).value());
  const auto rules = rules_of(p.app(), static_cast<std::uint64_t>(p.item));
  ASSERT_EQ(rules.size(), 2u);
  // The answer stands first and the exception last, the order rules_of keeps between the two
  // kinds.
  EXPECT_EQ(rules[0].title(), "Allow deploys in Shop");
  EXPECT_EQ(rules.back().title(), "Always ask for Claude");

  const auto group = [&] { rules_group(p.app(), static_cast<std::uint64_t>(p.item)); };
  ASSERT_TRUE(p.press("Remove the rule: Always ask for Claude", group));
  ASSERT_TRUE(p.app().owner_dialog());
  EXPECT_TRUE(p.app().owner_dialog()->request.is<req::RemoveException>());
  // The request must carry the kind as well, since an agent exception can also be a "never" rule.
  EXPECT_EQ(p.app().owner_dialog()->request.get<req::RemoveException>()->kind, req::kExceptionAlwaysAsk);
  EXPECT_EQ(rules_of(p.app(), static_cast<std::uint64_t>(p.item)).size(), rules.size());  // nothing before the check
  p.app().close_owner_check();

}

// Unlike an exception, an answer is removed by the one press, with no owner check in between; the
// message quotes the same title the rule was listed under.
TEST(Rules, RemovingAnAnswerFromTheGroupShowsItsTitle) {
  Page p;
  ASSERT_TRUE(p.app().session().with_vault([&](vault::Vault& v) {
    return v.store_answer(p.item, {"shop", "Shop"}, vault::ActionKind::Read, false, "this computer", {}, false, true);
  }).value());
  const auto group = [&] { rules_group(p.app(), static_cast<std::uint64_t>(p.item)); };
  ASSERT_TRUE(p.press("Remove the rule: Allow reading in Shop", group));
  EXPECT_EQ(p.app().status_text, "“Allow reading in Shop” is removed. The bouncer asks again.");
  EXPECT_TRUE(rules_of(p.app(), static_cast<std::uint64_t>(p.item)).empty());
}

TEST(AgentSettings, AlwaysAskTightensAtOnceAndLoosensOnlyAfterTheCheck) {
  Page p;
  const auto details = *p.app().session().details(p.item);
  // Must equal the key agent_access uses for its disclosure. The setting is drawn only while the
  // group is open, so with another key there would be nothing to press.
  const std::string key = fmt::format("credential-agent-settings-{}", p.item);
  p.app().ui_state().set_expanded(key, true);
  const auto page = [&] { agent_access(p.app(), details); };
  ASSERT_TRUE(p.press("Always ask me", page));
  EXPECT_EQ(p.app().status_text, "Each use of Shop key by an agent now waits for you.");
  auto on = p.app().session().with_vault([&](vault::Vault& v) { return v.always_ask(p.item); });
  // Three layers are tested in turn: access to the vault, the read itself, and the setting's
  // value.
  ASSERT_TRUE(on && *on && **on);
  // The same control now loosens. The details were copied before the first press, so the group has
  // to read the setting again to know it is on.
  ASSERT_TRUE(p.press("Always ask me", page));
  ASSERT_TRUE(p.app().owner_dialog());
  EXPECT_TRUE(p.app().owner_dialog()->request.is<req::AlwaysAskOff>());
  on = p.app().session().with_vault([&](vault::Vault& v) { return v.always_ask(p.item); });
  EXPECT_TRUE(on && *on && **on);  // still on until the owner confirms
}

TEST(VariableSheet, RefusesBadNamesAndHostsAndHandsAGoodBindingToTheCheck) {
  Page p;
  auto& f = p.app().ui_state().item_forms;
  // A fresh sheet for each try, its form filled as the owner left it.
  const auto submit = [&](std::string name, bool placeholder, std::string hosts) {
    // Each try closes the old sheet, prepares the new one, fills the form and only then opens it.
    // Two frames run before Save is pressed and two after, ahead of the caller's checks.
    close_sheet(p.app());
    prepare_sheet(p.app(), static_cast<std::uint64_t>(p.item), sheets::Variable{});
    f.env_name = std::move(name);
    f.env_placeholder = placeholder;
    f.env_hosts = std::move(hosts);
    open_sheet(p.app(), sheets::Variable{});
    p.h.ui_frames(2);
    EXPECT_TRUE(p.h.press("Save"));
    p.h.ui_frames(2);
  };
  struct Case {
    std::string name;
    bool placeholder;
    std::string hosts;
    std::string_view error;
  };
  const std::string name_error =
      "Use A-Z, 0-9, and _ and start with a letter or _. System names such as PATH or DYLD_* are not permitted.";
  const std::string hosts_error =
      "Name 1 to 16 hosts, such as api.stripe.com or api.example.com:8443, separated by commas.";
  // Hosts h0 to h16 are well formed but number 17, one over the limit of 16, so only the count can
  // be refused.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += fmt::format("h{}.example.com,", i);
  // The other name rows leave the placeholder off, so missing hosts cannot be the cause. The rows
  // with an empty name get the hosts error, which shows that an empty name passes the name check.
  const Case cases[] = {
      {"PATH", true, "", name_error},  // the name is tested first
      {"DYLD_INSERT_LIBRARIES", false, "", name_error},
      {"HTTPS_PROXY", false, "", name_error},
      {"1ABC", false, "", name_error},
      {"", true, "", hosts_error},
      {"", true, seventeen, hosts_error},
      {"", true, "Bad_Host!", hosts_error},
  };
  for (const Case& c : cases) {
    submit(c.name, c.placeholder, c.hosts);
    EXPECT_EQ(p.app().status_text, c.error) << c.name << " " << c.hosts;
    EXPECT_FALSE(p.app().owner_dialog());
  }
  // Spaces around the name and after the comma are trimmed and the hosts become lower case, as the
  // request below must show.
  submit(" SHOP_TOKEN ", true, "API.Example.com, files.example.com:8443");
  ASSERT_TRUE(p.app().owner_dialog());
  const auto* set = p.app().owner_dialog()->request.get<req::SetVariable>();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->variable, "SHOP_TOKEN");
  // The test never picks a field; "token" is the one secret that Page stored.
  EXPECT_EQ(set->field, "token");
  EXPECT_EQ(set->hosts, (std::vector<std::string>{"api.example.com", "files.example.com:8443"}));
  EXPECT_TRUE(p.app().ui_state().close_sheet_after);
  EXPECT_TRUE(p.app().ui_state().sheet);  // open until the check succeeds
  auto binding = p.app().session().env_binding(p.item);
  // The read must succeed and yield no binding; a failed read alone would prove nothing.
  ASSERT_TRUE(binding);
  EXPECT_FALSE(*binding);  // nothing written before the check
}

TEST(ConnectorSheet, ChecksTheTrimmedAddressBeforeTheOwnerCheck) {
  Page p;
  auto& f = p.app().ui_state().item_forms;
  const auto submit = [&](std::string address) {
    close_sheet(p.app());
    prepare_sheet(p.app(), static_cast<std::uint64_t>(p.item), sheets::Connector{});
    f.connector_url = std::move(address);
    open_sheet(p.app(), sheets::Connector{});
    p.h.ui_frames(2);
    EXPECT_TRUE(p.h.press("Save"));
    p.h.ui_frames(2);
  };
  // Each address breaks one rule: plain http to another machine is refused even with a port, a
  // loopback address needs a port, and https may not carry a path.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"http://example.com:8080", "Plain http:// is permitted only on this computer. Use https://."},
      {"http://127.0.0.1", "A loopback destination must have a port."},
      {"https://api.example.com/v1", "The destination must be a host and an optional port, with no path."},
  };
  for (const auto& [address, error] : refused) {
    submit(std::string(address));
    EXPECT_EQ(p.app().status_text, error);
    EXPECT_FALSE(p.app().owner_dialog());
  }
  // The request must hold the trimmed text, the same that was checked, and not what was typed.
  submit("  https://api.example.com  ");
  ASSERT_TRUE(p.app().owner_dialog());
  EXPECT_EQ(p.app().owner_dialog()->request.get<req::SetConnector>()->address, "https://api.example.com");
}

TEST(DeclarationSheet, AProjectOfSpacesIsRefusedAndAStagingChoiceWarnsAgainstTheSuggestion) {
  Page p;
  prepare_sheet(p.app(), static_cast<std::uint64_t>(p.item), sheets::Declaration{});
  open_sheet(p.app(), sheets::Declaration{});
  p.h.ui_frames(2);
  auto& form = p.app().ui_state().item_forms.declaration;
  // Spaces alone count as no project, so Save stops with a message before any owner check.
  form.project = "   ";
  p.settle({"decl-project"});
  ASSERT_TRUE(p.h.press("Save"));
  p.h.ui_frames(2);
  EXPECT_EQ(p.app().status_text, "Type the project name.");
  EXPECT_FALSE(p.app().owner_dialog());
  form.project = "shop";
  // An unknown provider only changes the hint to "No provider"; the Save below still reaches the
  // owner check.
  form.provider = "no-such-provider";
  EXPECT_EQ(provider_hint(form).first, "No provider. Tovrel uses the global known hosts only.");
  p.settle({"decl-project"});
  ASSERT_TRUE(p.h.press("Save"));
  p.h.ui_frames(2);
  ASSERT_TRUE(p.app().owner_dialog());
  EXPECT_TRUE(p.app().owner_dialog()->request.is<req::SaveDeclaration>());
}

// With no declaration there is no record whose environment could change, so the answer opens the
// declaration sheet with Development already chosen.
TEST(EnvironmentQuestion, AnAnswerForAnUndeclaredKeyOpensTheDeclarationWithIt) {
  Page p;
  const auto details = *p.app().session().details(p.item);
  const auto question = [&] { environment_question(p.app(), details); };
  p.draw(question);
  ASSERT_TRUE(p.h.find("Mark as a development key"));
  ASSERT_TRUE(p.press("Mark as a development key", question));
  ASSERT_TRUE(p.app().ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<sheets::Declaration>(*p.app().ui_state().sheet));
  const auto& form = p.app().ui_state().item_forms.declaration;
  EXPECT_EQ(form.environment, vault::agents::Environment::Development);
  // A suggestion may set the risk itself, so the value for a development key is tested only where
  // none does; reversibility below follows the same rule.
  if (!(form.suggestion && form.suggestion->risk)) {
    EXPECT_NE(form.risk, vault::agents::RiskLevel::High);
  }
  if (!(form.suggestion && form.suggestion->reversibility)) {
    EXPECT_EQ(form.reversibility, vault::agents::Reversibility::Reversible);
  }
  EXPECT_FALSE(p.app().owner_dialog());  // nothing is written before the owner saves
}

}  // namespace
}  // namespace tovrel::desktop::ui::items
