// The run request's limits, its label and caller, the item checks against a real vault,
// and the hard rules.
#include "broker/run/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "broker/run/request.hpp"
#include "broker/run/rules.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::run {
namespace {

using vault::testing::field;
using vault::testing::query_int;
using vault::testing::query_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a request that passes validate when it names 1 to 16 different items, so a test changes
// only the part it is about. Item ids come first and code ids second: request({}, {id}) asks for
// an item's one-time code without its value.
RunRequest request(std::vector<std::uint64_t> items, std::vector<std::uint64_t> codes = {},
                   std::vector<std::string> command = {"curl", "https://api.example.com"}, std::string cwd = "/") {
  RunRequest r;
  r.run.items = std::move(items);
  r.run.codes = std::move(codes);
  r.run.command = std::move(command);
  r.run.cwd = std::move(cwd);
  r.run.purpose = "list the deployments";
  return r;
}

// Each case changes one fresh, passing request and compares the single message that validate
// returns; nullopt means the request is accepted. Where a case has several faults, the expected
// message also fixes which check comes first.
TEST(RunRequestValidate, LimitsAndTheirMessages) {
  const std::string items_msg = "Name 1 to 16 different items.";
  // An argument over the limit has a message of its own, naming the limit.
  const std::string arg_msg = "A command argument is empty, too long, or has a NUL byte, or the program name starts with -.";
  struct Case {
    std::string name;
    std::function<void(RunRequest&)> change;
    std::optional<std::string> message;
  };
  // The ids are all different, so the refusal comes from the limit of 16 and not from the rule
  // against duplicates.
  std::vector<std::uint64_t> seventeen;
  for (std::uint64_t i = 1; i <= 17; ++i) seventeen.push_back(i);
  // Limits are inclusive: an argument of 4096 bytes passes and one of 4097 does not. The padded
  // purpose is 504 bytes long but passes, because the surrounding white space does not count
  // toward its 500. An id may stand once in each list, but not twice in items. An argument that is
  // too long is reported before a program name starting with -, even when it comes later in the
  // command.
  const std::vector<Case> cases = {
      {"same id in both lists", [](RunRequest& r) { r.run.codes = {7}; r.run.items = {7}; }, std::nullopt},
      {"duplicate in items", [](RunRequest& r) { r.run.items = {7, 7}; }, items_msg},
      {"17 distinct ids", [&](RunRequest& r) { r.run.items = seventeen; }, items_msg},
      {"no items", [](RunRequest& r) { r.run.items = {}; }, items_msg},
      {"codes with access request before later faults",
       [](RunRequest& r) { r.run.codes = {2}; r.run.access_request_id = 4; r.run.command = {}; r.run.cwd = "x"; },
       "Scoped access consent does not cover one-time codes. Submit a code run for owner approval."},
      {"no arguments", [](RunRequest& r) { r.run.command = {}; }, "The command must have 1 to 64 arguments."},
      {"65 arguments", [](RunRequest& r) { r.run.command.assign(65, "a"); }, "The command must have 1 to 64 arguments."},
      {"empty program", [](RunRequest& r) { r.run.command = {""}; }, arg_msg},
      {"empty later argument", [](RunRequest& r) { r.run.command = {"echo", ""}; }, std::nullopt},
      {"program starts with -", [](RunRequest& r) { r.run.command = {"-rf"}; }, arg_msg},
      {"argument of 4096 bytes", [](RunRequest& r) { r.run.command = {"echo", std::string(4096, 'a')}; }, std::nullopt},
      {"argument of 4097 bytes", [](RunRequest& r) { r.run.command = {"echo", std::string(4097, 'a')}; },
       "A command argument is longer than 4096 bytes, Tovrel's limit for one argument. Nothing ran."},
      {"argument of 20,000 bytes after a bad program", [](RunRequest& r) { r.run.command = {"-x", std::string(20000, 'a')}; },
       "A command argument is longer than 4096 bytes, Tovrel's limit for one argument. Nothing ran."},
      {"argument with NUL", [](RunRequest& r) { r.run.command = {"echo", std::string("a\0b", 3)}; }, arg_msg},
      {"purpose of 500 bytes in spaces", [](RunRequest& r) { r.run.purpose = "  " + std::string(500, 'p') + " \n"; },
       std::nullopt},
      {"purpose of 501 bytes", [](RunRequest& r) { r.run.purpose = std::string(501, 'p'); },
       "State the purpose in 1 to 500 bytes."},
      {"purpose only spaces", [](RunRequest& r) { r.run.purpose = " \t "; }, "State the purpose in 1 to 500 bytes."},
      {"relative cwd", [](RunRequest& r) { r.run.cwd = "work"; }, "The working directory must be an absolute path."},
      {"empty cwd", [](RunRequest& r) { r.run.cwd = ""; }, "The working directory must be an absolute path."},
      {"root cwd", [](RunRequest& r) { r.run.cwd = "/"; }, std::nullopt},
      {"path of 4096 bytes", [](RunRequest& r) { r.run.path = std::string(4096, 'p'); }, std::nullopt},
      {"path of 4097 bytes", [](RunRequest& r) { r.run.path = std::string(4097, 'p'); }, "The PATH value is not valid."},
  };
  for (const auto& c : cases) {
    // A new request for each case keeps one case's change from leaking into the next.
    auto r = request({1});
    c.change(r);
    EXPECT_EQ(validate(r), c.message) << c.name;
  }
}

// Items keep their order, then come the codes that are not there yet, in their own order and
// unsorted: 7 is in both lists and appears once, at its place among the items.
TEST(RunRequestItems, CodesFollowItemsOnce) {
  EXPECT_EQ(all_items(request({3, 7}, {7, 9, 1})), (std::vector<std::uint64_t>{3, 7, 9, 1}));
}

TEST(HostMatches, ExactAndWildcardDomains) {
  struct Case {
    std::string host, pattern;
    bool matches;
  };
  const Case cases[] = {
      {"api.example.org", "*.example.org", true},  {"a.b.example.org", "*.example.org", true},
      {"example.org", "*.example.org", false},     {"badexample.org", "*.example.org", false},
      {"example.org", "example.org", true},        {"api.example.org", "example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_matches(c.host, c.pattern), c.matches) << c.host << " " << c.pattern;
}

// Both URLs reduce to the same lower-case host and the paths are dropped, so one entry remains;
// the program name curl gives no host.
TEST(RunHosts, NormalFormOnceEach) {
  const std::vector<std::string> argv = {"curl", "https://API.Example.com/v1", "https://api.example.com/v2"};
  EXPECT_EQ(run_hosts(argv), (std::vector<std::string>{"api.example.com"}));
}

// Runs check_inner against a real vault, with a newly registered agent for each test. That agent
// may see all items, so a refusal comes from what the test itself sets up, such as an exception, a
// review or a clashing variable.
class RunChecks : public vault::testing::SharedVaultTest {
 protected:
  void SetUp() override {
    // The running number gives each test's agent a name of its own.
    auto registered = vault().register_agent("checker " + std::to_string(counter_++));
    ASSERT_TRUE(registered);
    agent_ = registered->agent;
    token_ = std::move(registered->token);
    ASSERT_TRUE(vault().set_agent_sees_all(static_cast<std::int64_t>(agent_.id), true));
  }

  // Adds an item with one secret field named token and returns its id, or 0 when the add failed.
  // The helper uses EXPECT_TRUE because googletest's ASSERT macros work only in functions that
  // return void.
  std::uint64_t api_key(std::string title, std::string_view value) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(field("token", value, true));
    auto added = vault().add(std::move(d));
    EXPECT_TRUE(added);
    return added ? static_cast<std::uint64_t>(added->id) : 0;
  }

  // Adds an item with an ordinary token and a one-time code setting in otpauth form. Tests can
  // thus ask for its value, its code or both, and expect the field otp to be picked for the code.
  std::uint64_t with_code(std::string title) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(field("token", "code-item-token", true));
    d.fields.push_back(field("otp", "otpauth://totp/Deploy?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI", true));
    auto added = vault().add(std::move(d));
    EXPECT_TRUE(added);
    return added ? static_cast<std::uint64_t>(added->id) : 0;
  }

  // CheckInputs only borrows the request, the agent and the fill, and it does not outlive this
  // call. A temporary request as the argument is therefore fine: it lives until the whole calling
  // expression ends.
  std::expected<Checked, Refusal> check(const RunRequest& r, const FillSite* fill = nullptr,
                                        access_once::ProjectOf project_of = {}) {
    CheckInputs in{&r, &agent_, fill, std::move(project_of)};
    return check_inner(vault(), in);
  }

  // Writes the binding row by SQL instead of through the vault's setter, so a test can store a
  // name that clashes with another one. RETURNING gives query_int a row to read. The name goes
  // into the statement unescaped, so pass plain variable names without quotes.
  void bind_directly(std::uint64_t id, const std::string& name) {
    query_int(conn(), "INSERT INTO env_binding (item_id, env_name, field) VALUES (" + std::to_string(id) + ", '" + name +
                          "', 'token') RETURNING item_id");
  }

  // Static because googletest creates a new fixture object for each test; an ordinary member would
  // start at 0 again every time.
  static inline int counter_ = 0;
  vault::agents::AgentSummary agent_;
  SecretText token_;
};

// With the id only in the code list, the binding itself points at the code field and its variable,
// includes_value stays false, and no variable for the token appears. The title gains its suffix in
// the facts, which is the text an owner question can show.
TEST_F(RunChecks, CodeOnlyItemIsBoundToItsCodeVariable) {
  const auto id = with_code("GitHub");
  auto checked = check(request({}, {id}));
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_EQ(checked->authorizations.size(), 1U);
  const auto& auth = checked->authorizations[0];
  EXPECT_EQ(auth.binding.env_name, code_variable(id));
  EXPECT_EQ(auth.binding.field, "otp");
  EXPECT_EQ(auth.code_field, "otp");
  EXPECT_FALSE(auth.includes_value);
  EXPECT_EQ(checked->facts[0].title, "GitHub (includes one-time code)");
  EXPECT_TRUE(checked->facts[0].includes_code);
  EXPECT_EQ(checked->env_names, (std::vector<std::string>{code_variable(id)}));
}

// Without a stored binding the value goes into TOVREL_ITEM_{id} and the code into
// TOVREL_ITEM_{id}_OTP, with the code variable first in env_names. Storing the code variable's
// name as the value's name then makes the two collide.
TEST_F(RunChecks, ItemInBothListsGetsBothVariablesOrAConflict) {
  const auto id = with_code("Both");
  auto checked = check(request({id}, {id}));
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->env_names, (std::vector<std::string>{code_variable(id), "TOVREL_ITEM_" + std::to_string(id)}));

  // Stored names are checked when the owner saves them; a file written otherwise still
  // must not give one variable two values.
  bind_directly(id, code_variable(id));
  auto conflict = check(request({id}, {id}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), (Refusal{"duplicate_env_name", "A code variable conflicts with another process variable."}));
}

// The first binding goes through the vault's setter and the second is written directly, so both
// items claim SHARED_TOKEN. One process variable cannot hold two values, so the run is refused and
// the message names the variable.
TEST_F(RunChecks, TwoItemsWithOneVariableAreRefused) {
  const auto a = api_key("A", "value-of-a-1234");
  const auto b = api_key("B", "value-of-b-1234");
  ASSERT_TRUE(vault().set_env_binding_with(static_cast<std::int64_t>(a), "SHARED_TOKEN", "token", std::nullopt));
  bind_directly(b, "SHARED_TOKEN");
  auto refused = check(request({a, b}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "duplicate_env_name");
  EXPECT_THAT(refused.error().message, HasSubstr("process variable SHARED_TOKEN."));
}

// The blocks share one item, and each block that changes it puts it back before the next starts. A
// new block must do the same, or its leftover state would decide the later refusals.
TEST_F(RunChecks, GrantsReviewArchiveAndFolderRefusals) {
  const auto id = api_key("Refusals", "refusal-value-1");
  {
    // A Never exception wins over the agent's right to see all items.
    ASSERT_TRUE(vault().add_agent_exception(static_cast<std::int64_t>(agent_.id), static_cast<std::int64_t>(id),
                                            vault::exceptions::ExceptionKind::Never));
    auto refused = check(request({id}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Refusal{"not_granted", "The owner did not let this agent use item " + std::to_string(id) + "."}));
    ASSERT_TRUE(vault().remove_agent_exception(static_cast<std::int64_t>(agent_.id), static_cast<std::int64_t>(id),
                                               vault::exceptions::ExceptionKind::Never));
  }
  {
    // An id that no item has gets the same code as an item the agent may not use.
    auto refused = check(request({999999}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "not_granted");
  }
  {
    // The item is now both under review and archived. The first check must report the review; once
    // that is confirmed, the same request must report the archive, which shows that both
    // conditions held from the start.
    query_int(conn(), "INSERT INTO restore_review (item_id, restored_at) VALUES (" + std::to_string(id) + ", 1) RETURNING item_id");
    // Review is checked before the archive.
    ASSERT_TRUE(vault().set_archived(static_cast<std::int64_t>(id), true));
    auto refused = check(request({id}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "review_required");
    ASSERT_TRUE(vault().confirm_review(static_cast<std::int64_t>(id)));
    auto archived = check(request({id}));
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().code, "item_archived");
    ASSERT_TRUE(vault().set_archived(static_cast<std::int64_t>(id), false));
  }
  {
    // The item is usable again at this point, so the missing folder alone causes the refusal.
    auto missing = check(request({id}, {}, {"true"}, "/tovrel-no-such-folder"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (Refusal{"invalid_request", "The working directory does not exist."}));
  }
  {
    auto revoked = vault().register_agent("revoked");
    ASSERT_TRUE(revoked);
    ASSERT_TRUE(vault().revoke_agent(static_cast<std::int64_t>(revoked->agent.id)));
    // The inputs are built by hand because check() always passes the fixture's own agent. The
    // summary used here dates from before the revocation and carries no sign of it, so the refusal
    // has to come from what the vault holds.
    const auto r = request({id});
    CheckInputs in{&r, &revoked->agent, nullptr, {}};
    auto refused = check_inner(vault(), in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "not_granted");
  }
}

// A declared project that differs from the run's project does not refuse the run; it only fills
// project_mismatch for later steps. The test also follows cwd_rel, the working directory as seen
// from the project root.
TEST_F(RunChecks, ProjectMatchAndRelativeDirectory) {
  tovrel::testing::TempDir dir;
  // The finder below compares paths as text, so the root is made canonical first; a temporary
  // folder reached through a symlink could otherwise fail the prefix test.
  const auto root = std::filesystem::canonical(dir.path()) / "My-App";
  std::filesystem::create_directories(root / "src" / "lib");
  // Stands in for the broker's project finder: a folder at or below the root belongs to the
  // project named My App, and any other folder has none.
  const access_once::ProjectOf project_of = [&](const std::filesystem::path& folder, const std::optional<std::string>&) {
    std::optional<project::Project> p;
    if (folder.string().starts_with(root.string())) p = project::Project{root.string(), "My App", root};
    return p;
  };
  const auto id = api_key("Project item", "project-item-value");
  struct Case {
    std::string declared;
    bool mismatch;
  };
  // A name is compared in reduced form, without case, spaces or punctuation: "MY_APP!" and "myapp"
  // both agree with "My App". A declaration may also give the root's path, which has to be the
  // run's own root.
  const Case cases[] = {{"my app", false}, {"MY_APP!", false}, {"myapp", false}, {root.string(), false},
                        {"other", true},   {"/tovrel-no-such-folder", true}};
  // Each pass replaces the declaration of the same item, so the item carries one declaration at a
  // time.
  for (const auto& c : cases) {
    vault::agents::Declaration d;
    d.project = c.declared;
    ASSERT_TRUE(vault().set_declaration(static_cast<std::int64_t>(id), d));
    auto checked = check(request({id}, {}, {"true"}, (root / "src" / "lib").string()), nullptr, project_of);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->facts[0].project_mismatch.has_value(), c.mismatch) << c.declared;
    EXPECT_EQ(checked->cwd_rel, "src/lib");
  }
  // At the root itself the relative directory is "." and not an empty string.
  auto at_root = check(request({id}, {}, {"true"}, root.string()), nullptr, project_of);
  ASSERT_TRUE(at_root);
  EXPECT_EQ(at_root->cwd_rel, ".");
  // The parent of the root lies in no project. The run is still accepted, without a project and
  // with cwd_rel at its default ".".
  auto outside = check(request({id}, {}, {"true"}, dir.path().string()), nullptr, project_of);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->project.has_value());
  EXPECT_EQ(outside->cwd_rel, ".");
}

// The owner's own variable MY_LOGIN is stored for the password, yet a fill must ignore it and use
// TOVREL_BROWSER_{id}. The site check returns nothing to let the run go on; a message it returns
// becomes the refusal text unchanged, under the code "refused".
TEST_F(RunChecks, BrowserFillBindsThePasswordAndAsksTheSite) {
  vault::ItemDraft d;
  d.title = "Login";
  d.kind = vault::CredentialKind::Login;
  d.fields.push_back(field("username", "me", false));
  d.fields.push_back(field("password", "login-password-1", true));
  auto added = vault().add(std::move(d));
  ASSERT_TRUE(added);
  const auto id = static_cast<std::uint64_t>(added->id);
  ASSERT_TRUE(vault().set_env_binding_with(added->id, "MY_LOGIN", "password", std::nullopt));
  FillSite ok{[](vault::Vault&) { return std::optional<std::string>(); }};
  auto checked = check(request({id}), &ok);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->authorizations[0].binding.env_name, "TOVREL_BROWSER_" + std::to_string(id));
  EXPECT_EQ(checked->authorizations[0].binding.field, "password");

  FillSite wrong{[](vault::Vault&) { return std::optional<std::string>("The page is not the login's site."); }};
  auto refused = check(request({id}), &wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Refusal{"refused", "The page is not the login's site."}));
}

// The expectation looks for the beginning of the secret, not the whole of it, so a label that was
// cut in the middle of the secret would fail as well. The harmless start of the command must stay
// readable.
TEST_F(RunChecks, LabelNeverShowsASecretOfTheRun) {
  const std::string secret = "sk_live_label_secret_value_123456";
  const auto id = api_key("Label", secret);
  auto r = request({id}, {}, {"curl", "-H", "Authorization: Bearer " + secret, "https://api.example.com"});
  const auto label = label_of(r, vault(), label_text(r));
  EXPECT_THAT(label, Not(HasSubstr("sk_live_label")));
  EXPECT_LE(label.size(), kLabelBytes);
  EXPECT_THAT(label, HasSubstr("run curl -H"));
}

// The caller holds a pointer to the token, so the token has to outlive it; token_ lives as long as
// the fixture. A token that belongs to no agent ends in the error "unauthenticated" and gives no
// summary.
TEST_F(RunChecks, CallerByTokenIsAuthenticated) {
  Caller good{Caller::AgentToken{&token_}};
  auto agent = good.agent(vault(), "run true");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->id, agent_.id);
  const SecretText wrong("tvl_agent_wrong");
  Caller bad{Caller::AgentToken{&wrong}};
  auto refused = bad.agent(vault(), "run true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error->code, "unauthenticated");
}

// A refused run leaves a use row too. The item's secret is itself an argument of the command, so
// the stored summary shows whether masking happened before the row was written.
TEST_F(RunChecks, UseRowsAreRecordedWithTheMaskedCommand) {
  const std::string secret = "use-row-secret-98765";
  const auto id = api_key("Uses", secret);
  auto r = request({id}, {}, {"curl", "-u", secret, "https://api.example.com"});
  auto checked = check(r);
  ASSERT_TRUE(checked);
  // The record borrows both the checked facts and the request; they must stay alive until
  // store_uses returns.
  UseRecord use{&*checked, &r, vault::ActionKind::Read, vault::usage::UseOutcome::Refused, vault::usage::UseDecider::Rule,
                "", std::nullopt};
  store_uses(vault(), use);
  const auto where = " FROM item_use WHERE item_id = " + std::to_string(id);
  EXPECT_EQ(query_int(conn(), "SELECT count(*)" + where), 1);
  EXPECT_THAT(query_text(conn(), "SELECT command_summary" + where), Not(HasSubstr(secret)));
}

// Hard rules over hand-made facts: each rule alone, then their order.
Checked one_item(ItemFacts facts, std::optional<vault::agents::Declaration> declaration = std::nullopt) {
  Checked c;
  ItemAuthorization auth;
  auth.declaration = declaration;
  // The lists run in parallel: index 0 in each describes the same item. Anything that adds an item
  // here has to extend all of them together.
  c.items = {1};
  c.authorizations.push_back(auth);
  c.facts.push_back(std::move(facts));
  c.model_declarations.push_back(declaration);
  return c;
}

// Facts with a title and nothing else trigger no rule, so the change given by a case is the sole
// cause of its hit.
ItemFacts titled(std::string title, std::function<void(ItemFacts&)> change = {}) {
  ItemFacts f;
  f.title = std::move(title);
  if (change) change(f);
  return f;
}

// The task is present by default because its absence is a rule hit of its own and would show up in
// every case.
RunFacts run_facts(std::function<void(RunFacts&)> change = {}) {
  RunFacts f;
  f.has_task = true;
  if (change) change(f);
  return f;
}

// Compares the full list of hits, so the texts, the kinds, the order and the absence of further
// hits are all fixed. An empty list means that the hard rules leave the run alone.
TEST(HardRules, EachRuleAndItsKind) {
  vault::agents::Declaration prod_rw;
  prod_rw.environment = vault::agents::Environment::Production;
  prod_rw.scope = vault::agents::Scope::ReadWrite;
  vault::agents::Declaration prod_ro = prod_rw;
  prod_ro.scope = vault::agents::Scope::ReadOnly;
  const auto production = titled("Prod", [](ItemFacts& f) { f.production = true; });

  struct Case {
    std::string name;
    Checked checked;
    RunFacts facts;
    std::vector<KnownItem> known;
    std::vector<RuleHit> hits;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", one_item(titled("Key")), run_facts(), {}, {}});
  // Two flags give one hit that lists both, and hook_unverified decides its kind although it is
  // listed second.
  cases.push_back({"both hook flags", one_item(titled("Key")),
                   run_facts([](RunFacts& f) { f.flags = {"hook_ambiguous", "hook_unverified"}; }), {},
                   {{"Rule flags: hook_ambiguous, hook_unverified.", ReasonKind::HookUnverified}}});
  cases.push_back({"no task", one_item(titled("Key")), run_facts([](RunFacts& f) { f.has_task = false; }), {},
                   {{"The agent did not send the user request.", ReasonKind::MissingTask}}});
  // Read-only scope lets a production item through while the brain is local. The next case differs
  // in the remote brain, which brings the question back, and in the action kind, which appears in
  // the text as "changes".
  cases.push_back({"read-only production, local brain", one_item(production, prod_ro), run_facts(), {}, {}});
  cases.push_back({"read-only production, remote brain", one_item(production, prod_ro), run_facts([](RunFacts& f) {
                     f.kind = vault::ActionKind::Change;
                     f.remote_brain = true;
                   }),
                   {},
                   {{"\"Prod\" is a production credential and the bouncer brain runs on another host: you approve each "
                     "run in \"App\": changes.",
                     ReasonKind::Production}}});
  // Write scope asks even with a local brain. The owner's earlier answer does not fit this run,
  // and its reason is appended to the same hit instead of making a second one.
  cases.push_back({"write production with unfit answer", one_item(production, prod_rw), run_facts(),
                   {KnownItem{false, "the command goes to another host"}},
                   {{"\"Prod\" is a production credential with write or admin scope: you approve each run in \"App\": "
                     "reading. The allowance does not cover this run: the command goes to another host.",
                     ReasonKind::Production}}});
  const auto both_ask = titled("Ask", [](ItemFacts& f) {
    f.always_ask = true;
    f.standing = vault::exceptions::Standing::AlwaysAsk;
  });
  // The item's own setting and the agent's exception both demand a question; one hit results,
  // worded for the agent.
  cases.push_back({"always ask twice gives the agent's text", one_item(both_ask), run_facts(), {},
                   {{"\"Ask\" is set to always ask for this agent.", ReasonKind::AlwaysAsk}}});
  const auto code = titled("Code (includes one-time code)", [](ItemFacts& f) { f.includes_code = true; });
  cases.push_back({"uncovered code", one_item(code), run_facts(), {},
                   {{"\"Code (includes one-time code)\" includes a one-time code: only an explicit owner project answer "
                     "covering codes can skip this question.",
                     ReasonKind::OneTimeCode}}});
  // The same item as above, but now with an owner answer that covers codes, so no hit is left.
  cases.push_back({"covered code", one_item(code), run_facts(), {KnownItem{true, std::nullopt}}, {}});
  const auto db = titled("DB", [](ItemFacts& f) { f.hosts = {"db.internal"}; });
  // The item has a known host and the command names another. The flag is reported in its own hit,
  // followed by the host rule's hit that names both the host and the item.
  cases.push_back({"foreign database host", one_item(db), run_facts([](RunFacts& f) {
                     f.hosts = {"evil.example"};
                     f.flags = {"db_host_from_command"};
                   }),
                   {},
                   {{"Rule flags: db_host_from_command.", ReasonKind::HookFlags},
                    {"The command connects to the database host evil.example, which is not a host of \"DB\".",
                     ReasonKind::ForeignHost}}});
  for (const auto& c : cases) {
    // The inputs point into the case and copy neither facts nor record. The app's name is passed
    // with its quotes, as it appears in the expected messages.
    RuleInputs in{&c.checked, &c.facts, c.known, "\"App\""};
    EXPECT_EQ(hard_rules(in), c.hits) << c.name;
  }
}

// Every item of the run must cover the host. A does so through its wildcard, but B lists no hosts,
// so the result names B by its index 1. With A alone nothing is uncovered.
TEST(UncoveredHost, ItemWithoutHostsLeavesEveryHostUncovered) {
  const std::vector<ItemFacts> items = {titled("A", [](ItemFacts& f) { f.hosts = {"*.example.com"}; }), titled("B")};
  const std::vector<std::string> hosts = {"api.example.com"};
  auto found = uncovered_host(items, hosts);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "api.example.com");
  EXPECT_EQ(found->item, 1U);
  EXPECT_FALSE(uncovered_host(std::span(items).first(1), hosts));
}

}  // namespace
}  // namespace tovrel::broker::run
