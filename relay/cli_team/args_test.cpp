/*
 * Pins down what the argument parser returns for a given command line. A table of wrong command
 * lines fixes the exact message, code and exit status of each refusal, and the other tests read
 * the fields of accepted commands back through `as`, `inner` and `team`. All of them go through
 * one small wrapper around `parse`, so team selection is part of what is tested. Nothing here
 * needs a relay, a file or an environment variable, and the tests share no state, so their order
 * does not matter.
 */
#include "relay/cli_team/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel_relay::cli::args {
namespace {

using Words = std::vector<std::string>;

// Taking a vector lets the tests write a plain braced list, which the parser's span parameter
// would not accept. The words are a temporary that ends with the calling statement. The results
// can still be read afterwards because a `Command` holds its texts as its own strings.
std::expected<Command, CliError> parsed(const Words& words) { return parse(words); }

// The texts are compared whole, so rewording a message in the parser means changing its row here
// too. Several rows have more than one thing wrong and so also fix which check comes first: `item
// add --name n` lacks three options, and the missing `--collection` is the one reported.
TEST(Arguments, EveryWrongArgumentIsAUsageErrorWithItsExactMessage) {
  // Each row pairs the words after the program name with the full message. Some rows mark the edge
  // of a range: `--limit 4294967296` is one more than a 32-bit unsigned number can hold and gets
  // the same message as text that is no number. Others separate like cases: `run` with no `--`
  // gets the usage line, while `run` with nothing after `--` is asked for the command.
  const std::pair<Words, std::string_view> cases[] = {
      {{}, "No command."},
      {{"Help"}, "Unknown command `Help`."},
      {{"-x"}, "Unknown command `-x`."},
      {{"members", "-x"}, "Unknown option -x."},
      {{"members", "--all"}, "Unknown option --all."},
      {{"members", "extra"}, "Usage: tovrel-team COMMAND [--json]"},
      {{"members", "--json=yes"}, "Option --json takes no value."},
      {{"members", "--"}, "Unexpected `--`. Only `run` takes a command after it."},
      {{"--team=", "members"}, "Option --team needs a team ID."},
      {{"--team", " ", "members"}, "Option --team needs a team ID."},
      {{"--team", "-t", "members"}, "Option --team needs a team ID."},
      {{"members", "--team"}, "Option --team needs a value."},
      {{"--team", "t_a", "members", "--team=t_b"}, "Option --team is given twice."},
      {{"--team", "t_a", "run", "--items", "1", "--purpose", "p", "--", "ls"},
       "Option --team selects a team for a member command."},
      {{"--team", "t_a", "join", "--relay", "https://r.example"}, "Option --team selects a team for a member command."},
      {{"--team", "t_a", "device", "link", "--relay", "https://r.example"},
       "Option --team selects a team for a member command."},
      {{"--team", "t_a", "help"}, "Option --team selects a team for a member command."},
      {{"--team", "t_a", "team", "list"}, "Option --team selects a team for a member command."},
      {{"invite", "--role", "manager", "--shared"}, "Option --shared needs role member."},
      {{"invite", "--grant", "1,2", "--grant", "2"}, "Option --grant has a repeated ID."},
      {{"invite", "--grant", "1,"}, "--grant entry must be a positive whole number, not ``."},
      {{"invite", "--role", "admin"}, "Role must be member, manager, or owner, not `admin`."},
      {{"invite", "--hours", "x"}, "hours must be a whole number, not `x`."},
      {{"run"},
       "Usage: tovrel-team run --items 1,2 --purpose TEXT [--request TEXT] [--ttl SECS] [--wait SECS] "
       "[--cwd DIR] -- CMD ARGS..."},
      {{"run", "--items", "1", "--purpose", "p"},
       "Usage: tovrel-team run --items 1,2 --purpose TEXT [--request TEXT] [--ttl SECS] [--wait SECS] "
       "[--cwd DIR] -- CMD ARGS..."},
      {{"run", "--items", "1", "--purpose", "p", "--"}, "Give the command after `--`."},
      {{"run", "--items", "1, 1", "--purpose", "p", "--", "ls"}, "--items has a repeated id."},
      {{"run", "--items", "1", "--purpose", "   ", "--", "ls"}, "--purpose must not be empty."},
      {{"run", "--purpose", "p", "--", "ls"}, "Option --items is required."},
      {{"item", "list", "--collection", "0"}, "--collection must be a positive whole number, not `0`."},
      {{"audit", "--limit", "-5"}, "limit must be a whole number, not `-5`."},
      {{"audit", "--limit", "4294967296"}, "limit must be a whole number, not `4294967296`."},
      {{"deny", "7", "more"}, "Usage: tovrel-team deny RUN_ID [--reason TEXT]"},
      {{"approve", "x"}, "RUN_ID must be a positive whole number, not `x`."},
      {{"confirm", "3", "--words", "one"}, "Option --words needs six safety words."},
      {{"confirm", "3", "--words", "one two"}, "Option --words needs six safety words."},
      {{"confirm", "3"}, "Option --words is required."},
      {{"confirm"}, "Usage: tovrel-team confirm ID --words \"W1 W2\""},
      {{"device", "confirm", "3"}, "Option --words is required."},
      {{"device", "confirm"}, "Usage: tovrel-team device confirm ID --words \"W1 W2\""},
      {{"device", "link", "--resume", "--relay", "https://r.example"},
       "Options --relay and --device cannot be used with --resume."},
      {{"device", "link"}, "Option --relay is required."},
      {{"join", "--resume", "--name", "ann"}, "Option --name cannot be used with --resume."},
      {{"join", "--relay", "a", "--relay", "b"}, "Option --relay is given twice."},
      {{"join", "--relay", "--name", "x"}, "Option --relay needs a value."},
      {{"join", "--no-wait=1", "--relay", "r"}, "Option --no-wait takes no value."},
      {{"host", "sideways"}, "Usage: tovrel-team host [--dialog] [--ask-all] [--auto-limit N]"},
      {{"host", "status", "now"}, "Usage: tovrel-team host status"},
      {{"host", "install", "--dialog"}, "Unknown option --dialog."},
      {{"member", "role", "4", "boss"}, "Role must be member, manager, or owner, not `boss`."},
      {{"member", "role", "4"}, "Usage: tovrel-team member role ID ROLE"},
      {{"member"}, "Usage: tovrel-team member revoke ID | member role ID ROLE"},
      {{"team"}, "Usage: tovrel-team team list | team use ID"},
      {{"team", "use", " "}, "Team ID must not be empty."},
      {{"item", "move"}, "Usage: tovrel-team item add|list|archive ..."},
      {{"collection"}, "Usage: tovrel-team collection create|list|policy ..."},
      {{"agent", "delete"}, "Usage: tovrel-team agent create|list|revoke ..."},
      {{"device", "wipe"},
       "Usage: tovrel-team device enroll|list|revoke|key-holder|add|link|pending|confirm|refuse ..."},
      {{"collection", "create", "ops", "--mode", "strict"}, "--mode must be ask or bouncer, not `strict`."},
      {{"collection", "policy", "x"}, "ID must be a positive whole number, not `x`."},
      {{"item", "add", "--collection", "1", "--name", "n", "--env", "E"}, "Option --environment is required."},
      {{"item", "add", "--name", "n"}, "Option --collection is required."},
      {{"grant", "--collection", "1"}, "Option --member is required."},
      {{"revoke", "--grant", "0"}, "--grant must be a positive whole number, not `0`."},
      {{"create", "--relay", "r", "--team", "T"}, "Option --name is required."},
      {{"leave", "now"}, "Usage: tovrel-team leave"},
      {{"leave", "--json=1"}, "Unknown option --json."},
      {{"mcp", "x"}, "Usage: tovrel-team mcp"},
      {{"init"}, "Option --relay is required."},
      {{"device", "add", "x"}, "Usage: tovrel-team device add"},
  };
  for (const auto& [words, message] : cases) {
    auto outcome = parsed(words);
    // An accepted command line ends the whole test here, because reading `error()` of a result
    // that holds a value is undefined. The first word is printed only if there is one, since the
    // first row has no words and `front()` on an empty vector is undefined too.
    ASSERT_FALSE(outcome) << (words.empty() ? "" : words.front()) << " " << message;
    // These are expectations, not assertions, so a wrong text in one row does not hide the rows
    // after it.
    EXPECT_EQ(outcome.error().message, message);
    EXPECT_EQ(outcome.error().code, "usage");
    // The code and the exit status are the same for every row: a script can tell a mistyped
    // command by status 2 without reading the message.
    EXPECT_EQ(outcome.error().exit_code, 2);
  }
}

// The team may stand before the command word, after it, or be joined to its option by `=`, and the
// result must be the same wrapper each time. The second loop covers commands that accept a team
// only in some forms: `join --resume` takes one, while the table above refuses it for `join
// --relay`.
TEST(Arguments, TheTeamOptionWrapsAMemberCommandWhereverItStands) {
  for (const Words& words :
       {Words{"--team", "t_x", "members"}, Words{"members", "--team", "t_x"}, Words{"members", "--team=t_x"}}) {
    auto command = parsed(words);
    ASSERT_TRUE(command) << command.error().message;
    // `team()` gives a null pointer for a command without the wrapper, so this must hold before
    // the next line reads through it.
    ASSERT_NE(command->team(), nullptr);
    EXPECT_EQ(*command->team(), "t_x");
    // The check goes through `inner()` because the outer command holds the wrapper as its kind.
    // Asking the outer command for `Members` directly would give null.
    EXPECT_NE(command->inner().as<Command::Members>(), nullptr);
  }
  // The resumed waits and the owner host take a team; the value stays as typed.
  for (const Words& words :
       {Words{"--team", " t_x", "join", "--resume"}, Words{"--team", " t_x", "device", "link", "--resume"},
        Words{"host", "--team", " t_x"}, Words{"host", "status", "--team", " t_x"}}) {
    auto command = parsed(words);
    ASSERT_TRUE(command) << words[2] << ": " << command.error().message;
    // The leading space must survive, although a team of nothing but spaces is refused in the
    // table above: blankness is checked, but the text is not trimmed.
    EXPECT_EQ(*command->team(), " t_x");
  }
  // `create` keeps its own --team as the new team's name.
  auto created = parsed({"create", "--relay", "https://r.example", "--team", "Ops", "--name", "Ann"});
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_NE(created->as<Command::Create>(), nullptr);
  EXPECT_EQ(created->as<Command::Create>()->team, "Ops");
  // A null team shows that the option was read once, as a field of `create`, and did not also wrap
  // the command.
  EXPECT_EQ(created->team(), nullptr);
}

TEST(Arguments, OptionsAreCheckedAndConvertedIntoTheirFields) {
  // `help` accepts whatever follows it, even an unknown option such as `--x`, which another
  // command would refuse.
  auto help = parsed({"help", "me", "--x"});
  ASSERT_TRUE(help);
  EXPECT_NE(help->as<Command::Help>(), nullptr);

  // Only the first `--` divides the line. The second one and the `--json` after it belong to the
  // child and must reach it untouched. The same line shows that a list may have a space after its
  // comma, that the items keep their typed order instead of being sorted, and that a number may
  // carry a plus sign: `+60` becomes 60.
  auto run = parsed({"run", "--items", "3, 1", "--purpose", "deploy", "--ttl", "+60", "--", "git", "--", "--json"});
  ASSERT_TRUE(run) << run.error().message;
  const RunArgs& r = run->as<Command::Run>()->run;
  EXPECT_EQ(r.items, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(r.ttl, 60u);
  EXPECT_EQ(r.command, (Words{"git", "--", "--json"}));

  // The double space after `apple` must not count as an empty seventh word, yet it stays in the
  // stored text.
  auto confirm = parsed({"confirm", "5", "--words", "apple  pear fig kiwi lime plum"});
  ASSERT_TRUE(confirm) << confirm.error().message;
  EXPECT_EQ(confirm->as<Command::Confirm>()->words, "apple  pear fig kiwi lime plum");
  EXPECT_EQ(confirm->as<Command::Confirm>()->id, 5u);

  // Lists from repeated `--grant` options are joined in typed order: `1, 2` and then `3` give 1,
  // 2, 3. An ID that comes back in a later list is refused, as the table above shows for `1,2`
  // followed by `2`.
  auto invite = parsed({"invite", "--grant", "1, 2", "--grant=3", "--shared", "--hours", "8", "--name", "-bot"});
  ASSERT_TRUE(invite) << invite.error().message;
  const auto& i = *invite->as<Command::Invite>();
  EXPECT_EQ(i.grants, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(i.shared);
  EXPECT_EQ(i.hours, 8u);
  EXPECT_EQ(i.name, "-bot");  // a single "-" begins a value
  EXPECT_EQ(i.role, api::Role::member);

  auto policy = parsed({"collection", "create", "ops", "--mode", "ask", "--allow-prefix", "git ", "--allow-prefix",
                        "ls", "--forbid", "rm", "--max-runs-per-hour", "4", "--rule-expires-at", "99"});
  ASSERT_TRUE(policy) << policy.error().message;
  const api::Policy p = policy->as<Command::CollectionCreate>()->policy.into_policy();
  EXPECT_EQ(p.mode, api::PolicyMode::ask);
  // The space at the end of `git ` must be kept, so a prefix is not trimmed on its way into the
  // policy.
  EXPECT_EQ(p.rule.allowed_prefixes, (Words{"git ", "ls"}));
  EXPECT_EQ(p.rule.forbidden_words, Words{"rm"});
  EXPECT_EQ(p.rule.max_runs_per_hour, 4u);
  EXPECT_EQ(p.rule.expires_at, 99u);
  EXPECT_EQ(p.rule.instruction, "");
  EXPECT_EQ(parsed({"collection", "create", "x"})->as<Command::CollectionCreate>()->policy.into_policy().mode,
            api::PolicyMode::bouncer);

  // Zero is a valid position for `--after`, unlike an ID. The field must then hold 0 and not be
  // empty, which would mean that the option was not given.
  auto audit = parsed({"audit", "--after", "0"});
  ASSERT_TRUE(audit) << audit.error().message;
  EXPECT_EQ(audit->as<Command::Audit>()->after, 0u);

  auto host = parsed({"host", "--dialog", "--auto-limit", "5"});
  ASSERT_TRUE(host) << host.error().message;
  EXPECT_TRUE(host->as<Command::Host>()->dialog);
  EXPECT_EQ(host->as<Command::Host>()->auto_limit, 5u);

  auto item = parsed({"item", "add", "--collection", "2", "--name", "db", "--env", "DB", "--environment", "prod",
                      "--host", "a.example", "--host", "a.example", "--allow-broad-host"});
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->as<Command::ItemAdd>()->item.hosts, (Words{"a.example", "a.example"}));
  EXPECT_TRUE(item->as<Command::ItemAdd>()->item.allow_broad_host);
}

TEST(Arguments, TheHelpTextIsTheListOfCommands) {
  // The size is in bytes and the count is of line breaks. Any edit to the help text, even of a
  // single space, has to update the size here, and a new line the count as well.
  EXPECT_EQ(kHelp.size(), 4654u);
  EXPECT_EQ(std::count(kHelp.begin(), kHelp.end(), '\n'), 79);
  EXPECT_TRUE(kHelp.starts_with("tovrel-team: the CLI of the Tovrel team relay\n\nSetup\n"));
}

}  // namespace
}  // namespace tovrel_relay::cli::args
