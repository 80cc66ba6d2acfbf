/*
 * Checks how join codes, join links and device names are accepted or refused, down to the exact
 * messages. `code_input` reads the process's stdin, so a helper swaps in a temporary file for the
 * length of one call; tests that share this process must not read stdin at the same time.
 */
#include "relay/cli/onboarding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tovrel_relay::cli::onboarding {
namespace {

const std::string kTeam = "t_abcdefgh23";
// The accepted codes end in 64 lower-case hex digits; the refused cases vary this length and case.
const std::string kHex(64, 'e');
const std::string kRelay = "http://127.0.0.1:8444";

// `code_input` with `text` on stdin (a file, as `< code-file` gives).
std::expected<Code, CliError> read_code(const std::string& text, bool link) {
  FILE* file = std::tmpfile();
  std::fputs(text.c_str(), file);
  // Also flushes the buffered text to the file and sets the offset to 0, which the duplicated
  // descriptor shares; without it `code_input` would start at the wrong place.
  std::rewind(file);
  // Keeps the real stdin open under another number, so it can be put back after the call.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(::fileno(file), STDIN_FILENO);
  auto code = code_input(kRelay, link);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::fclose(file);
  return code;
}

TEST(JoinCodes, ACodeOrLinkIsCheckedBeforeAnyKeyIsMade) {
  const std::string invite = "tovrel_inv_" + kTeam + "_" + kHex;
  // Blanks and a line feed around the code are dropped. The link has a doubled slash, as a relay
  // URL with a trailing slash would give, and still matches kRelay.
  for (const std::string& text : {invite + "\n", "  " + invite + " ", kRelay + "//join#" + invite}) {
    auto code = read_code(text, false);
    ASSERT_TRUE(code) << text << ": " << code.error().message;
    EXPECT_EQ(code->code.view(), invite);
    EXPECT_EQ(code->team.str(), kTeam);
  }
  // With `link` true the prefix must be "tovrel_lnk_"; the first two refused cases give each
  // prefix to the other command.
  EXPECT_TRUE(read_code("tovrel_lnk_" + kTeam + "_" + kHex, true));

  // Each pair is an input and its message. An empty message marks the one case read with `link`
  // true, whose expected text is filled in by the loop. The team id "t_abcdefgh2" is one character
  // shorter than kTeam, and the digit cases have 63, 65 and upper-case digits.
  const std::pair<std::string, std::string> refused[] = {
      {invite, ""},  // an invite given to `device link`
      {"tovrel_lnk_" + kTeam + "_" + kHex, "The code is not valid for this command."},
      {"short", "The code is not valid for this command."},
      {"https://relay.example/invite", "The link must have the form <relay URL>/join#<code>."},
      {"http://relay.example/join#" + invite,
       "Plain http:// is allowed only for 127.0.0.1 or localhost. Use https://."},
      {"http://127.0.0.1:9999/join#" + invite,
       "The link uses another relay URL. Check --relay before you use the code."},
      {"tovrel_inv_nounderscore", "The code has no team id."},
      {"tovrel_inv_t_abcdefgh2_" + kHex, "The code has no valid team id."},
      {"tovrel_inv_" + kTeam + "_" + std::string(63, 'e'), "The code is not valid."},
      {"tovrel_inv_" + kTeam + "_" + std::string(65, 'e'), "The code is not valid."},
      {"tovrel_inv_" + kTeam + "_" + std::string(64, 'E'), "The code is not valid."},
  };
  for (const auto& [text, message] : refused) {
    const bool link = message.empty();
    auto code = read_code(text, link);
    ASSERT_FALSE(code) << text;
    EXPECT_EQ(code.error().message, link ? "The code is not valid for this command." : message) << text;
    EXPECT_EQ(code.error().exit_code, 2);
  }
}

TEST(JoinCodes, ADeviceNameHasOneTo64BytesWithoutControls) {
  // Blanks around a name are kept, unlike those around a code.
  EXPECT_EQ(*device_name(std::string(" desk ")), " desk ");
  EXPECT_TRUE(device_name(std::nullopt));  // this computer's host name, or "device"
  // The cases are 0 bytes, 65 bytes, a tab, and U+0085, a control character that takes two bytes
  // in UTF-8.
  for (const std::string& name : {std::string(), std::string(65, 'x'), std::string("a\tb"), std::string("a\xc2\x85")}) {
    auto refused = device_name(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "The device name must have 1 to 64 bytes and no control character.");
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::onboarding
