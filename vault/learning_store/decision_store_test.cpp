/*
 * Exercises the decision log and its neighbours against a real vault: masking and cutting, the
 * round trip of a decision, refusal of bad input, damaged rows, pruning, the JSON Lines export,
 * bouncer counts and calibrations. Most tests write through the vault, then compare both the raw
 * column text, read with SQL, and the decoded record, since the two differ on purpose in places.
 * DecisionLogTest shares one vault between tests and empties decision_log before each of them. The
 * tests of pure functions need no vault, and the locked test makes its own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vault/access/access.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using learning::DecidedBy;
using learning::DecisionContext;
using learning::DecisionEntry;
using learning::LoggedDecision;
using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_int;
using testing::query_text;

// A small entry that is accepted as it stands: agent id 1, no items, no command. Tests change only
// the fields they are about.
DecisionEntry entry(std::uint64_t at = 1'700'000'000) {
  DecisionEntry e;
  e.at = at;
  e.agent_id = 1;
  e.agent_name = "claude";
  e.project_dir = "/home/me/app";
  e.decision = LoggedDecision::Allow;
  e.decided_by = DecidedBy::Model;
  return e;
}

class DecisionLogTest : public testing::SharedVaultTest {
 protected:
  // Deleting the rows does not reset the id counter in sqlite_sequence, so ids keep growing from
  // test to test. Tests must use the id that record returns and not expect 1.
  void SetUp() override { exec(conn(), "DELETE FROM decision_log"); }
  // Reads the stored text itself, before any decoding, so a test can see the exact masked and
  // serialized form.
  std::string column(std::int64_t id, std::string_view name) {
    return query_text(conn(), "SELECT " + std::string(name) + " FROM decision_log WHERE id = " + std::to_string(id));
  }
  // Throws on failure because gtest's ASSERT macros need a function that returns void, and this
  // one returns the id.
  std::int64_t record(const DecisionEntry& e, DecisionContext context = {}) {
    auto id = vault().record_decision_with(e, context);
    if (!id) throw std::runtime_error("record failed: " + id.error().to_string());
    return *id;
  }
};

TEST(Masking, ReplacesTheLongestSecretWholeAndSkipsShortValues) {
  std::vector<SecretText> values;
  learning::push_secret("password", "abc", true, values);  // too short to mask
  learning::push_secret("password", "sk_live", true, values);
  learning::push_secret("password", "sk_live_123", true, values);
  learning::push_secret("x_4f5450", "777777", false, values);  // label "OTP"
  learning::push_secret("note", "otpauth://totp/a?secret=b", false, values);
  learning::push_secret("user", "plain-user", false, values);
  learning::sort_unique_values(values);
  // Four of the six values remain: both sk_live values, 777777 and the otpauth URI. "abc" is too
  // short, and "plain-user" is neither flagged as secret nor recognised by its label or form.
  ASSERT_EQ(values.size(), 4u);
  // The longer value has to be replaced first. If sk_live went first, sk_live_123 would become the
  // marker followed by a readable "_123".
  EXPECT_EQ(learning::mask_values("key sk_live_123 and sk_live, abc, 777777", values),
            "key [tovrel:secret] and [tovrel:secret], abc, [tovrel:secret]");
}

TEST(LearningTexts, CutsAndItemLists) {
  // The letter takes two bytes in UTF-8, so a limit of one byte leaves nothing instead of half a
  // character.
  EXPECT_EQ(learning::cut("\xc3\xa9", 1), "");
  EXPECT_EQ(learning::cut("abc", 3), "abc");
  EXPECT_EQ(learning::items_text({7, 3, 7}), "[3,7]");
  EXPECT_EQ(learning::items_text({}), "[]");
}

TEST(LearningTexts, ModelVersionIsTheTailAfterTheLastMarker) {
  struct Case {
    std::string policy;
    std::optional<std::string> version;
  };
  // The first case has two markers and the last one wins. The others fix the limits: no marker or
  // nothing after it gives no version, 64 characters are accepted and 65 are not, and a space
  // inside the version rejects it.
  const std::vector<Case> cases = {
      {"gate; model v1; model quelm-0.3.20+ft.2", "quelm-0.3.20+ft.2"},
      {"gate", std::nullopt},
      {"gate; model ", std::nullopt},
      {"gate; model " + std::string(64, 'a'), std::string(64, 'a')},
      {"gate; model " + std::string(65, 'a'), std::nullopt},
      {"gate; model v 1", std::nullopt},
  };
  for (const Case& c : cases) {
    DecisionEntry e;
    e.policy = c.policy;
    EXPECT_EQ(e.model_version(), c.version) << c.policy;
  }
}

TEST_F(DecisionLogTest, StoresMaskedBoundedTextsAndReadsThemBack) {
  const std::int64_t item = insert_item(conn(), "api_key", {{"token", "sk_live_SECRET", true}});
  DecisionEntry e = entry();
  // The same item twice: the log must keep both, unlike items_text, which removes duplicates.
  e.items = {static_cast<std::uint64_t>(item), static_cast<std::uint64_t>(item)};
  e.command = {"curl", "-H", "Authorization: Bearer sk_live_SECRET"};
  // Masking comes before the cut to 2000 bytes, so the secret is replaced while it is still whole,
  // and the long tail makes sure that the limit is reached.
  e.user_request = "use sk_live_SECRET " + std::string(3000, 'u');
  e.note = "saw sk_live_SECRET";
  e.declarations = {agents::Declaration{"app", agents::Environment::Production, agents::RiskLevel::High,
                                        agents::Scope::Admin, agents::Reversibility::Irreversible},
                    std::nullopt};
  // Covers three rules at once: the second task_match replaces the first, the NaN is dropped
  // because JSON cannot hold it, and the keys come out sorted. The whole number 1 is written as
  // 1.0.
  e.model_facts = {{"task_match", 0.25}, {"b", 1}, {"task_match", 0.75}, {"bad", std::nan("")}};
  const std::int64_t id = record(e);

  EXPECT_EQ(column(id, "command"), R"(["curl","-H","Authorization: Bearer [tovrel:secret]"])");
  EXPECT_EQ(column(id, "items"), "[" + std::to_string(item) + "," + std::to_string(item) + "]");
  EXPECT_EQ(column(id, "declarations"),
            R"([{"environment":"production","project":"app","reversibility":"irreversible","risk":"high","scope":"admin"},null])");
  EXPECT_EQ(column(id, "model_facts"), R"({"b":1.0,"task_match":0.75})");
  EXPECT_EQ(column(id, "note"), "saw [tovrel:secret]");
  EXPECT_EQ(column(id, "user_request").size(), 2000u);
  EXPECT_EQ(column(id, "request"), "run");

  auto read = vault().decision(static_cast<std::uint64_t>(id));
  ASSERT_TRUE(read && *read);
  const DecisionEntry& back = (*read)->entry;
  EXPECT_EQ(back.items, e.items);
  EXPECT_EQ(back.declarations, e.declarations);
  // The facts do not equal the input: they come back sorted, without the NaN and with one
  // task_match. Items and declarations, in contrast, return unchanged.
  EXPECT_EQ(back.model_facts, (std::vector<std::pair<std::string, double>>{{"b", 1}, {"task_match", 0.75}}));
  EXPECT_EQ(back.decided_by, DecidedBy::Model);
  // A missing row is a success with no value, while id 0 is refused before the table is read.
  EXPECT_EQ(vault().decision(static_cast<std::uint64_t>(id) + 1000).value(), std::nullopt);
  EXPECT_EQ(vault().decision(0).error(), VaultErrorKind::InvalidInput);
}

TEST_F(DecisionLogTest, CommandWordsShareOneBudget) {
  DecisionEntry three = entry();
  three.command = {std::string(5000, 'a'), std::string(5000, 'b'), std::string(5000, 'c')};
  DecisionEntry single = entry();
  single.command = {std::string(10'000, 'x')};
  auto back = [&](const DecisionEntry& e) { return (*vault().decision(record(e)))->entry.command; };
  // 5000 + 5000 bytes pass the budget of 8192, so the marker stands in for the second word and the
  // third is dropped without a marker of its own.
  EXPECT_EQ(back(three), (std::vector<std::string>{std::string(5000, 'a'), "[truncated]"}));
  // A single long word is cut to exactly the budget. That does not exceed it, so no "[truncated]"
  // follows.
  EXPECT_EQ(back(single), (std::vector<std::string>{std::string(8192, 'x')}));
}

TEST_F(DecisionLogTest, WhoDecidedAndTheWaitFollowTheAskedFlag) {
  struct Case {
    DecidedBy by;
    bool asked;
    std::optional<std::uint64_t> wait;
    std::string stored_by;
    std::int64_t stored_asked;
    std::optional<std::int64_t> stored_wait;
    DecidedBy read_back;
  };
  // Only an asked Owner keeps the wait. An Owner entry that was not asked reads back as Answer,
  // since both share the stored word "owner" and differ only by the flag. An Answer entry with
  // asked set is stored with asked 0 for the same reason. A Model entry keeps its asked flag but
  // loses the wait. The last case shows a wait that is too large being clamped instead of refused.
  const std::vector<Case> cases = {
      {DecidedBy::Owner, true, 5000, "owner", 1, 5000, DecidedBy::Owner},
      {DecidedBy::Owner, false, 5000, "owner", 0, std::nullopt, DecidedBy::Answer},
      {DecidedBy::Answer, true, 5000, "owner", 0, std::nullopt, DecidedBy::Answer},
      {DecidedBy::Model, true, 5000, "model", 1, std::nullopt, DecidedBy::Model},
      {DecidedBy::Owner, true, UINT64_MAX, "owner", 1, INT64_MAX, DecidedBy::Owner},
  };
  for (const Case& c : cases) {
    DecisionEntry e = entry();
    e.decided_by = c.by;
    e.asked = c.asked;
    const std::int64_t id = record(e, {c.wait, learning::RequestKind::BrowserFill});
    EXPECT_EQ(column(id, "decided_by"), c.stored_by);
    EXPECT_EQ(query_int(conn(), "SELECT asked FROM decision_log WHERE id = " + std::to_string(id)), c.stored_asked);
    auto stmt = conn().prepare("SELECT wait_ms FROM decision_log WHERE id = ?1");
    stmt->bind(1, id);
    ASSERT_TRUE(*stmt->step());
    // Read as an optional so that NULL, meaning no wait was recorded, is not confused with a wait
    // of 0.
    EXPECT_EQ(stmt->column_optional_int(0), c.stored_wait);
    EXPECT_EQ((*vault().decision(id))->entry.decided_by, c.read_back);
    EXPECT_EQ(column(id, "request"), "browser_fill");
  }
}

TEST_F(DecisionLogTest, RefusesBadIdsAndWritesNothing) {
  DecisionEntry no_agent = entry();
  no_agent.agent_id = 0;
  DecisionEntry no_item = entry();
  no_item.items = {0};
  // One more than a signed 64-bit column can hold. A time out of range is reported as Storage,
  // whereas bad agent or item ids are InvalidInput.
  DecisionEntry late = entry(static_cast<std::uint64_t>(INT64_MAX) + 1);
  EXPECT_EQ(vault().record_decision_with(no_agent, {}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().record_decision_with(no_item, {}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().record_decision_with(late, {}).error(), VaultErrorKind::Storage);
  // All three are refused before the insert, so the table that SetUp emptied is still empty.
  EXPECT_EQ(count(conn(), "decision_log"), 0);
}

TEST_F(DecisionLogTest, ARowThatDoesNotDecodeFailsTheWholeLog) {
  record(entry());
  const std::int64_t bad = record(entry());
  EXPECT_EQ(vault().decision_log()->size(), 2u);
  // The damaged text is valid JSON and a valid object; only the type of the fact's value is wrong.
  // The other row is intact, yet the log and the export both fail rather than leave a row out.
  exec(conn(), "UPDATE decision_log SET model_facts = '{\"x\":\"text\"}' WHERE id = " + std::to_string(bad));
  EXPECT_EQ(vault().decision_log().error(), VaultErrorKind::Storage);
  EXPECT_EQ(vault().export_decisions_jsonl().error(), VaultErrorKind::Storage);
  // Each entry breaks one column in its own way: a negative item id, an unknown source word, an
  // object where an array is due, an unknown environment word in an otherwise complete
  // declaration, and a number in place of a command word.
  const std::vector<std::string> damages = {
      "items = '[-1]'", "user_request_source = 'user'", "env_names = '{}'",
      "declarations = '[{\"environment\":\"prod\",\"project\":\"\",\"risk\":\"low\",\"scope\":\"admin\","
      "\"reversibility\":\"partial\"}]'",
      "command = '[1]'"};
  for (const std::string& damage : damages) {
    // Restores the columns first, so each round fails because of its own damage and not because of
    // what an earlier round left behind.
    exec(conn(), "UPDATE decision_log SET model_facts = '{}', items = '[]', user_request_source = 'none', "
                 "decided_by = 'model', declarations = '[]', command = '[]' WHERE id = " +
                     std::to_string(bad));
    exec(conn(), "UPDATE decision_log SET " + damage + " WHERE id = " + std::to_string(bad));
    EXPECT_EQ(vault().decision(static_cast<std::uint64_t>(bad)).error(), VaultErrorKind::Storage) << damage;
  }
}

TEST_F(DecisionLogTest, PruningKeepsTheNewestOfEachKindAtEverySixtyFourthRow) {
  // 2,001 owner denials and 10,000 other rows, made in SQL; the next recorded rows decide
  // whether pruning runs.
  exec(conn(), "DELETE FROM sqlite_sequence WHERE name = 'decision_log'");
  exec(conn(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12001) "
       "INSERT INTO decision_log (id, at, agent_id, agent_name, project_dir, cwd_rel, items, user_request, "
       "user_request_source, command, purpose, env_names, declarations, rule_flags, known_safe, model_facts, pattern, "
       "grant_asks, asked, decision, decided_by, remembered, policy, note, instruction) "
       "SELECT i, i, 1, 'a', '', '', '[]', '', 'none', '[]', '', '[]', '[]', '[]', 0, '{}', '', 0, 1, "
       "CASE WHEN i <= 2001 THEN 'deny' ELSE 'allow' END, CASE WHEN i <= 2001 THEN 'owner' ELSE 'model' END, "
       "0, '', '', '' FROM n");
  // The next id is 12,002, not a multiple of 64: no pruning yet.
  DecisionEntry e = entry();
  record(e);
  EXPECT_EQ(count(conn(), "decision_log"), 12'002);
  // SQLite hands out the next id above the stored counter, so setting 12,031 makes the next row
  // 12,032 without inserting the rows in between.
  exec(conn(), "UPDATE sqlite_sequence SET seq = 12031 WHERE name = 'decision_log'");
  record(e);  // id 12,032 = 188 * 64
  EXPECT_EQ(count(conn(), "decision_log WHERE decided_by = 'owner' AND decision = 'deny'"), 2000);
  EXPECT_EQ(count(conn(), "decision_log WHERE NOT (decided_by = 'owner' AND decision = 'deny')"), 10'000);
  EXPECT_EQ(query_int(conn(), "SELECT MIN(id) FROM decision_log"), 2);  // the oldest denial went
  // Two recorded rows were added to the 10,000 others, so pruning removes the two oldest of that
  // group, 2002 and 2003, and 2004 is the first to stay.
  EXPECT_EQ(count(conn(), "decision_log WHERE id IN (2002, 2003, 2004)"), 1);
  // The vault is shared, so the thousands of rows are not left behind for later tests.
  exec(conn(), "DELETE FROM decision_log");
}

TEST_F(DecisionLogTest, ExportWritesOneSortedLinePerDecision) {
  DecisionEntry first = entry(1'700'000'000);
  // An empty project_dir must make the key disappear from the exported line.
  first.project_dir = "";
  first.decided_by = DecidedBy::Answer;
  // Set although Answer decided: the row is stored with asked 0, so the line says "asked":false
  // and "decided_by":"answer".
  first.asked = true;
  first.policy = "gate; model quelm-1";
  first.command = {"ls"};
  DecisionEntry epoch = entry(0);
  epoch.decision = LoggedDecision::Deny;
  epoch.model_facts = {{"z", 2}, {"a", 0.5}};
  // 65 characters are one too many for a version, so the line must have no model_version key,
  // while the first entry's "quelm-1" does appear.
  epoch.policy = "gate; model " + std::string(65, 'v');
  // Recorded first but expected last, because the export is sorted by time. The two entries at
  // time 0 tie and keep their recording order: the deny line, then the allow line.
  record(first);
  record(epoch);
  record(entry(0));
  auto text = vault().export_decisions_jsonl();
  ASSERT_TRUE(text);
  const std::string expected =
      R"({"agent":"claude","asked":false,"at":0,"command":[],"cwd_rel":"","decided_by":"model","decision":"deny",)"
      R"("declarations":[],"env_names":[],"instruction":"","model_facts":{"a":0.5,"z":2.0},)"
      R"("project_dir":"/home/me/app","purpose":"","remembered":false,"rule_flags":[],)"
      R"("schema":"tovrel-decision-v1","time":"1970-01-01T00:00:00Z","user_request":"",)"
      R"("user_request_source":"none"})"
      "\n"
      R"({"agent":"claude","asked":false,"at":0,"command":[],"cwd_rel":"","decided_by":"model","decision":"allow",)"
      R"("declarations":[],"env_names":[],"instruction":"","model_facts":{},)"
      R"("project_dir":"/home/me/app","purpose":"","remembered":false,"rule_flags":[],)"
      R"("schema":"tovrel-decision-v1","time":"1970-01-01T00:00:00Z","user_request":"",)"
      R"("user_request_source":"none"})"
      "\n"
      R"({"agent":"claude","asked":false,"at":1700000000,"command":["ls"],"cwd_rel":"","decided_by":"answer",)"
      R"("decision":"allow","declarations":[],"env_names":[],"instruction":"","model_facts":{},)"
      R"("model_version":"quelm-1","purpose":"","remembered":false,"rule_flags":[],)"
      R"("schema":"tovrel-decision-v1","time":"2023-11-14T22:13:20Z","user_request":"",)"
      R"("user_request_source":"none"})"
      "\n";
  EXPECT_EQ(*text, expected);
}

TEST_F(DecisionLogTest, CountsRangesAndFailures) {
  auto at = [&](std::uint64_t t, DecidedBy by, bool asked, std::string note = "") {
    DecisionEntry e = entry(t);
    e.decided_by = by;
    e.asked = asked;
    e.note = std::move(note);
    record(e);
  };
  // The rows lie on both ends of the range passed below and between them, and they mix the
  // decider, the asked flag and notes about the bouncer. A change to how any of these is counted
  // shows in the expected triple.
  at(100, DecidedBy::Model, false);
  at(150, DecidedBy::Owner, true);
  at(160, DecidedBy::Rule, false, "bouncer unavailable: timeout");
  at(170, DecidedBy::NoAnswer, false);
  at(180, DecidedBy::Model, false, "No bouncer runs, none started");
  at(200, DecidedBy::Model, false);
  auto counts = vault().bouncer_counts(100, 200);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (learning::BouncerCounts{2, 1, 3}));
  // A range without rows gives zeros, not an error. An end beyond INT64_MAX cannot be compared
  // with the signed column and is refused.
  EXPECT_EQ(*vault().bouncer_counts(300, 400), (learning::BouncerCounts{0, 0, 0}));
  EXPECT_EQ(vault().bouncer_counts(0, static_cast<std::uint64_t>(INT64_MAX) + 1).error(), VaultErrorKind::Storage);
}

TEST_F(DecisionLogTest, CalibrationsKeepTheNewestHundred) {
  // SetUp clears only decision_log, so this table has to be emptied here for the first check to
  // find no calibration.
  exec(conn(), "DELETE FROM calibration");
  EXPECT_EQ(vault().calibration().value(), std::nullopt);
  // Values just outside the accepted range on each side; 0.5 and 0.8 are used below and accepted.
  // NaN is tried as well because every ordered comparison with it is false, so a check written as
  // "too low or too high" would let it through.
  for (double bad : {0.49, 0.81, std::nan("")})
    EXPECT_EQ(vault().apply_calibration("{}", 1, bad).error(), VaultErrorKind::InvalidInput) << bad;
  ASSERT_TRUE(vault().apply_calibration("low", 1, 0.5));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(vault().apply_calibration("{}", 2, 0.6));
  // The report has 8193 bytes. The last letter takes two bytes and would straddle a limit of 8192,
  // so it is dropped whole and 8191 bytes remain. This is also the 101st calibration, which pushes
  // out the oldest one, "low".
  ASSERT_TRUE(vault().apply_calibration(std::string(8191, 'r') + "\xc3\xa9", 3, 0.8));
  EXPECT_EQ(count(conn(), "calibration"), 100);
  EXPECT_EQ(count(conn(), "calibration WHERE report = 'low'"), 0);
  auto newest = vault().calibration();
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->task_match, 0.8);
  EXPECT_EQ((*newest)->report, std::string(8191, 'r'));
  auto history = vault().calibration_history(3);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  // The history starts with the newest entry, so ids go down.
  EXPECT_GT((*history)[0].id, (*history)[1].id);
}

TEST(DecisionLogLocked, EveryOperationSaysLocked) {
  // A vault of its own, because locking the shared one would make the tests that run after this
  // one fail.
  testing::TestVault tv;
  ASSERT_TRUE(tv.vault().lock());
  Vault& v = tv.vault();
  EXPECT_EQ(v.record_decision_with(entry(), {}).error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.decision_log().error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.patterns().error(), VaultErrorKind::Locked);
  // 0.6 is an accepted value, so the error can come only from the lock and not from the range
  // check.
  EXPECT_EQ(v.apply_calibration("", 0, 0.6).error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.bouncer_counts(0, 1).error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.catalog().error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.request_access(1, 1, "r", "").error(), VaultErrorKind::Locked);
}

}  // namespace
}  // namespace tovrel::vault
