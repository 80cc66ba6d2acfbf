/*
 * Runs parse on literal argument lists and checks the command, the secret sources or the error
 * sentence that comes out. No secret is read here: the tests look at where a value would come
 * from, or set the text themselves. One test goes through the whole wire command table and sends
 * each command through the wire writer and reader, so a new command is covered without a new case.
 * The last one checks the shell quoting of the session line.
 */
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace tovrel::cli {
namespace {

using wire::CommandName;

// A failed parse is reported with its message and gives a default Invocation, so the calling test
// carries on without touching an empty result. terminal stands for a terminal on standard input.
Invocation parsed(std::vector<std::string> args, bool terminal = true) {
  auto r = parse(args, terminal);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : Invocation{};
}

TEST(CommandLineArguments, OptionsFillTheCommandsFieldsByTheirTypes) {
  // "--copy" is a Bool followed by another option, so it must count as true without using up
  // "--json".
  auto code = parsed({"code", "--item", "GitHub", "--copy", "--json"});
  EXPECT_EQ(code.command.name(), CommandName::Code);
  EXPECT_EQ(code.command.text("item"), "GitHub");
  EXPECT_EQ(code.command.boolean("copy"), true);
  EXPECT_TRUE(code.json);

  // Covers the hyphen spelling of a command word and a Bool with its value written out.
  auto list = parsed({"item-list", "--query", "git", "--archived", "false"});
  EXPECT_EQ(list.command.name(), CommandName::ItemList);
  EXPECT_EQ(list.command.boolean("archived"), false);

  // Two uses of "--items" must add up to one list in the order given.
  auto grant = parsed({"grant_set", "--agent", "ci", "--items", "1", "--items", "2", "--mode", "bouncer"});
  ASSERT_NE(grant.command.texts("items"), nullptr);
  EXPECT_EQ(*grant.command.texts("items"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(grant.command.mode("mode"), wire::GrantMode::Bouncer);

  auto add = parsed({"item_add", "--name", "Deploy", "--kind", "api_key", "--service", "github"});
  const wire::ItemInput* item = add.command.item("item");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->name, "Deploy");
  EXPECT_EQ(item->kind, vault::CredentialKind::ApiKey);
  EXPECT_EQ(item->service, "github");
  EXPECT_TRUE(add.secrets.empty());  // an item's secret is read only when a source is named

  auto rule = parsed({"grant_rule", "--agent", "a", "--item", "b", "--allow", "git status", "--expires-hours", "4"});
  ASSERT_NE(rule.command.rule("rule"), nullptr);
  EXPECT_EQ(rule.command.rule("rule")->allow, (std::vector<std::string>{"git status"}));
  EXPECT_EQ(rule.command.rule("rule")->expires_hours, 4u);

  auto bind = parsed({"item_bind_variables", "--variables", "3=API_TOKEN"});
  ASSERT_NE(bind.command.variables("variables"), nullptr);
  EXPECT_EQ(bind.command.variables("variables")->front(), (wire::VariableInput{3, "API_TOKEN"}));

  // The expected path is built from the working directory; the file need not exist, as parse does
  // not open it.
  auto backup = parsed({"backup", "--path", "rel/copy.db"});
  EXPECT_EQ(backup.command.text("path"), (std::filesystem::current_path() / "rel/copy.db").string());
}

TEST(CommandLineArguments, SecretsNameTheirSourceAndRequiredOnesAreAskedFor) {
  // With no source named and a terminal present, both passphrases become prompts, in the order of
  // the command's fields.
  auto typed = parsed({"change_passphrase"});
  ASSERT_EQ(typed.secrets.size(), 2u);
  EXPECT_EQ(typed.secrets[0].from, SecretSource::From::Prompt);
  EXPECT_EQ(typed.secrets[0].prompt, "Current passphrase: ");
  EXPECT_EQ(typed.secrets[1].from, SecretSource::From::PromptTwice);
  EXPECT_EQ(typed.secrets[1].repeat_prompt, "Repeat new passphrase: ");

  // The same kind of default with piped input: the single secret comes from standard input.
  auto piped = parsed({"add"}, false);
  ASSERT_EQ(piped.secrets.size(), 1u);
  EXPECT_EQ(piped.secrets[0].from, SecretSource::From::Stdin);

  // Named sources keep the order of the options. Both belong to the item record, and new.txt is
  // only named here, not read.
  auto from_file = parsed({"item_edit", "--item", "7", "--secret-file", "new.txt", "--key-passphrase-prompt"});
  ASSERT_EQ(from_file.secrets.size(), 2u);
  EXPECT_TRUE(from_file.secrets[0].in_item);
  EXPECT_EQ(from_file.secrets[0].file, std::filesystem::current_path() / "new.txt");
  EXPECT_EQ(from_file.secrets[1].field, "key_passphrase");
}

TEST(CommandLineArguments, MistakesAreUsageErrorsThatSayWhat) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The sentences are compared in full. The two "--secret" cases look alike but take different
  // ways through the parser: for add it is a field of the command, for item_add a member of the
  // item. "-1" is taken as the value of "--run" and then refused as a number, and 4294967296 is
  // one more than a 32-bit field can hold.
  const std::vector<Case> cases = {
      {{"nope"}, "nope is not a Tovrel command."},
      {{"add", "--secret", "ghp_x"},
       "Tovrel does not take secret values as arguments. Use --secret-file PATH, --secret-stdin or --secret-prompt."},
      {{"item_add", "--secret", "x"},
       "Tovrel does not take secret values as arguments. Use --secret-file PATH, --secret-stdin or --secret-prompt."},
      {{"status", "--item", "x"}, "The command status has no option --item."},
      {{"item_show"}, "The command item_show needs --item."},
      {{"item_show", "--item"}, "--item needs a value."},
      {{"run_deny", "--run", "-1"}, "--run needs a whole number from 0 to 18446744073709551615."},
      {{"agent_add_remote", "--name", "x", "--days", "4294967296"}, "--days needs a whole number from 0 to 4294967295."},
      {{"grant_set", "--agent", "a", "--items", "1", "--mode", "always"}, "--mode is ask or bouncer."},
      {{"status", "extra"}, "extra is not an option; options begin with --."},
      {{"change_passphrase", "--current-stdin", "--new-stdin"}, "Only one secret can come from standard input."},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args, true);
    // Has to be an ASSERT, since the error may only be read when parse has failed.
    ASSERT_FALSE(r) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().code, "usage");
    EXPECT_EQ(r.error().message, c.message) << testing::PrintToString(c.args);
  }
}

TEST(CommandLineArguments, EveryWireCommandCanBeWrittenFromItsOptionsAndReadsBack) {
  // Relies on the CommandName values running from 0 to kCommandCount - 1 without gaps.
  for (std::size_t i = 0; i < wire::kCommandCount; ++i) {
    const auto name = static_cast<CommandName>(i);
    std::vector<std::string> args{std::string(wire::command_text(name))};
    for (const wire::FieldSpec& spec : wire::command_fields(name)) {
      if (spec.presence != wire::Presence::Required) continue;
      // Uses the field key as it is, underscores included, which the parser accepts as well as
      // hyphens.
      const std::string option = "--" + std::string(spec.key);
      switch (spec.type) {
        case wire::FieldType::Text: args.insert(args.end(), {option, "/x"}); break;
        // Also shows that a required Bool set to false counts as given.
        case wire::FieldType::Bool: args.insert(args.end(), {option, "false"}); break;
        case wire::FieldType::U32:
        case wire::FieldType::U64: args.insert(args.end(), {option, "1"}); break;
        case wire::FieldType::Texts: args.insert(args.end(), {option, "a"}); break;
        case wire::FieldType::Mode: args.insert(args.end(), {option, "ask"}); break;
        case wire::FieldType::Variables: args.insert(args.end(), {option, "1=A"}); break;
        default: break;  // records are made of their own options; secrets are asked for
      }
    }
    auto invocation = parse(args, true);
    ASSERT_TRUE(invocation) << args[0] << ": " << invocation.error().message;
    // No source was named, so only defaults can appear here, and a file is never one of them. The
    // text is set directly in place of read_secrets, which would prompt at the terminal.
    for (const auto& source : invocation->secrets) {
      EXPECT_NE(source.from, SecretSource::From::File) << args[0];
      (void)invocation->command.set(source.field, SecretText("typed"));
    }
    // Reading the written line back proves that the parsed fields form a request the wire format
    // accepts; only the command's name is compared.
    wire::Request request;
    request.command = std::move(invocation->command);
    auto line = wire::write_request(request);
    auto back = wire::read_request(line.view());
    ASSERT_TRUE(back) << args[0] << ": " << back.error().detail << " in " << line.view();
    EXPECT_EQ(back->command.name(), name);
  }
}

TEST(CommandLineArguments, TheSessionLineQuotesTheTokenForTheShell) {
  EXPECT_EQ(session_export_line("tovrel_cli_abc").view(), "export TOVREL_SESSION='tovrel_cli_abc'");
  // Nothing can be escaped inside single quotes in a shell, so a quote in the token closes the
  // string, adds an escaped quote and opens a new string. The semicolon and tilde stay inside
  // quotes and are plain text.
  EXPECT_EQ(session_export_line("a'b; rm -rf ~").view(), "export TOVREL_SESSION='a'\\''b; rm -rf ~'");
}

}  // namespace
}  // namespace tovrel::cli
