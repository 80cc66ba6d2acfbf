// Conditions of the rule language: validation against a pack, and evaluation against the
// command view of one segment.
#include <gtest/gtest.h>

#include "broker/packs/command.hpp"
#include "broker/packs/list_checks.hpp"
#include "broker/packs/pack_records.hpp"
#include "common/text.hpp"

namespace tovrel::broker::packs {
namespace {

// A description that `read_matcher` rejects is recorded with ADD_FAILURE, which lets the test run
// on and, unlike FAIL, can be used in a function that returns a value. The fallback is an empty
// Matcher, which holds for every command, so the recorded failure is what tells a misread
// condition from a real match.
Matcher cond(const char* json) {
  auto m = read_matcher(nlohmann::json::parse(json));
  if (!m) ADD_FAILURE() << json << ": " << m.error();
  return m ? std::move(*m) : Matcher{};
}

// A command view built the simple way: no wrapper, no global options, no secrets.
struct View {
  // These vectors are declared before `command`, so they are built first and destroyed last.
  // `secret_names` and `known_hosts` stay empty, because the constructor fills only `argv` and
  // `settings`.
  std::vector<std::string> argv;
  std::vector<std::string> settings;
  std::vector<std::string> secret_names;
  std::vector<std::string> known_hosts;
  Command command;

  // Needs at least the program word: `argv.at(0)` throws on an empty list. The settings are passed
  // on unchanged, so a test writes them as it wants them compared, such as `git_trace=1`.
  explicit View(std::vector<std::string> words, std::vector<std::string> env = {}) : argv(std::move(words)), settings(std::move(env)) {
    // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole word is kept.
    // `/usr/bin/Git` becomes `git`.
    auto base = [](const std::string& w) { return text::to_lower(w.substr(w.rfind('/') + 1)); };
    command.program = base(argv.at(0));
    command.raw_program = command.program;
    // Starts at 1 to leave the program out. The arguments are lowercased here, so `-C` and `-c`
    // look the same to any condition that reads `args` or `words`.
    for (std::size_t i = 1; i < argv.size(); ++i) command.args.push_back(text::to_lower(argv[i]));
    command.words = command.args;
    for (const auto& w : command.words) command.words_text += (command.words_text.empty() ? "" : " ") + w;
    // Unlike `words_text`, this joins the program too, with its path and case as typed.
    // `lower_text` is the lowercase copy of it.
    for (const auto& w : argv) command.text += (command.text.empty() ? "" : " ") + w;
    command.lower_text = text::to_lower(command.text);
    command.segment_text = command.lower_text;
    // Both lists keep the case as typed, and they are equal because the simple view has no wrapper
    // to strip.
    command.raw_argv = argv;
    command.effective_argv = argv;
    command.secret_names = secret_names;
    command.known_hosts = known_hosts;
    command.settings = settings;
  }
  // Deleting the copy also leaves the type without a move, so a View stays where it was built,
  // next to the vectors that filled its command.
  View(const View&) = delete;
};

// Evaluates without calling `validate`, so a condition that validation would refuse can still be
// tried here, such as an uppercase `starts` without `as_written`.
bool holds(const char* json, std::vector<std::string> argv, std::vector<std::string> settings = {}) {
  const View v(std::move(argv), std::move(settings));
  return cond(json).matches(v.command);
}

// The two scopes differ in what `program` may name: `npm` is refused under `kGit`, which lists
// only `git`, and accepted under `kEvery`.
const ProgramScope kGit{{"git"}, false};
const ProgramScope kEvery{{"*"}, true};

// `validate` returns nullopt for an acceptable condition and otherwise one message, compared word
// for word, so rewording a message means changing its row here.
TEST(MatcherValidate, EachCheckGivesItsMessageAndTheFirstFailureWins) {
  struct Case {
    const char* when;
    const ProgramScope* scope;
    Message want;
  };
  // Several rows come in pairs that mark a boundary. An empty text is fine for `subcommand`, where
  // it stands for no subcommand, but not for `any_arg`. `/Users/` is refused until `as_written`
  // turns off the lowercase comparison. The `Git` row with a bad `operands` has two faults and
  // expects only the one about `program`.
  const std::vector<Case> cases = {
      {R"({})", &kGit, std::nullopt},
      {R"({"not": {}})", &kGit, "`not` has a matcher without a condition"},
      {R"({"any_of": [{}]})", &kGit, "`any_of` has a matcher without a condition"},
      {R"({"any_of": []})", &kGit, "`any_of` is an empty list"},
      {R"({"program": []})", &kGit, "`program` is an empty list"},
      {R"({"program": ["Git"]})", &kGit, "`program` has `Git`: the analysis compares lowercase text, so use lowercase"},
      {R"({"program": ["npm"]})", &kGit, "`program` names `npm`, which is not in the programs of the pack"},
      {R"({"program": ["npm"]})", &kEvery, std::nullopt},
      {R"({"subcommand": [""]})", &kGit, std::nullopt},
      {R"({"any_arg": [""]})", &kGit, "`any_arg` has an empty text"},
      {R"({"command_contains_exact": [" -E"]})", &kGit, std::nullopt},
      {R"({"program_word_contains": ["@Latest"]})", &kGit, std::nullopt},
      {R"({"program_word_contains": [""]})", &kGit, "`program_word_contains` has an empty text"},
      {R"({"operands": {"all": [{"starts": ["/Users/"]}]}})", &kGit,
       "`starts` has `/Users/`: the analysis compares lowercase text, so use lowercase"},
      {R"({"operands": {"as_written": true, "all": [{"starts": ["/Users/"]}]}})", &kGit, std::nullopt},
      {R"({"operands": {"skip": ["-n"]}})", &kGit, "`operands` needs `count`, `min`, `any`, `all`, or `at`"},
      {R"({"operands": {"min": 1, "skip": ["n"]}})", &kGit, "`operands.skip` has `n`: list options only"},
      {R"({"operands": {"min": 1, "allow_none": true}})", &kGit, "`allow_none` needs `all`"},
      {R"({"operands": {"at": {"index": 0, "in": ["a"], "starts": ["b"]}}})", &kGit,
       "`operands.at` needs exactly one of `in`, `not_in`, and `starts`"},
      {R"({"operands": {"all": [{"equals": [""]}]}})", &kGit, std::nullopt},
      {R"({"operands": {"any": []}})", &kGit, "`operands` has an empty pattern list"},
      {R"({"operands": {"any": [{}]}})", &kGit, "a text pattern has no condition"},
      {R"({"operands": {"min": 1, "trim_end": ""}})", &kGit, "`operands` has an empty trim text"},
      {R"({"operands": {"any": [{"only_chars": "AB"}]}})", &kGit, "`only_chars` must be a lowercase text that is not empty"},
      {R"({"env": {"name": ["*"]}})", &kGit, "`env` has `*` alone; name the variables and values"},
      {R"({"env": {"name": ["git_trace2*"]}})", &kGit, std::nullopt},
      {R"({"option_value": {"option": ["-m"]}})", &kGit, "`option_value` needs exactly one of `value` and `not_value`"},
      {R"({"option_value": {"option": ["-m"], "value": ["a"], "not_value": ["b"]}})", &kGit,
       "`option_value` needs exactly one of `value` and `not_value`"},
      {R"({"option_min": {"option": ["l"], "min": 3}})", &kGit, "`option_min.option` has `l`: list options only"},
      {R"({"short_option_letter": "rf"})", &kGit, "`short_option_letter` must be one lowercase letter"},
      {R"({"option_letter": "F"})", &kGit, "`option_letter` must be one lowercase letter"},
      {R"({"script": {"base": ["test"], "not_contains": []}})", &kGit, std::nullopt},
      {R"({"program": ["Git"], "operands": {"skip": ["-n"]}})", &kGit,
       "`program` has `Git`: the analysis compares lowercase text, so use lowercase"},
      {R"({"any_of": [{"subcommand": ["push"]}, {"not": {"any_arg": ["X"]}}]})", &kGit,
       "`any_arg` has `X`: the analysis compares lowercase text, so use lowercase"},
  };
  for (const auto& c : cases) EXPECT_EQ(cond(c.when).validate(*c.scope), c.want) << c.when;
}

TEST(MatcherMatches, EmptyNotAndAnyOfCombine) {
  // A matcher without conditions holds for everything. Validation accepts it at the top level but
  // refuses it inside `not` or `any_of`.
  EXPECT_TRUE(holds(R"({})", {"anything", "at", "all"}));
  EXPECT_TRUE(holds(R"({"not": {"subcommand": ["push"]}})", {"git", "status"}));
  EXPECT_FALSE(holds(R"({"not": {"subcommand": ["push"]}})", {"git", "push"}));
  EXPECT_TRUE(holds(R"({"not": {"not": {"subcommand": ["push"]}}})", {"git", "push"}));
  // The innermost `{}` is true, and three negations turn it into false, true and then false.
  EXPECT_FALSE(holds(R"({"not": {"not": {"not": {}}}})", {"git"}));
  // Keys of one matcher must all hold. `stash` fits, but `drop` is present, so the `not` part
  // fails and the whole condition with it.
  EXPECT_FALSE(holds(R"({"subcommand": ["stash"], "not": {"any_arg": ["drop"]}})", {"git", "stash", "drop"}));
  // One alternative is enough: `-f` is absent, but `+main` starts with `+`.
  EXPECT_TRUE(holds(R"({"any_of": [{"any_arg": ["-f"]}, {"any_arg_starts": ["+"]}]})", {"git", "push", "+main"}));
  EXPECT_FALSE(holds(R"({"any_of": [{"any_arg": ["-f"]}, {"any_arg_starts": ["+"]}]})", {"git", "push", "main"}));
}

TEST(MatcherMatches, WordKeys) {
  struct Case {
    const char* when;
    std::vector<std::string> argv;
    bool want;
  };
  // Rows to keep in mind when changing a key: `option_value` needs a following word, so a trailing
  // `-m` fails even with `not_value`, and `-m=shell` is not taken as a value.
  // `short_option_letter` finds `r` in the cluster `-rf` but not in `--recursive`, while
  // `option_letter` accepts `--force` for `f`. `script` fits `test:unit` by its base `test`, and
  // fails when no script is named. An empty word is not an option, so it breaks `only_options`.
  const std::vector<Case> cases = {
      {R"({"subcommand": [""]})", {"git"}, true},
      {R"({"subcommand": [""]})", {"git", "status"}, false},
      {R"({"program": ["git"]})", {"/usr/bin/Git", "x"}, true},
      {R"({"package": ["prisma"]})", {"prisma@5.1", "migrate"}, true},
      {R"({"package": [""]})", {"@scope/x"}, false},
      {R"({"action": ["list"]})", {"git", "worktree", "list"}, true},
      {R"({"action": [""]})", {"git", "worktree"}, true},
      {R"({"script": {"base": ["test"], "not_contains": ["prod"]}})", {"npm", "run", "test:unit"}, true},
      {R"({"script": {"base": ["test"], "not_contains": ["prod"]}})", {"npm", "test"}, true},
      {R"({"script": {"base": ["test"], "not_contains": ["prod"]}})", {"npm", "run", "test:prod"}, false},
      {R"({"script": {"base": ["test"]}})", {"npm", "run"}, false},
      {R"({"arg_count": 1, "subcommand": ["tag"]})", {"git", "tag"}, true},
      {R"({"arg_count": 1, "subcommand": ["tag"]})", {"git", "tag", "release"}, false},
      {R"({"only_options": true})", {"ls"}, true},
      {R"({"only_options": true})", {"ls", "-la", "--color"}, true},
      {R"({"only_options": true})", {"ls", "-la", ""}, false},
      {R"({"only_options": false})", {"ls", "dir"}, true},
      {R"({"option_value": {"option": ["-m"], "not_value": ["ping"]}})", {"ansible", "-m", "shell"}, true},
      {R"({"option_value": {"option": ["-m"], "not_value": ["ping"]}})", {"ansible", "-m", "ping"}, false},
      {R"({"option_value": {"option": ["-m"], "not_value": ["ping"]}})", {"ansible", "all", "-m"}, false},
      {R"({"option_value": {"option": ["-m"], "value": ["shell"]}})", {"ansible", "-m=shell", "x"}, false},
      {R"({"short_option_letter": "r"})", {"rm", "-rf", "x"}, true},
      {R"({"short_option_letter": "r"})", {"rm", "--recursive", "x"}, false},
      {R"({"option_letter": "f"})", {"git", "push", "--force"}, true},
      {R"({"args_start": ["run test"]})", {"npm", "run", "test", "--", "-u"}, true},
      {R"({"args_contain": ["db:drop"]})", {"rails", "DB:DROP"}, true},
      {R"({"command_contains_exact": [" -E"]})", {"grep", "-E", "x"}, true},
      {R"({"command_contains_exact": [" -E"]})", {"grep", "-e", "x"}, false},
      {R"({"program_word_contains": ["@latest"]})", {"create-app@latest"}, true},
      {R"({"word_contains": ["secret"]})", {"cat", "My-SECRET.txt"}, true},
  };
  // `back()` needs a word to print, so each row lists at least the program.
  for (const auto& c : cases) EXPECT_EQ(holds(c.when, c.argv), c.want) << c.when << " / " << c.argv.back();
}

TEST(MatcherMatches, OptionMinimumReadsTheNumberInItsThreeForms) {
  // The minimum is inclusive: 8 passes and 7 does not.
  const char* when = R"({"option_min": {"option": ["-l", "--level"], "min": 8}})";
  // The number may be the next word, follow `=`, or be joined to a short option: `-l9` is read,
  // `--level9` is not. A leading plus is allowed, but needs digits after it. The twenty-digit
  // value is too large for a 64-bit integer and counts as no match rather than wrapping round.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"zip", "-l", "8"}, true},     {{"zip", "-l=9"}, true},       {{"zip", "-l9"}, true},
      {{"zip", "--level=10"}, true},  {{"zip", "+l", "9"}, false},   {{"zip", "-l", "7"}, false},
      {{"zip", "-l", "-9"}, false},   {{"zip", "-l", "x"}, false},   {{"zip", "--level9"}, false},
      {{"zip", "-l", "+12"}, true},   {{"zip", "-l", "+"}, false},   {{"zip", "-l", "99999999999999999999"}, false},
      {{"zip", "-l"}, false},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(holds(when, argv), want) << argv.back();
}

TEST(MatcherMatches, OperandsSkipTrimAndPosition) {
  // Both trims repeat until nothing is left to remove: `././dist//` loses two `./` and two slashes
  // and becomes `dist`. The option `-rf` is not an operand, so `all` does not see it.
  EXPECT_TRUE(holds(R"({"operands": {"trim_start": "./", "trim_end": "/", "all": [{"equals": ["dist"]}]}})",
                    {"rm", "-rf", "././dist//"}));
  // The value after a listed option is not an operand, whatever its ASCII case.
  EXPECT_TRUE(holds(R"({"operands": {"skip": ["-C"], "count": 1}})", {"git", "-c", "dir", "status"}));
  // A listed option at the end has no value to skip, and the count is simply 0.
  EXPECT_TRUE(holds(R"({"operands": {"skip": ["-n"], "count": 0}})", {"tool", "-n"}));
  EXPECT_TRUE(holds(R"({"operands": {"all": [{"temp_path": true}]}})", {"rm", "/tmp/x", "/private/var/folders/ab/c"}));
  // The temporary directory itself does not qualify, with or without the slash; only a path below
  // it does.
  EXPECT_FALSE(holds(R"({"operands": {"all": [{"temp_path": true}]}})", {"rm", "/tmp/"}));
  EXPECT_FALSE(holds(R"({"operands": {"all": [{"temp_path": true}]}})", {"rm", "/tmp"}));
  // With no operands `all` is false, not vacuously true, unless `allow_none` is set as in the next
  // check.
  EXPECT_FALSE(holds(R"({"operands": {"all": [{"temp_path": true}]}})", {"rm", "-rf"}));
  EXPECT_TRUE(holds(R"({"operands": {"all": [{"temp_path": true}], "allow_none": true}})", {"rm", "-rf"}));
  // Indexes start at 0, so `a` is 0 and `b` is 1. Index 2 does not exist, and a missing operand
  // fails even a `not_in` test.
  EXPECT_FALSE(holds(R"({"operands": {"at": {"index": 2, "not_in": ["x"]}}})", {"cp", "a", "b"}));
  EXPECT_TRUE(holds(R"({"operands": {"at": {"index": 1, "starts": ["/etc"]}}})", {"cp", "a", "/etc/hosts"}));
  EXPECT_TRUE(holds(R"({"operands": {"any": [{"only_chars": "0123456789", "max_len": 3}]}})", {"kill", "-9", "123"}));
  // `1234` has only digits but is four long, over the limit of 3.
  EXPECT_FALSE(holds(R"({"operands": {"any": [{"only_chars": "0123456789", "max_len": 3}]}})", {"kill", "1234"}));
  EXPECT_TRUE(holds(R"({"operands": {"as_written": true, "any": [{"starts": ["/Users/"]}]}})", {"rm", "/Users/me"}));
  // By default the operand is compared as `/users/me`, which cannot start with an uppercase
  // `/Users/`.
  EXPECT_FALSE(holds(R"({"operands": {"any": [{"starts": ["/Users/"]}]}})", {"rm", "/Users/me"}));
}

TEST(MatcherMatches, EnvironmentSettingsAndWildcards) {
  struct Case {
    const char* when;
    std::vector<std::string> settings;
    bool want;
  };
  // Without `value`, a setting must be present and not switched off: `0`, `false` and blanks count
  // as off. With `value`, the setting is read as a comma-separated list, so `net,tls` contains
  // `tls`. The star works on both sides: a setting of `*` covers `follow-redirects`, and a wanted
  // `express*` covers `express:router`. An entry with a leading minus does not match, even when
  // the condition spells it the same way.
  const std::vector<Case> cases = {
      {R"({"env": {"name": ["git_trace"]}})", {"git_trace=1"}, true},
      {R"({"env": {"name": ["git_trace"]}})", {"git_trace=0"}, false},
      {R"({"env": {"name": ["git_trace"]}})", {"git_trace=false"}, false},
      {R"({"env": {"name": ["git_trace"]}})", {"git_trace=   "}, false},
      {R"({"env": {"name": ["git_trace"]}})", {}, false},
      {R"({"env": {"name": ["git_trace2*"]}})", {"git_trace2_event=/tmp/x"}, true},
      {R"({"env": {"name": ["node_debug"], "value": ["tls"]}})", {"node_debug=net,tls"}, true},
      {R"({"env": {"name": ["node_debug"], "value": ["tls"]}})", {"node_debug=net, http"}, false},
      {R"({"env": {"name": ["debug"], "value": ["follow-redirects"]}})", {"debug=*"}, true},
      {R"({"env": {"name": ["debug"], "value": ["express*"]}})", {"debug=express:router"}, true},
      {R"({"env": {"name": ["debug"], "value": ["-x"]}})", {"debug=-x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.when, {"tool"}, c.settings), c.want) << c.when;
}

TEST(MatcherMatches, SegmentPiecesEndWithAnEntry) {
  // Replaces the segment text before the first `matches` call on this view, so nothing derived
  // from the old text can be reused. The argv stays `ls`, and only the segment varies.
  auto segment_holds = [](std::string segment) {
    View v({"ls"});
    v.command.segment_text = std::move(segment);
    return cond(R"({"segment_word_ends": [".claude"]})").matches(v.command);
  };
  // A trailing slash is ignored, and the next two checks show that `=` and quotes also bound a
  // piece. In `~/.claude/settings.json` the entry is in the middle of the path, so it does not
  // count.
  EXPECT_TRUE(segment_holds("ls ~/.claude/"));
  EXPECT_TRUE(segment_holds("dir=~/.claude ls"));
  EXPECT_TRUE(segment_holds("cat \"~/.claude\""));
  EXPECT_TRUE(segment_holds("ls\u00a0~/.claude"));  // no-break space is white space
  EXPECT_FALSE(segment_holds("cat ~/.claude/settings.json"));
  EXPECT_FALSE(segment_holds(""));
}

TEST(MatcherMatches, ACopiedViewIsJudgedOnItsOwnWords) {
  // What a condition derives from a view is kept with that view; a copy starts afresh.
  const Matcher writes = cond(R"({"sql": "writes"})");
  const View deleting({"psql", "-c", "DELETE FROM users"});
  const View reading({"psql", "-c", "SELECT 1"});
  // This evaluation has to come before the copy, so that the original already holds a derived
  // answer that a faulty copy could carry along.
  EXPECT_TRUE(writes.matches(deleting.command));
  Command copy = deleting.command;
  // Only `effective_argv` changes; the copy's other texts still say DELETE. The false result
  // therefore shows that the statement is read again from these words.
  copy.effective_argv = reading.command.effective_argv;
  EXPECT_FALSE(writes.matches(copy));
  // Judging the copy must not disturb the answer kept with the original.
  EXPECT_TRUE(writes.matches(deleting.command));
}

}  // namespace
}  // namespace tovrel::broker::packs
