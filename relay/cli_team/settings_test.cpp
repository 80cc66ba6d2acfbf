/*
 * Exercises the team settings functions against a real file in a temporary directory, steering
 * them through environment variables and comparing exact results, stored text and error messages.
 * Each file or merge test starts with its own folder fixture, which points the settings directory
 * at the temporary one and clears the team variables. State then passes between calls through the
 * settings file on disk, so within a test the order of saves, removals and direct writes decides
 * what later steps see. URL checks need no folder, and the directory lookup test sets HOME and
 * XDG_CONFIG_HOME itself.
 */
#include "relay/cli_team/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "relay/cli_team/std_capture_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::settings {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;

// The three ids ascend in text order, which the tests rely on for the order of saved teams and for
// which team becomes current after a removal.
const std::string kTeamA = "t_aaaaaaaaaa";
const std::string kTeamB = "t_bbbbbbbbbb";
const std::string kTeamC = "t_cccccccccc";
// Parentheses matter here: they give 64 copies of 'a', while braces would build a two-character
// string from the values 64 and 'a'.
const std::string kHex(64, 'a');

// A private settings folder with none of the team variables set.
struct Folder {
  // Must stay the first member: members are initialised in declaration order, and the next one
  // reads this directory's path. It is also destroyed last, after the variable that points into
  // it.
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  ScopedEnv url{"TOVREL_RELAY_URL", std::nullopt};
  ScopedEnv team{"TOVREL_TEAM", std::nullopt};
  ScopedEnv token{"TOVREL_TEAM_TOKEN", std::nullopt};
  ScopedEnv agent{"TOVREL_TOKEN", std::nullopt};
  ScopedEnv edge{"TOVREL_EDGE_SECRET", std::nullopt};
  ScopedEnv pin{"TOVREL_RELAY_PIN", std::nullopt};

  fs::path folder() const { return dir.path() / "tovrel-team"; }
  fs::path file() const { return folder() / "settings.json"; }
  // Bypasses the code under test, so malformed and old-layout text can be put in place. The stream
  // is a temporary that closes at the end of its statement, so the text is on file before the mode
  // is set. The default mode is 0600; a wider one is passed to provoke the warning.
  void write(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
    fs::create_directories(folder());
    std::ofstream(file()) << text;
    fs::permissions(file(), mode);
  }
  // Returns the raw text, so tests can check key order, spacing and nulls that a parsed result
  // would hide.
  std::string read() const {
    std::ostringstream out;
    out << std::ifstream(file()).rdbuf();
    return out.str();
  }
};

// Fills the aggregate by position, so a field added or moved among the first six of TeamSettings
// changes what these values mean. The pin is left to its default of none.
TeamSettings entry(std::string relay, std::optional<std::uint64_t> device = std::nullopt) {
  return TeamSettings{std::move(relay), "Ops", "Ann", device, std::nullopt, std::nullopt};
}

TEST(RelayUrl, OnlyHttpsOrLoopbackHttpOriginsPass) {
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"  https://relay.example//  ", "https://relay.example"},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://localhost:80/", "http://localhost:80"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://Relay.Example:443", "https://Relay.Example:443"},
  };
  for (const auto& [text, want] : accepted) {
    auto url = normalize_url(text);
    ASSERT_TRUE(url) << text << ": " << url.error().message;
    EXPECT_EQ(*url, want);
  }
  const std::string origin = "The relay URL must be an origin: scheme, host, and an optional port, with no path.";
  const std::string plain = "Plain http:// is allowed only for 127.0.0.1 or localhost. Use https://.";
  const std::pair<std::string_view, std::string> refused[] = {
      {"relay.example", "The relay URL must start with https:// (or http://127.0.0.1)."},
      {"https://", "The relay URL must start with https:// (or http://127.0.0.1)."},
      {"HTTPS://relay.example", "The relay URL must start with https://."},
      {"ftp://relay.example", "The relay URL must start with https://."},
      {"https://relay.example/v1", origin},
      {"https://user@relay.example", origin},
      {"https://relay.example?x", origin},
      {"https://relay\xc2\xa0.example", origin},
      {"http://relay.example", plain},
      {"http://LOCALHOST", plain},
      {"http://128.0.0.1", plain},
      {"http://127.0.0.1.evil.example", plain},
  };
  for (const auto& [text, message] : refused) {
    auto url = normalize_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().message, message) << text;
  }
}

TEST(SettingsFile, WritesTheCurrentLayoutPrivatelyAndReadsItBack) {
  Folder f;
  auto saved = saved_teams();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->teams.empty());
  EXPECT_FALSE(fs::exists(f.folder()));  // reading writes nothing

  TeamSettings b = entry("https://relay.example", 7);
  b.safety_verified = true;
  b.member_token.emplace("tovrel_mbr_" + kTeamB + "_" + kHex);
  // Saved without asking to be current, yet it becomes so because no current team exists. The next
  // save, of team A, also does not ask and so leaves B current, as the expected text shows.
  ASSERT_TRUE(save_team(*ids::TeamId::parse(kTeamB), b, false));
  ASSERT_TRUE(save_team(*ids::TeamId::parse(kTeamA), entry("http://127.0.0.1:1"), false));
  // Compares the whole file, so a change of key order, indentation or final newline fails here.
  // Team A comes first although it was saved second. An unset device id or token is written as
  // null, while an unset safety_verified or pin has no key at all.
  EXPECT_EQ(f.read(), R"({
  "version": 2,
  "current": "t_bbbbbbbbbb",
  "teams": {
    "t_aaaaaaaaaa": {
      "relay_url": "http://127.0.0.1:1",
      "team": "Ops",
      "member": "Ann",
      "device_id": null,
      "member_token": null
    },
    "t_bbbbbbbbbb": {
      "relay_url": "https://relay.example",
      "team": "Ops",
      "member": "Ann",
      "device_id": 7,
      "safety_verified": true,
      "member_token": "tovrel_mbr_t_bbbbbbbbbb_)" +
                          kHex + R"("
    }
  }
}
)");
  EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.folder()), fs::directory_iterator()), 1);  // no temp left

  // An account token is never saved, not even exactly the prefix.
  TeamSettings acc = entry("https://relay.example");
  acc.member_token.emplace("tovrel_acc_");
  auto refused = save_team(*ids::TeamId::parse(kTeamC), acc, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Access tokens cannot be saved in settings.json.");
  // One character shorter than the refused prefix, so it is accepted: the final underscore is part
  // of the match. This save also provides the third team that the removals below work through.
  acc.member_token.emplace("tovrel_acc");
  EXPECT_TRUE(save_team(*ids::TeamId::parse(kTeamC), acc, false));

  // Removing the current team makes the smallest remaining id current; the last leaves none.
  ASSERT_TRUE(remove_team(*ids::TeamId::parse(kTeamB)));
  EXPECT_EQ(saved_teams()->current->str(), kTeamA);
  ASSERT_TRUE(remove_team(*ids::TeamId::parse(kTeamA)));
  ASSERT_TRUE(remove_team(*ids::TeamId::parse(kTeamC)));
  EXPECT_FALSE(saved_teams()->current);
  EXPECT_NE(f.read().find(R"("current": null)"), std::string::npos);
}

TEST(SettingsFile, BadFilesAreRefusedWithTheirMessages) {
  Folder f;
  const std::string path = f.file().string();
  // Covers broken JSON, a repeated key, a version above the current 2, a malformed current id and
  // a team without relay_url. An unsupported version has its own message; the others share the one
  // naming the path.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "The settings file " + path + " is not valid."},
      {R"({"version":2,"version":2})", "The settings file " + path + " is not valid."},
      {R"({"version":3})", "The settings version is not supported."},
      {R"({"version":2,"current":"t_short"})", "The settings file " + path + " is not valid."},
      {R"({"version":2,"teams":{"t_aaaaaaaaaa":{"team":"x"}}})", "The settings file " + path + " is not valid."},
  };
  for (const auto& [text, message] : cases) {
    f.write(text);
    auto read = read_file();
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message);
  }
  // A version-2 file open to others is read with a warning naming the path twice.
  f.write(R"({"version":2,"teams":{"t_aaaaaaaaaa":{"relay_url":"https://r.example"}}})",
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  testing::StdCapture capture;
  auto read = read_file();
  EXPECT_EQ(capture.err(), "tovrel-team: warning: " + path + " is readable by others. Run: chmod 600 " + path + "\n");
  ASSERT_TRUE(read);
  // A missing display name reads as empty text, unlike a missing relay_url, which made the file
  // invalid in the cases above.
  EXPECT_EQ(read->teams.begin()->second.team, "");
}

TEST(SettingsFile, TheOldLayoutIsUpgradedOrArchived) {
  Folder f;
  const std::string token = "tovrel_mbr_" + kTeamA + "_" + kHex;
  f.write(R"({"relay_url":"https://relay.example/","member_token":")" + token + R"("})");
  auto saved = saved_teams();  // the token names the team: no relay call
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->teams.size(), 1u);
  EXPECT_EQ(saved->current->str(), kTeamA);
  EXPECT_EQ(saved->teams[0].second.relay_url, "https://relay.example");
  EXPECT_EQ(saved->teams[0].second.member_token->view(), token);
  // The upgrade must reach the disk as well as the returned value: the old spelling with its
  // trailing slash is gone from the file.
  EXPECT_EQ(f.read().find("\"relay_url\": \"https://relay.example/\""), std::string::npos);

  // A URL without a token gives no team id, so the old file is set aside and no teams remain. The
  // second pass finds settings.v1.json already taken by the first, and the archive gets the next
  // free name instead of overwriting it.
  for (const std::string archive : {"settings.v1.json", "settings.v1.1.json"}) {
    f.write(R"({"version":1,"relay_url":"https://relay.example"})");
    testing::StdCapture capture;
    auto upgraded = saved_teams();
    ASSERT_TRUE(upgraded) << upgraded.error().message;
    EXPECT_TRUE(upgraded->teams.empty());
    EXPECT_EQ(capture.err(),
              "tovrel-team: warning: The old settings could not identify a team. The original file is in " +
                  (f.folder() / archive).string() + ".\n");
    EXPECT_TRUE(fs::exists(f.folder() / archive));
  }
}

TEST(SettingsMerge, TheEnvironmentMustAgreeWithTheSelectedTeam) {
  Folder f;
  const auto a = *ids::TeamId::parse(kTeamA);
  ASSERT_TRUE(save_team(a, entry("https://relay.example", 3), true));
  ASSERT_TRUE(save_team(*ids::TeamId::parse(kTeamB), entry("https://other.example"), false));

  // With no argument and TOVREL_TEAM cleared, the choice falls to the current team, A, rather than
  // B.
  auto current = load_for(std::nullopt);
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->team->str(), kTeamA);
  EXPECT_EQ(current->relay_url, "https://relay.example");
  EXPECT_EQ(current->device_id, 3u);
  EXPECT_EQ(current->team_name, "Ops");

  struct Case {
    std::optional<std::string> team;
    std::optional<std::string> env_team;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::string error;  // empty: loads
  };
  const std::string untagged = "tovrel_mbr_" + kHex;
  const Case cases[] = {
      {"t_nope", std::nullopt, std::nullopt, std::nullopt, "The team id is not valid."},
      {kTeamC, std::nullopt, std::nullopt, std::nullopt, "There is no settings entry for team " + kTeamC + "."},
      {std::nullopt, kTeamC, std::nullopt, std::nullopt, "There is no settings entry for team " + kTeamC + "."},
      {std::nullopt, std::nullopt, "https://elsewhere.example", std::nullopt,
       "TOVREL_RELAY_URL does not match the relay of the selected team."},
      {std::nullopt, std::nullopt, "http://relay.example", std::nullopt,
       "Plain http:// is allowed only for 127.0.0.1 or localhost. Use https://."},
      {std::nullopt, std::nullopt, "https://relay.example/", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, "tovrel_mbr_" + kTeamB + "_" + kHex,
       "TOVREL_TEAM_TOKEN does not match the selected team."},
      {kTeamA, std::nullopt, std::nullopt, untagged,
       "TOVREL_TEAM_TOKEN has no team id. Remove --team and TOVREL_TEAM, or use a token with a team id."},
      {std::nullopt, kTeamA, std::nullopt, untagged,
       "TOVREL_TEAM_TOKEN has no team id. Remove --team and TOVREL_TEAM, or use a token with a team id."},
      {std::nullopt, std::nullopt, std::nullopt, untagged, ""},
  };
  for (const auto& c : cases) {
    // These three live for one iteration, so one case's variables do not carry over into the next.
    ScopedEnv team("TOVREL_TEAM", c.env_team);
    ScopedEnv url("TOVREL_RELAY_URL", c.url);
    ScopedEnv token("TOVREL_TEAM_TOKEN", c.token);
    auto loaded = load_for(c.team);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->relay_url, "https://relay.example");
      if (c.token) {
        // The saved entry has no member token, so this value can only have come from the
        // environment.
        EXPECT_EQ(loaded->token->view(), *c.token);
      }
    } else {
      ASSERT_FALSE(loaded) << c.error;
      EXPECT_EQ(loaded.error().message, c.error);
      // Each refusal in the table, whether from the argument or a variable, carries exit code 2.
      EXPECT_EQ(loaded.error().exit_code, 2);
    }
  }
}

TEST(SettingsMerge, ANodePinIsSavedWithItsTeamAndTheEnvironmentMustAgreeWithIt) {
  Folder f;
  const auto node_pin = tovrel::net::pin::Pin(tovrel::net::pin::Pin::Digest{1, 2, 3});
  const auto other_pin = tovrel::net::pin::Pin(tovrel::net::pin::Pin::Digest{9});
  TeamSettings pinned = entry("https://100.64.0.7:8443", 4);
  pinned.pin = node_pin;
  ASSERT_TRUE(save_team(*ids::TeamId::parse(kTeamA), pinned, true));
  // The pin is the last key of the entry, straight after the token and with no comma following it.
  EXPECT_NE(f.read().find("\"member_token\": null,\n      \"pin\": \"" + node_pin.text() + "\"\n"), std::string::npos)
      << f.read();
  auto saved = saved_teams();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->teams.at(0).second.pin, node_pin);

  struct Case {
    std::optional<std::string> env;
    std::optional<tovrel::net::pin::Pin> pin;
    std::string error;  // empty: loads
  };
  // An unset variable leaves the saved pin in force, and an equal one changes nothing. Appending
  // "=" to the right pin's text makes it unparsable, which is reported as an invalid pin rather
  // than as a mismatch.
  const Case cases[] = {
      {std::nullopt, node_pin, ""},
      {node_pin.text(), node_pin, ""},
      {other_pin.text(), std::nullopt, "TOVREL_RELAY_PIN does not match the pin of the selected team."},
      {node_pin.text() + "=", std::nullopt, "TOVREL_RELAY_PIN is not a valid pin."},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOVREL_RELAY_PIN", c.env);
    auto loaded = load_for(std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->pin, c.pin);
    } else {
      ASSERT_FALSE(loaded) << c.error;
      EXPECT_EQ(loaded.error().message, c.error);
    }
  }
  // Without a saved team the variable alone gives the pin, as TOVREL_RELAY_URL gives the URL.
  ASSERT_TRUE(remove_team(*ids::TeamId::parse(kTeamA)));
  ScopedEnv env("TOVREL_RELAY_PIN", other_pin.text());
  EXPECT_EQ(load_for(std::nullopt)->pin, other_pin);

  // A pin that is not one makes the file invalid rather than trusting nothing or anything.
  f.write(R"({"version": 2, "teams": {"t_aaaaaaaaaa": {"relay_url": "https://n.example", "pin": "abc"}}})");
  // TOVREL_RELAY_PIN still holds the other pin here, yet the error is about the file: a valid
  // variable does not stand in for an unreadable saved pin.
  auto bad = load_for(std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The settings file " + f.file().string() + " is not valid.");
}

TEST(SettingsFolder, XdgConfigHomeMustBeAbsoluteElseHomeIsUsed) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  // A relative path, a blank value and an unset variable all fall back to HOME/.config.
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>("relative/dir"), std::optional<std::string>("  "), std::optional<std::string>()}) {
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(*settings_dir(), home.path() / ".config" / "tovrel-team");
  }
  // Declared after home_env and so in force over it until the test ends; with both variables unset
  // there is no directory to fall back to.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(settings_dir().error().message,
            "Neither XDG_CONFIG_HOME nor HOME is set, so there is no place for the settings file.");
}

}  // namespace
}  // namespace tovrel_relay::cli::settings
