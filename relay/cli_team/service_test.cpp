/*
 * Exercises the host service's unit text, path rules, file writers and team selection against real
 * files in temporary folders. One group of tests calls the building blocks directly. The other
 * uses a fixture that points XDG_CONFIG_HOME at its own folder, so the settings file and the unit
 * folder both resolve there. Expected messages are spelled out in full, so rewording an error
 * means changing it here as well.
 */
#include "relay/cli_team/service.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/service_files.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::service {
namespace {

// Dereferenced without a check, so the text must be one that parse accepts; "t_short" below is one
// that it refuses.
const ids::TeamId kTeam = *ids::TeamId::parse("t_abcdefghij");

// Ambiguity gives no team: a repeated flag pins nothing even when both ids are equal, and a flag
// in the second ExecStart does not make up for a first one without it. Carriage returns and double
// spaces must not matter.
TEST(HostServiceFiles, TheUnitPinsItsTeamOnlyWhenItsFirstExecStartNamesOne) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ids::TeamId> pinned;
  };
  const std::vector<Case> cases = {
      {"a unit", "[Service]\r\nExecStart=/usr/bin/tovrel team  --team t_abcdefghij host --dialog\n", kTeam},
      {"--team twice", "ExecStart=/x --team t_abcdefghij --team t_abcdefghij host\n", std::nullopt},
      {"--team last", "ExecStart=/x host --team\n", std::nullopt},
      {"a later ExecStart", "ExecStart=/x host\nExecStart=/x --team t_abcdefghij\n", std::nullopt},
      {"not a team id", "ExecStart=/x --team t_short host\n", std::nullopt},
      {"a property list", "<string>--team</string>\n    <string>t_abcdefghij</string>", kTeam},
      {"two markers", "<string>--team</string><string>t_abcdefghij</string><string>--team</string>", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases fail at the same line, so the trace is what tells which one broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinned_team(c.text), c.pinned);
  }
}

TEST(HostServiceFiles, UnitPathsArePlainAbsolutePaths) {
  EXPECT_EQ(unit_path("/home/ada/.config/tovrel_team-1"), "/home/ada/.config/tovrel_team-1");
  EXPECT_EQ(unit_path("relative/path").error().message, "The service path must be absolute.");
  const std::string special =
      "The systemd service path cannot contain spaces or special characters. Move the file to a simple absolute path.";
  EXPECT_EQ(unit_path("/home/ada/my files").error().message, special);
  // These two bytes are valid UTF-8 for one accented letter, so it is the plain ASCII rule that
  // refuses the path and not the encoding check.
  EXPECT_EQ(unit_path("/home/\xc3\xa9").error().message, special);
  EXPECT_EQ(unit_path("/home/x;rm -rf").error().message, special);
}

// The unit runs the host of its team with dialogs and passes only XDG_CONFIG_HOME, so no
// token or edge secret is ever written into it.
TEST(HostServiceFiles, TheUnitRunsTheTeamsHostWithDialogsAndPassesOnlyTheSettingsFolder) {
  // The unit starts the command line the way this process was started: `tovrel team` keeps its
  // subcommand word. Another test of this binary may have started it either way first.
  const bool subcommand = cli::program() == cli::Program::Subcommand;
  const std::string word = subcommand ? " team" : "";
  std::vector<std::string> expected{"--team", "t_abcdefghij", "host", "--dialog", "--auto-limit", "30"};
  if (subcommand) expected.insert(expected.begin(), "team");
  // With ask_all false no --ask-all appears; the unit below passes true and expects the flag
  // between --dialog and --auto-limit.
  EXPECT_EQ(host_args(kTeam, 30, false), expected);
  auto unit = generate_unit("/usr/lib/tovrel/tovrel", kTeam, 5, true, "/home/ada/.local/state/tovrel-team/h.log",
                            fs::path("/home/ada/.config"));
  ASSERT_TRUE(unit) << unit.error().message;
  // The lines are searched as one piece, so their order and adjacency count too. The leading
  // newline makes sure ExecStart begins a line.
  EXPECT_NE(unit->find("\nExecStart=/usr/lib/tovrel/tovrel" + word +
                       " --team t_abcdefghij host --dialog --ask-all --auto-limit 5\n"
                       "Environment=XDG_CONFIG_HOME=/home/ada/.config\n"
                       "StandardOutput=append:/home/ada/.local/state/tovrel-team/h.log\n"),
            std::string::npos)
      << *unit;
  // What the generator writes must read back as the same team, or a unit could not be matched to
  // its team later.
  EXPECT_EQ(pinned_team(*unit), kTeam);
  auto plain = generate_unit("/usr/lib/tovrel/tovrel", kTeam, 30, false, "/l/h.log", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("Environment="), std::string::npos);
  // A space in the program's path fails the whole unit; it is not quoted or escaped.
  EXPECT_FALSE(generate_unit("/opt/my app/tovrel", kTeam, 30, false, "/l/h.log", std::nullopt));
}

TEST(HostServiceFiles, TheUnitIsReplacedWholeAndTheLogIsPrivate) {
  tovrel::testing::TempDir dir;
  const fs::path unit = dir.path() / "systemd" / "user" / "a.service";
  // Neither "systemd" nor "user" exists yet, so the first write has to create the folders as well.
  ASSERT_TRUE(write_service(unit, "one"));
  ASSERT_TRUE(write_service(unit, "two"));
  EXPECT_EQ(*tovrel::files::read_text_file(unit, 100), "two");
  // A single entry after two writes shows that no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 1);
  struct stat st{};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const fs::path log = dir.path() / "Logs" / "h.log";
  ASSERT_TRUE(protect_log(log));
  std::ofstream(log, std::ios::app) << "kept\n";
  ::chmod(log.c_str(), 0644);
  // The second call meets an existing log widened to 0644: it must bring the mode back to 0600
  // without truncating the line already written.
  ASSERT_TRUE(protect_log(log));
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*tovrel::files::read_text_file(log, 100), "kept\n");
}

TEST(HostServiceFiles, RecentLogShowsTheLastTenLinesOfTheLastWindowEscaped) {
  tovrel::testing::TempDir dir;
  const fs::path missing = dir.path() / "none.log";
  const fs::path small = dir.path() / "small.log";
  const fs::path big = dir.path() / "big.log";
  std::ofstream(small) << "one\r\ntwo \x1b[31m\nthree\n";
  {
    std::ofstream out(big);
    out << std::string(kRecentLogBytes, 'x') << "\n";
    for (int i = 1; i <= 12; ++i) out << "line " << i << "\n";
  }
  testing::StdCapture capture;
  ASSERT_TRUE(recent_log(missing));
  ASSERT_TRUE(recent_log(small));
  ASSERT_TRUE(recent_log(big));
  std::string expected = "No log file: " + missing.string() + "\nRecent log lines: " + small.string() +
                         "\none\ntwo \\u{1b}[31m\nthree\nRecent log lines: " + big.string() + "\n";
  for (int i = 3; i <= 12; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(capture.out(), expected);
}

class SavedSettings : public ::testing::Test {
 protected:
  // Does not create the folder, so a test must do that first. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the mode changes.
  void save(const std::string& text) {
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), 0600);
  }
  fs::path file() const { return dir_.path() / "tovrel-team" / "settings.json"; }

  // Must stay above config_home_, whose initializer reads dir_.path(): members are built in
  // declaration order.
  tovrel::testing::TempDir dir_;
  tovrel::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
};

// The unit finds only the saved settings, so install refuses shell settings that would make
// the background host act otherwise, and an edge secret it cannot keep.
TEST_F(SavedSettings, InstallNeedsTheSavedRelayAndCredentialsOfTheTeam) {
  fs::create_directories(dir_.path() / "tovrel-team");
  const std::string needs = "The service needs saved settings. Run `tovrel-team create` or `tovrel-team join` first.";
  const std::string differs =
      "The shell settings differ from the saved settings. Use the selected team's saved relay and credentials before "
      "`host install`.";
  // The saved URL ends in a slash and the effective one below does not. The first case must still
  // pass, so that spelling may not count as a difference.
  const std::string device_team =
      R"({"version":2,"current":"t_abcdefghij","teams":{"t_abcdefghij":{"relay_url":"https://relay.example/",)"
      R"("team":"Platform","member":"ada","device_id":3}}})";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    // Applied to settings that match the saved team, so a case departs from the passing one only
    // by its own change or file.
    std::function<void(settings::Settings&)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"the saved device", device_team, [](auto&) {}, ""},
      {"no file", std::nullopt, [](auto&) {}, needs},
      {"another version", R"({"version":3,"teams":{}})", [](auto&) {}, "The saved settings version is not supported."},
      {"no team selected", device_team, [](auto& s) { s.team.reset(); },
       "The service needs a selected team. Use `--team ID` or `team use ID`."},
      {"a team not saved", device_team, [](auto& s) { s.team = *ids::TeamId::parse("t_bbbbbbbbbb"); },
       "The selected team is missing from the saved settings."},
      {"no relay URL", device_team, [](auto& s) { s.relay_url.reset(); },
       "No relay URL. Set TOVREL_RELAY_URL, or run `tovrel-team init --relay URL`."},
      {"another relay", device_team, [](auto& s) { s.relay_url = "https://other.example"; }, differs},
      {"another device", device_team, [](auto& s) { s.device_id = 4; }, differs},
      {"a shell token", device_team, [](auto& s) { s.token = tovrel::SecretText(std::string_view("tovrel_tmem_x")); },
       differs},
      {"an edge secret", device_team, [](auto& s) { s.edge_secret = tovrel::SecretText(std::string_view("edge")); },
       "The user service cannot keep TOVREL_EDGE_SECRET. Use a relay endpoint that does not need this variable."},
      {"no device and no token saved", R"({"version":2,"teams":{"t_abcdefghij":{"relay_url":"https://relay.example",)"
                                       R"("team":"Platform","member":"ada"}}})",
       [](auto& s) { s.device_id.reset(); }, differs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, which is what makes "no file" true; removing a missing file
    // is not an error.
    fs::remove(file());
    if (c.file) save(*c.file);
    settings::Settings effective;
    effective.team = kTeam;
    effective.relay_url = "https://relay.example";
    effective.device_id = 3;
    c.change(effective);
    auto checked = check_saved_settings(effective, file());
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      // The commands it names are as this process's first entry was typed.
      EXPECT_EQ(checked.error().message, as_typed(c.error));
      EXPECT_EQ(checked.error().exit_code, kExitUsage);
    }
  }
}

TEST_F(SavedSettings, TheServiceTeamIsTheGivenOneTheSavedCurrentOneOrTheLegacyUnitsPin) {
  // A blank value counts as unset, so a TOVREL_TEAM in the shell that runs the tests cannot choose
  // the team.
  tovrel::testing::ScopedEnv no_team{"TOVREL_TEAM", ""};
  EXPECT_EQ(selected_service_team(std::string("t_short")).error().message, "The team id is not valid.");
  // At this point there is neither a settings file nor a legacy unit to name a team.
  EXPECT_EQ(selected_service_team(std::nullopt).error().message,
            "Select the host service with --team ID, or select a saved current team.");
  auto legacy = service_path(std::nullopt);
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(write_service(*legacy, "[Service]\nExecStart=/x --team t_abcdefghij host --dialog\n"));
  // No team is given or saved here, so the answer can come only from the ExecStart line just
  // written.
  EXPECT_EQ(selected_service_team(std::nullopt), kTeam);
  // Only the legacy unit runs this team's host: it is the one acted on.
  auto selected = selected_service(kTeam);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->unit, "tovrel-team-host.service");
  EXPECT_EQ(selected->path, *legacy);
  // A team other than the pinned one gets a unit name of its own, although the legacy unit exists.
  EXPECT_EQ(selected_service(*ids::TeamId::parse("t_bbbbbbbbbb"))->unit, "tovrel-team-host-t_bbbbbbbbbb.service");
}

}  // namespace
}  // namespace tovrel_relay::cli::service
