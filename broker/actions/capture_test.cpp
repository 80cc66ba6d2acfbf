// Capture commands: the known-command table, the checks before a run, a real run of a
// program, extraction and the form shown to the owner.
#include "broker/actions/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::capture {
namespace {

namespace fs = std::filesystem;
namespace wire = agent::wire;
using namespace std::chrono_literals;

// Copies the literals into owned strings, the type that the capture functions under test take for
// a command.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// The first known row that the command fits, as its table position from 1; 0 for none.
int row_of(const std::vector<std::string>& command) {
  // Reads command[0] without a check, so a caller must pass at least one word.
  const auto& rows = known_commands();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& names = rows[i].names;
    if (std::find(names.begin(), names.end(), command[0]) != names.end() &&
        rows[i].matches(std::span(command).subspan(1))) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

TEST(KnownCommands, FlagsAndPositionalsDecideTheRow) {
  struct Case {
    std::vector<std::string> command;
    int row;
  };
  // The row numbers follow the order of the table, so a row inserted above another shifts the
  // expected values below it. The --hostname cases show that a missing value, an empty one after
  // "=" and one that starts with a dash all leave the command without a row.
  const std::vector<Case> cases = {
      {words({"gh", "auth", "token", "--hostname", "ghe"}), 1},
      {words({"gh", "auth", "token", "--hostname"}), 0},
      {words({"gh", "auth", "token", "--hostname="}), 0},
      {words({"gh", "auth", "token", "--hostname", "-x"}), 0},
      {words({"gh", "auth", "token", "--verbose"}), 0},
      {words({"op", "read", "op://vault/item", "-n"}), 2},
      {words({"op", "read", "op://"}), 0},
      {words({"doppler", "secrets", "get", "API"}), 0},
      {words({"doppler", "secrets", "get", "API", "--plain"}), 12},
      {words({"vault", "kv", "get", "-field=password", "secret/app"}), 13},
      {words({"flyctl", "auth", "token"}), 10},
  };
  for (const Case& c : cases) EXPECT_EQ(row_of(c.command), c.row) << shown(c.command);
}

// Gives each test a fresh home and work folder. home_ must stay above protected_, because members
// are initialized in declaration order and protected_ is built from the home path.
class Commands : public ::testing::Test {
 protected:
  tovrel::testing::TempHome home_;
  tovrel::testing::TempDir work_;
  agent_items::Protected protected_ = agent_items::build_protected(home_.path() / "vault.db");

  std::string refusal(const std::vector<std::string>& command, std::optional<fs::path> cwd) {
    auto checked = check_command(cwd, command, protected_);
    // An accepted command gives an empty string, so an expected "" means that the check let the
    // command through.
    return checked ? std::string() : checked.error().error->message;
  }
};

TEST_F(Commands, RefusedBeforeAnythingRuns) {
  const std::string keychain = "--token=@~/.local/share/keyrings/login.keyring";
  EXPECT_EQ(refusal(words({"gh"}), std::nullopt), "A capture command needs the cwd: the absolute folder where it runs.");
  EXPECT_EQ(refusal(words({"gh"}), home_.path() / ".local" / "share" / "tovrel"),
            "The cwd is a folder of Tovrel. Tovrel does not run a capture there.");
  // 65 words is one above the limit of 64.
  EXPECT_EQ(refusal(std::vector<std::string>(65, "x"), work_.path()), "The command must have 1 to 64 arguments.");
  EXPECT_EQ(refusal(words({"-gh"}), work_.path()),
            "A command argument is empty, too long, or has a NUL byte, or the program name starts with -.");
  // The program is given by its full path, yet the message names only "security": the folder part
  // does not hide a refused program.
  EXPECT_EQ(refusal(words({"/usr/bin/security", "find-generic-password"}), work_.path()),
            "\"security\" reads the Keychain, so Tovrel never captures its output.");
  // The path sits behind "--token=@" in the middle of an argument and starts with "~", and it is
  // still found.
  EXPECT_TRUE(refusal({"curl", keychain}, work_.path()).starts_with("The command names a path of Tovrel"));
  // Only vault.db was handed to build_protected, but its -wal neighbour is refused too.
  EXPECT_TRUE(refusal({"cat", (home_.path() / "vault.db-wal").string()}, work_.path()).starts_with("The command names"));
  // The same folder text inside a web address is accepted, so the check cannot be a plain search
  // for that text.
  EXPECT_EQ(refusal(words({"curl", "https://example.test/~/.local/share/keyrings"}), work_.path()), "");
}

TEST_F(Commands, RunsAProgramAndReportsHowItEnded) {
  const fs::path script = work_ / "emit.sh";
  // The temporary stream closes at the end of this statement, before the script is run. A script
  // still open for writing could fail to start.
  std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = fail ]; then exit 3; fi\nprintf '\\n  token-abc  \\n'\n";
  ::chmod(script.c_str(), 0700);
  auto program = find_program(std::vector<std::string>{"./emit.sh"}, work_.path(), std::nullopt);
  ASSERT_TRUE(program.has_value());
  EXPECT_FALSE(program->known);

  // The script prints an empty line and spaces around the token, and the expected value has
  // neither, so the run trims its output.
  auto ok = run_capture(10s, *program, std::vector<std::string>{"./emit.sh"}, work_.path());
  ASSERT_TRUE(ok.has_value()) << ok.error().error->message;
  EXPECT_EQ(ok->view(), "token-abc");
  // The program found for the first command is used again with another argument, which makes the
  // script exit with 3.
  auto failed = run_capture(10s, *program, std::vector<std::string>{"./emit.sh", "fail"}, work_.path());
  EXPECT_EQ(failed.error().error->message, "The command ended with exit code 3. Nothing was saved.");

  // A missing program is reported by the lookup itself, before any run.
  EXPECT_EQ(find_program(std::vector<std::string>{"no-such-program-x"}, work_.path(), std::nullopt).error().error->code,
            "start_failed");
}

TEST(Extract, PicksLinesLabelsAndJsonPaths) {
  struct Case {
    std::string text;
    std::optional<wire::Extract> how;
    std::string value;  // or the refusal's message
  };
  const std::vector<Case> cases = {
      {"a\nb", wire::ExtractLine{2}, "b"},
      {"a\nb", wire::ExtractLine{3}, "The output has fewer than 3 lines."},
      {"x\nToken:  abc  \n", wire::ExtractAfter{"Token:"}, "abc"},
      {"Token:", wire::ExtractAfter{"Token:"}, "The extracted part of the output is empty. Nothing was saved."},
      {R"({"items":[{"key":"k1"}]})", wire::ExtractJson{"items.0.key"}, "k1"},
      {R"({"items":[{"key":"k1"}]})", wire::ExtractJson{"items.+0.key"}, "k1"},
      {R"({"items":{"0":{"key":"k1"}}})", wire::ExtractJson{"items.0.key"}, "k1"},
      {R"({"items":{"key":"k1"}})", wire::ExtractJson{"items.0.key"}, "The JSON output has no path \"items.0.key\"."},
      {R"({"n":12.5})", wire::ExtractJson{"n"}, "12.5"},
      {R"({"n":true})", wire::ExtractJson{"n"}, "The JSON path \"n\" leads to no text or number."},
      {"not json", wire::ExtractJson{"n"}, "The output is not JSON."},
  };
  for (const Case& c : cases) {
    auto got = extract(SecretText(c.text), c.how);
    EXPECT_EQ(got ? std::string(got->view()) : got.error().error->message, c.value) << c.text;
  }
}

TEST(Shown, QuotesWhatAShellWouldReadOtherwise) {
  // A quote inside a quoted word closes the quotes, adds an escaped quote and opens them again.
  // The empty word needs '' or it would vanish from the line.
  EXPECT_EQ(shown(words({"gh", "it's here", "", "plain"})), "gh 'it'\\''s here' '' plain");
}

TEST(IntoText, RefusesBytesThatAreNotUtf8AndWipesThem) {
  // The byte 0xff never occurs in UTF-8, so the middle byte makes the whole input invalid.
  std::vector<std::uint8_t> bytes = {'a', 0xff, 'b'};
  EXPECT_EQ(into_text(bytes).error(), "The output is not UTF-8 text.");
  // The caller's own buffer keeps its length of 3 and holds only zeros after the refusal.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace tovrel::broker::capture
