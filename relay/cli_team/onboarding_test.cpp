#include "relay/cli_team/onboarding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "relay/cli_team/relay_fixture.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::onboarding {
namespace {

// Ten characters follow `t_`; the refused case with `t_abcdefgh2` has nine and is no team id.
const std::string kTeam = "t_abcdefgh23";
// The accepted tail is 64 lowercase hex digits. Refused cases use 63, 65 or 64 uppercase ones, so
// length and case are each tested alone.
const std::string kHex(64, 'e');
const std::string kRelay = "http://127.0.0.1:8444";

// `text` on stdin for the scope (a file, as `< code-file` gives).
class Stdin {
 public:
  // The real stdin is duplicated before the body points descriptor 0 at the temporary file; later
  // there would be nothing left to restore.
  explicit Stdin(const std::string& text) : file_(std::tmpfile()), saved_(::dup(STDIN_FILENO)) {
    std::fputs(text.c_str(), file_);
    // Flushes the buffered text to the file and moves its offset to 0. The duplicated descriptor
    // shares that offset, so without this a reader would start at the end and see no input.
    std::rewind(file_);
    ::dup2(::fileno(file_), STDIN_FILENO);
  }
  // Descriptor 0 goes back to the saved stdin first; only then are the duplicate and the temporary
  // file, which is removed on close, let go.
  ~Stdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // A copy would close the same descriptor and stream twice.
  Stdin(const Stdin&) = delete;
  Stdin& operator=(const Stdin&) = delete;

 private:
  FILE* file_;
  int saved_;
};

// The replacement stdin lasts until the result is built. `link` picks the kind of code wanted:
// `tovrel_lnk_` when true, `tovrel_inv_` when false.
std::expected<Code, CliError> read_code(const std::string& text, bool link) {
  Stdin in(text);
  return code_input(kRelay, link);
}

TEST(JoinCodes, ACodeOrLinkIsCheckedBeforeAnyKeyIsMade) {
  const std::string invite = "tovrel_inv_" + kTeam + "_" + kHex;
  // Surrounding space, a newline and a doubled slash before `join` are tolerated; each form yields
  // the same bare code.
  for (const std::string& text : {invite + "\n", "  " + invite + " ", kRelay + "//join#" + invite}) {
    auto code = read_code(text, false);
    ASSERT_TRUE(code) << text << ": " << code.error().message;
    EXPECT_EQ(code->code.view(), invite);
    EXPECT_EQ(code->team.str(), kTeam);
  }
  EXPECT_TRUE(read_code("tovrel_lnk_" + kTeam + "_" + kHex, true));

  // Text and expected message. The empty message marks the one row that is read as a device link
  // code; it stands for the same wrong-kind message as the second row.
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

TEST(JoinCodes, ANodeLinkCarriesThePinOfItsCertificate) {
  const std::string invite = "tovrel_inv_" + kTeam + "_" + kHex;
  const auto pin = tovrel::net::pin::Pin(tovrel::net::pin::Pin::Digest{7, 7});
  auto code = read_code(kRelay + "/join#" + invite + "&pin=" + pin.text(), false);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->code.view(), invite);
  EXPECT_EQ(code->pin, pin);
  EXPECT_FALSE(read_code(kRelay + "/join#" + invite, false)->pin);

  const std::pair<std::string, std::string> refused[] = {
      {"&pin=" + pin.text() + "x", "The pin in the link is not valid."},
      {"&pin=", "The pin in the link is not valid."},
      {"&alt=node.example", "The link must have the form <relay URL>/join#<code>."},
  };
  // Each tail follows a link that is good by itself, so the tail alone causes the refusal. An
  // unknown parameter is a fault of the link's form, not of its pin.
  for (const auto& [tail, message] : refused) {
    auto bad = read_code(kRelay + "/join#" + invite + tail, false);
    ASSERT_FALSE(bad) << tail;
    EXPECT_EQ(bad.error().message, message);
  }
}

// Without --relay the link names the relay; a bare code has nothing to name it.
TEST(JoinCodes, ALinkAloneNamesItsRelayAndABareCodeNeedsOne) {
  const std::string invite = "tovrel_inv_" + kTeam + "_" + kHex;
  const auto pin = tovrel::net::pin::Pin(tovrel::net::pin::Pin::Digest{9, 9});
  const struct {
    std::string text;
    std::optional<std::string> origin;  // none: refused
  } cases[] = {
      {kRelay + "/join#" + invite + "&pin=" + pin.text() + "\n", kRelay},
      {kRelay + "//join#" + invite, kRelay},
      {invite, std::nullopt},
  };
  for (const auto& c : cases) {
    Stdin in(c.text);
    // No relay URL is passed, so `origin` must come from the link: kRelay + "//join#..." gives
    // kRelay, with neither slash kept.
    auto code = code_input(std::nullopt, false);
    if (!c.origin) {
      ASSERT_FALSE(code) << c.text;
      EXPECT_EQ(code.error().message, "A code without its link needs --relay URL.");
      EXPECT_EQ(code.error().exit_code, 2);
      continue;
    }
    ASSERT_TRUE(code) << c.text << ": " << code.error().message;
    EXPECT_EQ(code->origin, c.origin) << c.text;
    EXPECT_EQ(code->code.view(), invite);
  }
}

TEST(JoinCodes, ADeviceNameHasOneTo64BytesWithoutControls) {
  // Spaces are part of the name and are not trimmed, unlike those around a code.
  EXPECT_EQ(*device_name(std::string(" desk ")), " desk ");
  EXPECT_TRUE(device_name(std::nullopt));  // this computer's host name, or "device"
  // The values break the rules one by one: 0 bytes, 65 bytes, a tab, and the bytes C2 85, the
  // UTF-8 form of control character U+0085. A check for bytes below 0x20 would let the last one
  // through.
  for (const std::string& name : {std::string(), std::string(65, 'x'), std::string("a\tb"), std::string("a\xc2\x85")}) {
    auto refused = device_name(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "The device name must have 1 to 64 bytes and no control character.");
  }
}

TEST(Join, SafetyWordsOfAnotherTeamBlockTheRequestForGood) {
  tovrel::testing::TempDir dir;
  tovrel::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  tovrel::testing::ScopedEnv no_team("TOVREL_TEAM", std::nullopt);
  tovrel::testing::ScopedEnv no_url("TOVREL_RELAY_URL", std::nullopt);
  tovrel::testing::ScopedEnv no_edge("TOVREL_EDGE_SECRET", std::nullopt);
  tovrel::testing::ScopedEnv file_store("TOVREL_TEAM_KEY_STORE", "file");
  // The relay answers with this device's words (it cannot know them here, so any six will
  // do for the check) but for another team.
  testing::FakeRelay relay(std::map<std::string, std::string>{
      {"POST /v1/join", R"({"id":1,"team_id":"t_zzzzzzzzzz","team":"Ops","safety":"a b c d e f",)"
                        R"("expires_at":1,"by":"ada"})"}});
  const std::string invite = "tovrel_inv_" + kTeam + "_" + kHex;
  {
    Stdin in(invite);
    testing::StdCapture capture;
    auto joined = join({relay.origin(), "bob", "desk", false, false, std::nullopt, false});
    ASSERT_FALSE(joined);
    EXPECT_EQ(
        joined.error().message,
        "The relay safety words differ from this device's words. Stop and tell the person who gave you the code.");
  }
  std::ostringstream recovery;
  recovery << std::ifstream(dir.path() / "tovrel-team" / ("recovery-" + kTeam + ".json")).rdbuf();
  // `blocked` is written to disk, so the mismatch is on record after the call that found it has
  // ended.
  EXPECT_EQ(recovery.str(), R"({"name":"bob","device_name":"desk","link":false,"blocked":true})");
  auto saved = settings::saved_teams();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->teams.size(), 1u);
  EXPECT_EQ(saved->teams[0].second.team, kTeam);  // unnamed until the words match
  EXPECT_EQ(saved->teams[0].second.safety_verified, false);

  // Resuming is refused before stdin is read or the relay is asked again; a new join of the
  // same team from this folder is refused as well.
  auto resumed = join({std::nullopt, std::nullopt, std::nullopt, false, true, kTeam, false});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message, "The safety comparison failed. Stop and tell the person who gave you the code.");
  Stdin in(invite);
  auto again = join({relay.origin(), "bob", "desk", false, false, std::nullopt, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().message,
      "This machine already has a key or settings for that team. Use another XDG_CONFIG_HOME for another member.");
  // Three calls of `join`, one request: neither the resume nor the second join reached the relay.
  EXPECT_EQ(relay.lines(), std::vector<std::string>{"POST /v1/join"});
}

}  // namespace
}  // namespace tovrel_relay::cli::onboarding
