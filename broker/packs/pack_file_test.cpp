// Reading and checking pack texts, built-in and local, with the message of each check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "broker/packs/rule_set.hpp"

namespace tovrel::broker::packs {
namespace {

// A sound local pack, with `extra` spliced in before the closing brace.
std::string local_pack(std::string_view tool = "mytool", std::string_view extra = "") {
  // Doubled braces are literal braces to fmt; the two single pairs take `tool` and `extra`.
  // `extra` must bring its own leading comma, as in `, "safe": null`.
  return fmt::format(
      R"({{"schema_version": 1, "pack_version": 1, "tool": "{}", "description": "My tool.", "programs": ["mytool"],
           "rules": [{{"id": "r1", "flag": "data_loss", "when": {{"subcommand": ["nuke"]}}}}]{}}})",
      tool, extra);
}

// `programs` is raw JSON, brackets and quotes included, so a case can pass a list or `["*"]`. The
// arguments to format run in text order, which is the reverse of the parameters.
std::string builtin_pack(std::string_view extra, std::string_view programs = R"(["git", "gh"])") {
  return fmt::format(R"({{"schema_version": 1, "pack_version": 1, "tool": "t", "description": "T.", "programs": {}{}}})",
                     programs, extra);
}

// Adds to a copy, so a prepared set can serve several expectations without one affecting the next.
// Only the message is returned, not the file; success reads as `ok`.
std::string local_error(std::string_view text, const RuleSet& set = RuleSet{}) {
  RuleSet copy = set;
  auto r = copy.add_local("/p/x.json", text);
  return r ? std::string("ok") : r.error().message;
}

// Each call starts from an empty set, so the cases cannot clash over the tool name `t` that they
// share.
std::string builtin_error(std::string_view text) {
  RuleSet set;
  auto r = set.add_builtin("t.json", text);
  return r ? std::string("ok") : r.error().message;
}

// The rows cover each way to miss the version: no key, a text, a fraction, a negative number and
// an unsupported number. The array row shows that the object test comes first.
TEST(PackFile, ParseChecksObjectAndSchemaVersion) {
  struct Case {
    const char* text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[]", "a pack is a JSON object"},
      {"{}", "`schema_version` is missing or not a number"},
      {R"({"schema_version": "1"})", "`schema_version` is missing or not a number"},
      {R"({"schema_version": 1.0})", "`schema_version` is missing or not a number"},
      {R"({"schema_version": -1})", "`schema_version` is missing or not a number"},
      {R"({"schema_version": 2})", "schema_version 2 is not supported; this Tovrel reads version 1"},
  };
  for (const auto& c : cases) {
    auto r = parse("f.json", c.text);
    // Stops the test when parse succeeds, because error() may not be read on a result that holds a
    // value.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().file, "f.json");
    EXPECT_EQ(r.error().message, c.want) << c.text;
  }
  auto bad = parse("f.json", "{nope");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().message.starts_with("not valid JSON: ")) << bad.error().message;
}

TEST(PackFile, CommonChecksInOrder) {
  // Parentheses matter here: with braces this would be a text of two characters. The pair of
  // lengths 64 and 65 pins the limit from both sides.
  const std::string long_tool(64, 'a');
  EXPECT_EQ(local_error(local_pack(long_tool)), "ok");
  EXPECT_EQ(local_error(local_pack(std::string(65, 'a'))),
            fmt::format("tool `{}`: use 1 to 64 lowercase letters, digits, `-`, or `_`", std::string(65, 'a')));
  EXPECT_EQ(local_error(local_pack("My tool")), "tool `My tool`: use 1 to 64 lowercase letters, digits, `-`, or `_`");

  RuleSet with_git;
  std::string git = builtin_pack("", R"(["git"])");
  // 11 is the length of the piece `"tool": "t"` with its quotes and space. The built-in pack then
  // has the tool name `git`, which the local pack below collides with.
  git.replace(git.find(R"("tool": "t")"), 11, R"("tool": "git")");
  ASSERT_TRUE(with_git.add_builtin("git.json", git));
  EXPECT_EQ(local_error(local_pack("git"), with_git),
            "tool `git` is a built-in pack; a local pack cannot replace it, use another name such as `git-local`");
  // Here the earlier pack is a local one, so the same kind of collision gives the already-loaded
  // message instead of the built-in one.
  RuleSet loaded;
  ASSERT_TRUE(loaded.add_local("/p/a.json", local_pack("dup")));
  EXPECT_EQ(local_error(local_pack("dup"), loaded), "tool `dup` is already loaded");

  // Swaps the first occurrence of `from` in the sound pack. If the piece is not there, find gives
  // npos and replace throws, so a change to the template cannot turn a case into an unnoticed
  // no-op.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = local_pack();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  EXPECT_EQ(local_error(with(R"("pack_version": 1)", R"("pack_version": 0)")), "`pack_version` starts at 1");
  EXPECT_EQ(local_error(with(R"("My tool.")", R"("  ")")), "`description` is empty");
  // `["mytool"]` with its brackets first occurs in `programs`; the tool name has no brackets, so
  // it stays as it is.
  EXPECT_EQ(local_error(with(R"(["mytool"])", R"(["*", "git"])")), "`*` must be the only program");
  EXPECT_EQ(local_error(with(R"(["mytool"])", R"(["Git"])")),
            "`programs` has `Git`: the analysis compares lowercase text, so use lowercase");
  EXPECT_EQ(local_error(with(R"(["mytool"])", R"([])")), "`programs` is an empty list");
  EXPECT_EQ(local_error(with(R"(["mytool"])", R"(["git", "git"])")), "`programs` names a program twice");
  EXPECT_EQ(local_error(with(R"("data_loss")", R"("Data_loss")")),
            "rule `r1`: flag `Data_loss` is not one of secret_output, data_loss, irreversible, production, "
            "real_recipient, remote_code, remote_access, system_change, new_dependency, privilege, hook_channel, "
            "ask_owner");
  // The pack lists only `mytool`, so a matcher that names `npm` is outside its scope.
  EXPECT_EQ(local_error(with(R"({"subcommand": ["nuke"]})", R"({"program": ["npm"]})")),
            "rule `r1`: `program` names `npm`, which is not in the programs of the pack");
  EXPECT_EQ(local_error(with(R"("id": "r1")", R"("id": "R1")")), "rule id `R1`: use lowercase letters, digits, `-`, or `_`");
  // The common checks come before the local pack's own rule count check.
  EXPECT_EQ(local_error(with(R"([{"id": "r1", "flag": "data_loss", "when": {"subcommand": ["nuke"]}}])", "[]")),
            "a local pack needs at least one rule");
  // This pack has two faults, no rules and an empty description. Getting the description message
  // is what proves the order. 10 is the length of `"My tool."` with its quotes.
  std::string both = with(R"([{"id": "r1", "flag": "data_loss", "when": {"subcommand": ["nuke"]}}])", "[]");
  both.replace(both.find(R"("My tool.")"), 10, R"("")");
  EXPECT_EQ(local_error(both), "`description` is empty");
}

TEST(PackFile, LocalPacksCannotUseBuiltInKeys) {
  // The presence of the key is enough: null is refused just like a list.
  EXPECT_EQ(local_error(local_pack("mytool", R"(, "safe": null)")),
            "`safe` is for built-in packs only; a local pack can only add flags, it cannot mark a command as safe or "
            "make an exception");
  // Both keys are for built-in packs and `roles` stands first in the text, yet the message names
  // `safe`.
  EXPECT_EQ(local_error(local_pack("mytool", R"(, "roles": {}, "safe": [])")),
            "`safe` is for built-in packs only; a local pack can only add flags, it cannot mark a command as safe or "
            "make an exception");
  // The exact wording is left open; the message only has to name the offending key.
  const std::string unknown = local_error(local_pack("mytool", R"(, "comment": "hi")"));
  EXPECT_NE(unknown.find("comment"), std::string::npos) << unknown;
  // A repeated key keeps its last value.
  EXPECT_EQ(local_error(local_pack("mytool", R"(, "pack_version": 3)")), "ok");
}

TEST(PackFile, BuiltInChecks) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Several rows come in pairs that differ in one thing: `hub` is refused for a pack of `git` and
  // `gh` but accepted under `*`, while a safe rule without a condition goes the other way. The id
  // `s` is refused twice in one list but accepted across `rules` and `safe`. A condition's message
  // gets the rule's kind and id in front.
  const std::vector<Case> cases = {
      {builtin_pack(R"(, "roles": {"usage": ["hub"]})"), "`roles` names `hub`, which is not in the programs of the pack"},
      {builtin_pack(R"(, "roles": {"usage": []})"), "`roles` is an empty list"},
      {builtin_pack(R"(, "roles": {"usage": ["hub"]})", R"(["*"])"), "ok"},
      {builtin_pack(R"(, "known_hosts": ["API.example"])"),
       "`known_hosts` has `API.example`: the analysis compares lowercase text, so use lowercase"},
      {builtin_pack(R"(, "project_commands": [{"id": "p"}])"), "project command `p` has no condition; use the role `project_code`"},
      {builtin_pack(R"(, "writes": [{"id": "w", "when": {}}])"), "write `w` has no condition; list the commands"},
      {builtin_pack(R"(, "access_reads": [{"id": "a"}])"), "access read `a` has no condition; list the commands"},
      {builtin_pack(R"(, "exemptions": [{"id": "e", "check": "production_word"}])"), "ok"},
      {builtin_pack(R"(, "safe": [{"id": "s"}])"), "ok"},
      {builtin_pack(R"(, "safe": [{"id": "s"}])", R"(["*"])"), "safe rule `s` would mark every command as safe"},
      {builtin_pack(R"(, "safe": [{"id": "s", "when": {"any_arg": ["x"]}}, {"id": "s", "when": {"any_arg": ["y"]}}])"),
       "safe rule id `s` is used twice"},
      {builtin_pack(R"(, "rules": [{"id": "s", "flag": "data_loss"}], "safe": [{"id": "s", "when": {"any_arg": ["y"]}}])"),
       "ok"},
      {builtin_pack(R"(, "exemptions": [{"id": "e", "check": "production_word", "when": {"any_arg": ["X"]}}])"),
       "exemption `e`: `any_arg` has `X`: the analysis compares lowercase text, so use lowercase"},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_error(c.text), c.want) << c.text;
  // An unknown check name must fail, but its wording is not fixed here.
  EXPECT_NE(builtin_error(builtin_pack(R"(, "exemptions": [{"id": "e", "check": "nope"}])")), "ok");
}

// The first pack gives the set something to lose, and the second has a different tool name, so
// `safe` is the reason it fails.
TEST(PackFile, AFailedPackLeavesTheSetUnchanged) {
  RuleSet set;
  ASSERT_TRUE(set.add_local("/p/a.json", local_pack("first")));
  // The count is taken after the first pack, so the test does not depend on how many rules that
  // pack adds.
  const auto before = set.rules.size();
  EXPECT_FALSE(set.add_local("/p/b.json", local_pack("second", R"(, "safe": [])")));
  EXPECT_EQ(set.rules.size(), before);
  // A wrong count ends the test here, before packs[0] is read.
  ASSERT_EQ(set.packs.size(), 1u);
  EXPECT_EQ(set.packs[0], (PackInfo{"first", std::string("/p/a.json"), 1, 1}));
}

}  // namespace
}  // namespace tovrel::broker::packs
