// Building rule sets: the built-in table, the local pack folder (all or nothing), scoping
// and the process-wide active set.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "broker/packs/builtin_packs.hpp"
#include "broker/packs/command.hpp"
#include "broker/packs/rule_set.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::packs {
namespace {

namespace fs = std::filesystem;

// A complete pack with one flag rule, in which the tool and program vary. The doubled braces are
// fmt's escape for single ones in the JSON. Tests that need a pack to be refused pass `Bad` as the
// program.
std::string local_pack(std::string_view tool, std::string_view program = "mytool") {
  return fmt::format(
      R"({{"schema_version": 1, "pack_version": 2, "tool": "{}", "description": "Mine.", "programs": ["{}"],
           "rules": [{{"id": "r1", "flag": "data_loss", "when": {{"subcommand": ["nuke"]}}}}]}})",
      tool, program);
}

void write(const fs::path& p, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next line reads them. An existing file is replaced, and binary mode keeps the size exact for
  // the limit test.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RuleSet, BuiltInTableLoadsInFileOrderWithoutFailure) {
  auto set = RuleSet::builtin();
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_FALSE(set->failure);
  const auto table = builtin_pack_table();
  ASSERT_EQ(set->packs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(set->packs[i].tool + ".json", table[i].file);
    EXPECT_FALSE(set->packs[i].file);
    EXPECT_TRUE(table[i].text.ends_with("}\n")) << table[i].file;
    if (i > 0) {
      // Strictly less, so the table is sorted and no file name occurs twice.
      EXPECT_LT(table[i - 1].file, table[i].file);
    }
  }
  auto git = std::find_if(set->packs.begin(), set->packs.end(), [](const PackInfo& p) { return p.tool == "git"; });
  ASSERT_NE(git, set->packs.end());
  // Both figures are pinned: a new version of the git pack or a change in its number of flag rules
  // has to be followed here.
  EXPECT_EQ(git->pack_version, 4u);
  EXPECT_EQ(git->rule_count, 13u);
  auto encoding = std::find_if(set->packs.begin(), set->packs.end(), [](const PackInfo& p) { return p.tool == "encoding"; });
  ASSERT_NE(encoding, set->packs.end());
  // A built-in pack may have no flag rules at all, which add_local would refuse; the count leaves
  // its other lists out.
  EXPECT_EQ(encoding->rule_count, 0u);
  EXPECT_TRUE(set->has_role("git", Role::no_dry_run));
  EXPECT_FALSE(set->has_role("Git", Role::no_dry_run));
  EXPECT_TRUE(set->has_role("xxd", Role::encoder));
  EXPECT_FALSE(set->programs.contains("*"));
  EXPECT_TRUE(set->programs.contains("git"));
}

TEST(RuleSet, ScopingGivesUnnamedConditionsThePacksPrograms) {
  auto set = RuleSet::builtin();
  ASSERT_TRUE(set);
  for (const auto& r : set->rules) {
    if (r.tool == "git") {
      // Holds for rules that left the program open, filled in by the scope, and would fail for a
      // git rule that named some other program.
      EXPECT_EQ(r.rule.when.program, std::optional<Texts>(Texts{"git"})) << r.rule.id;
    } else if (r.tool == "host-hooks") {
      EXPECT_FALSE(r.rule.when.program) << r.rule.id;  // wildcard pack
    }
  }
  const ProgramScope scope{{"a", "b"}, false};
  Matcher named;
  named.raw_program = Texts{"npx"};
  // raw_program alone already keeps the pack's programs out, so the whole condition must come back
  // equal.
  EXPECT_EQ(scoped(named, scope), named);
  EXPECT_EQ(scoped(Matcher{}, scope).program, std::optional<Texts>(Texts{"a", "b"}));
  EXPECT_EQ(scoped(Matcher{}, ProgramScope{{"*"}, true}), Matcher{});
}

TEST(RuleSet, LocalFolderLoadsJsonFilesInPathOrder) {
  testing::TempDir dir;
  // Written in reverse order, so that the expected order below comes from sorting. The content of
  // `c.JSON` would make loading fail if that file were read.
  write(dir / "b.json", local_pack("bee"));
  write(dir / "a.json", local_pack("ant"));
  write(dir / "c.JSON", "not even json");
  write(dir / "readme.txt", "hello");
  auto set = RuleSet::with_local_dir(RuleSet{}, dir.path());
  ASSERT_TRUE(set) << set.error().display();
  ASSERT_EQ(set->packs.size(), 2u);
  EXPECT_EQ(set->packs[0].tool, "ant");
  EXPECT_EQ(set->packs[0].file, (dir / "a.json").string());
  EXPECT_EQ(set->packs[1].tool, "bee");
  // A local pack's programs do not become known programs of the analysis.
  EXPECT_FALSE(set->programs.contains("mytool"));
  EXPECT_EQ(set->rules.size(), 2u);

  auto missing = RuleSet::with_local_dir(RuleSet{}, dir / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->packs.empty());
}

TEST(RuleSet, LocalFolderFailuresNameTheFile) {
  testing::TempDir dir;
  write(dir / "a.json", local_pack("same"));
  write(dir / "b.json", local_pack("same"));
  auto dup = RuleSet::with_local_dir(RuleSet{}, dir.path());
  ASSERT_FALSE(dup);
  // `a.json` sorts first and takes the name, so the error belongs to `b.json`. The set began
  // empty, so the clash is between two local packs and gives the shorter message.
  EXPECT_EQ(dup.error().display(), (dir / "b.json").string() + ": tool `same` is already loaded");

  testing::TempDir big;
  std::string text = local_pack("big");
  // JSON allows blanks after the document, so padding changes the size and nothing else. Exactly
  // kMaxLocalPackBytes must load, and one byte more must fail.
  text.resize(kMaxLocalPackBytes, ' ');
  write(big / "exact.json", text);
  EXPECT_TRUE(RuleSet::with_local_dir(RuleSet{}, big.path()));
  text.push_back(' ');
  write(big / "exact.json", text);
  auto large = RuleSet::with_local_dir(RuleSet{}, big.path());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "the file is larger than 1 MiB");

  testing::TempDir odd;
  // With no writer on the FIFO, a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((odd / "fifo.json").c_str(), 0600), 0);
  auto fifo = RuleSet::with_local_dir(RuleSet{}, odd.path());  // returns, does not hang on the FIFO
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().file, (odd / "fifo.json").string());

  // A regular file in place of the folder gives a different error from a missing path, so it is
  // reported and not taken as an empty folder.
  auto not_dir = RuleSet::with_local_dir(RuleSet{}, dir / "a.json");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().file, (dir / "a.json").string());
}

TEST(RuleSet, ActivationIsAllOrNothingAndFailsClosed) {
  testing::TempDir dir;
  write(dir / "a.json", local_pack("one"));
  // The faulty pack is the middle one: `a.json` has been merged by the time it fails, so the count
  // below also shows that earlier local packs are dropped.
  write(dir / "b.json", local_pack("two", "Bad"));
  write(dir / "c.json", local_pack("three"));
  const auto builtin_count = RuleSet::builtin()->packs.size();

  auto failed = activate_local_dir(dir.path());
  ASSERT_FALSE(failed);
  auto now = active();
  ASSERT_TRUE(now->failure);
  EXPECT_EQ(*now->failure, (dir / "b.json").string() + ": " + failed.error().message);
  EXPECT_EQ(now->packs.size(), builtin_count);  // none of the local packs, all built-in ones

  std::filesystem::remove(dir / "b.json");
  auto ok = activate_local_dir(dir.path());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->size(), builtin_count + 2);
  EXPECT_EQ(ok->back().tool, "three");
  EXPECT_FALSE(active()->failure);
  // A handle taken before keeps its set.
  EXPECT_TRUE(now->failure);

  // Each activation starts from the built-in packs and not from the active set, so the two local
  // packs loaded above are gone again.
  auto none = activate_local_dir(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), builtin_count);
}

TEST(RuleSet, ABackgroundActivationIsWaitedForAndTheLastStartedWins) {
  testing::TempDir dir;
  write(dir / "a.json", local_pack("background"));
  {
    // Asked for at once, the set is the one being activated, never the one before it.
    NamedThread worker = activate_local_dir_in_background(dir.path());
    const auto now = active();
    ASSERT_FALSE(now->failure);
    EXPECT_EQ(now->packs.back().tool, "background");
  }
  {
    // A set activated while a worker still compiles stays active after the worker ends.
    testing::TempDir other;
    write(other / "b.json", local_pack("foreground"));
    auto mine = RuleSet::with_local_dir(builtin_or_failed(), other.path());
    ASSERT_TRUE(mine) << mine.error().display();
    // The set is built before the worker starts, so that activate follows at once, most likely
    // while the worker is still busy.
    auto prepared = std::make_shared<const RuleSet>(std::move(*mine));
    NamedThread worker = activate_local_dir_in_background(dir.path());
    activate(prepared);
    // Joined before the check, so that a late install by the worker would show in the result.
    worker.join();
    EXPECT_EQ(active()->packs.back().tool, "foreground");
  }
  {
    // A faulty pack fails closed, as the activation on the caller's thread does.
    write(dir / "b.json", local_pack("broken", "Bad"));
    NamedThread worker = activate_local_dir_in_background(dir.path());
    const auto now = active();
    ASSERT_TRUE(now->failure);
    // rfind with position 0 can match at the start alone, which makes this a test for the prefix.
    EXPECT_EQ(now->failure->rfind((dir / "b.json").string(), 0), 0u) << *now->failure;
    EXPECT_EQ(now->packs.back().tool, RuleSet::builtin()->packs.back().tool);
  }
  ASSERT_TRUE(activate_local_dir(dir / "missing"));  // the built-in set again, for the next tests
}

TEST(RuleSet, FailClosedReplacesTheFailureText) {
  RuleSet set = RuleSet::fail_closed(RuleSet{}, PackError::make("a.json", "first"));
  set = RuleSet::fail_closed(std::move(set), PackError::make("b.json", "second"));
  EXPECT_EQ(set.failure, "b.json: second");
}

TEST(RuleSet, DefaultLocalDirFollowsTheEnvironment) {
  testing::TempHome home;
  {
    testing::ScopedEnv env("TOVREL_PACKS_DIR", "/somewhere/packs");
    EXPECT_EQ(default_local_dir(), "/somewhere/packs");
  }
  // An empty value has to count as unset. The first override sits in a block of its own, so it has
  // ended before this one begins.
  testing::ScopedEnv empty("TOVREL_PACKS_DIR", "");
  EXPECT_EQ(default_local_dir(), home.path() / ".local" / "share" / "tovrel" / "packs");
}

TEST(RuleSetRoles, LookupsFollowEveryChangeOfTheRoleLists) {
  RuleSet set;
  set.roles[Role::usage].insert("gh");
  set.roles[Role::usage].insert("aws");
  set.roles[Role::network] = {"curl", "gh"};
  // Replacing a role's list drops the programs it held before, for that role only.
  set.roles[Role::usage] = {"aws"};
  // Copied after the last change and before the first lookup, so the copy has to answer from the
  // lists it took over.
  const RuleSet copy = set;
  struct Case {
    std::string_view program;
    Role role;
    bool has;
  };
  // `gh` lost usage through the replacement but keeps network, and `Curl` fails because case
  // counts. The encoder role was never given a list, and asking for it must simply yield false.
  const std::vector<Case> cases = {
      {"aws", Role::usage, true},    {"gh", Role::usage, false},   {"gh", Role::network, true},
      {"curl", Role::network, true}, {"curl", Role::usage, false}, {"Curl", Role::network, false},
      {"", Role::usage, false},      {"aws", Role::encoder, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.has_role(c.program, c.role), c.has) << c.program;
    EXPECT_EQ(copy.has_role(c.program, c.role), c.has) << c.program << " (copy)";
  }
  EXPECT_EQ(set.roles.at(Role::usage), (RoleTable::Programs{"aws"}));
  EXPECT_EQ(set.roles.at(Role::network), (RoleTable::Programs{"curl", "gh"}));
}

}  // namespace
}  // namespace tovrel::broker::packs

namespace tovrel::broker::packs {
namespace {

// A command view built the plain way (no wrappers, no global options).
struct Segment {
  // Owns the words that the command refers to: effective_argv is a span over this vector, so the
  // Segment must stay in place and outlive each use of its command. `none` serves the empty lists
  // in the same way.
  std::vector<std::string> argv;
  std::vector<std::string> none;
  Command command;
  explicit Segment(std::vector<std::string> words) : argv(std::move(words)) {
    // Needs at least one word. Both names start out equal; a test of a runner changes `program`
    // afterwards.
    command.program = command.raw_program = argv[0];
    command.args.assign(argv.begin() + 1, argv.end());
    command.words = command.args;
    for (const auto& w : command.words) command.words_text += (command.words_text.empty() ? "" : " ") + w;
    for (const auto& w : argv) command.text += (command.text.empty() ? "" : " ") + w;
    // The text is not lowered here, so the words handed in should be in lower case already.
    command.lower_text = command.segment_text = command.text;
    command.raw_argv = command.effective_argv = argv;
    command.secret_names = command.known_hosts = command.settings = none;
  }
};

std::vector<std::string> flags_of(const RuleSet& set, std::vector<std::string> argv) {
  Segment s(std::move(argv));
  std::vector<std::string> flags;
  set.add_flags(s.command, flags);
  return flags;
}

TEST(RuleSetFlags, DryRunSettingsAndTheNoDryRunRole) {
  RuleSet set = *RuleSet::builtin();
  // The path is a label for messages and the pack list; add_local works on the text it is given
  // and opens no file.
  ASSERT_TRUE(set.add_local("/p/tool.json", R"({"schema_version": 1, "pack_version": 1, "tool": "tool",
      "description": "A tool.", "programs": ["tool"], "rules": [
        {"id": "skip", "flag": "production", "dry_run": "skip", "when": {"subcommand": ["deploy"]}},
        {"id": "skip-n", "flag": "data_loss", "dry_run": "skip_with_n", "when": {"subcommand": ["wipe"]}},
        {"id": "always", "flag": "data_loss", "when": {"subcommand": ["wipe"]}}]})"));
  // The package-runner rules stand in a set of their own: the built-in npm pack has such rules too.
  RuleSet runners;
  ASSERT_TRUE(runners.add_local("/p/runner.json", R"({"schema_version": 1, "pack_version": 1, "tool": "runner",
      "description": "Package runners.", "programs": ["npx"], "rules": [
        {"id": "latest", "flag": "new_dependency", "dry_run": "skip",
         "when": {"raw_program": ["npx"], "package_runner": true, "program_word_contains": ["@latest"]}},
        {"id": "plain", "flag": "data_loss", "when": {"raw_program": ["npx"]}}]})"));
  using F = std::vector<std::string>;
  EXPECT_EQ(flags_of(set, {"tool", "deploy"}), F{"production"});
  EXPECT_EQ(flags_of(set, {"tool", "deploy", "--dry-run"}), F{});
  // The `skip` rule asks is_dry_run without with_n, and in that form "-n" is an ordinary word, so
  // the flag stays.
  EXPECT_EQ(flags_of(set, {"tool", "deploy", "-n"}), F{"production"});
  EXPECT_EQ(flags_of(set, {"tool", "wipe", "-n"}), F{"data_loss"});  // only the rule without dry_run
  EXPECT_EQ(flags_of(set, {"tool", "wipe"}), (F{"data_loss", "data_loss"}));  // once per rule
  // git has the role no_dry_run: "-n" never makes a git command a dry run for skip_with_n rules.
  EXPECT_EQ(flags_of(set, {"git", "clean", "-f", "-n"}), F{"data_loss"});
  EXPECT_EQ(flags_of(set, {"git", "push", "--tags"}), F{"production"});
  // For git, "--dry-run" can hold back rules set to plain `skip` alone. Under skip_with_n the role
  // no_dry_run turns the answer to false, whatever the words are.
  EXPECT_EQ(flags_of(set, {"git", "push", "--tags", "--dry-run"}), F{});
  EXPECT_EQ(flags_of(set, {"git", "status"}), F{});
  // A rule of a named pack applies to its programs only; host-hooks applies to every program.
  EXPECT_EQ(flags_of(set, {"svn", "clean", "-f"}), F{});
  EXPECT_EQ(flags_of(set, {"cat", "~/.claude/settings.json"}), F{"hook_channel"});

  // Package-runner flags skip the dry-run test and the rules without package_runner.
  Segment runner({"npx", "create-app@latest", "--version", "--dry-run"});
  // raw_program stays `npx`. The rules name raw_program, so scoping left their `program` unset and
  // they remain candidates under this other name.
  runner.command.program = "create-app@latest";  // what the analysis sees through the runner
  runner.command.effective_argv = std::span<const std::string>(runner.argv).subspan(1);
  F flags;
  runners.add_package_runner_flags(runner.command, flags);
  // `latest` is flagged in spite of "--dry-run", while `plain` is passed over because it does not
  // set package_runner.
  EXPECT_EQ(flags, F{"new_dependency"});
  flags.clear();
  runners.add_flags(runner.command, flags);
  // The same command the other way round: "--dry-run" now holds back `latest`, and `plain`, which
  // has no dry_run setting, is flagged.
  EXPECT_EQ(flags, F{"data_loss"});
}

TEST(RuleSetFlags, RulesNamingProgramsKeepRuleOrderWithTheRest) {
  // Builds a compiled rule directly, past loading and its checks, so the flags can be single
  // letters and no scope is added. Without programs the condition is empty and fits every command.
  const auto rule = [](std::string flag, std::optional<Texts> programs) {
    Matcher when;
    when.program = std::move(programs);
    return Compiled<FlagRule>{FlagRule{"r", std::move(flag), {}, {}, std::move(when)}, "t"};
  };
  RuleSet set;
  set.rules = {rule("a", Texts{"git"}), rule("b", std::nullopt), rule("c", Texts{"npm", "git", "git"}),
               rule("d", Texts{"npm"}), rule("e", std::nullopt)};
  using F = std::vector<std::string>;
  struct Case {
    std::vector<std::string> argv;
    F flags;
  };
  // For git, rules a and c name it and b and e name no program, while d wants npm. The result must
  // keep list order, not put the named rules first.
  const std::vector<Case> cases = {
      {{"git", "status"}, {"a", "b", "c", "e"}},  // a program named twice by one rule counts once
      {{"npm", "test"}, {"b", "c", "d", "e"}},
      {{"ls"}, {"b", "e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(flags_of(set, c.argv), c.flags) << c.argv[0];
  // A rule added after the set was first consulted counts, and so do the rules of a copy.
  set.rules.push_back(rule("f", Texts{"ls"}));
  // `ls` gave b and e before; f must now follow them, so a lookup may not rely on what it prepared
  // before the push_back.
  EXPECT_EQ(flags_of(set, {"ls"}), (F{"b", "e", "f"}));
  const RuleSet copy = set;
  EXPECT_EQ(flags_of(copy, {"git"}), (F{"a", "b", "c", "e"}));
}

}  // namespace
}  // namespace tovrel::broker::packs
