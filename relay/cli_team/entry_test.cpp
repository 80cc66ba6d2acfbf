/*
 * Checks what one invocation prints and returns, in plain and JSON mode, by running main_as with
 * both output streams captured and comparing them byte for byte. The Output tests call the output
 * functions directly, to check the envelope's form, the masking of held secrets and the ban on
 * one-time secrets in JSON mode. Output state outlives a single call, so these tests reset it
 * before use.
 */
#include "relay/cli_team/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/cli_team/output.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"

namespace tovrel_relay::cli {
namespace {

using testing::StdCapture;

struct Printed {
  std::int32_t code;
  std::string out;
  std::string err;
};

// The capture must exist before main_as runs, or the first lines would escape it. The Subcommand
// style is why error lines here begin with "tovrel team".
Printed run(std::vector<std::string> words) {
  StdCapture capture;
  const std::int32_t code = main_as(Program::Subcommand, words);
  return {code, capture.out(), capture.err()};
}

TEST(Entry, PlainAndJsonModesEndAsTheirOneLine) {
  // Only plain mode prints this hint; the JSON cases below expect an empty stderr for the same
  // kinds of error.
  const std::string hint = "Run `tovrel team help` for the commands.\n";
  // The newline is a separate ordinary literal because a raw string would hold a backslash and an
  // n instead.
  const std::string refused_secret =
      R"({"error":{"code":"usage","message":"This command issues a one-time secret and cannot use --json. Run it )"
      R"(without --json and save stdout privately.","retry_after":null,"retryable":false,"status":null},)"
      R"("exit_code":2,"ok":false})"
      "\n";
  const std::string refused_stream =
      R"({"error":{"code":"usage","message":"--json wraps finite commands. MCP and foreground host use their own )"
      R"(streaming protocols.","retry_after":null,"retryable":false,"status":null},"exit_code":2,"ok":false})"
      "\n";
  struct Case {
    std::vector<std::string> words;
    std::int32_t code;
    std::string out;
    std::string err;
  };
  // Each row gives the words, the exit code, then stdout and stderr. In the JSON run of "version"
  // the readable line moves to stderr, which leaves the envelope as the only line on stdout.
  const Case cases[] = {
      {{}, 2, "", "tovrel team: No command.\n" + hint},
      {{"--json"},
       2,
       R"({"error":{"code":"usage","message":"No command.","retry_after":null,"retryable":false,"status":null},)"
       R"("exit_code":2,"ok":false})"
       "\n",
       ""},
      {{"--json", "version", "--json"},
       2,
       R"({"error":{"code":"usage","message":"Option --json is given twice.","retry_after":null,"retryable":false,)"
       R"("status":null},"exit_code":2,"ok":false})"
       "\n",
       ""},
      {{"version"}, 0, "tovrel-team 0.5.20\n", ""},
      {{"version", "--json"},
       0,
       R"({"exit_code":0,"ok":true,"result":{"version":"0.5.20"}})"
       "\n",
       "tovrel-team 0.5.20\n"},
      {{"--json", "invite"}, 2, refused_secret, ""},
      {{"agent", "create", "bot", "--json"}, 2, refused_secret, ""},
      {{"--team", "t_aaaaaaaaaa", "device", "add", "--json"}, 2, refused_secret, ""},
      {{"mcp", "--json"}, 2, refused_stream, ""},
      {{"host", "--dialog", "--json"}, 2, refused_stream, ""},
      // A parse error wins over the refusal.
      {{"invite", "--role", "x", "--json"},
       2,
       R"({"error":{"code":"usage","message":"Role must be member, manager, or owner, not `x`.","retry_after":null,)"
       R"("retryable":false,"status":null},"exit_code":2,"ok":false})"
       "\n",
       ""},
      // "--name" followed by "--json" loses its value: the switch is always taken out.
      {{"create", "--relay", "r", "--team", "T", "--name", "--json"},
       2,
       R"({"error":{"code":"usage","message":"Option --name needs a value.","retry_after":null,"retryable":false,)"
       R"("status":null},"exit_code":2,"ok":false})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    const Printed printed = run(c.words);
    // The expected output is added to the message to show which row failed.
    EXPECT_EQ(printed.code, c.code) << c.out;
    EXPECT_EQ(printed.out, c.out);
    EXPECT_EQ(printed.err, c.err);
  }
}

TEST(Entry, AJsonSwitchAfterTheChildDelimiterBelongsToTheChild) {
  // Without JSON mode the run's usage error is a plain line with the hint.
  const Printed printed = run({"run", "--purpose", "p", "--", "--json"});
  EXPECT_EQ(printed.code, 2);
  // An empty stdout proves that JSON mode stayed off, since an envelope would have appeared there.
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "tovrel team: Option --items is required.\nRun `tovrel team help` for the commands.\n");
}

// The envelope masks the secrets the invocation holds, as their exact values; a text that
// only has a token's look (an agent's command) is printed as it is, as the plain mode does.
TEST(Output, TheEnvelopeIsSortedRedactedAndCarriesTheLastResult) {
  // Both strings have the same form and differ only in the last 64 characters, but only the first
  // is held as a secret. This shows that masking goes by value and not by pattern.
  const std::string token = "tovrel_mbr_t_abcdefgh23_" + std::string(64, 'a');
  const std::string lookalike = "tovrel_mbr_t_abcdefgh23_" + std::string(64, 'b');
  output::reset(true);
  output::hold_secret(tovrel::SecretText(token));
  // Holding an empty secret must change nothing: the expected envelope has marks only where the
  // token stood.
  output::hold_secret(tovrel::SecretText(std::string_view()));
  ASSERT_TRUE(output::result(tovrel::json::Json{{"first", 1}}));
  // The second result replaces the first, so "first" is absent from the envelope. Its keys are
  // given as z, a, m and come out as a, m, z. The two tokens side by side must give two marks, and
  // the one inside the array is masked as well.
  ASSERT_TRUE(output::result(
      tovrel::json::Json{{"z", "key " + token + token}, {"a", {token, 2}}, {"m", ": /p/" + lookalike + "/x"}}));
  EXPECT_EQ(output::success_envelope(0, output::take()),
            R"({"exit_code":0,"ok":true,"result":{"a":["[tovrel:token]",2],"m":": /p/)" + lookalike +
                R"(/x","z":"key [tovrel:token][tovrel:token]"}})"
                "\n");
  output::reset(true);  // a new invocation holds nothing of the last
  // The same token is printed in full now, as reset has dropped the secrets held before.
  ASSERT_TRUE(output::result(tovrel::json::Json{{"z", token}}));
  EXPECT_EQ(output::success_envelope(0, output::take()), R"({"exit_code":0,"ok":true,"result":{"z":")" + token + "\"}}\n");
  // Without a result the envelope still has an empty object, and exit code 5 goes together with
  // "ok":true, since a command can succeed with a nonzero code.
  EXPECT_EQ(output::success_envelope(5, std::nullopt), R"({"exit_code":5,"ok":true,"result":{}})"
                                                       "\n");
  // A failure with every field filled: status 429, retryable and a delay of 30 appear as JSON
  // values and not as null, and kExitRelay comes out as 4.
  CliError limited{"rate_limited", "relay: rate_limited: slow down", 429, true, 30, kExitRelay};
  EXPECT_EQ(output::failure_envelope(limited),
            R"({"error":{"code":"rate_limited","message":"relay: rate_limited: slow down","retry_after":30,)"
            R"("retryable":true,"status":429},"exit_code":4,"ok":false})"
            "\n");
}

// In JSON mode output::secret must return an error with exit code 2 and print nothing, while an
// ordinary line goes to stderr. In plain mode both texts reach stdout in the order of the calls.
TEST(Output, OneTimeSecretsAreNeverPrintedInJsonMode) {
  for (const bool json : {false, true}) {
    output::reset(json);
    StdCapture capture;
    auto printed = output::secret("tovrel_inv_code");
    output::line("note");
    const std::string out = capture.out();
    const std::string err = capture.err();
    if (json) {
      ASSERT_FALSE(printed);
      EXPECT_EQ(printed.error().message, "One-time secrets cannot be printed in --json mode.");
      EXPECT_EQ(printed.error().exit_code, 2);
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "note\n");
    } else {
      EXPECT_TRUE(printed);
      EXPECT_EQ(out, "tovrel_inv_code\nnote\n");
      EXPECT_EQ(err, "");
    }
  }
  // Puts plain mode back, so that code running later in this process does not inherit JSON mode
  // from the last round.
  output::reset(false);
}

}  // namespace
}  // namespace tovrel_relay::cli
