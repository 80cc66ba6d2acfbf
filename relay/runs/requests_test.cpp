/*
 * Tests how a run request is checked, stored or refused. The shape table calls validate directly,
 * while the RunRequests fixture sends whole requests through request_run and then reads back the
 * run and audit rows and the run keys held in memory. Policies are written straight into the
 * collection row before a request is made, so the rules act on stored data. The clock is the now
 * argument, which lets hourly limits and expiry be tested without waiting. The last test pairs
 * values with items and needs no store.
 */
#include "relay/runs/requests.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/runs/runs_test_support.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::decide {
namespace {

using approvals::testing::RunTeam;
using tovrel::json::Json;

// The purpose has spaces around it so that a test can see it stored trimmed. The working directory
// and lifetime stay unset, which leaves their defaults to apply.
api::RunRequest request_of(std::vector<std::uint64_t> items, std::vector<std::string> command) {
  api::RunRequest request;
  for (const auto id : items) request.items.emplace_back(id);
  request.command = std::move(command);
  request.purpose = "  check the tree  ";
  request.user_request = "please look at the files";
  return request;
}

// Item 3 becomes the low-risk item that most tests ask for; item 2 sits in a collection this
// fixture grants to nobody.
class RunRequests : public RunTeam {
 protected:
  // The base must run first: it opens the store and inserts collection 1, which the rows below
  // refer to.
  void SetUp() override {
    RunTeam::SetUp();
    // Collection 1 is granted to the owner and holds a development item too.
    ASSERT_TRUE(sql(
        "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (1, 1, 1, 1);"
        "INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope,"
        " reversibility, created_by, created_at) VALUES (3, 1, 'Docs', 'DOCS_KEY', 'u3', x'00',"
        " '[\"docs.example.com\"]', 'development', 'low', 'read-only', 'reversible', 1, 1);"));
  }

  // Both agents belong to member 1, so callers 1 and 2 share the same grant and differ only as
  // agents. The recheck is an empty function.
  Caller caller(std::uint64_t agent = 1) const { return Caller{ids::AgentId(agent), ids::MemberId(1), nullptr}; }

  // The policy is pasted between single quotes, so it must not hold one itself. A failed assertion
  // returns from this helper only, and the calling test goes on.
  void set_policy(const std::string& policy) {
    ASSERT_TRUE(sql("UPDATE collection SET policy = '" + policy + "' WHERE id = 1"));
  }
};

// Each case breaks one rule of an otherwise valid request, mostly by one step past the limit: 65
// arguments, 4097 bytes, 59 or 601 seconds.
TEST(RunRequestShape, IsCheckedInOrder) {
  const auto base = request_of({1}, {"ls"});
  // An empty message means the changed request must pass.
  struct Case {
    std::function<void(api::RunRequest&)> change;
    std::string message;
  };
  // Item 1 plus 2 to 17 makes 17 distinct items, so the count is what fails and not a duplicate.
  // The NUL case gives its length of 3, since the string would otherwise end at the NUL. The
  // purpose of spaces and U+3000 is 5 bytes long and is refused only because trimming empties it.
  // The last case shows that exactly 600 seconds and an empty user request are accepted.
  const std::vector<Case> cases = {
      {[](auto& r) { r.items.clear(); }, "A run names 1 to 16 items."},
      {[](auto& r) { for (std::uint64_t i = 2; i <= 17; ++i) r.items.emplace_back(i); }, "A run names 1 to 16 items."},
      {[](auto& r) { r.items.emplace_back(1); }, "The items of a run are distinct."},
      {[](auto& r) { r.command.assign(65, "x"); }, "The command has 1 to 64 arguments."},
      {[](auto& r) { r.command.push_back(std::string(4097, 'a')); }, "An argument is at most 4096 bytes and has no NUL."},
      {[](auto& r) { r.command.push_back(std::string("a\0b", 3)); }, "An argument is at most 4096 bytes and has no NUL."},
      {[](auto& r) { r.command.front() = ""; }, "The first argument is a program name."},
      {[](auto& r) { r.command.front() = "-rf"; }, "The first argument is a program name."},
      {[](auto& r) { r.purpose = " \u3000 "; }, "The purpose is 1 to 500 bytes."},
      {[](auto& r) { r.purpose = std::string(501, 'p'); }, "The purpose is 1 to 500 bytes."},
      {[](auto& r) { r.user_request = std::string(32769, 'u'); }, "The user request is at most 32 KiB and has no NUL."},
      {[](auto& r) { r.cwd = "tmp"; }, "The working directory is an absolute path."},
      {[](auto& r) { r.cwd = ""; }, "The working directory is an absolute path."},
      {[](auto& r) { r.ttl_secs = 59; }, "The session lifetime is from 60 seconds to the relay maximum."},
      {[](auto& r) { r.ttl_secs = 601; }, "The session lifetime is from 60 seconds to the relay maximum."},
      {[](auto& r) { r.ttl_secs = 600; r.user_request = ""; r.cwd = "/srv"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so no change carries over to the next.
    auto request = base;
    c.change(request);
    auto checked = validate(request, 600);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // Stops the test when a bad request passes, because there is then no error to read below.
      ASSERT_FALSE(checked) << c.message;
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

// Even a run with nothing against it stays pending until the owner's host acts; the flag of its
// offered key tells whether a person is to be asked. It is false here and turns true once the
// policy says ask.
TEST_F(RunRequests, AKnownSafeCommandWaitsForTheHostWithItsKey) {
  auto view = request_run(*core, caller(), request_of({3}, {"ls", "-la"}), 2000);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->status, api::RunStatus::pending);
  EXPECT_EQ(view->note, "Known safe command. No rule asked.");
  EXPECT_EQ(view->expires_at, 2000 + core->config().run_seconds);
  EXPECT_FALSE(view->decided_by);
  EXPECT_FALSE(view->session);
  auto offer = core->run_keys().offer(view->run_id);
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->flag);
  // The request named no lifetime, so 600 is the default, and the purpose has lost its outer
  // spaces.
  EXPECT_EQ(column("SELECT purpose || ' ' || ttl_secs FROM run"), std::vector<std::string>{"check the tree 600"});
  EXPECT_EQ(column("SELECT json_extract(detail, '$.suggestion') FROM audit WHERE action = 'run_pending'"),
            std::vector<std::string>{"allow"});

  // The same kind of harmless command is now flagged, so the collection's mode outweighs the
  // assessment.
  set_policy(R"({"mode":"ask"})");
  auto asked = request_run(*core, caller(), request_of({3}, {"ls"}), 2000);
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->note, "The policy of collection deploy asks for every run.");
  EXPECT_TRUE(core->run_keys().offer(asked->run_id)->flag);
}

// Item 2 exists but is not granted, and item 99 does not exist. Both get the same code and
// message, so an agent cannot learn from a refusal which items exist. Item 3 is allowed, yet one
// bad item refuses the whole request.
TEST_F(RunRequests, RefusesItemsTheAgentMayNotUseAndAuditsTheAttempt) {
  for (const std::uint64_t item : {2u, 99u}) {
    auto view = request_run(*core, caller(), request_of({3, item}, {"ls"}), 2000);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "not_granted");
    EXPECT_EQ(view.error().message, "An item is unknown, or the member has no access to it.");
  }
  // The audit keeps the full list of items asked for, although no run row is stored.
  EXPECT_EQ(column("SELECT detail FROM audit WHERE action = 'run_denied' ORDER BY id"),
            (std::vector<std::string>{R"({"code":"not_granted","item":[3,2]})", R"({"code":"not_granted","item":[3,99]})"}));
  EXPECT_EQ(column("SELECT count(*) FROM run"), std::vector<std::string>{"0"});
}

// The prefix is matched by whole arguments: git status -s passes, while git statusx fails although
// its text begins the same way. The forbidden word is matched inside a word and without regard to
// case, so Push catches PUSHED.
TEST_F(RunRequests, CollectionRulesDenyAtOnce) {
  set_policy(R"({"mode":"bouncer","rule":{"allowed_prefixes":["git status"],"forbidden_words":["Push"]}})");
  struct Case {
    std::vector<std::string> command;
    std::string code;  // empty: pending
  };
  const std::vector<Case> cases = {
      {{"git", "status"}, ""},
      {{"git", "status", "-s"}, ""},
      {{"git", "statusx"}, "rule_command_not_permitted"},
      {{"git", "log"}, "rule_command_not_permitted"},
      {{"git", "status", "PUSHED"}, "rule_forbidden_word"},
  };
  for (const auto& c : cases) {
    // Both items are in collection 1, so the one policy covers the whole run.
    auto view = request_run(*core, caller(), request_of({3, 1}, c.command), 2000);
    if (c.code.empty()) {
      EXPECT_TRUE(view) << view.error().message;
      continue;
    }
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, c.code);
    if (c.code == "rule_command_not_permitted") {
      EXPECT_EQ(view.error().message, "The rule of collection deploy permits only commands that start with: git status.");
    }
  }
  // Unlike a refusal for access, a refusal by a rule leaves a run row with its code.
  EXPECT_EQ(column("SELECT status || ' ' || code FROM run WHERE status = 'denied' ORDER BY id"),
            (std::vector<std::string>{"denied rule_command_not_permitted", "denied rule_command_not_permitted",
                                      "denied rule_forbidden_word"}));
  // The two permitted cases are runs 1 and 2, so run 3 is the first denied one; it has no key to
  // offer.
  EXPECT_TRUE(core->run_keys().offer(ids::RunId(1)));
  EXPECT_FALSE(core->run_keys().offer(ids::RunId(3)));
}

// With a limit of 2, agent 1 uses up the hour with one run over item 3 and one over item 1, and
// its third is refused.
TEST_F(RunRequests, CountsRunsPerHourOfTheAgentOnTheCollection) {
  set_policy(R"({"mode":"bouncer","rule":{"max_runs_per_hour":2,"expires_at":5000}})");
  ASSERT_TRUE(request_run(*core, caller(), request_of({3}, {"ls"}), 2000));
  ASSERT_TRUE(sql("UPDATE run SET status = 'denied'"));  // denied runs count too
  ASSERT_TRUE(request_run(*core, caller(2), request_of({3}, {"ls"}), 2000));  // another agent's does not
  // A different item of the same collection still adds to the count, which is kept per collection
  // and not per item.
  ASSERT_TRUE(request_run(*core, caller(), request_of({1}, {"ls"}), 2000));
  auto third = request_run(*core, caller(), request_of({3}, {"ls"}), 2000);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "The rule of collection deploy permits 2 runs in one hour.");
  // Agent 2 has only one run so far, so the hourly limit cannot be the cause. The rule has already
  // ended at the second equal to its expires_at.
  auto expired = request_run(*core, caller(2), request_of({3}, {"ls"}), 5000);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "rule_expired");
}

// What the owner is shown and the audit keeps is the argv that runs: text an agent chose is
// never masked by its look, only the tokens the relay issued, and the owner is told of them.
TEST_F(RunRequests, TheStoredAndAuditedCommandIsTheArgvThatRunsWithOnlyIssuedSecretsMasked) {
  auto token = secret::new_token(secret::TokenKind::agent, made.id);
  ASSERT_TRUE(token);
  const std::string issued(token->view());
  // Storing the hash on agent 2 makes this a token the team has really issued. The lookalike below
  // has only the shape of one and no row behind it.
  ASSERT_TRUE(sql("UPDATE agent SET token_hash = x'" + tovrel::codec::hex_encode(secret::token_hash(issued)) +
                  "' WHERE id = 2"));
  const std::string lookalike = "tovrel_ses_t_abcdefgh23_" + std::string(64, 'e');
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> stored;  // empty: as sent
  };
  // Shell syntax, links, terminal escapes and invisible characters must come back byte for byte.
  // In the last case the token is masked even inside a longer argument, and the x and y around it
  // stay.
  const std::vector<Case> cases = {
      {{"sh", "-c", "true /p/;echo${IFS}HIDDEN>FILE"}, {}},
      {{"curl", "https://relay.example/p/x?y#z", "/p/\"a b\"", "/p/" + lookalike + "/api.example.com"}, {}},
      {{"sh", "-c", "echo ok\x1b[2K\r\u202e\u200b"}, {}},
      {{"curl", "-H", "Authorization: Bearer " + issued, "x" + issued + "y"},
       {"curl", "-H", "Authorization: Bearer [tovrel:token]", "x[tovrel:token]y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.back());
    auto view = request_run(*core, caller(), request_of({3}, c.command), 2000);
    ASSERT_TRUE(view) << view.error().message;
    const auto& stored = c.stored.empty() ? c.command : c.stored;
    const std::string id = view->run_id.str();
    EXPECT_EQ(column("SELECT command FROM run WHERE id = " + id), std::vector<std::string>{Json(stored).dump()});
    EXPECT_EQ(column("SELECT json_extract(detail, '$.command') FROM audit WHERE action = 'run_requested' AND run_id = " +
                     id),
              std::vector<std::string>{Json(stored).dump()});
    const bool secret = !c.stored.empty();
    // Counted rather than searched for, because two arguments carry the token and the flag must
    // still appear once.
    EXPECT_EQ(std::ranges::count(view->flags, "secret_in_command"), secret ? 1 : 0);
    if (secret) {
      EXPECT_EQ(view->note, "The command carries a secret value, shown masked as [tovrel:...]. A person decides.");
      EXPECT_TRUE(core->run_keys().offer(view->run_id)->flag) << "a run that carries a secret is asked";
    }
  }
  // Looks through every audit row, not only run_requested, since another action could also quote
  // the command.
  for (const auto& text : column("SELECT detail FROM audit")) EXPECT_EQ(text.find(issued), std::string::npos) << text;
}

// Three runs fill the lowered limit. The next three requests come at 2001, 2002 and 2003 and are
// each refused, but together they leave a single audit row.
TEST_F(RunRequests, ThePendingLimitRefusesWithOneNoticeABurst) {
  auto limits = core->limits();
  limits.pending_runs = 3;
  core->set_limits(limits);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(request_run(*core, caller(), request_of({3}, {"ls"}), 2000));
  for (int i = 0; i < 3; ++i) {
    auto view = request_run(*core, caller(), request_of({3}, {"ls"}), 2001 + i);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "team_limit");
    EXPECT_EQ(view.error().message, "The team's pending_runs limit is reached.");
  }
  EXPECT_EQ(column("SELECT detail FROM audit WHERE action = 'limit_reached'"),
            std::vector<std::string>{R"({"limit":"pending_runs"})"});
}

// Three rows with two values are refused rather than paired in part, since a shifted value would
// reach the wrong item.
TEST(EnvItems, PairValuesWithReadableHosts) {
  store::ItemRow row;
  row.id = 1;
  row.env_name = "KEY";
  row.hosts = {"api.example.com"};
  std::vector<store::ItemRow> rows = {row, row, row};
  std::vector<tovrel::SecretText> two;
  two.emplace_back("a");
  two.emplace_back("b");
  EXPECT_FALSE(env_items(rows, std::move(two)));
  rows.resize(1);
  // The first host is still good; one unreadable host is enough to refuse the item.
  rows[0].hosts.push_back("Not A Host");
  std::vector<tovrel::SecretText> one;
  one.emplace_back("a");
  auto paired = env_items(rows, std::move(one));
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message, "An item has a host that cannot be read.");
}

}  // namespace
}  // namespace tovrel_relay::server::decide
